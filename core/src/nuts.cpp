// No-U-Turn Sampler: leapfrog integrator, iterative tree builder and the chain with warm-up
// adaptation. Multinomial NUTS with the generalized no-U-turn criterion (Betancourt 2017),
// checked across every merge of two subtrees as well as over the merged whole.
#include "nuts.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "adaptation.hpp"
#include "discrete.hpp"
#include "errors.hpp"
#include "hmc.hpp"
#include "kernels.hpp"
#include "metric.hpp"

namespace vorpex::nuts {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Energy error above which a leaf counts as divergent.
constexpr double kMaxEnergyError = 1000.0;
// Depth levels reserved when the chain starts; deeper trees grow the workspace on first use.
constexpr std::uint64_t kEagerDepthLevels = 10;
// Pool points beyond one per depth level (the pending proposals): the two trajectory ends, the
// chosen sample, the subtree's moving end and current proposal, and the leaf being integrated.
constexpr std::size_t kSparePoints = 6;
// 2^depth leaves are counted in 64 bits.
constexpr std::uint64_t kDepthLimit = 63;
// Depth limit of the linear-scale weights (TreeWorkspace): doublings deeper than this run on the
// log scale. Within it, and TreeTuning's energy range, every weight and every sum of at most
// 2^21 of them is a normal double.
constexpr std::uint64_t kLinearDepth = 20;

// Plain loop instead of a library copy: for the few coordinates of small models the call into
// the library costs more than the copy itself.
inline void copy_vals(const double* __restrict from, std::size_t d, double* __restrict to) noexcept {
  for (std::size_t i = 0; i < d; ++i) to[i] = from[i];
}

// Copies the first d entries of each vector; the destination is at least d long and distinct.
void copy_point(const PhasePoint& from, PhasePoint& to, std::size_t d) noexcept {
  copy_vals(from.position.data(), d, to.position.data());
  copy_vals(from.momentum.data(), d, to.momentum.data());
  copy_vals(from.grad.data(), d, to.grad.data());
  to.logp = from.logp;
}

void ensure_point(PhasePoint& p, std::size_t d) {
  if (p.position.size() < d) p.position.resize(d, 0.0);
  if (p.momentum.size() < d) p.momentum.resize(d, 0.0);
  if (p.grad.size() < d) p.grad.resize(d, 0.0);
}

void check_point(const PhasePoint& p, std::size_t d, const char* who) {
  if (p.position.size() < d || p.momentum.size() < d || p.grad.size() < d) {
    internal_error(std::string(who) + ": phase point shorter than " + std::to_string(d));
  }
}

double kinetic(const double* p, const double* m, std::size_t d) noexcept {
  double k = 0.0;
  for (std::size_t i = 0; i < d; ++i) k += p[i] * p[i] * m[i];
  return 0.5 * k;
}

// log(e^a + e^b), with -inf when both are -inf.
inline double log_add_exp(double a, double b) noexcept {
  const double hi = std::max(a, b);
  if (hi == kNegInf) return kNegInf;
  return hi + std::log1p(std::exp(std::min(a, b) - hi));
}

// log_add_exp(-inf, x) without the transcendental calls it makes: a subtree's log weight is
// accumulated from -inf, and the general form gives x + log1p(e^-inf) = x + 0 (which turns -0
// into +0), or -inf when x is -inf or NaN.
inline double from_empty(double x) noexcept { return x > kNegInf ? x + 0.0 : kNegInf; }

// First half kick and full drift of a leapfrog step: ph = p + half * g into `po`,
// q + step * m * ph into `qo`. The outputs never overlap the inputs (callers guarantee it), and
// the restrict-qualified parameters let the compiler drop its run-time overlap checks.
inline void kick_drift(const double* __restrict q, const double* __restrict p,
                       const double* __restrict g, const double* __restrict m, double half,
                       double step, std::size_t d, double* __restrict qo,
                       double* __restrict po) noexcept {
  for (std::size_t i = 0; i < d; ++i) {
    const double ph = p[i] + half * g[i];
    po[i] = ph;
    qo[i] = q[i] + step * m[i] * ph;
  }
}

// Second half kick with the new gradient `g2`, which is also stored into `go`; returns
// sum_i p_i^2 m_i of the new momentum, summed in coordinate order.
double kick_store(const double* __restrict g2, const double* __restrict m, double half,
                  std::size_t d, double* __restrict po, double* __restrict go) noexcept {
  double k = 0.0;
  for (std::size_t i = 0; i < d; ++i) {
    const double gi = g2[i];
    const double pi = po[i] + half * gi;
    go[i] = gi;
    po[i] = pi;
    k += pi * pi * m[i];
  }
  return k;
}

// Second half kick with the new gradient `g2`, already stored in the point; returns
// sum_i p_i^2 m_i of the new momentum, summed in coordinate order.
double kick(const double* __restrict g2, const double* __restrict m, double half, std::size_t d,
            double* __restrict po) noexcept {
  double k = 0.0;
  for (std::size_t i = 0; i < d; ++i) {
    const double pi = po[i] + half * g2[i];
    po[i] = pi;
    k += pi * pi * m[i];
  }
  return k;
}

// One leapfrog step; returns the kinetic energy of the new momentum, accumulated in the last
// pass over the coordinates.
double leapfrog_unchecked(const Graph& graph, Evaluator& ev, const PhasePoint& start,
                          const double* m, double step, std::size_t d, PhasePoint& out) {
  const double half = 0.5 * step;
  kick_drift(start.position.data(), start.momentum.data(), start.grad.data(), m, half, step, d,
             out.position.data(), out.momentum.data());
  ev.compute(graph, out.position.data());
  out.logp = ev.logp;
  if (out.grad.size() == ev.grad.size()) {
    // Take the evaluator's gradient buffer instead of copying it; the evaluator writes into the
    // point's old buffer, of the same length, next time.
    out.grad.swap(ev.grad);
    return 0.5 * kick(out.grad.data(), m, half, d, out.momentum.data());
  }
  return 0.5 * kick_store(ev.grad.data(), m, half, d, out.momentum.data(), out.grad.data());
}

// The leapfrog step of one leaf: as leapfrog_unchecked, and the second half kick also writes the
// new momentum into the workspace rows `begin_row` and `end_row`, so that the leaf's U-turn
// checkpoints cost no pass of their own. `take_grad`: the evaluator's gradient has the point's
// length, and is swapped in instead of copied. With a linear metric `map` the positions are its
// y, and `xbuf` (d entries) receives x = A y for the evaluation.
inline double leaf_step(const Graph& graph, Evaluator& ev, const PhasePoint& from,
                        const double* __restrict m, double step, std::size_t d, bool take_grad,
                        const LinearMetric* map, double* xbuf, PhasePoint& to,
                        double* __restrict begin_row, double* __restrict end_row) {
  const double half = 0.5 * step;
  double* __restrict po = to.momentum.data();
  kick_drift(from.position.data(), from.momentum.data(), from.grad.data(), m, half, step, d,
             to.position.data(), po);
  if (map != nullptr) {
    // The chain runs in y, x = A y: the density at x, its gradient mapped back by A^T.
    map->position(to.position.data(), xbuf);
    ev.compute(graph, xbuf);
    to.logp = ev.logp;
    map->gradient(ev.grad.data(), to.grad.data());
  } else {
    ev.compute(graph, to.position.data());
    to.logp = ev.logp;
    if (take_grad) {
      to.grad.swap(ev.grad);
    } else {
      copy_vals(ev.grad.data(), d, to.grad.data());
    }
  }
  const double* __restrict g = to.grad.data();
  double k = 0.0;
  for (std::size_t i = 0; i < d; ++i) {
    const double pi = po[i] + half * g[i];
    po[i] = pi;
    begin_row[i] = pi;
    end_row[i] = pi;
    k += pi * pi * m[i];
  }
  return 0.5 * k;
}

// Two doubles in one SSE2 register (a GCC and Clang vector extension); every operation on them
// is the scalar operation lane by lane.
typedef double Pair __attribute__((vector_size(16)));
inline Pair load2(const double* p) noexcept {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, Pair v) noexcept { std::memcpy(p, &v, sizeof v); }

// The three no-U-turn checks of merging L with R, R following L in integration order: the
// merged whole, L with R's first leaf, and L's last leaf with R; each is no_uturn's test with the
// same sums in the same order, p# = m * p formed on the way. `l_begin`, `l_end`, `r_begin`,
// `r_end` are the momenta at the ends of the two pieces, rho_l and rho_r their momentum sums.
// Writes rho_l + rho_r into `rho_out`, which may be rho_l or rho_r (each entry is read before it
// is written).
//
// The six sums run in coordinate order, two to a register: each pair of coordinates forms its
// products side by side, and their (sum a, sum b) pairs are added to the accumulator pair first
// coordinate first. Every lane does the scalar sum's operations in the scalar sum's order, and the
// additions take half the instructions of six scalar chains.
inline bool merge_checks(const double* __restrict m, const double* __restrict l_begin,
                         const double* __restrict l_end, const double* rho_l,
                         const double* __restrict r_begin, const double* __restrict r_end,
                         const double* rho_r, std::size_t d, double* rho_out) noexcept {
  Pair whole{0.0, 0.0};  // (sharp_lb . (rho_l + rho_r), sharp_re . (rho_l + rho_r))
  Pair left{0.0, 0.0};   // (sharp_lb . (rho_l + r_begin), sharp_rb . (rho_l + r_begin))
  Pair right{0.0, 0.0};  // (sharp_le . (rho_r + l_end), sharp_re . (rho_r + l_end))
  std::size_t i = 0;
  for (; i + 2 <= d; i += 2) {
    const Pair mi = load2(m + i);
    const Pair rl = load2(rho_l + i);
    const Pair rr = load2(rho_r + i);
    const Pair sharp_lb = mi * load2(l_begin + i);
    const Pair sharp_re = mi * load2(r_end + i);
    const Pair rb = load2(r_begin + i);
    const Pair le = load2(l_end + i);
    const Pair sum = rl + rr;
    const Pair with_next = rl + rb;
    const Pair with_prev = rr + le;
    const Pair whole_a = sharp_lb * sum, whole_b = sharp_re * sum;
    const Pair left_a = sharp_lb * with_next, left_b = (mi * rb) * with_next;
    const Pair right_a = (mi * le) * with_prev, right_b = sharp_re * with_prev;
    whole += __builtin_shufflevector(whole_a, whole_b, 0, 2);
    whole += __builtin_shufflevector(whole_a, whole_b, 1, 3);
    left += __builtin_shufflevector(left_a, left_b, 0, 2);
    left += __builtin_shufflevector(left_a, left_b, 1, 3);
    right += __builtin_shufflevector(right_a, right_b, 0, 2);
    right += __builtin_shufflevector(right_a, right_b, 1, 3);
    store2(rho_out + i, sum);
  }
  if (i < d) {
    const double mi = m[i];
    const double rl = rho_l[i];
    const double rr = rho_r[i];
    const double sharp_lb = mi * l_begin[i];
    const double sharp_re = mi * r_end[i];
    const double rb = r_begin[i];
    const double le = l_end[i];
    const double sum = rl + rr;
    const double with_next = rl + rb;
    const double with_prev = rr + le;
    whole += Pair{sharp_lb * sum, sharp_re * sum};
    left += Pair{sharp_lb * with_next, (mi * rb) * with_next};
    right += Pair{(mi * le) * with_prev, sharp_re * with_prev};
    rho_out[i] = sum;
  }
  return whole[0] > 0.0 && whole[1] > 0.0 && left[0] > 0.0 && left[1] > 0.0 && right[0] > 0.0 &&
         right[1] > 0.0;
}

// ---- pool of phase points -------------------------------------------------------------------

std::uint32_t acquire(TreeWorkspace& ws) {
  if (ws.n_free == 0) internal_error("nuts: tree point pool exhausted");
  return ws.free_points[--ws.n_free];
}

// Without a branch: which point loses its last reference follows the random proposal choices,
// which no predictor learns. The free stack always has room for a referenced point.
inline void release(TreeWorkspace& ws, std::uint32_t i) noexcept {
  ws.free_points[ws.n_free] = i;
  ws.n_free += --ws.refs[i] == 0 ? 1 : 0;
}

// Frees every point but `keep`, whose references the caller sets (any index beyond the pool:
// free them all).
void reset_pool(TreeWorkspace& ws, std::uint32_t keep) noexcept {
  const auto n = static_cast<std::uint32_t>(ws.points.size());
  std::uint32_t* __restrict refs = ws.refs.data();
  std::uint32_t* __restrict free_points = ws.free_points.data();
  // Every point, n - 1 down to 0, in one pass without branches; then `keep` leaves the stack,
  // its entry taken over by the last one (point 0).
  for (std::uint32_t i = 0; i < n; ++i) {
    refs[i] = 0;
    free_points[i] = n - 1 - i;
  }
  ws.n_free = n;
  if (keep < n) {
    free_points[n - 1 - keep] = 0;
    ws.n_free = n - 1;
  }
}

// Makes the workspace hold subtrees up to `depth` for dimension d. Grows without disturbing the
// points in use (they are referred to by index); a different d starts afresh.
[[gnu::noinline]] void reserve_depth(TreeWorkspace& ws, std::size_t d, std::uint64_t depth) {
  if (depth > kDepthLimit) {
    internal_error("nuts: tree depth " + std::to_string(depth) + " beyond " +
                   std::to_string(kDepthLimit));
  }
  if (ws.d != d) ws = TreeWorkspace{};
  if (!ws.points.empty() && depth <= ws.max_depth) return;
  ws.d = d;
  const auto rows = static_cast<std::size_t>(depth) + 1;
  ws.begin_p.resize(rows * d, 0.0);
  ws.end_p.resize(rows * d, 0.0);
  ws.rho.resize(rows * d, 0.0);
  ws.rho_scratch.resize(d, 0.0);
  ws.weight.resize(rows, 0.0);
  ws.log_weight.resize(rows, kNegInf);
  ws.proposal.resize(rows, 0);
  // A trajectory of doublings 0 .. depth holds 2^(depth + 1) - 1 leaves.
  const std::size_t leaves = std::size_t{2} << std::min(depth, kLinearDepth);
  ws.leaf_log_weight.resize(leaves, 0.0);
  ws.fold_scratch.resize(leaves / 2, 0.0);
  if (ws.decision_band == 0.0) {
    ws.decision_band = TreeTuning{}.decision_band;
    ws.linear_range = TreeTuning{}.linear_range;
  }
  const std::size_t n_points = rows + kSparePoints;
  ws.points.reserve(n_points);
  ws.refs.resize(n_points, 0);
  ws.free_points.resize(n_points, 0);
  while (ws.points.size() < n_points) {
    ws.free_points[ws.n_free++] = static_cast<std::uint32_t>(ws.points.size());
    ws.points.emplace_back(d);
  }
  ws.max_depth = std::max(ws.max_depth, depth);
}

// ---- tree builder ---------------------------------------------------------------------------

// Exact log weight of `count` (a power of two) consecutive leaves: their log weights merged
// pairwise, halves before wholes, each merge log_add_exp(earlier, later) taken from -inf as the
// log-scale builder does. Uses the workspace's fold scratch.
[[gnu::noinline]] double fold_leaves(const double* leaves, std::uint64_t count,
                                     double* scratch) noexcept {
  if (count == 1) return leaves[0];
  std::uint64_t n = count / 2;
  for (std::uint64_t i = 0; i < n; ++i) {
    scratch[i] = from_empty(log_add_exp(leaves[2 * i], leaves[2 * i + 1]));
  }
  for (; n > 1; n /= 2) {
    for (std::uint64_t i = 0; i < n / 2; ++i) {
      scratch[i] = from_empty(log_add_exp(scratch[2 * i], scratch[2 * i + 1]));
    }
  }
  return scratch[0];
}

// Exact log weight of a trajectory after doublings 0 .. j - 1, all complete: the start point's
// weight e^0, then each subtree's, in the order they were added.
[[gnu::noinline]] double fold_trajectory(const double* leaves, std::uint64_t j,
                                         double* scratch) noexcept {
  double log_weight = 0.0;
  for (std::uint64_t i = 0; i < j; ++i) {
    const std::uint64_t count = std::uint64_t{1} << i;
    log_weight = log_add_exp(log_weight, fold_leaves(leaves + (count - 1), count, scratch));
  }
  return log_weight;
}

// The uniform-progressive choice of a merge on the log scale: does the later half, of log weight
// `later`, win against the earlier one?
inline bool later_wins_exact(double u, double earlier, double later) noexcept {
  return u < std::exp(later - log_add_exp(earlier, later));
}

// What the subtrees of one trajectory share, and what they count.
struct Tree {
  const Graph& graph;
  Evaluator& ev;
  const double* m;
  std::size_t d;
  double h0;
  bool take_grad;
  Rng& rng;
  TreeWorkspace& ws;
  const LinearMetric* map = nullptr;  // the chain runs in the map's y (null: diagonal m)
  double* xbuf = nullptr;             // d entries for x = A y
  bool exact = false;  // weights on the log scale for the rest of the transition
  std::uint64_t n_leapfrog = 0;
  double sum_accept = 0.0;
  double sum_accept_sym = 0.0;  // sum over the leaves of 2 / (1 + exp|H - H0|)
  bool diverged = false;
  bool turning = false;
};

// A grown subtree: pool points (each holding one reference for the caller) and workspace rows.
struct Grown {
  std::uint32_t end = 0;       // last leaf integrated: the subtree's outer end
  std::uint32_t proposal = 0;  // drawn within the subtree in proportion to weight
  double weight = 0.0;         // sum of the leaf weights (linear scale)
  double log_weight = kNegInf; // its log (when the tree ended on the log scale)
  const double* rho = nullptr;      // momentum sum over the leaves
  const double* p_begin = nullptr;  // momentum of the first leaf
};

// Switches a subtree to the log scale before the merges of leaf n: the pending left siblings
// (the set bits of n) get their exact log weights from the leaves.
[[gnu::noinline]] void switch_to_exact(Tree& tree, const double* leaves, std::uint64_t n) noexcept {
  tree.exact = true;
  TreeWorkspace& ws = tree.ws;
  for (std::uint64_t k = 0; (n >> k) != 0; ++k) {
    if (((n >> k) & 1) == 0) continue;
    const std::uint64_t first = n & ~((std::uint64_t{2} << k) - 1);
    ws.log_weight[k] = fold_leaves(leaves + first, std::uint64_t{1} << k, ws.fold_scratch.data());
  }
}

// Grows a subtree of 2^depth leapfrog steps of signed size `step` from the pool point `start`
// (not part of the subtree), leaf by leaf as TreeWorkspace describes, in the order of the
// recursive definition: each leaf, then the merges it completes from the innermost out, each
// merge drawing one uniform (uniform progressive sampling, the later half winning with
// probability w_later / (w_earlier + w_later)) before its U-turn checks. Leaf n's log weight goes
// to leaves[n] while the weights are linear. Stops at the first divergent leaf or failed check
// with out.end set; true when the subtree was completed. The workspace must hold subtrees of
// this depth.
bool grow_subtree(Tree& tree, std::uint32_t start, double step, std::uint64_t depth,
                  double* leaves, Grown& out) {
  TreeWorkspace& ws = tree.ws;
  const std::size_t d = tree.d;
  const double* m = tree.m;
  const double band = ws.decision_band;
  const double linear_range = ws.linear_range;
  double* begin_rows = ws.begin_p.data();
  double* end_rows = ws.end_p.data();
  double* rho_rows = ws.rho.data();
  double* scratch = ws.rho_scratch.data();
  double* fold_scratch = ws.fold_scratch.data();
  std::uint32_t* pending = ws.proposal.data();
  double* pending_w = ws.weight.data();
  double* pending_lw = ws.log_weight.data();
  std::uint32_t* refs = ws.refs.data();
  PhasePoint* points = ws.points.data();

  std::uint32_t end = start;
  refs[end] += 1;  // as the moving end, from which the next leaf is integrated
  const std::uint64_t n_leaves = std::uint64_t{1} << depth;
  for (std::uint64_t n = 0; n < n_leaves; ++n) {
    // Levels this leaf completes, and the begin row it starts.
    const auto top = static_cast<std::size_t>(std::countr_zero(n + 1));
    const std::size_t first = n == 0 ? static_cast<std::size_t>(depth)
                                     : static_cast<std::size_t>(std::countr_zero(n));
    const std::uint32_t leaf = acquire(ws);
    const double kin =
        leaf_step(tree.graph, tree.ev, points[end], m, step, d, tree.take_grad, tree.map,
                  tree.xbuf, points[leaf], begin_rows + first * d, end_rows + top * d);
    release(ws, end);
    end = leaf;
    refs[leaf] = 2;  // the moving end, and the proposal of its own level-0 subtree
    tree.n_leapfrog += 1;
    const double delta_h = (kin - points[leaf].logp) - tree.h0;  // NaN when not finite
    if (!(delta_h <= kMaxEnergyError)) {
      // A divergent leaf counts as a step with acceptance 0; its subtree is discarded.
      tree.diverged = true;
      out.end = end;
      return false;
    }
    double log_w = from_empty(-delta_h);
    double w = 0.0;
    if (!tree.exact && std::abs(delta_h) <= linear_range) {
      w = std::exp(-delta_h);
      tree.sum_accept += delta_h <= 0.0 ? 1.0 : w;
      tree.sum_accept_sym += 2.0 * std::min(w, 1.0) / (1.0 + w);
      leaves[n] = log_w;
    } else {
      if (!tree.exact) switch_to_exact(tree, leaves, n);
      tree.sum_accept += delta_h <= 0.0 ? 1.0 : std::exp(-delta_h);
      tree.sum_accept_sym += 2.0 / (1.0 + std::exp(std::abs(delta_h)));
    }
    std::uint32_t proposal = leaf;
    const double* p = points[leaf].momentum.data();
    const double* rho_r = p;
    for (std::size_t k = 0; k < top; ++k) {
      const double u = tree.rng.uniform();
      bool later;
      if (!tree.exact) {
        const double w_sub = pending_w[k] + w;
        const double gap = u * w_sub - w;
        if (std::abs(gap) > band * w) {
          later = gap < 0.0;
        } else {
          const std::uint64_t count = std::uint64_t{1} << k;
          const std::uint64_t later_first = n + 1 - count;
          const double earlier_lw = fold_leaves(leaves + later_first - count, count, fold_scratch);
          later = later_wins_exact(u, earlier_lw,
                                   fold_leaves(leaves + later_first, count, fold_scratch));
        }
        w = w_sub;
      } else {
        const double log_w_sub = log_add_exp(pending_lw[k], log_w);
        later = u < std::exp(log_w - log_w_sub);
        log_w = from_empty(log_w_sub);
      }
      // Selects without a branch, for the same reason as release().
      const std::uint32_t earlier = pending[k];
      release(ws, later ? earlier : proposal);
      proposal = later ? proposal : earlier;
      const std::uint64_t left_first = n + 1 - (std::uint64_t{2} << k);
      const std::size_t left_row = left_first == 0
                                       ? static_cast<std::size_t>(depth)
                                       : static_cast<std::size_t>(std::countr_zero(left_first));
      const double* rho_l = k == 0 ? end_rows : rho_rows + k * d;
      double* rho_out = k + 1 == top ? rho_rows + top * d : scratch;
      if (!merge_checks(m, begin_rows + left_row * d, end_rows + k * d, rho_l, begin_rows + k * d,
                        p, rho_r, d, rho_out)) {
        tree.turning = true;
        out.end = end;
        return false;
      }
      rho_r = rho_out;
    }
    if (top < depth) {
      pending[top] = proposal;
      pending_w[top] = w;
      pending_lw[top] = log_w;
    } else {
      out.end = end;
      out.proposal = proposal;
      out.weight = w;
      out.log_weight = log_w;
      out.rho = rho_r;
      out.p_begin = begin_rows + static_cast<std::size_t>(depth) * d;
    }
  }
  return true;
}

// What one transition gives the chain.
struct Transition {
  std::uint32_t sample = 0;  // pool point of the sample (the starting point when nothing won)
  std::uint64_t depth = 0;   // doublings completed
  double energy = 0.0;       // Hamiltonian at the sample
  std::uint64_t n_leapfrog = 0;
  double sum_accept = 0.0;
  double sum_accept_sym = 0.0;
  bool diverged = false;
};

// One transition from the pool point `cur`: a fresh momentum, then doublings in random directions
// until a subtree fails, the merged trajectory turns or max_depth doublings are done. `rho` (d
// entries) holds the trajectory's momentum sum.
Transition transition(const Graph& graph, Evaluator& ev, const double* m,
                      const double* momentum_sd, std::size_t d, double step,
                      std::uint64_t max_depth, std::uint32_t cur, double* rho, Rng& rng,
                      TreeWorkspace& workspace, const LinearMetric* map, double* xbuf) {
  const bool take_grad = ev.grad.size() == d;
  const double decision_band = workspace.decision_band;
  // The trajectory starts as the current point with a fresh momentum: both its ends and its
  // sample. Every other pool point is free.
  reset_pool(workspace, cur);
  workspace.refs[cur] = 3;
  double h0 = 0.0;
  {
    PhasePoint& start = workspace.points[cur];
    double* p0 = start.momentum.data();
    for (std::size_t k = 0; k < d; ++k) {
      p0[k] = rng.normal() * momentum_sd[k];
      rho[k] = p0[k];
    }
    h0 = kinetic(p0, m, d) - start.logp;
  }
  // The trajectory's ends, backward and forward, indexed by the direction of a doubling (an
  // index rather than a branch: the direction is a random bit).
  std::uint32_t ends[2] = {cur, cur};
  std::uint32_t chosen = cur;

  // `moved` tells when a subtree's proposal replaced the start point as the sample.
  bool moved = false;
  double weight = 1.0;      // the start point's weight, e^0 ...
  double log_weight = 0.0;  // ... and its log, kept once the transition is on the log scale
  bool log_weight_valid = true;
  Tree tree{graph, ev, m, d, h0, take_grad, rng, workspace};
  tree.map = map;
  tree.xbuf = xbuf;
  std::uint64_t depth = 0;
  for (std::uint64_t j = 0; j < max_depth; ++j) {
    const std::uint32_t forward = rng.next_u32() >> 31;
    if (j > workspace.max_depth) reserve_depth(workspace, d, j);
    std::uint32_t& near = ends[forward];
    const std::uint32_t far = ends[forward ^ 1u];
    double* leaves = workspace.leaf_log_weight.data();
    double* fold_scratch = workspace.fold_scratch.data();
    if (j > kLinearDepth) tree.exact = true;
    Grown sub;
    // -step backward: the sign bit flipped, as negation does, without a branch.
    const double signed_step = std::bit_cast<double>(std::bit_cast<std::uint64_t>(step) ^
                                                     (std::uint64_t{forward ^ 1u} << 63));
    if (!grow_subtree(tree, near, signed_step, j,
                      leaves + ((std::uint64_t{1} << std::min(j, kLinearDepth)) - 1), sub)) {
      break;
    }
    depth = j + 1;
    // Biased progressive sampling between the old trajectory and the new subtree: the subtree's
    // proposal wins outright when its weight is the larger, else with probability
    // w_subtree / w_trajectory.
    bool take = false;
    if (!tree.exact) {
      const double w_sub = sub.weight;
      const double margin = decision_band * weight;
      if (std::abs(w_sub - weight) > margin) {
        // The outcome is a coin flip to the branch predictor: the uniform is drawn, and the
        // choice made, without branching on it (only the rare case inside the band branches).
        const bool larger = w_sub > weight;
        const double u = rng.uniform_if(!larger);
        const double gap = u * weight - w_sub;
        take = larger | (gap < 0.0);
        if (!larger & !(std::abs(gap) > decision_band * w_sub)) {
          const std::uint64_t count = std::uint64_t{1} << j;
          const double lw_sub = fold_leaves(leaves + (count - 1), count, fold_scratch);
          take = u < std::exp(lw_sub - fold_trajectory(leaves, j, fold_scratch));
        }
      } else {
        const std::uint64_t count = std::uint64_t{1} << j;
        const double lw_sub = fold_leaves(leaves + (count - 1), count, fold_scratch);
        const double lw = fold_trajectory(leaves, j, fold_scratch);
        take = lw_sub > lw || rng.uniform() < std::exp(lw_sub - lw);
      }
      weight += w_sub;
      log_weight_valid = false;
    } else {
      if (!log_weight_valid) {
        log_weight = fold_trajectory(leaves, j, fold_scratch);
        log_weight_valid = true;
      }
      take = sub.log_weight > log_weight ||
             rng.uniform() < std::exp(sub.log_weight - log_weight);
      log_weight = log_add_exp(log_weight, sub.log_weight);
    }
    // The loser's reference goes, again without a branch.
    release(workspace, take ? chosen : sub.proposal);
    chosen = take ? sub.proposal : chosen;
    moved = moved | take;
    // The merged trajectory, and across the merge as inside subtrees: the trajectory, oriented
    // along the growth, runs from `far` to the old `near`, and the subtree follows it.
    const PhasePoint* pts = workspace.points.data();
    const bool persist =
        merge_checks(m, pts[far].momentum.data(), pts[near].momentum.data(), rho, sub.p_begin,
                     pts[sub.end].momentum.data(), sub.rho, d, rho);
    release(workspace, near);
    near = sub.end;
    if (!persist) break;
  }
  Transition out;
  out.sample = chosen;
  out.depth = depth;
  out.energy = h0;
  if (moved) {
    const PhasePoint& c = workspace.points[chosen];
    out.energy = kinetic(c.momentum.data(), m, d) - c.logp;
  }
  out.n_leapfrog = tree.n_leapfrog;
  out.sum_accept = tree.sum_accept;
  out.sum_accept_sym = tree.sum_accept_sym;
  out.diverged = tree.diverged;
  return out;
}

// The tree builder and the transition once more for processors with AVX2: the same source, every
// callee inlined, compiled for the wider registers and the three-operand instructions (without
// fused multiply-add, so every operation rounds as in the baseline copy). Both copies give the
// same bits; which one runs follows the evaluator's instruction set (kernels::active), so a
// chain can be made to use the baseline copy. The rare paths (workspace growth, the exact
// log-scale folds) are marked noinline and stay single baseline functions.
__attribute__((target("avx2"), flatten)) bool grow_subtree_avx2(Tree& tree, std::uint32_t start,
                                                                 double step, std::uint64_t depth,
                                                                 double* leaves, Grown& out) {
  return grow_subtree(tree, start, step, depth, leaves, out);
}

__attribute__((target("avx2"), flatten)) Transition transition_avx2(
    const Graph& graph, Evaluator& ev, const double* m, const double* momentum_sd, std::size_t d,
    double step, std::uint64_t max_depth, std::uint32_t cur, double* rho, Rng& rng,
    TreeWorkspace& workspace, const LinearMetric* map, double* xbuf) {
  return transition(graph, ev, m, momentum_sd, d, step, max_depth, cur, rho, rng, workspace, map,
                    xbuf);
}

bool wide(const Evaluator& ev) { return ev.kernel_table->isa != kernels::Isa::Sse2; }

}  // namespace

