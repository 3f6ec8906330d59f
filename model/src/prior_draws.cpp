// Prior predictive draws: direct samplers of each prior, the position vector they make, and normal
// noise around the compiled model's likelihood means.
#include "prior_draws.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "autodiff.hpp"
#include "errors.hpp"
#include "predictive.hpp"

namespace vorpex {

namespace {

std::string quoted(const std::string& s) { return "'" + s + "'"; }

[[noreturn]] void bad_prior_value(const std::string& prior, const char* arg, const char* need,
                                  double v, const std::string& note = {}) {
  throw UserError("Prior " + quoted(prior) + ": '" + arg + "' must be " + need + ", got " +
                  format_value(v) + note);
}

std::string drawn_note(const std::string* from) {
  return from ? " (the value drawn for " + quoted(*from) + ")" : std::string();
}

// The floored scale (argument `arg`) of a prior whose scale may be a parameter; an infinite one
// admits no draw.
double normal_scale(const std::string& prior, const ResolvedScale& h, const char* arg = "sigma") {
  const double s = floored_scale(h.sigma);
  if (std::isinf(s)) bad_prior_value(prior, arg, "finite", h.sigma, drawn_note(h.sigma_from));
  return s;
}

[[noreturn]] void improper_prior(const std::string& prior, const char* text) {
  throw UserError("Parameter " + quoted(prior) + " has an improper " + text +
                  ", which has no draws; the prior predictive needs a proper prior on every "
                  "parameter");
}

// A raw variate of family F brought onto its coordinate's range: positive values floored at
// 1e-12 and fractions clamped away from 0 and 1, so every draw has a finite coordinate.
template <class F>
double onto_support(double x) {
  if constexpr (F::kSupport == PriorSupport::Positive) {
    return x >= kPredictiveFloor ? x : kPredictiveFloor;
  } else if constexpr (F::kSupport == PriorSupport::Unit) {
    return clamp_fraction(x);
  } else {
    return x;
  }
}

}  // namespace

double draw_prior_value(const PriorSpec& prior, const ResolvedScale& hypers, Rng& rng) {
  return std::visit(
      [&](const auto& p) -> double {
        using T = std::decay_t<decltype(p)>;
        using F = typename T::Family;
        if constexpr (is_improper<F>()) {
          improper_prior(p.name, F::kText);
        } else if constexpr (F::kHierarchical) {
          // The family's last parameter is its scale (sigma as resolved for this draw), a first
          // of two is mu; a drawn mu is held to the family's rule as a fixed one is.
          constexpr std::size_t n = F::kParamNames.size();
          static_assert(n == 1 || n == 2);
          static_assert(F::kRules[n - 1] == ParamRule::Positive);
          if constexpr (n == 2) {
            if (!rule_holds(F::kRules[0], hypers.mu)) {
              bad_prior_value(p.name, F::kParamNames[0], rule_text(F::kRules[0]), hypers.mu,
                              drawn_note(hypers.mu_from));
            }
          }
          const double q[2] = {hypers.mu, normal_scale(p.name, hypers, F::kParamNames[n - 1])};
          return onto_support<F>(F::draw(rng, q + (2 - n)));
        } else {
          const auto q = p.params();
          check_prior_values<F>(p.name, q, F::kDrawRules);
          return onto_support<F>(F::draw(rng, q.data()));
        }
      },
      prior);
}

PriorDrawer::PriorDrawer(const std::vector<PriorSpec>& priors, const CompiledModel& model)
    : priors_(priors), graph_(model.graph), values_(priors.size(), 0.0),
      constrained_(model.graph.n_params, 0.0) {
  if (model.priors.size() != priors.size()) {
    internal_error("the compiled model has " + std::to_string(model.priors.size()) +
                   " prior blocks for " + std::to_string(priors.size()) + " priors");
  }
  // A FromParam hyperparameter reads the latest scalar prior of that name declared before it,
  // as compilation resolved it: vector and widened priors are not scalar values.
  std::unordered_map<std::string, std::size_t> scalar_index;
  const auto source_of = [&](const Hyper& h) -> std::size_t {
    const auto* ref = std::get_if<hyper::FromParam>(&h);
    if (!ref) return npos;
    const auto it = scalar_index.find(ref->name);
    if (it == scalar_index.end()) {
      internal_error("hyperparameter '" + ref->name + "' has no scalar prior before it");
    }
    return it->second;
  };
  std::size_t next = 0;
  steps_.reserve(priors.size());
  for (std::size_t i = 0; i < priors.size(); ++i) {
    const PriorBlock& block = model.priors[i];
    if (block.start != next || block.start + block.count > graph_.n_params ||
        (!block.is_vector && block.count != 1)) {
      internal_error("prior blocks do not tile the position vector");
    }
    next += block.count;
    Step step{&priors[i], block, npos, npos, 0.0, 1.0, {}, {}};
    const auto record = [&](const Hyper& h, std::size_t& source, double& fixed, std::string& from) {
      if (std::holds_alternative<hyper::FromExpr>(h)) {
        throw UserError("Prior " + quoted(prior_name(priors[i])) +
                        ": the prior predictive does not draw from a prior whose parameters are "
                        "expressions; give them as numbers or parameters");
      }
      source = source_of(h);
      if (const auto* f = std::get_if<hyper::Fixed>(&h)) {
        fixed = f->value;
      } else {
        from = std::get<hyper::FromParam>(h).name;
      }
    };
    std::visit(
        [&](const auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, prior::VectorNormal>) {
            record(p.mu, step.mu_source, step.mu_fixed, step.mu_from);
            record(p.sigma, step.sigma_source, step.sigma_fixed, step.sigma_from);
          } else if constexpr (T::Family::kHierarchical) {
            const auto h = p.params();
            record(h.back(), step.sigma_source, step.sigma_fixed, step.sigma_from);
            if constexpr (h.size() == 2) {
              record(h[0], step.mu_source, step.mu_fixed, step.mu_from);
            }
          }
        },
        priors[i]);
    if (!block.is_vector) scalar_index[prior_name(priors[i])] = i;
    steps_.push_back(step);
  }
  if (next != graph_.n_params || graph_.transforms.size() != graph_.n_params) {
    internal_error("prior blocks do not tile the position vector");
  }
}

