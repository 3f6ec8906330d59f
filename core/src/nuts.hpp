// No-U-Turn Sampler: phase-space points, the leapfrog integrator, the iterative tree builder and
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

// Storage of the tree builder, sized once per chain (deeper trees than it holds grow it on first
// use, between two doublings).
//
// Phase points live in a pool and are referred to by index: a leaf is integrated into a free
// point, and becoming a proposal, a trajectory end or the chosen sample takes a reference
// instead of a copy. A point returns to the free list when its last reference goes.
//
// A subtree of depth D is built leaf by leaf. Leaf n completes the subtrees of levels
// 0 .. t - 1, t = countr_zero(n + 1), each of which merges with its pending left sibling;
// the level-t subtree it ends is then either the whole subtree (t = D) or a left sibling that
// waits at level t. Per level the workspace keeps, in one array of D + 1 rows of d entries each:
//   begin_p  the momentum of the leaf that starts pending subtrees: leaf n writes row
//            countr_zero(n) (row D for leaf 0), which no later leaf of those subtrees touches;
//   end_p    the momentum of the last leaf of the level-t left sibling: leaf n writes row t;
//   rho      the momentum sum of the pending left sibling of each level >= 1 (at level 0 it is
//            the leaf's own momentum, row 0 of end_p), summed pairwise as the halves merge.
//
// Proposal weights. The choices between subtrees compare a uniform with ratios of weights
// exp(H0 - H) summed over leaves, and the draws are defined by the log-scale arithmetic
// log w = hi + log1p(exp(lo - hi)) merge by merge: one exp, one log1p and a second exp per merge.
// The builder instead sums the weights on the linear scale (one exp per leaf, which the
// acceptance statistic needs anyway) and settles a choice from them whenever the uniform lies
// outside a band of relative half-width TreeTuning::decision_band around the threshold. The two
// scales differ by far less than the band (below 1e-10 relative while every leaf has
// |H - H0| <= 300 and the trajectory has at most 2^21 leaves), so every choice settled this way
// is the one the log scale makes. Inside the band (a probability of about 2e-8 per choice) the
// exact log weights are recomputed, merge by merge in the same order, from the leaves' log
// weights kept in `leaf_log_weight`; a leaf outside that energy range, or a doubling beyond
// depth 20, switches the rest of the transition to the log scale throughout.
struct TreeWorkspace {
  std::size_t d = 0;
  std::uint64_t max_depth = 0;              // the deepest subtree the storage holds
  std::vector<PhasePoint> points;           // the pool
  std::vector<std::uint32_t> refs;          // references per pool point
  std::vector<std::uint32_t> free_points;   // stack of unreferenced pool points
  std::size_t n_free = 0;
  std::vector<double> begin_p;              // (max_depth + 1) x d
  std::vector<double> end_p;                // (max_depth + 1) x d
  std::vector<double> rho;                  // (max_depth + 1) x d
  std::vector<double> rho_scratch;          // d: the merged momentum sum between two merges
  std::vector<double> weight;               // per level: the pending left sibling's weight
  std::vector<double> log_weight;           // per level: its log weight (on the log scale only)
  std::vector<std::uint32_t> proposal;      // per level: the pending left sibling's proposal
  // Log weights of the trajectory's leaves, subtree j's at 2^j - 1 (a lone subtree's at 0), and
  // scratch for recomputing sums of them.
  std::vector<double> leaf_log_weight;
  std::vector<double> fold_scratch;
  double decision_band = 0.0;               // see TreeTuning; set by the constructor
  double linear_range = 0.0;                // see TreeTuning; set by the constructor

  TreeWorkspace() = default;
  TreeWorkspace(std::size_t d, std::uint64_t max_depth);
};

// Where the builder's linear-scale weights give way to the log scale (TreeWorkspace). The draws
// do not depend on either setting as long as the band is at least the default and the range at
// most the default; tests move them to send choices down the exact path: an infinite band
// recomputes every choice, a small range switches transitions to the log scale part way.
struct TreeTuning {
  // Relative half-width of the band around a choice's threshold inside which the linear-scale
  // weights do not settle it.
  double decision_band = 1e-8;
  // Largest |H - H0| of a leaf on the linear scale.
  double linear_range = 300.0;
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
// every step taken, the failed part included; `out.end` is the last point integrated. A failed
// subtree leaves out.log_weight at -inf and out.proposal and out.momenta as they were. Returns
// out.valid(). The same builder grows the chain's trajectories.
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
// The same chain with the given tuning of the tree builder (the default in run_chain); the
// draws do not depend on it (TreeTuning).
ChainResult run_chain_tuned(const Graph& graph, const ChainConfig& config, Rng& rng,
                            const std::optional<std::vector<double>>& initial,
                            ProgressState* progress, const TreeTuning& tuning);

}  // namespace vorpex::nuts
