// Tests of the NUTS integrator, tree builder and chain: golden trees on small models, integrator
// accuracy, the iterative builder against the recursive reference, chain edge cases and
// statistical recovery of known posteriors.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "autodiff.hpp"
#include "chain_testing.hpp"
#include "distributions.hpp"
#include "errors.hpp"
#include "graph.hpp"
#include "kernels.hpp"
#include "nuts.hpp"
#include "progress.hpp"
#include "random.hpp"
#include "recursive_nuts_reference.hpp"

namespace vorpex {
namespace {

using chain_testing::config;
using chain_testing::correlated_model;
using chain_testing::expect_correlated_moments;
using chain_testing::expect_standard_normal_moments;
using chain_testing::normal_model;
using nuts::PhasePoint;
using nuts::Subtree;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// Models

// d coordinates that nothing reads and a constant log density: the gradient is zero, so the
// integrator moves in straight lines and conserves energy exactly.
Graph flat_model(std::size_t d, double logp = 0.0) {
  Graph g;
  if (d > 0) g.add_vector_params("x", d);
  g.logp_terms.push_back(g.add_constant(logp));
  return g;
}

// One coordinate, flat on [lo, hi] and -inf outside.
Graph box_model(double lo, double hi) {
  Graph g;
  const NodeId x = g.add_param_with_transform("x", Transform::identity());
  const NodeId a = g.add_constant(lo);
  const NodeId b = g.add_constant(hi);
  g.logp_terms.push_back(g.add_node(op::UniformLogp{x, a, b}));
  return g;
}

// log x on the raw coordinate: NaN for x < 0.
Graph log_model() {
  Graph g;
  const NodeId x = g.add_param_with_transform("x", Transform::identity());
  g.logp_terms.push_back(g.add_node(op::Log{x}));
  return g;
}

// Eight groups with a shared mean and scale, centred: the funnel makes trajectories diverge.
Graph eight_schools() {
  const double y[8] = {28, 8, -3, 7, -1, 1, 18, 12};
  const double sigma[8] = {15, 10, 16, 11, 9, 11, 10, 18};
  Graph g;
  const NodeId mu = Normal::prior_with_nodes(g, "mu", g.add_constant(0.0), g.add_constant(5.0));
  const NodeId tau = HalfNormal::prior_with_node_sigma(g, "tau", g.add_constant(5.0));
  for (int j = 0; j < 8; ++j) {
    const NodeId theta = Normal::prior_with_nodes(g, "theta_" + std::to_string(j), mu, tau);
    g.normal_obs_logp(g.scalar_broadcast(theta), g.add_constant(sigma[j]), g.add_obs_data({y[j]}));
  }
  return g;
}

PhasePoint point_at(const Graph& g, Evaluator& ev, std::vector<double> q, std::vector<double> p) {
  PhasePoint pt(q.size());
  pt.position = std::move(q);
  pt.momentum = std::move(p);
  ev.compute(g, pt.position);
  pt.logp = ev.logp;
  pt.grad.assign(ev.grad.begin(), ev.grad.end());
  return pt;
}

double hamiltonian(const PhasePoint& pt, const std::vector<double>& m) {
  return nuts::kinetic_energy(pt.momentum, m) - pt.logp;
}

// Number of uniforms drawn from `before` to reach the state of `after` (up to `limit`), or -1.
int uniforms_drawn(Rng before, Rng after, int limit = 64) {
  for (int n = 0; n <= limit; ++n) {
    Rng probe = after;
    Rng ref = before;
    if (probe.next_u64() == ref.next_u64()) {
      // Confirm on a second word to rule out a chance match.
      if (probe.next_u64() == ref.next_u64()) return n;
    }
    before.uniform();
  }
  return -1;
}

void expect_same_point(const PhasePoint& a, const PhasePoint& b) {
  EXPECT_EQ(a.position, b.position);
  EXPECT_EQ(a.momentum, b.momentum);
  EXPECT_EQ(a.grad, b.grad);
  EXPECT_EQ(a.logp, b.logp);
}

// ---------------------------------------------------------------------------------------------
// Integrator

TEST(NutsIntegrator, OneStepByHand) {
  const Graph g = normal_model(1);
  Evaluator ev(g);
  const PhasePoint start = point_at(g, ev, {0.3}, {0.7});
  const std::vector<double> m = {2.0};
  const PhasePoint x = nuts::leapfrog(g, ev, start, m, 0.1, 1);
  // p1/2 = 0.7 + 0.05 * (-0.3); q' = 0.3 + 0.1 * 2 * p1/2; p' = p1/2 + 0.05 * (-q').
  const double ph = 0.7 - 0.05 * 0.3;
  const double q1 = 0.3 + 0.2 * ph;
  EXPECT_DOUBLE_EQ(x.position[0], q1);
  EXPECT_DOUBLE_EQ(x.momentum[0], ph - 0.05 * q1);
  EXPECT_DOUBLE_EQ(x.grad[0], -q1);
  EXPECT_DOUBLE_EQ(x.logp, -0.5 * q1 * q1 - 0.9189385332046727);
  EXPECT_EQ(start.position[0], 0.3);  // the start point is left alone
}

// Largest energy error over a trajectory of fixed length, with inverse metric m.
double max_energy_error(double step, double duration) {
  const Graph g = normal_model(5, 2.0);
  Evaluator ev(g);
  const std::vector<double> m = {1.0, 0.5, 2.0, 1.0, 0.25};
  PhasePoint a = point_at(g, ev, {1.0, -2.0, 0.5, 3.0, -1.0}, {0.3, 1.1, -0.7, 0.2, 2.0});
  PhasePoint b(5);
  const double h0 = hamiltonian(a, m);
  double worst = 0.0;
  const int n = static_cast<int>(std::lround(duration / step));
  for (int i = 0; i < n; ++i) {
    nuts::leapfrog(g, ev, a, m, step, 5, b);
    std::swap(a, b);
    worst = std::max(worst, std::abs(hamiltonian(a, m) - h0));
  }
  return worst;
}

TEST(NutsIntegrator, EnergyErrorIsBoundedAndSecondOrder) {
  const double coarse = max_energy_error(0.2, 200.0);
  const double fine = max_energy_error(0.1, 200.0);
  EXPECT_LT(coarse, 0.05);  // no drift over 1000 steps
  // A second-order integrator's energy error shrinks by 4 when the step halves.
  EXPECT_NEAR(coarse / fine, 4.0, 0.4);
}

TEST(NutsIntegrator, TimeReversible) {
  const Graph g = correlated_model();
  Evaluator ev(g);
  const std::vector<double> m = {1.0, 1e-4};
  const PhasePoint start = point_at(g, ev, {0.4, 30.0}, {-1.2, 0.01});
  PhasePoint a = start;
  PhasePoint b(2);
  for (int i = 0; i < 50; ++i) {
    nuts::leapfrog(g, ev, a, m, 0.05, 2, b);
    std::swap(a, b);
  }
  EXPECT_GT(std::abs(a.position[0] - start.position[0]), 0.1);
  for (double& p : a.momentum) p = -p;
  for (int i = 0; i < 50; ++i) {
    nuts::leapfrog(g, ev, a, m, 0.05, 2, b);
    std::swap(a, b);
  }
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_NEAR(a.position[k], start.position[k], 1e-12 * (1.0 + std::abs(start.position[k])));
    EXPECT_NEAR(-a.momentum[k], start.momentum[k], 1e-12);
  }
}

TEST(NutsIntegrator, ShortVectorsAreInternalErrors) {
  const Graph g = normal_model(2);
  Evaluator ev(g);
  const PhasePoint start = point_at(g, ev, {0.0, 0.0}, {1.0, 1.0});
  EXPECT_THROW(nuts::leapfrog(g, ev, start, {1.0}, 0.1, 2), InternalError);
  PhasePoint short_start = start;
  short_start.momentum.resize(1);
  EXPECT_THROW(nuts::leapfrog(g, ev, short_start, {1.0, 1.0}, 0.1, 2), InternalError);
  Rng rng(1);
  EXPECT_THROW(nuts::build_subtree(g, ev, short_start, {1.0, 1.0}, 0.1, 0.0, 2, 2, rng),
               InternalError);
}

// ---------------------------------------------------------------------------------------------
// Tree builder

TEST(NutsTree, LeafIsOneStepAndDrawsNoUniform) {
  const Graph g = normal_model(1);
  Evaluator ev(g);
  const std::vector<double> m = {2.0};
  const PhasePoint start = point_at(g, ev, {0.3}, {0.7});
  const double h0 = hamiltonian(start, m);
  for (double step : {0.1, -0.1}) {
    Rng rng(7);
    const Rng before = rng;
    const Subtree s = nuts::build_subtree(g, ev, start, m, step, h0, 0, 1, rng);
    const PhasePoint x = nuts::leapfrog(g, ev, start, m, step, 1);
    expect_same_point(s.end, x);
    expect_same_point(s.proposal, x);
    EXPECT_EQ(s.n_leapfrog, 1u);
    EXPECT_TRUE(s.valid());
    const double log_ratio = h0 - hamiltonian(x, m);
    EXPECT_DOUBLE_EQ(s.log_weight, log_ratio);
    EXPECT_DOUBLE_EQ(s.sum_accept, std::min(1.0, std::exp(log_ratio)));
    // One leaf: both ends are the leaf, p# = m p, rho = p.
    EXPECT_EQ(s.momenta.p_begin[0], x.momentum[0]);
    EXPECT_EQ(s.momenta.p_end[0], x.momentum[0]);
    EXPECT_EQ(s.momenta.p_sharp_begin[0], 2.0 * x.momentum[0]);
    EXPECT_EQ(s.momenta.rho[0], x.momentum[0]);
    EXPECT_EQ(uniforms_drawn(before, rng), 0);
  }
}

TEST(NutsTree, LeafDivergenceThreshold) {
  // Flat density, momentum 1: the leaf's Hamiltonian is 0.5 - logp, so H0 sets the energy error.
  // A divergent leaf counts as one step with acceptance 0.
  struct Case {
    double logp, h0;
    bool divergent;
    double log_weight, sum_accept;
  };
  const std::vector<Case> cases = {
      {0.0, 0.5 - 1000.0, false, -1000.0, std::exp(-1000.0)},  // exactly 1000: kept
      {0.0, 0.5 - 1000.0 - 1e-9, true, -kInf, 0.0},              // just above 1000
      {0.0, 5000.5, false, 5000.0, 1.0},                          // a large gain in probability
      {-kInf, 0.5, true, -kInf, 0.0},                             // log density -inf
      {kNaN, 0.5, true, -kInf, 0.0},                              // log density NaN
      {0.0, kNaN, true, -kInf, 0.0},                              // non-finite starting energy
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.h0);
    const Graph g = flat_model(1, c.logp);
    Evaluator ev(g);
    PhasePoint start(1);
    start.momentum[0] = 1.0;
    Rng rng(3);
    const Subtree s = nuts::build_subtree(g, ev, start, {1.0}, 0.25, c.h0, 0, 1, rng);
    EXPECT_EQ(s.diverged, c.divergent);
    EXPECT_EQ(s.valid(), !c.divergent);
    EXPECT_EQ(s.log_weight, c.log_weight);
    EXPECT_EQ(s.sum_accept, c.sum_accept);
    EXPECT_EQ(s.n_leapfrog, 1u);
  }
}

