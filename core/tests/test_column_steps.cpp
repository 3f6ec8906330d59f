// Tests of the expression steps: gradients of random expression trees over scalars, blocks and
// data columns against finite differences, densities with column arguments against their
// row-by-row sums, broadcasting, and where's untaken branch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "autodiff.hpp"
#include "families/registry.hpp"
#include "graph.hpp"

namespace vorpex {
namespace {

double logp_at(const Graph& g, const std::vector<double>& u) {
  Evaluator ev(g);
  ev.compute(g, u);
  return ev.logp;
}

// The gradient against a five-point central difference in every coordinate.
void expect_gradient_matches(const Graph& g, const std::vector<double>& u, const std::string& what) {
  Evaluator ev(g);
  ev.compute(g, u);
  ASSERT_TRUE(std::isfinite(ev.logp)) << what;
  EXPECT_EQ(ev.log_density(g, u.data()), ev.logp) << what;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const double h = 1e-5;
    auto f = [&](double d) {
      std::vector<double> v = u;
      v[i] += d;
      return logp_at(g, v);
    };
    const double fd = (8.0 * (f(h) - f(-h)) - (f(2 * h) - f(-2 * h))) / (12.0 * h);
    EXPECT_NEAR(ev.grad[i], fd, 1e-5 * std::max(1.0, std::abs(fd))) << what << ", coordinate " << i;
  }
}

// Random trees over two scalar parameters, a positive block of three coordinates (log
// transform), a data column of three entries and constants. Functions with a restricted domain
// get an argument made positive (softplus) or a fraction (logistic) first, so every point is
// inside every domain.
struct TreeMaker {
  Graph& g;
  std::mt19937_64& rng;
  NodeId block, data;

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  NodeId unary(UnaryFn fn, NodeId a) { return g.add_node(op::Unary{fn, a}); }
  NodeId positive(NodeId a) {
    return g.add_node(op::Binary{BinaryFn::Add, unary(UnaryFn::Softplus, a), g.add_constant(0.25)});
  }

  // A column read in another order, with one entry twice and one not at all (a scalar is
  // broadcast first).
  NodeId gather(NodeId a) {
    const NodeId col = g.add_node(op::Binary{BinaryFn::Add, a, data});
    return g.add_node(op::Gather{col, {2, 0, 2}});
  }

  NodeId leaf() {
    switch (pick(5)) {
      case 0: return 0;
      case 1: return 1;
      case 2: return block;
      case 3: return data;
      default: return g.add_constant(0.5 + static_cast<double>(pick(3)));
    }
  }

