// Posterior predictive draws (the random subsample of stored draws and the replicated
// observations of every likelihood) and the pointwise log-likelihood at the stored draws.
#include "posterior_draws.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "autodiff.hpp"
#include "compile.hpp"
#include "errors.hpp"
#include "random.hpp"

namespace vorpex {

namespace {

// Mixed into the seed so that the subsample's generator never shares a stream with the noise
// generator seeded by the same value.
constexpr std::uint64_t kSelectionStream = 0x5851f42d4c957f2dULL;

constexpr double kHalfLog2Pi = 0.91893853320467274178;  // ln(2 pi) / 2

// Uniform integer in [0, bound) without modulo bias: reject the lowest 2^64 mod bound words.
std::uint64_t uniform_below(Rng& rng, std::uint64_t bound) {
  const std::uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    const std::uint64_t r = rng.next_u64();
    if (r >= threshold) return r % bound;
  }
}

std::vector<std::size_t> draws_per_chain_of(
    const std::vector<std::vector<std::vector<double>>>& samples) {
  std::vector<std::size_t> out;
  out.reserve(samples.size());
  for (const auto& chain : samples) out.push_back(chain.size());
  return out;
}

// The checks both posterior passes make before evaluating anything.
void check_posterior_inputs(const Graph& graph, const std::vector<ObsPredictor>& predictors,
                            const std::vector<std::string>& likelihood_names) {
  if (predictors.size() != likelihood_names.size()) {
    internal_error("the graph has " + std::to_string(predictors.size()) +
                   " likelihoods but " + std::to_string(likelihood_names.size()) +
                   " likelihood names");
  }
  if (graph.transforms.size() != graph.n_params) {
    internal_error("the graph has " + std::to_string(graph.n_params) + " coordinates but " +
                   std::to_string(graph.transforms.size()) + " transforms");
  }
}

// The stored draw x mapped back to unconstrained coordinates in u.
void unconstrain_draw(const Graph& graph, const std::vector<double>& x, std::vector<double>& u) {
  // A stored draw may carry the model's derived quantities after its coordinates.
  if (x.size() < graph.n_params) {
    internal_error("a stored draw has " + std::to_string(x.size()) + " values for " +
                   std::to_string(graph.n_params) + " coordinates");
  }
  unconstrain_position(graph.transforms, x.data(), u.data());
}

}  // namespace

std::vector<DrawRef> select_draws(const std::vector<std::size_t>& draws_per_chain,
                                  std::optional<std::size_t> n_samples, std::uint64_t seed) {
  std::size_t total = 0;
  for (const std::size_t n : draws_per_chain) total += n;
  std::vector<DrawRef> out;
  if (n_samples && *n_samples < total) {
    // Floyd's algorithm: n distinct indices, each n-subset equally likely, n variates.
    const std::size_t n = *n_samples;
    std::vector<bool> chosen(total, false);
    Rng rng(seed ^ kSelectionStream);
    for (std::size_t j = total - n; j < total; ++j) {
      const auto t = static_cast<std::size_t>(uniform_below(rng, std::uint64_t{j} + 1));
      chosen[chosen[t] ? j : t] = true;
    }
    out.reserve(n);
    std::size_t flat = 0;
    for (std::size_t c = 0; c < draws_per_chain.size(); ++c) {
      for (std::size_t d = 0; d < draws_per_chain[c]; ++d, ++flat) {
        if (chosen[flat]) out.push_back(DrawRef{c, d});
      }
    }
    return out;
  }
  out.reserve(total);
  for (std::size_t c = 0; c < draws_per_chain.size(); ++c) {
    for (std::size_t d = 0; d < draws_per_chain[c]; ++d) out.push_back(DrawRef{c, d});
  }
  return out;
}

std::vector<PredictiveArray> posterior_predictive(
    const Graph& graph, const std::vector<std::vector<std::vector<double>>>& samples,
    const std::vector<std::string>& likelihood_names, std::optional<std::size_t> n_samples,
    std::uint64_t seed) {
  const std::vector<ObsPredictor> predictors = graph.obs_predictors();
  check_posterior_inputs(graph, predictors, likelihood_names);

  const std::vector<DrawRef> used = select_draws(draws_per_chain_of(samples), n_samples, seed);

  std::vector<PredictiveArray> out(predictors.size());
  for (std::size_t k = 0; k < predictors.size(); ++k) {
    out[k].name = likelihood_names[k];
    out[k].rows = used.size();
    out[k].cols = predictors[k].n_obs;
    out[k].values.reserve(used.size() * predictors[k].n_obs);
    out[k].integer = likelihood_is_discrete(predictors[k].family);
  }
  if (used.empty()) return out;

  Rng rng(seed);
  Evaluator ev(graph, EvaluatorOptions{.sufficient_statistics = false});  // reads mean columns
  std::vector<double> u(graph.n_params);
  for (const DrawRef& ref : used) {
    unconstrain_draw(graph, samples[ref.chain][ref.draw], u);
    ev.compute(graph, u);
    for (std::size_t k = 0; k < predictors.size(); ++k) {
      replicate_observations(predictors[k], ev, graph, likelihood_names[k], rng, out[k].values,
                             [&] {
                               return "at draw " + std::to_string(ref.draw) + " of chain " +
                                      std::to_string(ref.chain);
                             });
    }
  }
  return out;
}