void PriorDrawer::draw(Rng& rng, std::vector<double>& u) {
  if (u.size() != graph_.n_params) internal_error("prior draw into a vector of the wrong size");
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const Step& step = steps_[i];
    ResolvedScale h;
    if (step.mu_source == npos) {
      h.mu = step.mu_fixed;
    } else {
      h.mu = values_[step.mu_source];
      h.mu_from = &step.mu_from;
    }
    if (step.sigma_source == npos) {
      h.sigma = step.sigma_fixed;
    } else {
      h.sigma = values_[step.sigma_source];
      h.sigma_from = &step.sigma_from;
    }
    // A vector prior, or a scalar prior widened into a block by @, draws each coordinate from
    // the prior in turn.
    for (std::size_t j = 0; j < step.block.count; ++j) {
      const std::size_t c = step.block.start + j;
      if (graph_.transforms[c].kind == TransformKind::Affine) {
        // A non-centred coordinate is z ~ N(0, 1); the value is mu + sigma * z. The scale is
        // checked as the centred draw would check it.
        normal_scale(prior_name(*step.prior), h);
        u[c] = rng.normal();
      } else {
        const double x = draw_prior_value(*step.prior, h, rng);
        // Log-transformed draws are positive by construction (floored scales and variates).
        u[c] = unconstrain(graph_.transforms[c], x, LogFloor::Off);
      }
      constrained_[c] = constrain_at(graph_.transforms, c, u[c], constrained_.data());
    }
    // What later hyperparameters read is the parameter's value as the graph computes it.
    if (!step.block.is_vector) values_[i] = constrained_[step.block.start];
  }
}

namespace {

// n * m doubles, refused as an allocation failure when no vector can hold them (rather than
// wrapping around or failing with the library's length message).
std::size_t checked_product(std::size_t n, std::size_t m) {
  if (m != 0 && n > std::vector<double>().max_size() / m) throw std::bad_alloc();
  return n * m;
}

}  // namespace

PriorPredictive sample_prior_predictive(const std::vector<PriorSpec>& priors,
                                        const std::vector<LikelihoodSpec>& likelihoods,
                                        const BoundData& data, std::size_t n_samples,
                                        std::uint64_t seed,
                                        const std::function<void()>& before_draw) {
  const CompiledModel model = compile_model(priors, likelihoods, data, EntryPoint::PriorPredictive);
  // An improper prior has no draws: refused before anything is drawn, naming the first one.
  for (const PriorSpec& prior : priors) {
    std::visit(
        [](const auto& p) {
          using F = typename std::decay_t<decltype(p)>::Family;
          if constexpr (is_improper<F>()) improper_prior(p.name, F::kText);
        },
        prior);
  }
  const Graph& graph = model.graph;
  const std::vector<ObsPredictor> predictors = graph.obs_predictors();
  if (predictors.size() != likelihoods.size()) {
    internal_error("the graph has " + std::to_string(predictors.size()) +
                   " normal observations for " + std::to_string(likelihoods.size()) +
                   " likelihoods");
  }

  PriorPredictive out;
  out.n_samples = n_samples;
  out.param_names = graph.param_names;
  out.params.resize(graph.n_params);
  for (auto& column : out.params) column.reserve(checked_product(n_samples, 1));
  for (std::size_t k = 0; k < likelihoods.size(); ++k) {
    out.likelihood_names.push_back(likelihoods[k].name);
    out.n_obs.push_back(predictors[k].n_obs);
    out.integer_observations.push_back(likelihood_is_discrete(predictors[k].family));
    out.observations.emplace_back().reserve(checked_product(n_samples, predictors[k].n_obs));
  }

  if (graph.n_params == 0 && predictors.empty()) return out;  // nothing to draw or simulate

  PriorDrawer drawer(priors, model);
  Rng rng(seed);
  Evaluator evaluator(graph, EvaluatorOptions{.sufficient_statistics = false});  // reads mean columns
  std::vector<double> u(graph.n_params, 0.0);
  std::vector<double> x(graph.n_params, 0.0);
  for (std::size_t s = 0; s < n_samples; ++s) {
    if (before_draw) before_draw();
    drawer.draw(rng, u);
    constrain_position(graph.transforms, u.data(), x.data());
    for (std::size_t i = 0; i < graph.n_params; ++i) out.params[i].push_back(x[i]);
    if (predictors.empty()) continue;
    evaluator.compute(graph, u);  // only the node values are read, not the log density
    for (std::size_t k = 0; k < predictors.size(); ++k) {
      replicate_observations(predictors[k], evaluator, graph, likelihoods[k].name, rng,
                             out.observations[k], [&] { return "at draw " + std::to_string(s); });
    }
  }
  return out;
}

}  // namespace vorpex