TEST(NutsTree, FullSubtreeOnAStraightLine) {
  const Graph g = flat_model(1);
  Evaluator ev(g);
  PhasePoint start(1);
  start.momentum[0] = 1.0;
  const double h0 = 0.5;  // every leaf has energy error 0 and weight 1
  for (double step : {0.5, -0.5}) {
    SCOPED_TRACE(step);
    Rng rng(11);
    const Rng before = rng;
    const Subtree s = nuts::build_subtree(g, ev, start, {1.0}, step, h0, 3, 1, rng);
    EXPECT_EQ(s.n_leapfrog, 8u);
    EXPECT_NEAR(s.log_weight, std::log(8.0), 1e-15);
    EXPECT_EQ(s.sum_accept, 8.0);
    EXPECT_TRUE(s.valid());
    // The first new point is one step from the start, which is not part of the subtree; the
    // subtree's end is the last point integrated.
    EXPECT_EQ(s.end.position[0], 8.0 * step);
    EXPECT_EQ(s.momenta.rho[0], 8.0);
    const double k = s.proposal.position[0] / step;
    EXPECT_TRUE(k >= 1.0 && k <= 8.0 && k == std::floor(k)) << k;
    EXPECT_EQ(uniforms_drawn(before, rng), 7);  // one per merge: 4 + 2 + 1
  }
}