TreeWorkspace::TreeWorkspace(std::size_t d, std::uint64_t max_depth) {
  reserve_depth(*this, d, max_depth);
}

bool no_uturn(const double* p_sharp_a, const double* p_sharp_b, const double* rho_a,
              const double* rho_b, std::size_t d) noexcept {
  double sa = 0.0;
  double sb = 0.0;
  for (std::size_t i = 0; i < d; ++i) {
    const double r = rho_a[i] + rho_b[i];
    sa += p_sharp_a[i] * r;
    sb += p_sharp_b[i] * r;
  }
  return sa > 0.0 && sb > 0.0;
}

double kinetic_energy(const std::vector<double>& momentum, const std::vector<double>& inv_metric) {
  return kinetic(momentum.data(), inv_metric.data(), std::min(momentum.size(), inv_metric.size()));
}

void leapfrog(const Graph& graph, Evaluator& evaluator, const PhasePoint& start,
              const std::vector<double>& inv_metric, double step, std::size_t d, PhasePoint& out) {
  check_point(start, d, "leapfrog");
  if (inv_metric.size() < d) internal_error("leapfrog: inverse metric shorter than d");
  if (evaluator.grad.size() < d) internal_error("leapfrog: evaluator gradient shorter than d");
  if (&out == &start) internal_error("leapfrog: output aliases the start point");
  ensure_point(out, d);
  leapfrog_unchecked(graph, evaluator, start, inv_metric.data(), step, d, out);
}