  NodeId tree(int depth) {
    if (depth == 0) return leaf();
    const NodeId a = tree(depth - 1);
    switch (pick(6)) {
      case 0: {
        const auto fn = static_cast<UnaryFn>(pick(12));
        switch (fn) {
          case UnaryFn::Log: case UnaryFn::Sqrt: case UnaryFn::Log1p:
            return unary(fn, positive(a));
          case UnaryFn::Logit:
            return unary(fn, unary(UnaryFn::Logistic, a));
          case UnaryFn::Exp: case UnaryFn::Expm1:
            return unary(fn, unary(UnaryFn::Tanh, a));
          case UnaryFn::Abs:
            return unary(fn, positive(a));  // away from the kink at 0
          default:
            return unary(fn, a);
        }
      }
      case 1: {
        const auto fn = static_cast<BinaryFn>(pick(4));
        const NodeId b = tree(depth - 1);
        return g.add_node(op::Binary{fn, a, fn == BinaryFn::Div ? positive(b) : b});
      }
      case 2: {
        const double k[] = {2.0, 0.5, 3.0, -1.5};
        return g.add_node(op::Power{positive(a), k[pick(4)]});
      }
      case 3: {
        const NodeId cond = g.add_node(op::Compare{static_cast<CompareOp>(pick(4)), data, g.add_constant(0.1)});
        return g.add_node(op::Where{cond, a, tree(depth - 1)});
      }
      case 4:
        return pick(2) == 0 ? g.add_node(op::SumAll{a}) : gather(a);
      default:
        return g.add_node(op::Binary{BinaryFn::Mul, a, g.add_constant(0.7)});
    }
  }
};

TEST(ColumnSteps, GradientsOfRandomExpressionTreesMatchFiniteDifferences) {
  std::mt19937_64 rng(20261213);
  int checked = 0;
  for (int trial = 0; trial < 300; ++trial) {
    Graph g;
    g.add_param_with_transform("a", Transform::identity());
    g.add_param_with_transform("b", Transform::identity());
    const std::size_t start = g.add_vector_params_with_transform("v", 3, Transform::log());
    const NodeId block = g.add_node(op::Block{start, 3, Transform::log(), {}, {}});
    const NodeId data = g.add_data("x", {-0.4, 0.3, 1.1});
    TreeMaker make{g, rng, block, data};
    const NodeId root = make.tree(1 + static_cast<int>(trial % 3));
    // The tree as the mean of observations (a column or a broadcast scalar), and summed into a
    // scalar term, so both shapes are differentiated.
    const NodeId y = g.add_data("y", {0.2, -0.5, 0.9});
    const NodeId sigma = g.add_constant(1.3);
    g.logp_terms.push_back(g.add_node(op::ColumnPriorLogp{PriorFamily::Normal, y, {root, sigma}}));
    const NodeId total = g.add_node(op::SumAll{root});
    g.logp_terms.push_back(g.add_node(op::NormalLogp{total, g.add_constant(0.0), g.add_constant(4.0)}));
    std::vector<double> u = {0.3, -0.7, 0.1, -0.2, 0.4};
    Evaluator ev(g);
    ev.compute(g, u);
    if (!std::isfinite(ev.logp)) continue;  // a tree whose values overflow says nothing here
    ++checked;
    expect_gradient_matches(g, u, "tree " + std::to_string(trial));
  }
  EXPECT_GT(checked, 250);
}

// A likelihood of family `family` with its parameters per observation gives the sum of the
// same likelihood with each row's parameters as scalars, and the right gradient.
TEST(ColumnSteps, PerObservationParametersSumTheRowByRowDensities) {
  const std::vector<double> y_real = {0.3, -1.2, 2.0}, y_count = {0.0, 3.0, 1.0},
                            y_pos = {0.4, 1.7, 3.1}, y_unit = {0.2, 0.55, 0.9};
  for (LikelihoodFamily family :
       {LikelihoodFamily::Normal, LikelihoodFamily::StudentT, LikelihoodFamily::NegativeBinomialLog,
        LikelihoodFamily::GammaLog, LikelihoodFamily::Lognormal, LikelihoodFamily::BetaLogit}) {
    const std::size_t k = likelihood_param_count(family);
    const std::vector<double>& y = family == LikelihoodFamily::NegativeBinomialLog ? y_count
                                   : family == LikelihoodFamily::GammaLog ||
                                           family == LikelihoodFamily::Lognormal
                                       ? y_pos
                                   : family == LikelihoodFamily::BetaLogit ? y_unit
                                                                           : y_real;
    // Coordinates: the mean's intercept, then one log-scale parameter multiplying each
    // parameter's data column.
    auto build = [&](Graph& g, std::optional<std::size_t> row) {
      const NodeId icpt = g.add_param_with_transform("m", Transform::identity());
      std::vector<NodeId> scales;
      for (std::size_t j = 0; j < k; ++j) {
        std::string name = "s";
        name += static_cast<char>('0' + j);
        scales.push_back(g.add_node(op::Exp{g.add_param_with_transform(name, Transform::identity())}));
      }
      const std::vector<double> weights = {0.8, 1.5, 2.5};
      const std::vector<double> means = {0.1, -0.3, 0.6};
      if (row) {
        const std::vector<double> y1 = {y[*row]};
        std::vector<NodeId> params;
        for (std::size_t j = 0; j < k; ++j) {
          params.push_back(g.add_node(op::Mul{scales[j], g.add_constant(weights[*row] + static_cast<double>(j))}));
        }
        const NodeId mean = g.scalar_broadcast(g.add_node(op::Add{icpt, g.add_constant(means[*row])}), 1);
        if (family == LikelihoodFamily::Normal) {
          g.normal_obs_logp(mean, params[0], g.add_obs_data(y1));
        } else {
          g.obs_logp(family, mean, params, g.add_obs_data(y1));
        }
        return;
      }
      std::vector<NodeId> params;
      for (std::size_t j = 0; j < k; ++j) {
        std::vector<double> w = weights;
        for (double& v : w) v += static_cast<double>(j);
        params.push_back(g.add_node(op::Binary{BinaryFn::Mul, scales[j], g.add_data("w", w)}));
      }
      const NodeId mean = g.add_node(op::Binary{BinaryFn::Add, icpt, g.add_data("m", means)});
      g.obs_logp(family, mean, params, g.add_obs_data(y));
    };
    Graph columns;
    build(columns, std::nullopt);
    const std::vector<double> u = [&] {
      std::vector<double> v = {0.2};
      for (std::size_t j = 0; j < k; ++j) v.push_back(-0.1 + 0.2 * static_cast<double>(j));
      return v;
    }();
    double rows = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      Graph one;
      build(one, i);
      rows += logp_at(one, u);
    }
    const std::string what = "family " + std::to_string(static_cast<int>(family));
    EXPECT_NEAR(logp_at(columns, u), rows, 1e-10 * std::abs(rows)) << what;
    expect_gradient_matches(columns, u, what);
  }
}