TEST(NutsTree, ProposalIsUniformOverEqualWeightLeaves) {
  const Graph g = flat_model(1);
  Evaluator ev(g);
  PhasePoint start(1);
  start.momentum[0] = 1.0;
  const int n = 8000;
  std::vector<int> counts(8, 0);
  nuts::TreeWorkspace ws(1, 3);
  Subtree s(1);
  Rng rng(2024);
  for (int i = 0; i < n; ++i) {
    nuts::build_subtree(g, ev, start, {1.0}, 1.0, 0.5, 3, 1, rng, ws, s);
    counts[static_cast<std::size_t>(std::lround(s.proposal.position[0])) - 1] += 1;
  }
  const double sd = std::sqrt(n * 0.125 * 0.875);
  for (int c : counts) EXPECT_NEAR(c, n / 8.0, 4.5 * sd);
}

TEST(NutsTree, SecondHalfWinsInProportionToItsWeight) {
  // A coarse step on a Gaussian gives the two leaves of a depth-1 subtree different weights
  // (about 3 : 1); from q = -3 at rest the two leaves still move the same way.
  const Graph g = normal_model(1);
  Evaluator ev(g);
  const std::vector<double> m = {1.0};
  const PhasePoint start = point_at(g, ev, {-3.0}, {0.0});
  const double h0 = hamiltonian(start, m);
  Rng unused(0);
  const Subtree a = nuts::build_subtree(g, ev, start, m, 1.2, h0, 0, 1, unused);
  const Subtree b = nuts::build_subtree(g, ev, a.end, m, 1.2, h0, 0, 1, unused);
  const double p_b = std::exp(b.log_weight) / (std::exp(a.log_weight) + std::exp(b.log_weight));
  ASSERT_GT(std::abs(p_b - 0.5), 0.1);
  const int n = 6000;
  int took_b = 0;
  Rng rng(99);
  nuts::TreeWorkspace ws(1, 1);
  Subtree s(1);
  for (int i = 0; i < n; ++i) {
    nuts::build_subtree(g, ev, start, m, 1.2, h0, 1, 1, rng, ws, s);
    ASSERT_TRUE(s.valid());
    EXPECT_NEAR(s.log_weight, std::log(std::exp(a.log_weight) + std::exp(b.log_weight)), 1e-12);
    EXPECT_DOUBLE_EQ(s.sum_accept, a.sum_accept + b.sum_accept);
    if (s.proposal.position[0] == b.end.position[0]) took_b += 1;
  }
  EXPECT_NEAR(took_b, n * p_b, 4.5 * std::sqrt(n * p_b * (1.0 - p_b)));
}

TEST(NutsTree, DivergenceStopsTheSubtree) {
  // Flat on [-10, hi], start at 0 with momentum 1 and step 1: the leaves are at 1, 2, 3, ... and
  // the first one beyond hi diverges. Building stops there; every step taken is counted, the
  // divergent one with acceptance 0, and merges after it draw no uniform.
  struct Case {
    double hi;
    std::uint64_t depth, n_leapfrog;
    int uniforms;
  };
  const std::vector<Case> cases = {
      {0.5, 3, 1, 0},  // the very first leaf diverges
      {1.5, 2, 2, 0},  // the first half's second leaf
      {2.5, 2, 3, 1},  // the second half's first leaf, after the first half merged
      {3.5, 3, 4, 1},  // the second leaf of the first half's second half
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hi);
    const Graph g = box_model(-10.0, c.hi);
    Evaluator ev(g);
    const PhasePoint start = point_at(g, ev, {0.0}, {1.0});
    const double h0 = hamiltonian(start, {1.0});
    Rng rng(5);
    const Rng before = rng;
    const Subtree s = nuts::build_subtree(g, ev, start, {1.0}, 1.0, h0, c.depth, 1, rng);
    EXPECT_TRUE(s.diverged);
    EXPECT_FALSE(s.valid());
    EXPECT_EQ(s.n_leapfrog, c.n_leapfrog);
    EXPECT_EQ(s.sum_accept, static_cast<double>(c.n_leapfrog - 1));
    EXPECT_EQ(uniforms_drawn(before, rng), c.uniforms);
  }
}

