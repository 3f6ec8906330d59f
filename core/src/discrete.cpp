// Discrete coordinates: Gibbs updates of binary coordinates, Metropolis steps of counts, the
// metric mask and the sweep-only chain.
#include "discrete.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "errors.hpp"

namespace vorpex::discrete {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// A NaN log density (a density undefined at that value, such as a zero scale) counts as an
// impossible value.
double or_impossible(double lp) { return std::isnan(lp) ? kNegInf : lp; }

// Gibbs draw of a binary coordinate from its full conditional
// P(x = 1) = e^l1 / (e^l0 + e^l1). One uniform, always drawn.
bool gibbs_binary(const Graph& graph, Evaluator& ev, double* position, std::size_t j,
                  double& logp, Rng& rng) {
  const double old = position[j];
  if (old != 0.0 && old != 1.0) {
    // Only a caller-given start can hold another value; the sweep starts it from 0.
    position[j] = 0.0;
    logp = ev.log_density(graph, position);
  }
  const double current = position[j];
  const double other = current == 1.0 ? 0.0 : 1.0;
  position[j] = other;
  const double l_other = or_impossible(ev.log_density(graph, position));
  const double l_current = or_impossible(logp);
  const double l1 = current == 1.0 ? l_current : l_other;
  const double l0 = current == 1.0 ? l_other : l_current;
  const double u = rng.uniform();
  double value = current;
  if (l0 != kNegInf || l1 != kNegInf) {
    // 1 / (1 + e^(l0 - l1)): 1 when l0 is -inf, 0 when l1 is.
    const double p1 = 1.0 / (1.0 + std::exp(l0 - l1));
    value = u < p1 ? 1.0 : 0.0;
  }
  position[j] = value;
  if (value == other) logp = l_other;
  return value != old;
}

// Metropolis steps of a count coordinate with the symmetric proposal k +- 1; a proposal below 0
// lies outside the support and is rejected without a uniform.
bool metropolis_count(const Graph& graph, Evaluator& ev, double* position, std::size_t j,
                      double& logp, Rng& rng, std::uint32_t steps) {
  const double old = position[j];
  if (!(old >= 0.0) || old != std::floor(old)) {
    position[j] = 0.0;  // a caller-given start off the support
    logp = ev.log_density(graph, position);
  }
  for (std::uint32_t s = 0; s < steps; ++s) {
    const double current = position[j];
    const double proposal = (rng.next_u32() >> 31) != 0 ? current + 1.0 : current - 1.0;
    if (proposal < 0.0) continue;
    position[j] = proposal;
    const double l_new = or_impossible(ev.log_density(graph, position));
    const double l_cur = or_impossible(logp);
    const double u = rng.uniform();
    const bool accept = l_new != kNegInf && (l_cur == kNegInf || std::log(u) < l_new - l_cur);
    if (accept) {
      logp = l_new;
    } else {
      position[j] = current;
    }
  }
  return position[j] != old;
}

}  // namespace

std::size_t n_continuous(const Graph& graph) {
  return graph.n_params - std::min(graph.n_params, graph.discrete_coords.size());
}

void mask_metric(const Graph& graph, std::vector<double>& inv_metric,
                 std::vector<double>& momentum_sd) {
  for (const DiscreteCoordinate& c : graph.discrete_coords) {
    if (c.index >= inv_metric.size() || c.index >= momentum_sd.size()) {
      internal_error("discrete::mask_metric: metric shorter than the position vector");
    }
    inv_metric[c.index] = 0.0;
    momentum_sd[c.index] = 0.0;
  }
}

bool sweep(const Graph& graph, Evaluator& evaluator, double* position, double& logp, Rng& rng,
           std::uint32_t count_steps) {
  bool changed = false;
  for (const DiscreteCoordinate& c : graph.discrete_coords) {
    switch (c.kind) {
      case DiscreteKind::Binary:
        changed |= gibbs_binary(graph, evaluator, position, c.index, logp, rng);
        break;
      case DiscreteKind::Count:
        changed |= metropolis_count(graph, evaluator, position, c.index, logp, rng, count_steps);
        break;
    }
  }
  return changed;
}

void update(const Graph& graph, Evaluator& evaluator, double* position, double& logp,
            double* grad, Rng& rng, std::uint32_t count_steps) {
  if (graph.discrete_coords.empty()) return;
  if (!sweep(graph, evaluator, position, logp, rng, count_steps)) return;
  evaluator.compute(graph, position);
  logp = evaluator.logp;
  std::copy_n(evaluator.grad.data(), graph.n_params, grad);
}

ChainResult run_chain(const Graph& graph, const ChainConfig& config, Rng& rng,
                      const std::optional<std::vector<double>>& initial, ProgressState* progress) {
  const std::size_t d = graph.n_params;
  if (initial && initial->size() != d) {
    internal_error("discrete::run_chain: starting position has " +
                   std::to_string(initial->size()) + " coordinates, the model has " +
                   std::to_string(d));
  }
  if (n_continuous(graph) != 0) internal_error("discrete::run_chain: the model has continuous coordinates");
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  Evaluator ev(graph);
  std::vector<double> position = initial ? *initial : std::vector<double>(d, 0.0);
  double logp = ev.log_density(graph, position.data());

  ChainResult result;
  result.draws.assign(static_cast<std::size_t>(config.draws), std::vector<double>(d));
  result.stats.assign(static_cast<std::size_t>(config.draws), DrawStats{});
  const std::uint64_t total = config.warmup + config.draws;
  for (std::uint64_t i = 0; i < total; ++i) {
    if (stop_requested(config)) {
      keep_recorded(result, i, config.warmup);
      break;
    }
    sweep(graph, ev, position.data(), logp, rng, config.count_steps);
    record_iteration(progress, false, false);
    if (i < config.warmup) continue;
    const std::size_t row = static_cast<std::size_t>(i - config.warmup);
    std::copy_n(position.data(), d, result.draws[row].data());
    DrawStats& s = result.stats[row];
    s.accept_stat = kNaN;
    s.energy = -logp;
    s.lp = logp;
  }
  result.accept_rate = kNaN;
  result.step_size = kNaN;
  return result;
}

}  // namespace vorpex::discrete
