// Static Hamiltonian Monte Carlo chain (Neal 2011): a fixed number of leapfrog steps and a
// Metropolis test, with dual-averaging step size and a single-window diagonal metric in warm-up.
// Also holds the initial step-size search shared with the NUTS chain.
#include "hmc.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <string>

#include "adaptation.hpp"
#include "discrete.hpp"
#include "errors.hpp"

namespace vorpex::hmc {

namespace {

// Half the sum of p_i² · m_i with m the diagonal inverse metric, that is pᵀM⁻¹p / 2; only the
// first d entries are read.
double kinetic(const double* p, const double* m, std::size_t d) noexcept {
  double k = 0.0;
  for (std::size_t i = 0; i < d; ++i) k += p[i] * p[i] * m[i];
  return 0.5 * k;
}

// One leapfrog step from (q, p) with gradient g; returns H(start) - H(end). q2 and p2 are
// scratch of length d.
double one_step(const Graph& graph, Evaluator& ev, const double* q, const double* p, double step,
                double logp, double kin, const double* g, const double* m, std::size_t d,
                double* q2, double* p2) {
  // Half a momentum step with the starting gradient, a full position step scaled by the inverse
  // metric, then a second half step with the new gradient. Afterwards the evaluator holds the
  // state at q2, not q, so callers keep their own copies of the starting logp and gradient.
  const double half = 0.5 * step;
  for (std::size_t i = 0; i < d; ++i) {
    p2[i] = p[i] + half * g[i];
    q2[i] = q[i] + step * m[i] * p2[i];
  }
  ev.compute(graph, q2);
  const double* g2 = ev.grad.data();
  for (std::size_t i = 0; i < d; ++i) p2[i] += half * g2[i];
  return (ev.logp - kinetic(p2, m, d)) - (logp - kin);
}

// Entries beyond d are allowed and ignored. Any vector shorter than d, or an evaluator gradient
// shorter than d, stops with an internal_error naming the caller `who`.
void check_lengths(const Evaluator& ev, std::size_t d, std::initializer_list<std::size_t> sizes,
                   const char* who) {
  if (ev.grad.size() < d) internal_error(std::string(who) + ": evaluator gradient shorter than d");
  for (std::size_t n : sizes) {
    if (n < d) internal_error(std::string(who) + ": vector shorter than " + std::to_string(d));
  }
}

}  // namespace

// Allocates its own scratch on each call, so the caller's vectors are only read; the evaluator is
// left at the proposed point.
double one_step_log_ratio(const Graph& graph, Evaluator& evaluator,
                          const std::vector<double>& position, const std::vector<double>& momentum,
                          double step, double logp, double kinetic,
                          const std::vector<double>& grad, const std::vector<double>& inv_metric,
                          std::size_t d) {
  check_lengths(evaluator, d, {position.size(), momentum.size(), grad.size(), inv_metric.size()},
                "one_step_log_ratio");
  std::vector<double> q2(d);
  std::vector<double> p2(d);
  return one_step(graph, evaluator, position.data(), momentum.data(), step, logp, kinetic,
                  grad.data(), inv_metric.data(), d, q2.data(), p2.data());
}

double find_initial_step_size(const Graph& graph, Evaluator& evaluator,
                              const std::vector<double>& position,
                              const std::vector<double>& inv_metric,
                              const std::vector<double>& momentum_sd, std::size_t d, Rng& rng,
                              double start) {
  check_lengths(evaluator, d, {position.size(), inv_metric.size(), momentum_sd.size()},
                "find_initial_step_size");
  // The gradient is copied out because every trial step below recomputes the evaluator and
  // overwrites ev.grad.
  evaluator.compute(graph, position.data());
  const double logp = evaluator.logp;
  std::vector<double> grad(evaluator.grad.begin(),
                           evaluator.grad.begin() + static_cast<std::ptrdiff_t>(d));
  std::vector<double> p(d);
  // One momentum draw serves every trial step size, so the ratios differ only by step.
  for (std::size_t i = 0; i < d; ++i) p[i] = rng.normal() * momentum_sd[i];
  const double* m = inv_metric.data();
  const double k0 = kinetic(p.data(), m, d);
  std::vector<double> q2(d);
  std::vector<double> p2(d);
  auto ratio = [&](double step) {
    return one_step(graph, evaluator, position.data(), p.data(), step, logp, k0, grad.data(), m,
                    d, q2.data(), p2.data());
  };

  // Move the step size by factors of two until the one-step acceptance ratio crosses 1/2.
  const double threshold = std::log(0.5);
  // A zero, negative, NaN or infinite start falls back to 1.0; !(start > 0.0) also catches NaN.
  if (!(start > 0.0) || !std::isfinite(start)) start = 1.0;
  // The direction is fixed by the first ratio. For example, with start 1 and ratio -0.2, which is
  // above log 0.5 ≈ -0.693, the step doubles to 2, 4, … and stops at the first step whose ratio
  // falls below the threshold.
  const bool up = ratio(start) > threshold;
  const double factor = up ? 2.0 : 0.5;
  double step = start;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const double r = ratio(step);
    // A blow-up ends the search one halving below the step that produced it.
    if (!std::isfinite(r)) {
      step *= 0.5;
      break;
    }
    if (up ? r < threshold : r > threshold) break;
    step *= factor;
  }
  // Also bounds the result when 50 attempts pass without a crossing.
  return std::min(1000.0, std::max(1e-10, step));
}

