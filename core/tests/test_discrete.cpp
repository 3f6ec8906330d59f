// Discrete coordinates: the sweep-only chain on discrete priors, the compound step of both
// samplers against an enumerated posterior, and the properties the chains rely on.
#include "discrete.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "chain_testing.hpp"
#include "distributions.hpp"
#include "hmc.hpp"
#include "nuts.hpp"

namespace vorpex {
namespace {

using chain_testing::config;
using chain_testing::expect_expectation;

using RunChain = std::function<ChainResult(const Graph&, const ChainConfig&, Rng&)>;

struct Sampler {
  std::string name;
  RunChain run;
};

std::vector<Sampler> samplers() {
  return {
      {"nuts", [](const Graph& g, const ChainConfig& c, Rng& rng) {
         return nuts::run_chain(g, c, rng, std::nullopt, nullptr);
       }},
      {"hmc", [](const Graph& g, const ChainConfig& c, Rng& rng) {
         return hmc::run_chain(g, c, rng, std::nullopt, nullptr);
       }},
  };
}

void expect_integers_in(const ChainResult& r, std::size_t j, double lo, double hi,
                        const std::string& what) {
  for (const auto& d : r.draws) {
    ASSERT_EQ(d[j], std::floor(d[j])) << what;
    ASSERT_GE(d[j], lo) << what;
    ASSERT_LE(d[j], hi) << what;
  }
}

TEST(Discrete, PriorsAloneAreSampledWithoutATrajectory) {
  // b ~ Bernoulli(0.3), k ~ Poisson(4): every iteration is a sweep; Gibbs draws are independent,
  // the count's random walk is not, and batch means account for that.
  Graph g;
  Bernoulli::prior(g, "b", 0.3);
  Poisson::prior(g, "k", 4.0);
  auto b = [](const std::vector<double>& x) { return x[0]; };
  auto k = [](const std::vector<double>& x) { return x[1]; };
  auto k_sq = [](const std::vector<double>& x) { return (x[1] - 4.0) * (x[1] - 4.0); };
  for (const Sampler& s : samplers()) {
    Rng rng(7);
    const ChainResult r = s.run(g, config(0.0, 10, 20000, 200), rng);
    ASSERT_EQ(r.draws.size(), 20000u);
    expect_integers_in(r, 0, 0.0, 1.0, s.name + " b");
    expect_integers_in(r, 1, 0.0, std::numeric_limits<double>::infinity(), s.name + " k");
    expect_expectation(r, b, 0.3, 0.01, "mean of b");
    expect_expectation(r, k, 4.0, 0.1, "mean of k");
    expect_expectation(r, k_sq, 4.0, 0.4, "variance of k");
    EXPECT_TRUE(std::isnan(r.step_size)) << s.name;
    EXPECT_TRUE(std::isnan(r.accept_rate)) << s.name;
    EXPECT_EQ(r.divergences, 0u) << s.name;
    EXPECT_EQ(r.stats[5].n_steps, 0u) << s.name;
    EXPECT_DOUBLE_EQ(r.stats[5].energy, -r.stats[5].lp) << s.name;
  }
}

// b ~ Bernoulli(0.3), k ~ Poisson(2), a ~ N(2 b + 0.5 k, 1), and one observation 1.5 ~ N(a, 1).
Graph mixed_model() {
  Graph g;
  const NodeId b = Bernoulli::prior(g, "b", 0.3);
  const NodeId k = Poisson::prior(g, "k", 2.0);
  const NodeId mean = g.add(g.add_node(op::Mul{g.add_constant(2.0), b}),
                            g.add_node(op::Mul{g.add_constant(0.5), k}));
  const NodeId one = g.add_constant(1.0);
  const NodeId a = Normal::prior_with_nodes(g, "a", mean, one);
  g.logp_terms.push_back(g.add_node(op::NormalLogp{g.add_constant(1.5), a, one}));
  return g;
}

struct Exact {
  double p_b;  // P(b = 1 | y)
  double mean_k;
  double mean_a;
};

// By enumeration: y | b, k ~ N(2 b + 0.5 k, sqrt 2) and a | b, k, y ~ N((2 b + 0.5 k + y) / 2, .).
Exact mixed_model_posterior() {
  double z = 0.0, pb = 0.0, ek = 0.0, ea = 0.0;
  for (int b = 0; b <= 1; ++b) {
    for (int k = 0; k < 60; ++k) {
      const double m = 2.0 * b + 0.5 * k;
      const double lw = (b == 1 ? std::log(0.3) : std::log(0.7)) + k * std::log(2.0) - 2.0 -
                        std::lgamma(k + 1.0) - 0.25 * (1.5 - m) * (1.5 - m);
      const double w = std::exp(lw);
      z += w;
      pb += w * b;
      ek += w * k;
      ea += w * (m + 1.5) / 2.0;
    }
  }
  return {pb / z, ek / z, ea / z};
}

TEST(Discrete, CompoundStepMatchesTheEnumeratedPosterior) {
  const Graph g = mixed_model();
  const Exact exact = mixed_model_posterior();
  for (const Sampler& s : samplers()) {
    Rng rng(11);
    const ChainResult r = s.run(g, config(0.0, s.name == "nuts" ? 10 : 8, 20000, 1000), rng);
    // The trajectory never moves a discrete coordinate off the integers.
    expect_integers_in(r, 0, 0.0, 1.0, s.name + " b");
    expect_integers_in(r, 1, 0.0, std::numeric_limits<double>::infinity(), s.name + " k");
    expect_expectation(r, [](const auto& x) { return x[0]; }, exact.p_b, 0.02, "P(b = 1)");
    expect_expectation(r, [](const auto& x) { return x[1]; }, exact.mean_k, 0.08, "E k");
    expect_expectation(r, [](const auto& x) { return x[2]; }, exact.mean_a, 0.05, "E a");
    EXPECT_TRUE(std::isfinite(r.step_size)) << s.name;
    EXPECT_GT(r.accept_rate, 0.6) << s.name;
    // Early warm-up may diverge (a one-dimensional Gaussian does too); sampling must not.
    for (const DrawStats& st : r.stats) ASSERT_FALSE(st.divergent) << s.name;
  }
}

TEST(Discrete, DiscreteCoordinatesHaveNoMetricNoMomentumAndNoGradient) {
  const Graph g = mixed_model();
  ASSERT_EQ(discrete::n_continuous(g), 1u);
  std::vector<double> m(3, 2.0), sd(3, 2.0);
  discrete::mask_metric(g, m, sd);
  EXPECT_EQ(m, (std::vector<double>{0.0, 0.0, 2.0}));
  EXPECT_EQ(sd, (std::vector<double>{0.0, 0.0, 2.0}));
  Evaluator ev(g);
  ev.compute(g, std::vector<double>{1.0, 3.0, 0.4});
  EXPECT_EQ(ev.grad[0], 0.0);
  EXPECT_EQ(ev.grad[1], 0.0);
  EXPECT_NE(ev.grad[2], 0.0);
}

TEST(Discrete, UpdateKeepsDensityAndGradientInStepAndAllocatesNothing) {
  const Graph g = mixed_model();
  Evaluator ev(g);
  std::vector<double> q{0.0, 0.0, 1.0};
  ev.compute(g, q);
  double logp = ev.logp;
  std::vector<double> grad = ev.grad;
  Rng rng(3);
  bool moved = false;
  {
    alloc_count::Window window;
    for (int i = 0; i < 200; ++i) {
      discrete::update(g, ev, q.data(), logp, grad.data(), rng, 4);
      moved |= q[0] != 0.0 || q[1] != 0.0;
    }
    EXPECT_EQ(window.stop(), 0u);
  }
  EXPECT_TRUE(moved);
  Evaluator check(g);
  check.compute(g, q);
  EXPECT_EQ(logp, check.logp);
  EXPECT_EQ(grad, check.grad);
}

TEST(Discrete, ModelsWithoutDiscreteCoordinatesDrawNothingMore) {
  // Continuous models keep the random streams they had: the update draws nothing.
  const Graph g = chain_testing::normal_model(2);
  Evaluator ev(g);
  std::vector<double> q{0.5, -0.5};
  ev.compute(g, q);
  double logp = ev.logp;
  std::vector<double> grad = ev.grad;
  Rng used(5), fresh(5);
  discrete::update(g, ev, q.data(), logp, grad.data(), used, 4);
  EXPECT_EQ(used.next_u64(), fresh.next_u64());
}

TEST(Discrete, AnImpossibleValueIsNeverChosen) {
  // x ~ N(0, sigma) with sigma = b from a Bernoulli(0.9): at b = 0 the density is not defined
  // (NaN), so the first sweep moves b to 1 and no later one moves it back.
  Graph g;
  const NodeId b = Bernoulli::prior(g, "b", 0.9);
  const NodeId x = g.add_param_with_transform("x", Transform::identity());
  g.logp_terms.push_back(g.add_node(op::NormalLogp{x, g.add_constant(0.0), b}));
  Evaluator ev(g);
  for (double x0 : {0.0, 0.3}) {
    std::vector<double> q{0.0, x0};
    ev.compute(g, q);
    double logp = ev.logp;
    std::vector<double> grad = ev.grad;
    Rng rng(1);
    for (int i = 0; i < 50; ++i) {
      discrete::update(g, ev, q.data(), logp, grad.data(), rng, 4);
      ASSERT_EQ(q[0], 1.0) << x0;
    }
    EXPECT_TRUE(std::isfinite(logp));
  }
}

}  // namespace
}  // namespace vorpex
