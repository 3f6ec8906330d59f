// No-U-Turn Sampler: phase-space points, the leapfrog integrator, the recursive tree builder and
// the chain with warm-up adaptation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "autodiff.hpp"
#include "chain.hpp"
#include "graph.hpp"
#include "progress.hpp"
#include "random.hpp"

namespace vorpex::nuts {

// One state of the Hamiltonian system. Copy-assigning between points of the same length reuses
// the existing storage, so the tree never allocates once its points exist.
struct PhasePoint {
  std::vector<double> position;
  std::vector<double> momentum;
  std::vector<double> grad;  // gradient of the log density at `position`
  double logp = 0.0;

  PhasePoint() = default;
  explicit PhasePoint(std::size_t d) : position(d, 0.0), momentum(d, 0.0), grad(d, 0.0) {}
};

// Momentum summaries of a subtree, all the U-turn criterion needs of it: the momenta at its
// first and last leaf in integration order, their images p# = m * p under the inverse metric,
// and rho, the sum of the momenta over its leaves.
struct SubtreeMomenta {
  std::vector<double> p_begin;
  std::vector<double> p_sharp_begin;
  std::vector<double> p_end;
  std::vector<double> p_sharp_end;
  std::vector<double> rho;

  SubtreeMomenta() = default;
  explicit SubtreeMomenta(std::size_t d)
      : p_begin(d, 0.0), p_sharp_begin(d, 0.0), p_end(d, 0.0), p_sharp_end(d, 0.0), rho(d, 0.0) {}
};

// Scratch of one recursion depth: the proposal of the second half and the momentum summaries of
// both halves. The call of depth k uses level k - 1; its two halves run one after the other and
// use the levels below, so one set per depth suffices.
struct TreeLevel {
  PhasePoint proposal_final;
  SubtreeMomenta init;
  SubtreeMomenta final_half;

  TreeLevel() = default;
  explicit TreeLevel(std::size_t d) : proposal_final(d), init(d), final_half(d) {}
};

struct TreeWorkspace {
  std::vector<TreeLevel> levels;
  PhasePoint scratch;  // output of each leapfrog step before it becomes the trajectory's end

  TreeWorkspace() = default;
  TreeWorkspace(std::size_t d, std::uint64_t max_depth);
};

// Result of one call of build_subtree.
struct Subtree {
  PhasePoint end;       // the last point integrated: the subtree's outer end
  PhasePoint proposal;  // candidate sample, drawn within the subtree in proportion to weight
  SubtreeMomenta momenta;
  double log_weight = -std::numeric_limits<double>::infinity();  // log sum of exp(H0 - H)
  double sum_accept = 0.0;    // sum over the leaves of min(1, exp(H0 - H))
  std::uint64_t n_leapfrog = 0;
  bool turning = false;       // the U-turn criterion failed somewhere inside
  bool diverged = false;      // a leaf's energy error exceeded the threshold
  bool valid() const { return !turning && !diverged; }

  Subtree() = default;
  explicit Subtree(std::size_t d) : end(d), proposal(d), momenta(d) {}
};

// Kinetic energy sum_i p_i^2 m_i / 2 over the coordinates present in both vectors.
double kinetic_energy(const std::vector<double>& momentum, const std::vector<double>& inv_metric);

// One leapfrog step of signed size `step` from `start` into `out` (which must not be `start`);
// one density evaluation. InternalError when a vector is shorter than d.
void leapfrog(const Graph& graph, Evaluator& evaluator, const PhasePoint& start,
              const std::vector<double>& inv_metric, double step, std::size_t d, PhasePoint& out);
PhasePoint leapfrog(const Graph& graph, Evaluator& evaluator, const PhasePoint& start,
                    const std::vector<double>& inv_metric, double step, std::size_t d);

// Builds a subtree of 2^depth leapfrog steps of signed size `step` from `start` (an end of the
// current trajectory, not part of the subtree), stopping at the first divergent leaf or failed
// U-turn check. Leaf weights are exp(H0 - H); within the subtree the proposal is drawn
// uniformly-progressively (one uniform per merge). `out.n_leapfrog` and `out.sum_accept` count
// every step taken, the failed part included. Returns out.valid().
bool build_subtree(const Graph& graph, Evaluator& evaluator, const PhasePoint& start,
                   const std::vector<double>& inv_metric, double step, double h0,
                   std::uint64_t depth, std::size_t d, Rng& rng, TreeWorkspace& workspace,
                   Subtree& out);
// Convenience form with its own workspace (allocates; for tests and one-off calls).
Subtree build_subtree(const Graph& graph, Evaluator& evaluator, const PhasePoint& start,
                      const std::vector<double>& inv_metric, double step, double h0,
                      std::uint64_t depth, std::size_t d, Rng& rng);

// The generalized no-U-turn check (Betancourt 2017) of a trajectory piece with end images
// p#_a, p#_b and momentum sum rho_a + rho_b: true while both p#.rho are positive.
bool no_uturn(const double* p_sharp_a, const double* p_sharp_b, const double* rho_a,
              const double* rho_b, std::size_t d) noexcept;

// Runs one NUTS chain: step-size search when config.step_size <= 0 or NaN, warm-up with step
// size and diagonal metric adaptation, then config.draws recorded iterations.
ChainResult run_chain(const Graph& graph, const ChainConfig& config, Rng& rng,
                      const std::optional<std::vector<double>>& initial, ProgressState* progress);

}  // namespace vorpex::nuts