TEST(NutsTree, UTurns) {
  // A unit Gaussian from q = 0 with momentum 1 follows q(t) ~ sin t, p(t) ~ cos t.
  const Graph g = normal_model(1);
  Evaluator ev(g);
  const std::vector<double> m = {1.0};
  const PhasePoint start = point_at(g, ev, {0.0}, {1.0});
  const double h0 = hamiltonian(start, m);
  struct Case {
    double step;
    std::uint64_t depth, n_leapfrog;
    int uniforms;
  };
  const std::vector<Case> cases = {
      // Leaves at t = 0.5 .. 2: the second half (1.5, 2) turns after its own merge and is not
      // merged with the first.
      {0.5, 2, 4, 2},
      // Leaves at t = 0.7 .. 2.8: neither half turns, the whole subtree does after the merge.
      {0.7, 2, 4, 3},
      // The depth-2 first half of a depth-3 subtree turns: building stops there.
      {0.5, 3, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Rng rng(8);
    const Rng before = rng;
    const Subtree s = nuts::build_subtree(g, ev, start, m, c.step, h0, c.depth, 1, rng);
    EXPECT_TRUE(s.turning);
    EXPECT_FALSE(s.diverged);
    EXPECT_EQ(s.n_leapfrog, c.n_leapfrog);
    EXPECT_EQ(uniforms_drawn(before, rng), c.uniforms);
  }
  // The halves of the second case do not turn on their own.
  Rng rng(8);
  const Subtree first = nuts::build_subtree(g, ev, start, m, 0.7, h0, 1, 1, rng);
  EXPECT_TRUE(first.valid());
  const Subtree second = nuts::build_subtree(g, ev, first.end, m, 0.7, h0, 1, 1, rng);
  EXPECT_TRUE(second.valid());
}

TEST(NutsTree, UTurnCriterionUsesMetricImages) {
  // The criterion projects p# = m p on rho: with m = (1, 100) the momentum (1, -0.1) still
  // points along rho = (0.5, 1), but its image (1, -10) does not.
  const double p[2] = {1.0, -0.1};
  const double sharp[2] = {1.0, -10.0};
  const double rho[2] = {0.5, 1.0};
  const double zero[2] = {0.0, 0.0};
  EXPECT_TRUE(nuts::no_uturn(p, p, rho, zero, 2));
  EXPECT_FALSE(nuts::no_uturn(sharp, sharp, rho, zero, 2));
  EXPECT_FALSE(nuts::no_uturn(p, sharp, zero, rho, 2));  // either end alone ends it
}

TEST(NutsTree, CrossCheckAcrossTheMergeEndsTheSubtree) {
  // Two coordinates with inverse metric (1, 4) from q = 0, p = (1, 1), step 0.9: both halves of
  // the depth-2 subtree pass the criterion and so does the whole from its two ends, but the
  // first half's start against the second half's first leaf turns.
  const Graph g = normal_model(2);
  Evaluator ev(g);
  const std::vector<double> m = {1.0, 4.0};
  const PhasePoint start = point_at(g, ev, {0.0, 0.0}, {1.0, 1.0});
  const double h0 = hamiltonian(start, m);
  std::vector<PhasePoint> leaves;
  PhasePoint at = start;
  for (int i = 0; i < 4; ++i) {
    leaves.push_back(nuts::leapfrog(g, ev, at, m, 0.9, 2));
    at = leaves.back();
  }
  auto sharp = [&](int i) {
    return std::vector<double>{m[0] * leaves[i].momentum[0], m[1] * leaves[i].momentum[1]};
  };
  auto sum = [&](int from, int to) {
    std::vector<double> r(2, 0.0);
    for (int i = from; i <= to; ++i)
      for (int k = 0; k < 2; ++k) r[k] += leaves[i].momentum[k];
    return r;
  };
  const std::vector<double> zero(2, 0.0);
  ASSERT_TRUE(nuts::no_uturn(sharp(0).data(), sharp(1).data(), sum(0, 1).data(), zero.data(), 2));
  ASSERT_TRUE(nuts::no_uturn(sharp(2).data(), sharp(3).data(), sum(2, 3).data(), zero.data(), 2));
  ASSERT_TRUE(nuts::no_uturn(sharp(0).data(), sharp(3).data(), sum(0, 3).data(), zero.data(), 2));
  ASSERT_FALSE(nuts::no_uturn(sharp(0).data(), sharp(2).data(), sum(0, 2).data(), zero.data(), 2));
  Rng rng(4);
  const Subtree s = nuts::build_subtree(g, ev, start, m, 0.9, h0, 2, 2, rng);
  EXPECT_TRUE(s.turning);
  EXPECT_FALSE(s.diverged);
  EXPECT_EQ(s.n_leapfrog, 4u);
}

TEST(NutsTree, ZeroDimensionsEndAtTheFirstCheck) {
  // Nothing to explore: the criterion's projections are 0, which counts as a U-turn, so a
  // zero-dimensional trajectory stops after two steps instead of running to the maximum depth.
  const Graph g = flat_model(0);
  Evaluator ev(g);
  const PhasePoint start(0);
  Rng rng(1);
  const Subtree s = nuts::build_subtree(g, ev, start, {}, 0.1, 0.0, 4, 0, rng);
  EXPECT_TRUE(s.turning);
  EXPECT_EQ(s.n_leapfrog, 2u);
}

// ---------------------------------------------------------------------------------------------
// The iterative builder against the recursive one it replaced: the same random draws, the same
// floating-point results, bit for bit (NaN payloads and signs of zero included).

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_bits(a[i], b[i])) return false;
  }
  return true;
}

// Both generators made the same number of draws: their next words agree.
void expect_same_stream(Rng a, Rng b) {
  EXPECT_EQ(a.next_u64(), b.next_u64());
  EXPECT_EQ(a.next_u64(), b.next_u64());
}