PhasePoint leapfrog(const Graph& graph, Evaluator& evaluator, const PhasePoint& start,
                    const std::vector<double>& inv_metric, double step, std::size_t d) {
  PhasePoint out(d);
  leapfrog(graph, evaluator, start, inv_metric, step, d, out);
  return out;
}

bool build_subtree(const Graph& graph, Evaluator& evaluator, const PhasePoint& start,
                   const std::vector<double>& inv_metric, double step, double h0,
                   std::uint64_t depth, std::size_t d, Rng& rng, TreeWorkspace& workspace,
                   Subtree& out) {
  check_point(start, d, "build_subtree");
  if (inv_metric.size() < d) internal_error("build_subtree: inverse metric shorter than d");
  if (evaluator.grad.size() < d) internal_error("build_subtree: evaluator gradient shorter than d");
  reserve_depth(workspace, d, depth);
  reset_pool(workspace, std::numeric_limits<std::uint32_t>::max());
  const std::uint32_t s = acquire(workspace);
  workspace.refs[s] = 1;
  copy_point(start, workspace.points[s], d);
  const double* m = inv_metric.data();
  Tree tree{graph, evaluator, m, d, h0, evaluator.grad.size() == d, rng, workspace};
  tree.exact = depth > kLinearDepth;
  double* leaves = workspace.leaf_log_weight.data();
  Grown grown;
  const bool completed = wide(evaluator) ? grow_subtree_avx2(tree, s, step, depth, leaves, grown)
                                         : grow_subtree(tree, s, step, depth, leaves, grown);

  ensure_point(out.end, d);
  copy_point(workspace.points[grown.end], out.end, d);
  out.log_weight = kNegInf;
  if (completed) {
    ensure_point(out.proposal, d);
    copy_point(workspace.points[grown.proposal], out.proposal, d);
    out.log_weight = tree.exact ? grown.log_weight
                                : fold_leaves(leaves, std::uint64_t{1} << depth,
                                              workspace.fold_scratch.data());
    SubtreeMomenta& mom = out.momenta;
    for (std::vector<double>* v : {&mom.p_begin, &mom.p_sharp_begin, &mom.p_end, &mom.p_sharp_end,
                                   &mom.rho}) {
      if (v->size() < d) v->resize(d, 0.0);
    }
    const double* p_end = workspace.points[grown.end].momentum.data();
    for (std::size_t i = 0; i < d; ++i) {
      mom.p_begin[i] = grown.p_begin[i];
      mom.p_sharp_begin[i] = m[i] * grown.p_begin[i];
      mom.p_end[i] = p_end[i];
      mom.p_sharp_end[i] = m[i] * p_end[i];
      mom.rho[i] = grown.rho[i];
    }
  }
  out.n_leapfrog = tree.n_leapfrog;
  out.sum_accept = tree.sum_accept;
  out.diverged = tree.diverged;
  out.turning = tree.turning;
  return out.valid();
}

