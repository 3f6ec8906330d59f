// Posterior predictive draws: replicated observations of every normal likelihood at stored
// posterior draws, and the choice of which draws to use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph.hpp"
#include "predictive.hpp"

namespace vorpex {

// Stored draws are mapped back with `unconstrain` (predictive.hpp) with its Log floor, so draws at
// the edge of a transform's range map to finite coordinates.

// One stored draw: samples[chain][draw].
struct DrawRef {
  std::size_t chain = 0;
  std::size_t draw = 0;
  bool operator==(const DrawRef&) const = default;
};

// The draws to use, in chain-major order. `draws_per_chain[c]` is the number of stored draws of
// chain c; T is their sum. Without a count, or with a count >= T, every draw is used. Otherwise
// n distinct draws are chosen uniformly at random from all chains with a generator seeded from
// `seed` (its own stream, apart from the noise generator of the same seed).
std::vector<DrawRef> select_draws(const std::vector<std::size_t>& draws_per_chain,
                                  std::optional<std::size_t> n_samples, std::uint64_t seed);

// Replicated observations of one likelihood: `rows` used draws by `cols` observations,
// row-major. `integer` marks the draws of the count and 0/1 families: every value is then an
// integer in [0, 2^63), so it converts to a signed 64-bit integer exactly.
struct PredictiveArray {
  std::string name;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> values;
  bool integer = false;
};

// For every used draw (chain-major), maps the stored constrained draw back to the unconstrained
// scale, evaluates the graph there, and for each likelihood in node order and each of its
// observations draws a replicated observation (replicate_observations) from one generator seeded
// with `seed` (consumed draw by draw, then likelihood by likelihood, then observation by
// observation). A normal likelihood draws mu_i + sigma * z, z standard normal, sigma |value|
// floored at 1e-12 (NaN gives 1e-12). `likelihood_names[k]` names the k-th likelihood node.
// Throws UserError naming the likelihood when no draw can be made (an infinite sigma, a rate that
// overflows, a count beyond 2^63); InternalError when the names, draws and graph do not fit
// together.
std::vector<PredictiveArray> posterior_predictive(
    const Graph& graph, const std::vector<std::vector<std::vector<double>>>& samples,
    const std::vector<std::string>& likelihood_names, std::optional<std::size_t> n_samples,
    std::uint64_t seed);

// Log density of each observation of one likelihood at the evaluator's current values, written
// to out[0 .. n_obs): the full density, constants included (-ln y! of the count families, the
// normal's -ln sigma - ln(2 pi) / 2), so that the entries sum to the likelihood node's value.
// `obs_constants` holds the family's obs_constant of each observation (empty for the normal).
void observation_log_densities(const ObsPredictor& p, const Evaluator& ev, const Graph& graph,
                               const std::vector<double>& obs_constants, double* out);

// Pointwise log-likelihood for model comparison (PSIS-LOO, WAIC): for every stored draw, in
// chain-major order, maps the draw back to the unconstrained scale, runs the value-only forward
// pass once and evaluates every likelihood's per-observation log density there. One array per
// likelihood, in node order, of `rows` = all stored draws by `cols` = its observations.
// `likelihood_names[k]` names the k-th likelihood node. InternalError when the names, draws and
// graph do not fit together.
std::vector<PredictiveArray> pointwise_log_likelihood(
    const Graph& graph, const std::vector<std::vector<std::vector<double>>>& samples,
    const std::vector<std::string>& likelihood_names);

}  // namespace vorpex