// The builder's linear-scale weights settle nearly every choice. An infinite band sends every
// choice through the exact log-scale path instead, a wide one sends many, and a narrow energy
// range switches transitions to the log scale part way through a subtree. All must give the
// reference's draws.
const nuts::TreeTuning kTunings[] = {{}, {kInf, 300.0}, {0.5, 300.0}, {1e-8, 0.4}, {1e-8, 0.0}};

std::string describe(const nuts::TreeTuning& t) {
  return "band " + std::to_string(t.decision_band) + ", range " + std::to_string(t.linear_range);
}

// The tree builder has a baseline copy and one for AVX2; the instruction-set level in use when
// the evaluator is created picks it. Every level this machine runs, baseline first.
std::vector<kernels::Isa> tree_levels() {
  std::vector<kernels::Isa> levels{kernels::Isa::Sse2};
  if (kernels::isa_supported(kernels::Isa::Avx2)) levels.push_back(kernels::Isa::Avx2);
  return levels;
}

// Restores the level chosen at start-up when a test ends.
struct LevelGuard {
  kernels::Isa saved = kernels::active_isa();
  ~LevelGuard() { kernels::use_isa(saved); }
};

// Every depth up to 7, both directions, from several starting points of a model whose funnel
// makes some subtrees diverge and others turn; a coarse step adds divergences.
void expect_subtrees_match(const nuts::TreeTuning& tuning) {
  const Graph g = eight_schools();
  Evaluator ev(g);
  const std::size_t d = g.n_params;
  std::vector<double> m(d);
  for (std::size_t i = 0; i < d; ++i) m[i] = 0.5 + 0.1 * static_cast<double>(i);
  Rng draw(77);
  int diverged = 0, turned = 0, completed = 0;
  nuts::TreeWorkspace ws(d, 2);  // shallower than most calls: grows on the way
  ws.decision_band = tuning.decision_band;
  ws.linear_range = tuning.linear_range;
  Subtree s(d);
  for (int start_index = 0; start_index < 12; ++start_index) {
    std::vector<double> q(d), p(d);
    for (std::size_t i = 0; i < d; ++i) {
      q[i] = 2.0 * draw.normal();
      p[i] = draw.normal();
    }
    const PhasePoint start = point_at(g, ev, q, p);
    recursive_nuts::PhasePoint reference_start(d);
    reference_start.position = start.position;
    reference_start.momentum = start.momentum;
    reference_start.grad = start.grad;
    reference_start.logp = start.logp;
    const double h0 = nuts::kinetic_energy(start.momentum, m) - start.logp;
    for (std::uint64_t depth = 0; depth <= 7; ++depth) {
      for (double step : {0.15, -0.15, 0.9}) {
        SCOPED_TRACE(testing::Message() << "start " << start_index << " depth " << depth
                                        << " step " << step);
        const std::uint64_t seed = 1000u * static_cast<std::uint64_t>(start_index) + depth;
        Rng rng_ref(seed);
        Rng rng_new(seed);
        const recursive_nuts::Subtree a = recursive_nuts::build_subtree(
            g, ev, reference_start, m, step, h0, depth, d, rng_ref);
        const bool ok = nuts::build_subtree(g, ev, start, m, step, h0, depth, d, rng_new, ws, s);
        EXPECT_EQ(ok, a.valid());
        EXPECT_EQ(s.n_leapfrog, a.n_leapfrog);
        EXPECT_EQ(s.diverged, a.diverged);
        EXPECT_EQ(s.turning, a.turning);
        EXPECT_TRUE(same_bits(s.sum_accept, a.sum_accept));
        EXPECT_TRUE(same_bits(s.end.position, a.end.position));
        EXPECT_TRUE(same_bits(s.end.momentum, a.end.momentum));
        EXPECT_TRUE(same_bits(s.end.logp, a.end.logp));
        expect_same_stream(rng_ref, rng_new);
        if (a.diverged) diverged += 1;
        if (a.turning) turned += 1;
        if (!a.valid()) continue;
        completed += 1;
        EXPECT_TRUE(same_bits(s.log_weight, a.log_weight));
        EXPECT_TRUE(same_bits(s.proposal.position, a.proposal.position));
        EXPECT_TRUE(same_bits(s.proposal.momentum, a.proposal.momentum));
        EXPECT_TRUE(same_bits(s.proposal.grad, a.proposal.grad));
        EXPECT_TRUE(same_bits(s.proposal.logp, a.proposal.logp));
        EXPECT_TRUE(same_bits(s.momenta.p_begin, a.momenta.p_begin));
        EXPECT_TRUE(same_bits(s.momenta.p_sharp_begin, a.momenta.p_sharp_begin));
        EXPECT_TRUE(same_bits(s.momenta.p_end, a.momenta.p_end));
        EXPECT_TRUE(same_bits(s.momenta.p_sharp_end, a.momenta.p_sharp_end));
        // The reference sums rho onto a zeroed vector, which turns -0 into +0: equal as numbers.
        EXPECT_EQ(s.momenta.rho, a.momenta.rho);
      }
    }
  }
  // The cases cover all three outcomes.
  EXPECT_GT(diverged, 10);
  EXPECT_GT(turned, 10);
  EXPECT_GT(completed, 10);
}