Subtree build_subtree(const Graph& graph, Evaluator& evaluator, const PhasePoint& start,
                      const std::vector<double>& inv_metric, double step, double h0,
                      std::uint64_t depth, std::size_t d, Rng& rng) {
  TreeWorkspace workspace(d, depth);
  Subtree out(d);
  build_subtree(graph, evaluator, start, inv_metric, step, h0, depth, d, rng, workspace, out);
  return out;
}

ChainResult run_chain(const Graph& graph, const ChainConfig& config, Rng& rng,
                      const std::optional<std::vector<double>>& initial, ProgressState* progress) {
  return run_chain_tuned(graph, config, rng, initial, progress, TreeTuning{});
}

ChainResult run_chain_tuned(const Graph& graph, const ChainConfig& config, Rng& rng,
                            const std::optional<std::vector<double>>& initial,
                            ProgressState* progress, const TreeTuning& tuning) {
  const std::size_t d = graph.n_params;
  if (initial && initial->size() != d) {
    internal_error("nuts::run_chain: starting position has " + std::to_string(initial->size()) +
                   " coordinates, the model has " + std::to_string(d));
  }
  const std::uint64_t warmup = config.warmup;
  const std::uint64_t n_draws = config.draws;
  const std::uint64_t max_depth = config.max_tree_depth;
  if (discrete::n_continuous(graph) == 0 && d > 0) {
    return discrete::run_chain(graph, config, rng, initial, progress);
  }
  const MetricKind kind = config.metric;
  const bool by_gradient = kind != MetricKind::DiagVar;
  const bool mapped = kind == MetricKind::LowRank || kind == MetricKind::Dense;
  if (mapped && !graph.discrete_coords.empty()) {
    throw UserError(std::string("metric='") + metric_name(kind) +
                    "' does not support models with discrete parameters");
  }

  Evaluator ev(graph);
  if (ev.grad.size() < d) internal_error("nuts::run_chain: evaluator gradient shorter than d");
  // Trajectory storage, reused by every transition: the pool of phase points with the per-depth
  // checkpoints, and the trajectory's momentum sum. The current point is a pool point too.
  TreeWorkspace workspace(d, std::min(max_depth, kEagerDepthLevels));
  workspace.decision_band = tuning.decision_band;
  workspace.linear_range = tuning.linear_range;
  std::vector<double> rho(d);
  std::uint32_t cur = 0;
  std::vector<double> x(d, 0.0);   // the current point on the chain's original coordinates
  std::vector<double> gx(d, 0.0);  // and its gradient there
  if (initial) copy_vals(initial->data(), d, x.data());

  // The diagonal metric the tree reads (all ones for a linear map, which carries the scaling).
  std::vector<double> inv_metric(d, 1.0);
  std::vector<double> momentum_sd(d, 1.0);
  discrete::mask_metric(graph, inv_metric, momentum_sd);
  std::vector<double> variance(d, 0.0);
  std::vector<unsigned char> excluded(d, 0);
  for (const DiscreteCoordinate& c : graph.discrete_coords) excluded[c.index] = 1;
  // Where the chain was at warm-up iteration 50 and when the last fifth of warm-up began
  // (ChainResult::stuck), and whether it has stayed there since (step size below 1e-7 too).
  std::vector<double> early_x(d, 0.0), late_x(d, 0.0), probe_x(d, 0.0);
  const std::uint64_t late_at = warmup - warmup / 5;
  auto frozen_since = [&](const std::vector<double>& then, const double* now) {
    bool same = true;
    for (std::size_t j = 0; j < d && same; ++j) {
      same = excluded[j] != 0 || std::abs(now[j] - then[j]) <= 1e-6 * (1.0 + std::abs(then[j]));
    }
    return same;
  };  const WarmupSchedule schedule = warmup_schedule(warmup);
  std::size_t next_window = 0;
  WelfordVariance estimator(d);
  for (const DiscreteCoordinate& c : graph.discrete_coords) estimator.excluded[c.index] = 1;

  // The gradient-based metrics: foreground and background windows, the map of the low-rank and
  // dense metrics, and (for those) the stored warm-up draws and gradients they are estimated from.
  FisherWindows windows(warmup);
  DrawGradMoments foreground(by_gradient ? d : 0), background(by_gradient ? d : 0);
  LinearMetric map_metric = mapped ? LinearMetric(d, kind == MetricKind::Dense) : LinearMetric();
  const LinearMetric* map = mapped ? &map_metric : nullptr;
  std::vector<double> xbuf(d, 0.0);
  std::vector<double> stored_x, stored_g;
  std::size_t n_stored = 0, foreground_first = 0, background_first = 0, since_estimate = 0;
  if (mapped) {
    stored_x.resize(static_cast<std::size_t>(warmup + 1) * d);
    stored_g.resize(static_cast<std::size_t>(warmup + 1) * d);
  }
  std::vector<double> diag_inv(d, 1.0), diag_sd(d, 1.0);  // step-size search metric of a map

  ev.compute(graph, x.data());
  std::copy_n(ev.grad.data(), d, gx.data());
  const double logp0 = ev.logp;
  // Places the current point (x, gx) into the pool point `cur` in the chain's coordinates.
  auto place_current = [&](double logp) {
    PhasePoint& current = workspace.points[cur];
    current.logp = logp;
    if (map != nullptr) {
      map->inverse_position(x.data(), current.position.data());
      map->gradient(gx.data(), current.grad.data());
    } else {
      copy_vals(x.data(), d, current.position.data());
      copy_vals(gx.data(), d, current.grad.data());
    }
  };
  // The step-size search runs on x with a diagonal metric: the map's scaling, or the metric.
  auto search_step = [&](double start) {
    if (map == nullptr) {
      return hmc::find_initial_step_size(graph, ev, x, inv_metric, momentum_sd, d, rng, start);
    }
    for (std::size_t j = 0; j < d; ++j) {
      diag_inv[j] = map_metric.sigma[j] * map_metric.sigma[j];
      diag_sd[j] = 1.0 / map_metric.sigma[j];
    }
    return hmc::find_initial_step_size(graph, ev, x, diag_inv, diag_sd, d, rng, start);
  };
  auto set_diag = [&](const double* inv) {
    for (std::size_t j = 0; j < d; ++j) {
      if (excluded[j]) continue;
      inv_metric[j] = inv[j];
      momentum_sd[j] = 1.0 / std::sqrt(inv[j]);
    }
  };
  if (by_gradient) {
    // The first metric from the gradient at the start; both windows start with that point.
    std::vector<double> inv(d, 1.0), scratch;
    gradient_initial_metric(gx.data(), d, excluded.data(), inv.data(), scratch);
    if (mapped) {
      map_metric.set_diagonal(inv.data());
    } else {
      set_diag(inv.data());
    }
    foreground.add(x.data(), gx.data());
    background.add(x.data(), gx.data());
    if (mapped) {
      copy_vals(x.data(), d, stored_x.data());
      copy_vals(gx.data(), d, stored_g.data());
      n_stored = 1;
    }
  }
  place_current(logp0);

  const bool search = !(config.step_size > 0.0);
  double step = search ? search_step(1.0) : config.step_size;
  DualAveraging dual(step, config.target_accept);
  // find_initial_step_size leaves the evaluator elsewhere; the current point keeps its values.

  ChainResult result;
  result.draws.assign(static_cast<std::size_t>(n_draws), std::vector<double>(d));
  result.stats.assign(static_cast<std::size_t>(n_draws), DrawStats{});

  const double* m = inv_metric.data();
  const bool wide_tree = wide(ev);
  double accept_sum = 0.0;
  bool metric_changed = false;
  std::uint64_t total = warmup + n_draws;
  for (std::uint64_t i = 0; i < total; ++i) {
    if (stop_requested(config)) {
      total = keep_recorded(result, i, warmup);
      break;
    }
    const std::uint32_t before = cur;
    const Transition t =
        wide_tree ? transition_avx2(graph, ev, m, momentum_sd.data(), d, step, max_depth, cur,
                                    rho.data(), rng, workspace, map, xbuf.data())
                  : transition(graph, ev, m, momentum_sd.data(), d, step, max_depth, cur,
                               rho.data(), rng, workspace, map, xbuf.data());
    const bool divergent = t.diverged;
    const std::uint64_t n_steps = t.n_leapfrog;
    const std::uint64_t depth = t.depth;
    const double energy = t.energy;
    const double alpha = n_steps == 0 ? 0.0 : t.sum_accept / static_cast<double>(n_steps);
    const double alpha_sym = n_steps == 0 ? 0.0 : t.sum_accept_sym / static_cast<double>(n_steps);
    if (divergent) result.divergences += 1;
    if (i < warmup) result.warmup_gradients += n_steps;
    cur = t.sample;
    PhasePoint& current = workspace.points[cur];
    if (map == nullptr) {
      discrete::update(graph, ev, current.position.data(), current.logp, current.grad.data(), rng,
                       config.count_steps);
    }
    record_iteration(progress, divergent, i < warmup);
    if (i == late_at || i == kStuckCheckWarmup || i == 2 * kStuckCheckWarmup) {
      if (map != nullptr) {
        map->position(current.position.data(), probe_x.data());
      } else {
        copy_vals(current.position.data(), d, probe_x.data());
      }
      if (i == late_at) copy_vals(probe_x.data(), d, late_x.data());
      if (i == kStuckCheckWarmup) copy_vals(probe_x.data(), d, early_x.data());
      if (i == 2 * kStuckCheckWarmup && i < warmup && step < 1e-7 &&
          frozen_since(early_x, probe_x.data())) {
        result.stuck = true;
        if (config.abandon_frozen) {
          result.draws.clear();
          result.stats.clear();
          total = i + 1;
          break;
        }
      }
    }

    if (i < warmup && !by_gradient) {
      dual.advance(alpha);
      step = dual.current();
      bool closed = false;
      if (i >= schedule.init_buffer && i < schedule.slow_end) {
        estimator.add(current.position.data());
        if (next_window < schedule.windows.size() && i == schedule.windows[next_window].last) {
          update_metric(estimator, inv_metric, momentum_sd, variance);
          discrete::mask_metric(graph, inv_metric, momentum_sd);
          if (next_window == 0) {
            // The first estimate replaces the unit metric, and the step size that suited the
            // unit metric says little about the adapted one: search again from the current
            // point, then restart dual averaging towards 10x the result. Later windows refine
            // the same estimate, and dual averaging keeps running through them: a restart there
            // leaves only the short terminal buffer to settle the final step size, whose noise
            // ends warm-up with a step size too small for the target.
            step = hmc::find_initial_step_size(graph, ev, current.position, inv_metric,
                                               momentum_sd, d, rng, step);
            dual.restart(step);
            closed = true;
          }
          estimator.reset();
          ++next_window;
        }
      }
      if (!closed) dual.average();
      if (i + 1 == warmup) step = dual.averaged();
    } else if (i < warmup) {
      // Gradient-based metrics: the metric follows the foreground window after every draw that
      // moved; the last 15 % of warm-up tunes the step size alone, against the symmetric
      // acceptance statistic (energy errors of either sign count), so the final step size
      // suits the final metric.
      const bool adapting = windows.adapting(i);
      dual.advance(adapting ? alpha : alpha_sym);
      step = dual.current();
      bool closed = false;
      const bool moved = cur != before && (!divergent || n_steps > 4);
      if (adapting && moved) {
        if (map != nullptr) {
          map->position(current.position.data(), x.data());
          map->inverse_gradient(current.grad.data(), gx.data());
        } else {
          copy_vals(current.position.data(), d, x.data());
          copy_vals(current.grad.data(), d, gx.data());
        }
        foreground.add(x.data(), gx.data());
        background.add(x.data(), gx.data());
        if (mapped) {
          copy_vals(x.data(), d, stored_x.data() + n_stored * d);
          copy_vals(gx.data(), d, stored_g.data() + n_stored * d);
          ++n_stored;
        }
        bool switched = false;
        if (windows.switch_after(i, background.n)) {
          std::swap(foreground, background);
          background.reset();
          foreground_first = background_first;
          background_first = n_stored;
          switched = true;
        }
        const std::uint64_t n_fore = foreground.n;
        bool changed = false;
        if (n_fore >= 3) {
          if (!mapped) {
            for (std::size_t j = 0; j < d; ++j) variance[j] = inv_metric[j];
            fisher_diagonal(foreground, excluded.data(), variance.data());
            set_diag(variance.data());
            changed = true;
          } else if (switched || ++since_estimate >= 20 || !metric_changed) {
            const std::size_t n_win = n_stored - foreground_first;
            const double* fx = stored_x.data() + foreground_first * d;
            const double* fg = stored_g.data() + foreground_first * d;
            if (kind == MetricKind::Dense) {
              estimate_dense(fx, fg, d, n_win, excluded.data(), map_metric);
            } else {
              estimate_low_rank(fx, fg, d, n_win, excluded.data(), map_metric);
            }
            since_estimate = 0;
            place_current(current.logp);
            changed = true;
          }
        }
        if (changed && !metric_changed) {
          // The first estimate replaces the metric from the starting gradient: search the step
          // size again from here and restart dual averaging towards 10x the result.
          metric_changed = true;
          const double logp = current.logp;
          step = search_step(step);
          place_current(logp);
          dual.restart(step);
          closed = true;
        }
      }
      if (!closed) dual.average();
      if (i + 1 == warmup) step = dual.averaged();
    } else {
      const std::size_t r = static_cast<std::size_t>(i - warmup);
      if (map != nullptr) {
        map->position(current.position.data(), result.draws[r].data());
      } else {
        std::copy_n(current.position.data(), d, result.draws[r].data());
      }
      DrawStats& s = result.stats[r];
      s.divergent = divergent;
      s.tree_depth = static_cast<std::uint32_t>(depth);
      s.n_steps = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(n_steps, std::numeric_limits<std::uint32_t>::max()));
      s.accept_stat = alpha;
      s.energy = energy;
      s.lp = current.logp;
    }
    accept_sum += alpha;
  }

  result.accept_rate = total == 0 ? 0.0 : accept_sum / static_cast<double>(total);
  result.step_size = step;
  if (!result.stuck && warmup >= kStuckCheckWarmup && !result.draws.empty() && step < 1e-7) {
    result.stuck = frozen_since(late_x, result.draws[0].data());
  }
  return result;
}

}  // namespace vorpex::nuts