ChainResult run_chain(const Graph& graph, const ChainConfig& config, Rng& rng,
                      const std::optional<std::vector<double>>& initial, ProgressState* progress) {
  const std::size_t d = graph.n_params;
  if (initial && initial->size() != d) {
    internal_error("hmc::run_chain: starting position has " + std::to_string(initial->size()) +
                   " coordinates, the model has " + std::to_string(d));
  }
  const std::uint64_t warmup = config.warmup;
  const std::uint64_t n_draws = config.draws;
  const std::uint64_t n_steps = config.max_tree_depth;  // read as num_leapfrog_steps
  // A model whose coordinates are all discrete is handed to the discrete chain. A model with d ==
  // 0 stays here and runs empty loops.
  if (discrete::n_continuous(graph) == 0 && d > 0) {
    return discrete::run_chain(graph, config, rng, initial, progress);
  }

  Evaluator ev(graph);
  if (ev.grad.size() < d) internal_error("hmc::run_chain: evaluator gradient shorter than d");
  std::vector<double> q(d, 0.0);
  if (initial) q = *initial;
  std::vector<double> inv_metric(d, 1.0);
  std::vector<double> momentum_sd(d, 1.0);
  // Applied before the step-size search, so the search already sees the adjusted metric and
  // momentum scales.
  discrete::mask_metric(graph, inv_metric, momentum_sd);

  // A positive configured step is used as given; zero or negative triggers the search.
  double step = config.step_size > 0.0
                    ? config.step_size
                    : find_initial_step_size(graph, ev, q, inv_metric, momentum_sd, d, rng);
  DualAveraging dual(step, config.target_accept);  // the target mu stays fixed for the whole chain
  const StaticMetricWindow window = static_metric_window(warmup);
  WelfordVariance estimator(d);
  // Discrete coordinates are left out of the variance estimate that sets the metric.
  for (const DiscreteCoordinate& c : graph.discrete_coords) estimator.excluded[c.index] = 1;
  std::vector<double> variance(d, 0.0);

  // The current point's density and gradient are kept across iterations: a rejected proposal
  // leaves them valid, an accepted one replaces them with the proposal's.
  ev.compute(graph, q.data());
  double logp = ev.logp;
  std::vector<double> grad(ev.grad.begin(), ev.grad.begin() + static_cast<std::ptrdiff_t>(d));

  std::vector<double> p(d);
  std::vector<double> q2(d);
  std::vector<double> p2(d);

  ChainResult result;
  result.draws.assign(static_cast<std::size_t>(n_draws), std::vector<double>(d));
  result.stats.assign(static_cast<std::size_t>(n_draws), DrawStats{});

  const double* m = inv_metric.data();
  std::uint64_t accepted = 0;
  // Not const: a stop request shrinks total to the iterations kept, and the acceptance rate
  // divides by that count.
  std::uint64_t total = warmup + n_draws;
  for (std::uint64_t i = 0; i < total; ++i) {
    if (stop_requested(config)) {
      total = keep_recorded(result, i, warmup);
      break;
    }
    for (std::size_t k = 0; k < d; ++k) p[k] = rng.normal() * momentum_sd[k];
    const double h_start = kinetic(p.data(), m, d) - logp;

    // The step size is jittered uniformly within +-10% each iteration, so that a trajectory
    // length near a period of the posterior cannot freeze the chain.
    const double jittered = step * (0.9 + 0.2 * rng.uniform());
    // The opening half step uses the stored gradient of q, so no evaluation is needed at the start
    // point.
    const double half = 0.5 * jittered;
    for (std::size_t k = 0; k < d; ++k) {
      q2[k] = q[k];
      p2[k] = p[k] + half * grad[k];
    }
    double logp2 = logp;
    const double* g = grad.data();
    for (std::uint64_t s = 0; s < n_steps; ++s) {
      for (std::size_t k = 0; k < d; ++k) q2[k] += jittered * m[k] * p2[k];
      ev.compute(graph, q2.data());
      logp2 = ev.logp;
      g = ev.grad.data();
      if (s + 1 < n_steps) {
        for (std::size_t k = 0; k < d; ++k) p2[k] += jittered * g[k];
      }
    }
    for (std::size_t k = 0; k < d; ++k) p2[k] += half * g[k];
    const double h_end = kinetic(p2.data(), m, d) - logp2;
    const double r = h_start - h_end;

    // A non-finite ratio is a divergence: rejected, and reported to the step-size adaptation as
    // acceptance 0 so the step size shrinks away from the region where the integrator blows up.
    const bool divergent = !std::isfinite(r);
    // The acceptance probability min(1, e^r); r = -0.5 gives about 0.607.
    const double alpha = divergent ? 0.0 : std::exp(std::min(r, 0.0));
    bool accept = false;
    if (divergent) {
      result.divergences += 1;
    } else {
      const double u = rng.uniform();
      // Accepted when log u < r. Any r ≥ 0 is accepted for u below 1.
      accept = r > std::log(u);
    }
    if (accept) {
      accepted += 1;
      // With zero leapfrog steps the position never moves and g still points into grad, so the
      // copies are skipped.
      if (n_steps > 0) {
        std::copy_n(q2.data(), d, q.data());
        std::copy_n(g, d, grad.data());
        logp = logp2;
      }
    }
    // Runs every iteration, after the continuous move, on the state actually kept, including after
    // a divergence.
    discrete::update(graph, ev, q.data(), logp, grad.data(), rng, config.count_steps);
    record_iteration(progress, divergent, i < warmup);

    if (i < warmup) {
      dual.advance(alpha);
      step = dual.current();
      // The metric estimator collects only positions inside the single warm-up window.
      if (i >= window.begin && i < window.end) estimator.add(q.data());
      // At the window's end, with at least 11 samples, the metric is re-estimated and masked
      // again. The step size is searched afresh from the current q, and dual averaging restarts
      // with its target unchanged.
      if (i == window.end && estimator.n >= 11) {
        update_metric(estimator, inv_metric, momentum_sd, variance);
        discrete::mask_metric(graph, inv_metric, momentum_sd);
        step = find_initial_step_size(graph, ev, q, inv_metric, momentum_sd, d, rng);
        dual.restart_keep_target(step);
      } else {
        dual.average();
      }
      // The last warm-up iteration fixes the step to the averaged value used for all draws.
      if (i + 1 == warmup) step = dual.averaged();
    } else {
      const std::size_t row = static_cast<std::size_t>(i - warmup);
      std::copy_n(q.data(), d, result.draws[row].data());
      DrawStats& s = result.stats[row];
      s.divergent = divergent;
      s.accepted = accept;
      s.tree_depth = 0;
      s.n_steps = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(n_steps, std::numeric_limits<std::uint32_t>::max()));
      s.accept_stat = alpha;
      // The Hamiltonian of whichever state was kept: the proposal's if accepted, otherwise the
      // start's.
      s.energy = accept ? h_end : h_start;
      // Recorded after the discrete update, so it matches the stored draw.
      s.lp = logp;
    }
  }

  // Counts warm-up and sampling iterations together; NaN when there were none.
  result.accept_rate = total == 0 ? std::numeric_limits<double>::quiet_NaN()
                                  : static_cast<double>(accepted) / static_cast<double>(total);
  result.step_size = step;
  return result;
}

}  // namespace vorpex::hmc