TEST(NutsIterativeTree, SubtreesMatchTheRecursiveBuilder) {
  LevelGuard guard;
  for (kernels::Isa level : tree_levels()) {
    ASSERT_TRUE(kernels::use_isa(level));
    for (const nuts::TreeTuning& tuning : kTunings) {
      SCOPED_TRACE(std::string(kernels::isa_name(level)) + ", " + describe(tuning));
      expect_subtrees_match(tuning);
    }
  }
  // A subtree deeper than the linear scale reaches (2^21 steps on a straight line).
  const Graph flat = flat_model(1);
  Evaluator ev(flat);
  PhasePoint start(1);
  start.momentum[0] = 1.0;
  recursive_nuts::PhasePoint reference_start(1);
  reference_start.momentum[0] = 1.0;
  Rng rng_ref(5);
  Rng rng_new(5);
  const recursive_nuts::Subtree a =
      recursive_nuts::build_subtree(flat, ev, reference_start, {1.0}, 0.5, 0.5, 21, 1, rng_ref);
  const Subtree b = nuts::build_subtree(flat, ev, start, {1.0}, 0.5, 0.5, 21, 1, rng_new);
  ASSERT_TRUE(a.valid());
  EXPECT_TRUE(b.valid());
  EXPECT_TRUE(same_bits(a.log_weight, b.log_weight));
  EXPECT_TRUE(same_bits(a.proposal.position, b.proposal.position));
  expect_same_stream(rng_ref, rng_new);
}

// Two chains agree on every draw and statistic, bit for bit.
void expect_same_chain(const ChainResult& a, const ChainResult& b) {
  EXPECT_TRUE(same_bits(a.step_size, b.step_size));
  EXPECT_TRUE(same_bits(a.accept_rate, b.accept_rate));
  EXPECT_EQ(a.divergences, b.divergences);
  ASSERT_EQ(a.draws.size(), b.draws.size());
  ASSERT_EQ(a.stats.size(), b.stats.size());
  std::size_t first_difference = a.draws.size();
  for (std::size_t i = 0; i < a.draws.size(); ++i) {
    const DrawStats& x = a.stats[i];
    const DrawStats& y = b.stats[i];
    const bool same = same_bits(a.draws[i], b.draws[i]) && x.divergent == y.divergent &&
                      x.accepted == y.accepted && x.tree_depth == y.tree_depth &&
                      x.n_steps == y.n_steps && same_bits(x.accept_stat, y.accept_stat) &&
                      same_bits(x.energy, y.energy) && same_bits(x.lp, y.lp);
    if (!same) {
      first_difference = i;
      break;
    }
  }
  EXPECT_EQ(first_difference, a.draws.size()) << "the chains part at this draw";
}

TEST(NutsIterativeTree, ChainsMatchTheRecursiveBuilder) {
  struct Case {
    const char* name;
    Graph graph;
    ChainConfig config;
    std::optional<std::vector<double>> start;
  };
  std::vector<Case> cases;
  cases.push_back({"standard normal, adapted", normal_model(10), config(0.0, 10, 300, 200), {}});
  cases.push_back({"correlated, adapted", correlated_model(), config(0.0, 10, 300, 300), {}});
  cases.push_back(
      {"centred eight schools, diverging", eight_schools(), config(0.0, 10, 400, 200), {}});
  // A step far too small for the scale: every tree runs to the maximum depth.
  cases.push_back({"maximum depth", normal_model(3, 100.0), config(0.01, 6, 60, 0), {}});
  cases.push_back({"deeper than the eager workspace", normal_model(2, 1000.0),
                   config(0.05, 12, 3, 0), {}});
  cases.push_back(
      {"walls", box_model(-3.0, 3.0), config(0.7, 10, 300, 0), std::vector<double>{0.0}});
  cases.push_back(
      {"divergent start", log_model(), config(0.5, 10, 15, 25), std::vector<double>{-1.0}});
  cases.push_back({"depth 0", normal_model(3), config(0.3, 0, 10, 20), {}});
  cases.push_back({"no coordinates", flat_model(0), config(0.3, 10, 20, 10), {}});
  // Far in the tails: leaves gain far more than the linear scale's range of energy.
  cases.push_back({"far start", normal_model(3), config(0.0, 10, 30, 30),
                   std::vector<double>{300.0, -200.0, 100.0}});
  LevelGuard guard;
  for (kernels::Isa level : tree_levels()) {
    ASSERT_TRUE(kernels::use_isa(level));
    for (const Case& c : cases) {
      for (std::uint64_t seed : {1u, 2u}) {
        for (const nuts::TreeTuning& tuning : kTunings) {
          SCOPED_TRACE(testing::Message() << kernels::isa_name(level) << ", " << c.name
                                          << ", seed " << seed << ", " << describe(tuning));
          Rng rng_ref(seed);
          Rng rng_new(seed);
          // The reference chain adapts the draw-variance diagonal; the tree is the same for
          // every metric.
          ChainConfig cfg = c.config;
          cfg.metric = MetricKind::DiagVar;
          const ChainResult a = recursive_nuts::run_chain(c.graph, cfg, rng_ref, c.start, nullptr);
          const ChainResult b =
              nuts::run_chain_tuned(c.graph, cfg, rng_new, c.start, nullptr, tuning);
          expect_same_chain(a, b);
          expect_same_stream(rng_ref, rng_new);
          // What the case claims to exercise, it does.
          if (c.config.max_tree_depth >= 6 && c.config.step_size > 0.0 &&
              c.config.step_size < 0.1) {
            EXPECT_TRUE(std::all_of(b.stats.begin(), b.stats.end(), [&](const DrawStats& s) {
              return s.tree_depth == c.config.max_tree_depth;
            }));
          }
        }
      }
    }
  }
  {
    // A trajectory deeper than the linear scale reaches: 2^22 - 1 steps on a straight line.
    const Graph flat = flat_model(1);
    Rng rng_ref(4);
    Rng rng_new(4);
    const ChainResult a = recursive_nuts::run_chain(flat, config(0.5, 22, 1, 0), rng_ref,
                                                    std::nullopt, nullptr);
    const ChainResult b = nuts::run_chain(flat, config(0.5, 22, 1, 0), rng_new, std::nullopt,
                                          nullptr);
    ASSERT_EQ(b.stats.size(), 1u);
    EXPECT_EQ(b.stats[0].tree_depth, 22u);
    expect_same_chain(a, b);
    expect_same_stream(rng_ref, rng_new);
  }
  // The diverging model diverges in sampling, not only in warm-up.
  Rng rng(1);
  const ChainResult r =
      nuts::run_chain(cases[2].graph, cases[2].config, rng, std::nullopt, nullptr);
  EXPECT_TRUE(std::any_of(r.stats.begin(), r.stats.end(),
                          [](const DrawStats& s) { return s.divergent; }));
}

