// Discrete coordinates of a compound step: the Gibbs and Metropolis updates that follow each
// continuous transition, the metric mask that keeps trajectories off those coordinates, and the
// chain of a model whose coordinates are all discrete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "autodiff.hpp"
#include "chain.hpp"
#include "graph.hpp"
#include "progress.hpp"
#include "random.hpp"

namespace vorpex::discrete {

// One iteration of a chain is a compound step: first the continuous transition (NUTS or static
// HMC) with the discrete values held fixed, then one sweep over the discrete coordinates in
// declaration order (Graph::discrete_coords):
//   - Binary: an exact Gibbs draw from the full conditional, from the log densities at 0 and 1;
//   - Count: ChainConfig::count_steps Metropolis steps to k + 1 or k - 1 with equal odds; a proposal below 0
//     is rejected.
// Each update needs the log density only. The continuous transition never moves a discrete
// coordinate: its inverse metric, momentum scale and gradient entry are 0 (mask_metric and
// Evaluator::compute), so its momentum stays 0 and it adds nothing to the kinetic energy, to
// the U-turn sums or to the acceptance statistic that adapts the step size.
//
// Random stream of one chain (the seed alone fixes it, whatever the pool size):
//   1. the initial step-size search, when one runs: d standard normals, d being the number of
//      coordinates (a discrete coordinate's normal is drawn and multiplied by 0);
//   2. per iteration, the continuous transition's draws (nuts.hpp and hmc.hpp: d normals for the
//      momentum, then the sampler's own words and uniforms), and a step-size search after each
//      metric update in warm-up;
//   3. per iteration, the sweep: for a Binary coordinate one uniform; for a Count coordinate and
//      each of its steps one 32-bit word (the top bit set means k + 1), then one uniform unless
//      the proposal is below 0.
// A model without discrete coordinates draws nothing in step 3; one without continuous
// coordinates skips steps 1 and 2 (run_chain below).

// Number of continuous coordinates of the graph.
std::size_t n_continuous(const Graph& graph);

// Zeroes the inverse metric and the momentum scale of every discrete coordinate. Call after
// every change of the metric.
void mask_metric(const Graph& graph, std::vector<double>& inv_metric,
                 std::vector<double>& momentum_sd);

// One sweep over the discrete coordinates of `position`, whose log density is `logp` on entry
// and on return. Returns true when a value changed. Allocates nothing.
bool sweep(const Graph& graph, Evaluator& evaluator, double* position, double& logp, Rng& rng,
           std::uint32_t count_steps);

// The sweep, then, when a value changed, one gradient pass so that `logp` and `grad` (d entries)
// describe the new position and the next trajectory starts right. Nothing happens for a graph
// without discrete coordinates.
void update(const Graph& graph, Evaluator& evaluator, double* position, double& logp,
            double* grad, Rng& rng, std::uint32_t count_steps);

// The chain of a model without continuous coordinates: sweeps only, no step size. Draws as in
// the other chains; per-draw statistics have no divergence, no steps, a NaN acceptance
// statistic, energy -lp; accept_rate and step_size are NaN.
ChainResult run_chain(const Graph& graph, const ChainConfig& config, Rng& rng,
                      const std::optional<std::vector<double>>& initial, ProgressState* progress);

}  // namespace vorpex::discrete
