// Test-only reference: the recursive NUTS subtree builder and chain that the iterative builder
// replaced, kept verbatim (types renamed into their own namespace) so tests can demand the same
// draws from both, bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adaptation.hpp"
#include "autodiff.hpp"
#include "chain.hpp"
#include "discrete.hpp"
#include "errors.hpp"
#include "graph.hpp"
#include "hmc.hpp"
#include "progress.hpp"
#include "random.hpp"

namespace vorpex::recursive_nuts {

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

inline bool no_uturn(const double* p_sharp_a, const double* p_sharp_b, const double* rho_a,
                     const double* rho_b, std::size_t d) noexcept;

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Energy error above which a leaf counts as divergent.
constexpr double kMaxEnergyError = 1000.0;
// Depth levels reserved when the chain starts; deeper trees grow the workspace on first use.
constexpr std::uint64_t kEagerDepthLevels = 10;

void swap_points(PhasePoint& a, PhasePoint& b) noexcept {
  a.position.swap(b.position);
  a.momentum.swap(b.momentum);
  a.grad.swap(b.grad);
  std::swap(a.logp, b.logp);
}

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
double log_add_exp(double a, double b) noexcept {
  const double hi = std::max(a, b);
  if (hi == kNegInf) return kNegInf;
  return hi + std::log1p(std::exp(std::min(a, b) - hi));
}

// First half kick and full drift of a leapfrog step: ph = p + half * g into `po`,
// q + step * m * ph into `qo`. The outputs never overlap the inputs (callers guarantee it), and
// the restrict-qualified parameters let the compiler drop its run-time overlap checks.
void kick_drift(const double* __restrict q, const double* __restrict p,
                const double* __restrict g, const double* __restrict m, double half, double step,
                std::size_t d, double* __restrict qo, double* __restrict po) noexcept {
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

// Leaf and merge steps of the recursion. `z` is the moving end of the trajectory: each leaf
// integrates one step from it (through the workspace's scratch point) and becomes the new `z`.
// The subtree writes its proposal into `propose`, its momentum summaries into `mom` (rho is
// accumulated, so the caller zeroes it), and adds its log weight into `log_w`.
struct Grow {
  const Graph& graph;
  Evaluator& ev;
  const double* m;
  double step;
  double h0;
  std::size_t d;
  Rng& rng;
  TreeWorkspace& ws;
  std::uint64_t n_leapfrog = 0;
  double sum_accept = 0.0;
  bool diverged = false;
  bool turning = false;

  bool leaf(PhasePoint& z, PhasePoint& propose, double* p_begin, double* p_sharp_begin,
            double* p_end, double* p_sharp_end, double* rho, double& log_w) {
    const double kin = leapfrog_unchecked(graph, ev, z, m, step, d, ws.scratch);
    swap_points(z, ws.scratch);
    n_leapfrog += 1;
    const double delta_h = (kin - z.logp) - h0;  // NaN when the density or H0 is not finite
    if (!(delta_h <= kMaxEnergyError)) {
      // A divergent leaf counts as a step with acceptance 0; its subtree is discarded.
      diverged = true;
      return false;
    }
    sum_accept += delta_h <= 0.0 ? 1.0 : std::exp(-delta_h);
    log_w = log_add_exp(log_w, -delta_h);
    copy_point(z, propose, d);
    const double* p = z.momentum.data();
    for (std::size_t i = 0; i < d; ++i) {
      const double pi = p[i];
      const double si = m[i] * pi;
      p_begin[i] = pi;
      p_end[i] = pi;
      p_sharp_begin[i] = si;
      p_sharp_end[i] = si;
      rho[i] += pi;
    }
    return true;
  }

  bool tree(std::uint64_t depth, PhasePoint& z, PhasePoint& propose, double* p_begin,
            double* p_sharp_begin, double* p_end, double* p_sharp_end, double* rho,
            double& log_w) {
    if (depth == 0) return leaf(z, propose, p_begin, p_sharp_begin, p_end, p_sharp_end, rho, log_w);
    TreeLevel& level = ws.levels[depth - 1];
    SubtreeMomenta& a = level.init;
    SubtreeMomenta& b = level.final_half;
    std::fill_n(a.rho.data(), d, 0.0);
    double log_w_init = kNegInf;
    if (!tree(depth - 1, z, propose, p_begin, p_sharp_begin, a.p_end.data(), a.p_sharp_end.data(),
              a.rho.data(), log_w_init)) {
      return false;
    }
    std::fill_n(b.rho.data(), d, 0.0);
    double log_w_final = kNegInf;
    if (!tree(depth - 1, z, level.proposal_final, b.p_begin.data(), b.p_sharp_begin.data(), p_end,
              p_sharp_end, b.rho.data(), log_w_final)) {
      return false;
    }
    // Uniform progressive sampling: the second half's proposal wins with probability
    // w_final / (w_init + w_final).
    const double log_w_sub = log_add_exp(log_w_init, log_w_final);
    if (rng.uniform() < std::exp(log_w_final - log_w_sub)) swap_points(propose, level.proposal_final);
    log_w = log_add_exp(log_w, log_w_sub);
    // The whole subtree, and across the merge: the first half with the second's first leaf,
    // and the first half's last leaf with the second half.
    const bool persist =
        no_uturn(p_sharp_begin, p_sharp_end, a.rho.data(), b.rho.data(), d) &&
        no_uturn(p_sharp_begin, b.p_sharp_begin.data(), a.rho.data(), b.p_begin.data(), d) &&
        no_uturn(a.p_sharp_end.data(), p_sharp_end, b.rho.data(), a.p_end.data(), d);
    const double* ra = a.rho.data();
    const double* rb = b.rho.data();
    for (std::size_t i = 0; i < d; ++i) rho[i] += ra[i] + rb[i];
    if (!persist) turning = true;
    return persist;
  }
};

void ensure_momenta(SubtreeMomenta& s, std::size_t d) {
  for (std::vector<double>* v : {&s.p_begin, &s.p_sharp_begin, &s.p_end, &s.p_sharp_end, &s.rho}) {
    if (v->size() < d) v->resize(d, 0.0);
  }
}

void ensure_levels(TreeWorkspace& ws, std::uint64_t depth, std::size_t d) {
  if (depth > ws.levels.size()) ws.levels.reserve(static_cast<std::size_t>(depth));
  while (ws.levels.size() < depth) ws.levels.emplace_back(d);
  ensure_point(ws.scratch, d);
}

}  // namespace

inline TreeWorkspace::TreeWorkspace(std::size_t d, std::uint64_t max_depth) {
  ensure_levels(*this, max_depth, d);
}

inline bool no_uturn(const double* p_sharp_a, const double* p_sharp_b, const double* rho_a,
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

inline double kinetic_energy(const std::vector<double>& momentum, const std::vector<double>& inv_metric) {
  return kinetic(momentum.data(), inv_metric.data(), std::min(momentum.size(), inv_metric.size()));
}

inline void leapfrog(const Graph& graph, Evaluator& evaluator, const PhasePoint& start,
              const std::vector<double>& inv_metric, double step, std::size_t d, PhasePoint& out) {
  check_point(start, d, "leapfrog");
  if (inv_metric.size() < d) internal_error("leapfrog: inverse metric shorter than d");
  if (evaluator.grad.size() < d) internal_error("leapfrog: evaluator gradient shorter than d");
  if (&out == &start) internal_error("leapfrog: output aliases the start point");
  ensure_point(out, d);
  leapfrog_unchecked(graph, evaluator, start, inv_metric.data(), step, d, out);
}

inline PhasePoint leapfrog(const Graph& graph, Evaluator& evaluator, const PhasePoint& start,
                    const std::vector<double>& inv_metric, double step, std::size_t d) {
  PhasePoint out(d);
  leapfrog(graph, evaluator, start, inv_metric, step, d, out);
  return out;
}

inline bool build_subtree(const Graph& graph, Evaluator& evaluator, const PhasePoint& start,
                   const std::vector<double>& inv_metric, double step, double h0,
                   std::uint64_t depth, std::size_t d, Rng& rng, TreeWorkspace& workspace,
                   Subtree& out) {
  check_point(start, d, "build_subtree");
  if (inv_metric.size() < d) internal_error("build_subtree: inverse metric shorter than d");
  if (evaluator.grad.size() < d) internal_error("build_subtree: evaluator gradient shorter than d");
  ensure_levels(workspace, depth, d);
  for (TreeLevel& level : workspace.levels) {
    ensure_point(level.proposal_final, d);
    ensure_momenta(level.init, d);
    ensure_momenta(level.final_half, d);
  }
  ensure_point(out.end, d);
  ensure_point(out.proposal, d);
  ensure_momenta(out.momenta, d);
  copy_point(start, out.end, d);
  std::fill_n(out.momenta.rho.data(), d, 0.0);
  out.log_weight = kNegInf;
  Grow grow{graph, evaluator, inv_metric.data(), step, h0, d, rng, workspace};
  SubtreeMomenta& mom = out.momenta;
  grow.tree(depth, out.end, out.proposal, mom.p_begin.data(), mom.p_sharp_begin.data(),
            mom.p_end.data(), mom.p_sharp_end.data(), mom.rho.data(), out.log_weight);
  out.n_leapfrog = grow.n_leapfrog;
  out.sum_accept = grow.sum_accept;
  out.diverged = grow.diverged;
  out.turning = grow.turning;
  return out.valid();
}

inline Subtree build_subtree(const Graph& graph, Evaluator& evaluator, const PhasePoint& start,
                      const std::vector<double>& inv_metric, double step, double h0,
                      std::uint64_t depth, std::size_t d, Rng& rng) {
  TreeWorkspace workspace(d, depth);
  Subtree out(d);
  build_subtree(graph, evaluator, start, inv_metric, step, h0, depth, d, rng, workspace, out);
  return out;
}

inline ChainResult run_chain(const Graph& graph, const ChainConfig& config, Rng& rng,
                      const std::optional<std::vector<double>>& initial, ProgressState* progress) {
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

  Evaluator ev(graph);
  if (ev.grad.size() < d) internal_error("nuts::run_chain: evaluator gradient shorter than d");
  PhasePoint current(d);
  if (initial) current.position = *initial;
  std::vector<double> inv_metric(d, 1.0);
  std::vector<double> momentum_sd(d, 1.0);
  discrete::mask_metric(graph, inv_metric, momentum_sd);
  std::vector<double> variance(d, 0.0);
  const WarmupSchedule schedule = warmup_schedule(warmup);
  std::size_t next_window = 0;
  WelfordVariance estimator(d);
  for (const DiscreteCoordinate& c : graph.discrete_coords) estimator.excluded[c.index] = 1;

  const bool search = !(config.step_size > 0.0);
  double step = search ? hmc::find_initial_step_size(graph, ev, current.position, inv_metric,
                                                     momentum_sd, d, rng)
                       : config.step_size;
  DualAveraging dual(step, config.target_accept);

  ev.compute(graph, current.position.data());
  current.logp = ev.logp;
  std::copy_n(ev.grad.data(), d, current.grad.data());

  // Trajectory storage, reused by every transition: both ends with their p# images, the
  // trajectory's momentum sum, the chosen sample, the newest subtree's proposal and momentum
  // summaries, and the per-depth scratch of the recursion.
  PhasePoint left(d);
  PhasePoint right(d);
  PhasePoint chosen(d);
  PhasePoint candidate(d);
  std::vector<double> p_sharp_left(d);
  std::vector<double> p_sharp_right(d);
  std::vector<double> rho(d);
  std::vector<double> old_near_p(d);
  std::vector<double> old_near_sharp(d);
  SubtreeMomenta sub(d);
  TreeWorkspace workspace(d, std::min(max_depth, kEagerDepthLevels));

  ChainResult result;
  result.draws.assign(static_cast<std::size_t>(n_draws), std::vector<double>(d));
  result.stats.assign(static_cast<std::size_t>(n_draws), DrawStats{});

  const double* m = inv_metric.data();
  double accept_sum = 0.0;
  std::uint64_t total = warmup + n_draws;
  for (std::uint64_t i = 0; i < total; ++i) {
    if (stop_requested(config)) {
      total = keep_recorded(result, i, warmup);
      break;
    }
    double* p0 = left.momentum.data();
    for (std::size_t k = 0; k < d; ++k) p0[k] = rng.normal() * momentum_sd[k];
    copy_vals(current.position.data(), d, left.position.data());
    copy_vals(current.grad.data(), d, left.grad.data());
    left.logp = current.logp;
    copy_point(left, right, d);
    for (std::size_t k = 0; k < d; ++k) {
      p_sharp_left[k] = m[k] * p0[k];
      p_sharp_right[k] = p_sharp_left[k];
      rho[k] = p0[k];
    }
    const double h0 = kinetic(p0, m, d) - current.logp;

    // The sample starts as the current point; `moved` tells when a subtree's proposal replaced
    // it, so the start point need not be copied.
    bool moved = false;
    double log_weight = 0.0;  // the start point's weight, e^0
    Grow grow{graph, ev, m, step, h0, d, rng, workspace};
    std::uint64_t depth = 0;
    for (std::uint64_t j = 0; j < max_depth; ++j) {
      const bool forward = (rng.next_u32() >> 31) != 0;
      if (workspace.levels.size() < j) ensure_levels(workspace, j, d);
      PhasePoint& near = forward ? right : left;
      double* near_sharp = forward ? p_sharp_right.data() : p_sharp_left.data();
      const double* far_sharp = forward ? p_sharp_left.data() : p_sharp_right.data();
      copy_vals(near.momentum.data(), d, old_near_p.data());
      copy_vals(near_sharp, d, old_near_sharp.data());
      std::fill_n(sub.rho.data(), d, 0.0);
      double log_w_sub = kNegInf;
      grow.step = forward ? step : -step;
      // The subtree's far end becomes the trajectory's end in place; a failed subtree leaves
      // the ends spoiled, but the transition stops there.
      if (!grow.tree(j, near, candidate, sub.p_begin.data(), sub.p_sharp_begin.data(),
                     sub.p_end.data(), near_sharp, sub.rho.data(), log_w_sub)) {
        break;
      }
      depth = j + 1;
      // Biased progressive sampling between the old trajectory and the new subtree.
      if (log_w_sub > log_weight || rng.uniform() < std::exp(log_w_sub - log_weight)) {
        swap_points(chosen, candidate);
        moved = true;
      }
      log_weight = log_add_exp(log_weight, log_w_sub);
      // The merged trajectory, and across the merge as inside subtrees.
      const bool persist =
          no_uturn(far_sharp, near_sharp, rho.data(), sub.rho.data(), d) &&
          no_uturn(far_sharp, sub.p_sharp_begin.data(), rho.data(), sub.p_begin.data(), d) &&
          no_uturn(old_near_sharp.data(), near_sharp, sub.rho.data(), old_near_p.data(), d);
      for (std::size_t k = 0; k < d; ++k) rho[k] += sub.rho[k];
      if (!persist) break;
    }
    const bool divergent = grow.diverged;
    const std::uint64_t n_steps = grow.n_leapfrog;
    const double alpha = n_steps == 0 ? 0.0 : grow.sum_accept / static_cast<double>(n_steps);

    double energy = h0;
    if (divergent) result.divergences += 1;
    if (moved) {
      energy = kinetic(chosen.momentum.data(), m, d) - chosen.logp;
      swap_points(current, chosen);
    }
    discrete::update(graph, ev, current.position.data(), current.logp, current.grad.data(), rng,
                     config.count_steps);
    record_iteration(progress, divergent, i < warmup);

    if (i < warmup) {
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
    } else {
      const std::size_t r = static_cast<std::size_t>(i - warmup);
      std::copy_n(current.position.data(), d, result.draws[r].data());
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
  return result;
}

}  // namespace vorpex::recursive_nuts