// ---------------------------------------------------------------------------------------------
// Chain

TEST(NutsChain, MaxTreeDepthZeroNeverMoves) {
 for (MetricKind metric : {MetricKind::DiagVar, MetricKind::Diag}) {
  const Graph g = normal_model(3);
  const std::vector<double> q0 = {0.5, -1.0, 2.0};
  Rng rng(4);
  Rng expected = rng;
  ChainConfig cfg = config(0.3, 0, 10, 20);
  cfg.metric = metric;
  const ChainResult r = nuts::run_chain(g, cfg, rng, q0, nullptr);
  ASSERT_EQ(r.draws.size(), 10u);
  for (const auto& d : r.draws) EXPECT_EQ(d, q0);
  EXPECT_EQ(r.accept_rate, 0.0);
  EXPECT_EQ(r.divergences, 0u);
  for (const DrawStats& s : r.stats) {
    EXPECT_EQ(s.n_steps, 0u);
    EXPECT_EQ(s.tree_depth, 0u);
    EXPECT_FALSE(s.divergent);
  }
  // A given step size skips the initial search: only the momenta were drawn, and (variance
  // diagonal) one momentum for the search after the one metric update of a 20-iteration
  // warm-up; the gradient-based metric learns only from draws that moved, so it never changes.
  const int searches = metric == MetricKind::DiagVar ? 1 : 0;
  for (int i = 0; i < 30 * 3 + 3 * searches; ++i) expected.normal();
  EXPECT_EQ(rng.next_u64(), expected.next_u64());
 }
}

TEST(NutsChain, WithoutWarmupTheGivenStepSizeIsKept) {
  const Graph g = normal_model(4);
  Rng rng(12);
  const ChainResult r = nuts::run_chain(g, config(0.4, 10, 50, 0), rng, std::nullopt, nullptr);
  EXPECT_EQ(r.step_size, 0.4);
  double sum = 0.0;
  for (const DrawStats& s : r.stats) sum += s.accept_stat;
  EXPECT_NEAR(r.accept_rate, sum / 50.0, 1e-14);
}

TEST(NutsChain, NoDrawsStillReportsWarmup) {
  const Graph g = normal_model(2);
  Rng rng(13);
  ProgressState progress;
  const ChainResult r = nuts::run_chain(g, config(0.0, 10, 0, 40), rng, std::nullopt, &progress);
  EXPECT_TRUE(r.draws.empty());
  EXPECT_TRUE(r.stats.empty());
  EXPECT_GT(r.accept_rate, 0.3);
  EXPECT_EQ(progress.completed.load(), 40u);
}

TEST(NutsChain, DivergentStartNeverMoves) {
  const Graph g = log_model();  // log(-1) is NaN
  const std::vector<double> q0 = {-1.0};
  for (double step : {0.0, 0.5}) {
    SCOPED_TRACE(step);
    Rng rng(21);
    ProgressState progress;
    const ChainResult r = nuts::run_chain(g, config(step, 10, 15, 25), rng, q0, &progress);
    EXPECT_EQ(r.divergences, 40u);
    EXPECT_EQ(r.accept_rate, 0.0);
    EXPECT_EQ(progress.completed.load(), 40u);
    // 25 warm-up and 15 sampling iterations, counted apart.
    EXPECT_EQ(progress.warmup_divergences.load(), 25u);
    EXPECT_EQ(progress.divergences.load(), 15u);
    for (const auto& d : r.draws) EXPECT_EQ(d, q0);
    for (const DrawStats& s : r.stats) {
      EXPECT_TRUE(s.divergent);
      EXPECT_EQ(s.n_steps, 1u);
      EXPECT_EQ(s.tree_depth, 0u);  // the one doubling tried was not kept
    }
    EXPECT_LT(r.step_size, 0.5);  // warm-up shrank the step size
  }
}

TEST(NutsChain, DivergentTransitionKeepsTheValidSample) {
  // Flat on [-3, 3] with steps of 0.7: trajectories run straight into a wall and diverge there.
  // The sample is drawn from the subtrees built before the divergence, so divergent transitions
  // still move the chain, and never outside the box.
  const Graph g = box_model(-3.0, 3.0);
  Rng rng(41);
  const ChainResult r = nuts::run_chain(g, config(0.7, 10, 400, 0), rng, std::vector<double>{0.0},
                                        nullptr);
  int divergent = 0;
  int moved = 0;
  for (std::size_t i = 1; i < r.draws.size(); ++i) {
    EXPECT_LE(std::abs(r.draws[i][0]), 3.0);
    if (!r.stats[i].divergent) continue;
    divergent += 1;
    if (r.draws[i] != r.draws[i - 1]) moved += 1;
  }
  EXPECT_GT(divergent, 100);
  EXPECT_GT(moved, divergent / 2);
}