TEST(ColumnSteps, ScalarsBroadcastAndSumsAddTheirRows) {
  Graph g;
  const NodeId a = g.add_param_with_transform("a", Transform::identity());
  const NodeId x = g.add_data("x", {1.0, 2.0, 3.0});
  const NodeId col = g.add_node(op::Binary{BinaryFn::Sub, a, x});  // a - x_i
  const NodeId total = g.add_node(op::SumAll{col});                 // 3a - 6
  g.logp_terms.push_back(total);
  Evaluator ev(g);
  ev.compute(g, std::vector<double>{2.0});
  EXPECT_DOUBLE_EQ(ev.logp, 0.0);
  EXPECT_DOUBLE_EQ(ev.grad[0], 3.0);
  EXPECT_DOUBLE_EQ(ev.vec_elem(col, 2, g), -1.0);
}

TEST(ColumnSteps, TheBranchWhereDoesNotTakeNeverReachesTheResult) {
  // where(x > 0, log(x), 0): log of the non-positive entries is NaN but not taken.
  Graph g;
  const NodeId a = g.add_param_with_transform("a", Transform::identity());
  const NodeId x = g.add_node(op::Binary{BinaryFn::Mul, a, g.add_data("x", {-1.0, 0.0, 2.0})});
  const NodeId zero = g.add_constant(0.0);
  const NodeId cond = g.add_node(op::Compare{CompareOp::Gt, x, zero});
  const NodeId w = g.add_node(op::Where{cond, g.add_node(op::Unary{UnaryFn::Log, x}), zero});
  g.logp_terms.push_back(g.add_node(op::SumAll{w}));
  Evaluator ev(g);
  ev.compute(g, std::vector<double>{1.5});
  EXPECT_DOUBLE_EQ(ev.logp, std::log(3.0));
  EXPECT_DOUBLE_EQ(ev.grad[0], 1.0 / 1.5);
}

TEST(ColumnSteps, AScaleThatTurnsNonPositiveMakesTheDensityMinusInfinity) {
  Graph g;
  const NodeId s = g.add_param_with_transform("s", Transform::identity());
  const NodeId sigma = g.add_node(op::Binary{BinaryFn::Mul, s, g.add_data("w", {1.0, -1.0})});
  g.obs_logp(LikelihoodFamily::Normal, g.add_data("m", {0.0, 0.0}), {sigma}, g.add_obs_data({0.5, 0.1}));
  Evaluator ev(g);
  ev.compute(g, std::vector<double>{1.0});
  EXPECT_EQ(ev.logp, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(ev.log_density(g, std::vector<double>{1.0}.data()), ev.logp);
}

}  // namespace
}  // namespace vorpex