void observation_log_densities(const ObsPredictor& p, const Evaluator& ev, const Graph& graph,
                               const std::vector<double>& obs_constants, double* out) {
  const std::vector<double>& y = graph.obs_data[p.obs];
  if (y.size() != p.n_obs) internal_error("a likelihood's observed vector changed length");
  if (p.family == LikelihoodFamily::Normal) {
    // The same terms as the normal observation node: -z^2 / 2 - ln sigma - ln(2 pi) / 2, with
    // sigma's terms taken row by row when it is given per observation.
    const bool per_row = ev.node_slots[p.sigma].kind != SlotKind::Scalar;
    double sigma = ev.values[p.sigma];
    double norm = -std::log(sigma) - kHalfLog2Pi;
    double inv_sigma = 1.0 / sigma;
    for (std::size_t i = 0; i < p.n_obs; ++i) {
      if (per_row) {
        sigma = ev.vec_elem(p.sigma, i, graph);
        norm = -std::log(sigma) - kHalfLog2Pi;
        inv_sigma = 1.0 / sigma;
      }
      const double z = (y[i] - ev.vec_elem(p.mu, i, graph)) * inv_sigma;
      out[i] = norm - 0.5 * (z * z);
    }
    return;
  }
  if (obs_constants.size() != p.n_obs) internal_error("observation constants of a wrong length");
  double theta[2] = {0.0, 0.0};
  for (std::size_t k = 0; k < p.params.size() && k < 2; ++k) theta[k] = ev.values[p.params[k]];
  visit_likelihood_family(
      p.family,
      [&](auto fam) {
        using F = decltype(fam);
        typename F::Prepared prep = F::prepare(theta);
        const double* trials = p.trials ? graph.data[*p.trials].data() : nullptr;
        double d_mean = 0.0;
        double d_theta[2] = {0.0, 0.0};  // the partials are computed alongside and dropped
        bool per_row = false;
        for (NodeId q : p.params) per_row = per_row || ev.node_slots[q].kind != SlotKind::Scalar;
        for (std::size_t i = 0; i < p.n_obs; ++i) {
          if (per_row) {
            for (std::size_t k = 0; k < p.params.size() && k < 2; ++k) {
              theta[k] = ev.value_at(p.params[k], i, graph);
            }
            prep = F::prepare(theta);
          }
          const double m = ev.vec_elem(p.mu, i, graph);
          const double n = trials != nullptr ? trials[i] : 0.0;
          out[i] = family_logp<F>(prep, y[i], n, m, d_mean, d_theta) + obs_constants[i];
        }
      },
      [] {});
}

std::vector<PredictiveArray> pointwise_log_likelihood(
    const Graph& graph, const std::vector<std::vector<std::vector<double>>>& samples,
    const std::vector<std::string>& likelihood_names) {
  const std::vector<ObsPredictor> predictors = graph.obs_predictors();
  check_posterior_inputs(graph, predictors, likelihood_names);
  const std::vector<DrawRef> used = select_draws(draws_per_chain_of(samples), std::nullopt, 0);

  // The observation-only terms (-ln y! of the counts) once per likelihood, not once per draw.
  std::vector<std::vector<double>> constants(predictors.size());
  std::vector<PredictiveArray> out(predictors.size());
  for (std::size_t k = 0; k < predictors.size(); ++k) {
    const ObsPredictor& p = predictors[k];
    if (p.family != LikelihoodFamily::Normal) {
      const std::vector<double>& y = graph.obs_data[p.obs];
      constants[k].resize(y.size());
      visit_likelihood_family(
          p.family,
          [&](auto fam) {
            const double* trials = p.trials ? graph.data[*p.trials].data() : nullptr;
            for (std::size_t i = 0; i < y.size(); ++i) {
              constants[k][i] =
                  family_obs_constant<decltype(fam)>(y[i], trials != nullptr ? trials[i] : 0.0);
            }
          },
          [] {});
    }
    out[k].name = likelihood_names[k];
    out[k].rows = used.size();
    out[k].cols = p.n_obs;
    out[k].values.resize(used.size() * p.n_obs);
  }
  if (used.empty()) return out;

  Evaluator ev(graph, EvaluatorOptions{.sufficient_statistics = false});  // reads mean columns
  std::vector<double> u(graph.n_params);
  for (std::size_t r = 0; r < used.size(); ++r) {
    unconstrain_draw(graph, samples[used[r].chain][used[r].draw], u);
    ev.log_density(graph, u.data());  // the forward pass sets every mean column and parameter
    for (std::size_t k = 0; k < predictors.size(); ++k) {
      observation_log_densities(predictors[k], ev, graph, constants[k],
                                out[k].values.data() + r * out[k].cols);
    }
  }
  return out;
}

}  // namespace vorpex