TEST(NutsChain, StepSizeSearchClamps) {
  // An extremely narrow Gaussian keeps the one-step ratio below 1/2 at every step size down to
  // 2^-50; an extremely wide one keeps it above 1/2 up to 2^50.
  struct Case {
    double sigma, expected;
  };
  for (const Case c : {Case{1e-20, 1e-10}, Case{1e20, 1000.0}}) {
    const Graph g = normal_model(1, c.sigma);
    Rng rng(31);
    const ChainResult r = nuts::run_chain(g, config(0.0, 0, 1, 0), rng, std::nullopt, nullptr);
    EXPECT_EQ(r.step_size, c.expected);
  }
}

TEST(NutsChain, ReproducibleAndSeedDependent) {
  const Graph g = correlated_model();
  auto run = [&](std::uint64_t seed) {
    Rng rng(seed);
    return nuts::run_chain(g, config(0.0, 10, 30, 60), rng, std::nullopt, nullptr);
  };
  const ChainResult a = run(5);
  const ChainResult b = run(5);
  const ChainResult c = run(6);
  EXPECT_EQ(a.draws, b.draws);
  EXPECT_EQ(a.step_size, b.step_size);
  EXPECT_EQ(a.accept_rate, b.accept_rate);
  ASSERT_EQ(a.stats.size(), b.stats.size());
  for (std::size_t i = 0; i < a.stats.size(); ++i) {
    EXPECT_EQ(a.stats[i].energy, b.stats[i].energy);
    EXPECT_EQ(a.stats[i].n_steps, b.stats[i].n_steps);
  }
  EXPECT_NE(a.draws, c.draws);
}

TEST(NutsChain, PerDrawStatisticsDescribeTheDraw) {
  const Graph g = normal_model(3);
  Rng rng(17);
  ProgressState progress;
  const ChainResult r = nuts::run_chain(g, config(0.0, 6, 200, 100), rng, std::nullopt, &progress);
  EXPECT_EQ(progress.completed.load(), 300u);
  EXPECT_EQ(progress.divergences.load() + progress.warmup_divergences.load(), r.divergences);
  Evaluator ev(g);
  bool some_depth_above_one = false;
  for (std::size_t i = 0; i < r.draws.size(); ++i) {
    const DrawStats& s = r.stats[i];
    ev.compute(g, r.draws[i]);
    EXPECT_DOUBLE_EQ(s.lp, ev.logp);
    EXPECT_GE(s.energy, -s.lp);  // the kinetic energy is never negative
    EXPECT_LE(s.tree_depth, 6u);
    EXPECT_GE(s.n_steps, 1u);
    // Kept doublings hold 2^depth - 1 steps; a rejected last subtree adds at most 2^depth.
    EXPECT_LE(s.n_steps, (2u << s.tree_depth) - 1u);
    EXPECT_GE(s.accept_stat, 0.0);
    EXPECT_LE(s.accept_stat, 1.0);
    some_depth_above_one = some_depth_above_one || s.tree_depth > 1;
  }
  EXPECT_TRUE(some_depth_above_one);
}

TEST(NutsChain, MetricAdaptationEqualisesScales) {
  // Independent normals with standard deviations 1 and 1000. With the unit metric a trajectory
  // needs about 1000 / eps steps to cross y's scale; once the inverse metric holds the variances,
  // both coordinates look alike and trees of depth 2 or 3 suffice.
  Graph g;
  g.add_vector_params("x", 2);
  g.vector_normal_logp(0, 1, 0.0, 1.0);
  g.vector_normal_logp(1, 1, 0.0, 1000.0);
  Rng rng(23);
  const ChainResult r = nuts::run_chain(g, config(0.0, 10, 200, 300), rng, std::nullopt, nullptr);
  double steps = 0.0;
  for (const DrawStats& s : r.stats) steps += s.n_steps / 200.0;
  EXPECT_LT(steps, 7.0);
  EXPECT_GT(r.step_size, 0.3);
  // Short trees must not come from leaving y behind: it still covers its scale.
  double var_y = 0.0;
  for (const auto& d : r.draws) var_y += d[1] * d[1] / 200.0;
  EXPECT_GT(var_y, 0.5 * 1e6);
  EXPECT_LT(var_y, 2.0 * 1e6);
}

TEST(NutsChain, WrongStartingLengthIsAnInternalError) {
  const Graph g = normal_model(3);
  Rng rng(1);
  EXPECT_THROW(nuts::run_chain(g, config(0.1, 3, 1, 1), rng, std::vector<double>{1.0}, nullptr),
               InternalError);
}

// ---------------------------------------------------------------------------------------------
// Statistical recovery. Each expectation is checked against its batch-means Monte Carlo
// standard error; the error itself must stay small, so a sticky chain cannot pass by being
// uncertain.

std::uint64_t sampling_divergences(const ChainResult& r) {
  std::uint64_t n = 0;
  for (const DrawStats& s : r.stats) n += s.divergent ? 1 : 0;
  return n;
}

TEST(NutsStatistics, TenDimensionalStandardNormal) {
  const Graph g = normal_model(10);
  Rng rng(20240601);
  const ChainResult r = nuts::run_chain(g, config(0.0, 10, 2000, 500), rng, std::nullopt, nullptr);
  EXPECT_EQ(sampling_divergences(r), 0u);
  EXPECT_GT(r.accept_rate, 0.6);
  // Standard errors bounded as for an effective sample size of at least 200.
  expect_standard_normal_moments(r, 10, 0.1);
}

TEST(NutsStatistics, CorrelatedNormalWithDifferentScales) {
  const Graph g = correlated_model();
  Rng rng(777);
  const ChainResult r = nuts::run_chain(g, config(0.0, 10, 3000, 1000), rng, std::nullopt, nullptr);
  EXPECT_EQ(sampling_divergences(r), 0u);
  expect_correlated_moments(r);
  // The adapted metric brought the two scales together: the step size is not set by y's scale.
  EXPECT_GT(r.step_size, 0.05);
}

}  // namespace
}  // namespace vorpex
