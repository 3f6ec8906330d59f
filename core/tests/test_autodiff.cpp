// Tests of the evaluator: gradients of every operation against finite differences, known values
// of the densities and special functions, and the checks made when an evaluator is created.
#include "autodiff.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "errors.hpp"
#include "families/registry.hpp"
#include "graph.hpp"
#include "pool.hpp"

namespace vorpex {
namespace {

// Tests the evaluator that a Graph is compiled into. Each test builds a graph, runs compute to
// fill logp and grad, and checks the result against five-point finite differences, hand-written
// sums or known density values. The gradient table is also run through with_readers, so that every
// term is read by another node as well. The later tests build each linear-mean or gather graph
// twice, once fused and once kept apart by a VectorAdd with a zero column, and require the two to
// agree. They also require pooled and serial runs to match to the bit, malformed graphs to throw
// InternalError when the Evaluator is constructed, and compute and log_density to allocate nothing
// after construction.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The normal density's constant term: a unit-scale normal at its mean is expected to give exactly
// -kC0, and every normal expectation below subtracts it once per row.
constexpr double kC0 = 0.9189385332046727;

// Builds a fresh Evaluator for each call, so no sample of the finite difference can see scratch
// state left by another compute. u is taken by value because callers pass a perturbed copy.
double logp_at(const Graph& g, std::vector<double> u) {
  Evaluator ev(g);
  ev.compute(g, u);
  return ev.logp;
}

// Compares the gradient with a five-point central difference in each coordinate. The step
// follows the coordinate's scale so that points close to a support boundary stay inside it.
void expect_gradient_matches(const Graph& g, const std::vector<double>& u, const std::string& what) {
  // The gradient under test comes from this single compute at u. Every function sample used by the
  // quotient comes from its own evaluator through logp_at.
  Evaluator ev(g);
  ev.compute(g, u);
  // ASSERT rather than EXPECT: a non-finite log density would make every difference quotient
  // meaningless, so the rest of this case is dropped.
  ASSERT_TRUE(std::isfinite(ev.logp)) << what;
  for (std::size_t i = 0; i < u.size(); ++i) {
    // A step of at least 1e-6: the five-point quotient's truncation error is then far below
    // its tolerance, and a density of a few hundred, rounded to 1e-14, moves it by 1e-8 at most.
    const double h = 1e-6 * std::max(std::abs(u[i]), 1.0);
    // Perturbs coordinate i alone, on a fresh copy of u each time, so the other coordinates stay
    // exactly at the point.
    auto f = [&](double d) {
      std::vector<double> v = u;
      v[i] += d;
      return logp_at(g, v);
    };
    // Five-point central quotient with error of order h^4. For f(x) = x it gives (8·2h − 4h)/(12h)
    // = 1. For f(x) = x^3 at 0 it gives (8·2h^3 − 16h^3)/(12h) = 0, which is exact.
    const double fd = (8.0 * (f(h) - f(-h)) - (f(2 * h) - f(-2 * h))) / (12.0 * h);
    // The tolerance is absolute (1e-6) while |fd| ≤ 1 and relative above that, so steep densities
    // with gradients in the hundreds are not held to an absolute bound.
    EXPECT_NEAR(ev.grad[i], fd, 1e-6 * std::max(1.0, std::abs(fd)))
        << what << ", coordinate " << i << " at u[i] = " << u[i];
  }
}

// A graph of scalar parameters p0..p(k-1), one Param node each (node id = coordinate).
Graph params(std::size_t k) {
  Graph g;
  for (std::size_t i = 0; i < k; ++i) {
    std::string name = "p";
    name += std::to_string(i);
    // An identity transform makes each coordinate the parameter value itself, so a case can place
    // a point right next to a support boundary.
    g.add_param_with_transform(name, Transform::identity());
  }
  return g;
}

// Closes a column node with a normal likelihood whose scale is exp of a new last coordinate.
void observe(Graph& g, NodeId mean, std::vector<double> y) {
  // Appended after every parameter the case already made, so log_sigma is the last coordinate.
  // This is why each case that calls observe lists points with one entry more than its params(k).
  const NodeId log_sigma = g.add_param_with_transform("log_sigma", Transform::identity());
  // exp keeps the scale positive whatever value the log_sigma coordinate takes.
  const NodeId sigma = g.add_node(op::Exp{log_sigma});
  g.normal_obs_logp(mean, sigma, g.add_obs_data(std::move(y)));
}

// One row of the gradient table. build returns a fresh graph on each call, and each entry of
// points must have exactly n_params coordinates, which the test asserts.
struct GradientCase {
  std::string name;
  std::function<Graph()> build;
  std::vector<std::vector<double>> points;
};

std::vector<GradientCase> gradient_cases() {
  // The op value only carries its type. decltype rebuilds it with operands 0 and 1, the two
  // parameter nodes, and the node's value becomes the whole log density.
  auto binary = [](auto op_value) {
    return [op_value] {
      Graph g = params(2);
      g.logp_terms.push_back(g.add_node(decltype(op_value){0, 1}));
      return g;
    };
  };
  // Same as binary, with the single parameter node 0 as the operand.
  auto unary = [](auto op_value) {
    return [op_value] {
      Graph g = params(1);
      g.logp_terms.push_back(g.add_node(decltype(op_value){0}));
      return g;
    };
  };
  // Shared three-row data columns. They fix the observation count at three for every case that
  // uses them.
  const std::vector<double> x3 = {0.5, -1.0, 2.0};
  const std::vector<double> y3 = {1.0, 0.2, -0.7};
  // Coordinates: 0 is the intercept, 1–2 are w, and 3 is log_sigma. The matrix is read row-major,
  // row i being entries 2i and 2i+1, as LinearMeansMatchDirectSums writes it out.
  auto matvec = [x3, y3](Transform t, bool intercept) {
    return [=] {
      Graph g = params(1);  // the intercept
      const std::size_t start = g.add_vector_params_with_transform("w", 2, t);
      const std::size_t m = g.store_matrix({1.0, 0.5, -2.0, 0.25, 0.75, 3.0}, 3, 2);
      // Without the intercept, coordinate 0 is read by no node, so both its gradient and its
      // difference quotient must be 0.
      const NodeId mu = g.mat_vec_mul(m, start, 2, intercept ? std::optional<NodeId>(0) : std::nullopt);
      observe(g, mu, y3);
      return g;
    };
  };
  // Rows in groups 2, 0, 2 of a block of three (entry 1 is read by no row), optionally times x3.
  auto gather = [x3, y3](Transform t, bool weighted) {
    return [=] {
      Graph g;
      const std::size_t a = g.add_vector_params_with_transform("a", 3, t);
      std::optional<std::size_t> column;
      // When weighted, each gathered value is multiplied by its row of x3 before the likelihood
      // sees it.
      if (weighted) column = g.store_data_vec(x3);
      observe(g, g.index_gather({2, 0, 2}, a, 3, column), y3);
      return g;
    };
  };
  return {
      {"Add", binary(op::Add{}), {{0.3, -1.2}}},
      {"Sub", binary(op::Sub{}), {{0.3, -1.2}}},
      {"Mul", binary(op::Mul{}), {{0.3, -1.2}, {0.0, 2.0}}},
      {"Div", binary(op::Div{}), {{0.3, -1.2}, {-2.0, 1e-2}}},
      {"Neg", unary(op::Neg{}), {{0.7}}},
      {"Exp", unary(op::Exp{}), {{0.7}, {-30.0}}},
      {"Log", unary(op::Log{}), {{0.7}, {1e-3}}},
      {"Sigmoid", unary(op::Sigmoid{}), {{0.7}, {-20.0}, {20.0}}},
      {"Square", unary(op::Square{}), {{-0.7}}},
      {"ScalarMulData of a data column",
       [x3, y3] {
         Graph g = params(1);
         // The mean is p0·x, and log_sigma is coordinate 1. The second point has a negative slope
         // and a small scale, exp(-1).
         observe(g, g.scalar_mul_data(0, g.add_data("x", x3)), y3);
         return g;
       },
       {{0.4, 0.1}, {-2.0, -1.0}}},
      {"ScalarMulData of a computed column",
       [x3, y3] {
         Graph g = params(2);
         // scalar_mul_data also takes a computed column, so the mean p0·p1·x makes both
         // coordinates flow through two products.
         const NodeId v = g.scalar_mul_data(1, g.add_data("x", x3));
         observe(g, g.scalar_mul_data(0, v), y3);
         return g;
       },
       {{0.4, 0.9, 0.1}}},
      {"VectorAdd of computed and data columns",
       [x3, y3] {
         Graph g = params(2);
         const NodeId x = g.add_data("x", x3);
         const NodeId a = g.scalar_mul_data(0, x);
         const NodeId b = g.scalar_broadcast(1);
         // The raw data column is added last and must contribute a value but no gradient.
         observe(g, g.vector_add(g.vector_add(a, b), x), y3);
         return g;
       },
       {{0.4, -0.3, 0.2}}},
      {"ScalarBroadcastAdd",
       [x3, y3] {
         Graph g = params(2);
         const NodeId v = g.scalar_mul_data(1, g.add_data("x", x3));
         // Broadcast-adds p0 onto a computed column p1·x.
         observe(g, g.scalar_broadcast_add(0, v), y3);
         return g;
       },
       {{0.4, -0.3, 0.2}}},
      {"ScalarBroadcastAdd of a data column",
       [x3, y3] {
         Graph g = params(1);
         observe(g, g.scalar_broadcast_add(0, g.add_data("x", x3)), y3);
         return g;
       },
       {{0.4, 0.2}}},
      {"ScalarBroadcast",
       [y3] {
         Graph g = params(1);
         // Every row's mean is p0. At {5, -3} the residuals are large and sigma is exp(-3), so the
         // gradient is large too.
         observe(g, g.scalar_broadcast(0), y3);
         return g;
       },
       {{0.4, 0.2}, {5.0, -3.0}}},
      {"FusedLinearMu with intercept",
       [x3, y3] {
         Graph g = params(3);
         // c0 and c1 are indexes of stored vectors, not node ids. The coefficients are nodes 1 and
         // 2 and the intercept is node 0, with log_sigma at coordinate 3.
         const std::size_t c0 = g.store_data_vec(x3);
         const std::size_t c1 = g.store_data_vec(y3);
         observe(g, g.fused_linear_mu({1, 2}, {c0, c1}, 0), {0.1, 0.2, 0.3});
         return g;
       },
       {{0.4, -0.3, 0.2, 0.1}}},
      {"FusedLinearMu without intercept",
       [x3, y3] {
         Graph g = params(1);
         // Coordinate 0 is the only coefficient and there is no intercept. At {0.4, -1.0} the
         // scale is exp(-1).
         observe(g, g.fused_linear_mu({0}, {g.store_data_vec(x3)}, std::nullopt), y3);
         return g;
       },
       {{0.4, -1.0}}},
      {"MatVecMul Identity", matvec(Transform::identity(), true), {{0.3, 0.5, -1.0, 0.2}}},
      {"MatVecMul Identity without intercept", matvec(Transform::identity(), false),
       {{0.0, 0.5, -1.0, 0.2}}},
      {"MatVecMul Log", matvec(Transform::log(), true), {{0.3, 0.5, -1.0, 0.2}, {0.3, -6.0, 2.0, 0.0}}},
      {"MatVecMul Logit", matvec(Transform::logit(), true), {{0.3, 0.5, -1.0, 0.2}, {0.3, 8.0, -8.0, 0.0}}},
      {"MatVecMul Interval", matvec(Transform::interval(-2.0, 3.0), true),
       {{0.3, 0.5, -1.0, 0.2}, {0.3, 7.0, -7.0, 0.0}}},
      {"IndexGather Identity", gather(Transform::identity(), false), {{0.3, 0.5, -1.0, 0.2}}},
      {"IndexGather Identity times a column", gather(Transform::identity(), true),
       {{0.3, 0.5, -1.0, 0.2}}},
      {"IndexGather Log times a column", gather(Transform::log(), true),
       {{0.3, 0.5, -1.0, 0.2}, {-6.0, 0.5, 2.0, 0.0}}},
      {"IndexGather Interval", gather(Transform::interval(-2.0, 3.0), false),
       {{0.3, 0.5, -1.0, 0.2}, {7.0, 0.5, -7.0, 0.0}}},
      {"IndexGather chain built in place over a linear mean, two likelihoods",
       [x3, y3] {
         // Coordinates: 0 is the linear coefficient, a is 1–2 (log scale) and log_sigma is 3.
         Graph g = params(1);
         const std::size_t a = g.add_vector_params_with_transform("a", 2, Transform::log());
         const NodeId lin = g.fused_linear_mu({0}, {g.store_data_vec(x3)}, std::nullopt);
         // The fifth argument is the base the gather adds onto. Rows 0 and 1 read a[1] and row 2
         // reads a[0], added onto lin.
         const NodeId first = g.index_gather({1, 1, 0}, a, 2, std::nullopt, lin);
         // A second gather added onto the first and weighted by y3, so each row's mean sums lin,
         // one a entry, and one a entry times y.
         const NodeId mean = g.index_gather({0, 1, 0}, a, 2, g.store_data_vec(y3), first);
         g.normal_obs_logp(mean, g.add_constant(0.7), g.add_obs_data(y3));
         // A second likelihood, over a gather with no base, reads the same a block, so a's
         // adjoints collect from two likelihoods.
         observe(g, g.index_gather({0, 1, 0}, a, 2, g.store_data_vec(y3)), x3);
         return g;
       },
       {{0.3, 0.5, -1.0, 0.2}}},
      {"IndexGather over rows sorted by group (runs summed in a register)",
       [] {
         Graph g = params(1);
         const std::size_t a = g.add_vector_params_with_transform("a", 3, Transform::log());
         // Group ids come in runs, 0,0 then 1,1,1 then 2, which is the sorted form the case name
         // describes.
         const std::vector<std::uint32_t> sorted = {0, 0, 1, 1, 1, 2};
         // A six-row data column, so this case has six rows instead of the three of x3.
         const NodeId lin = g.fused_linear_mu({0}, {g.store_data_vec({1, 2, 3, 4, 5, 6})}, std::nullopt);
         const NodeId first = g.index_gather(sorted, a, 3, std::nullopt, lin);
         observe(g, g.index_gather(sorted, a, 3, g.store_data_vec({0.5, -1, 2, 0, 1, 3}), first),
                 {0.3, 1.0, -2.0, 4.0, 0.5, 1.5});
         return g;
       },
       {{0.3, 0.5, -1.0, 0.2, 0.1}}},
      {"IndexGather over a base read elsewhere too, and over a data column",
       [x3, y3] {
         Graph g = params(1);
         // No transform on a, unlike the neighbouring gathers.
         const std::size_t a = g.add_vector_params("a", 2);
         const NodeId lin = g.fused_linear_mu({0}, {g.store_data_vec(x3)}, std::nullopt);
         // lin is read twice, here as a gather's base and again by its own likelihood below, so
         // its adjoint combines both paths.
         g.normal_obs_logp(g.index_gather({1, 1, 0}, a, 2, std::nullopt, lin), g.add_constant(0.7),
                           g.add_obs_data(y3));
         g.normal_obs_logp(lin, g.add_constant(1.3), g.add_obs_data(x3));
         // The base here is a raw data column, which adds values but no gradient.
         observe(g, g.index_gather({0, 1, 0}, a, 2, std::nullopt, g.add_data("y", y3)), x3);
         return g;
       },
       {{0.3, 0.5, -1.0, 0.2}}},
      {"ScalarBroadcastAdd over a matrix product",
       [y3] {
         Graph g = params(1);
         const std::size_t w = g.add_vector_params_with_transform("w", 2, Transform::log());
         // A product with log-transformed weights, broadcast-added to p0. Coordinates: 0 is p0,
         // 1–2 are w and 3 is log_sigma.
         const NodeId prod = g.mat_vec_mul(g.store_matrix({1, 2, 3, 4, 5, 6}, 3, 2), w, 2, std::nullopt);
         observe(g, g.scalar_broadcast_add(0, prod), y3);
         return g;
       },
       {{0.3, -0.5, 0.4, 0.1}}},
      {"two likelihoods of one matrix product",
       [y3] {
         Graph g = params(1);
         const std::size_t w = g.add_vector_params("w", 2);
         const NodeId prod = g.mat_vec_mul(g.store_matrix({1, 2, 3, 4, 5, 6}, 3, 2), w, 2, std::nullopt);
         // The scale exp(p0) makes coordinate 0 a log scale. The same product is the mean of both
         // likelihoods, so w's adjoints are the sum of the two.
         g.normal_obs_logp(prod, g.add_node(op::Exp{0}), g.add_obs_data(y3));
         g.normal_obs_logp(prod, g.add_constant(2.0), g.add_obs_data({0.0, 1.0, 2.0}));
         return g;
       },
       {{0.3, -0.5, 0.4}}},
      {"NormalObsLogp over a data column",
       [x3, y3] {
         Graph g = params(1);
         // The mean is fixed data and the scale is node 0 itself, so the point keeps p0 positive
         // (0.8).
         g.normal_obs_logp(g.add_data("x", x3), 0, g.add_obs_data(y3));
         return g;
       },
       {{0.8}}},
      {"a coordinate read by two Param nodes",
       [] {
         Graph g = params(1);
         // A second Param node reading coordinate 0: logp = u·u + exp(u), so grad = 2u + e^u,
         // which is about 3.41 at 0.7. Both contributions must land in the same slot.
         const NodeId again = g.add_node(op::Param{0});
         g.logp_terms.push_back(g.add_node(op::Mul{0, again}));
         g.logp_terms.push_back(g.add_node(op::Exp{again}));
         return g;
       },
       {{0.7}}},
      {"NormalObsLogp scale",
       [y3] {
         Graph g = params(2);
         // The scale is node 1 read directly, so both points keep u[1] positive.
         g.normal_obs_logp(g.scalar_broadcast(0), 1, g.add_obs_data(y3));
         return g;
       },
       {{0.4, 0.8}, {-1.0, 3.0}}},
      {"NormalLogp",
       [] {
         Graph g = params(3);
         // Operand order is variate, mean, scale, as the density values below show. At {4, 0,
         // 0.05} the residual is 80 scales wide.
         g.logp_terms.push_back(g.add_node(op::NormalLogp{0, 1, 2}));
         return g;
       },
       {{0.3, -0.5, 1.5}, {4.0, 0.0, 0.05}}},
      {"HalfNormalLogp",
       [] {
         Graph g = params(2);
         // The operands are variate then scale. The point at 1e-3 lies one thousand steps of size
         // 1e-6 from the boundary at 0.
         g.logp_terms.push_back(g.add_node(op::HalfNormalLogp{0, 1}));
         return g;
       },
       {{0.3, 1.5}, {1e-3, 0.5}, {6.0, 2.0}}},
      {"StudentTLogp",
       [] {
         Graph g = params(4);
         // Operands are variate, degrees of freedom, location and scale, as the Cauchy value below
         // shows (x = 1, nu = 1, mu = 0, sigma = 1). The points run from nu = 0.5 to nu = 30.
         g.logp_terms.push_back(g.add_node(op::StudentTLogp{0, 1, 2, 3}));
         return g;
       },
       {{0.3, 4.0, -0.5, 1.5}, {10.0, 0.5, 0.0, 0.3}, {-2.0, 30.0, 1.0, 2.0}}},
      {"UniformLogp",
       [] {
         Graph g = params(3);
         // At -0.999 the variate is 0.001 above lo = -1, so all four samples at ±h and ±2h stay
         // inside the support.
         g.logp_terms.push_back(g.add_node(op::UniformLogp{0, 1, 2}));
         return g;
       },
       {{0.3, -1.0, 2.0}, {-0.999, -1.0, 2.0}}},
      {"BernoulliLogp",
       [] {
         Graph g = params(2);
         // The operands are variate then p. The points include a non-integer variate (0.4) and p
         // near both ends, 1e-4 and 0.9999.
         g.logp_terms.push_back(g.add_node(op::BernoulliLogp{0, 1}));
         return g;
       },
       {{1.0, 0.3}, {0.0, 0.9}, {0.4, 1e-4}, {0.6, 0.9999}}},
      {"PoissonLogp",
       [] {
         Graph g = params(2);
         // The count is treated as continuous: -0.5 and 2.5 are allowed, and its derivative
         // involves digamma, as DerivativesOfTheDiscreteVariates checks.
         g.logp_terms.push_back(g.add_node(op::PoissonLogp{0, 1}));
         return g;
       },
       {{3.0, 2.5}, {0.0, 0.1}, {-0.5, 4.0}, {40.0, 35.0}}},
      {"GammaLogp",
       [] {
         Graph g = params(3);
         // Operands are variate, shape and rate: the gamma value below is 2·ln 3 + ln 1.5 − 3·1.5
         // with lgamma(2) = 0.
         g.logp_terms.push_back(g.add_node(op::GammaLogp{0, 1, 2}));
         return g;
       },
       {{0.8, 2.0, 3.0}, {1e-3, 0.5, 1.0}, {20.0, 9.0, 0.4}}},
      {"BetaLogp",
       [] {
         Graph g = params(3);
         // Points near both ends of (0, 1), at 1e-3 and 0.999.
         g.logp_terms.push_back(g.add_node(op::BetaLogp{0, 1, 2}));
         return g;
       },
       {{0.3, 2.0, 3.0}, {1e-3, 0.5, 1.5}, {0.999, 4.0, 0.7}}},
      {"VectorNormalLogp",
       [] {
         Graph g;
         // A prior over coordinates 0–2 with fixed constants. The point spreads the values from -4
         // to 9.
         g.vector_normal_logp(g.add_vector_params("w", 3), 3, 0.5, 2.0);
         return g;
       },
       {{0.3, -4.0, 9.0}}},
      {"VectorHalfNormalLogp",
       [] {
         Graph g;
         // Log-transformed, so the densities see exp(-6) and exp(2).
         g.vector_half_normal_logp(g.add_vector_params_with_transform("w", 3, Transform::log()), 3, 1.5);
         return g;
       },
       {{0.3, -6.0, 2.0}}},
      {"VectorStudentTLogp",
       [] {
         Graph g;
         g.vector_student_t_logp(g.add_vector_params("w", 3), 3, 3.0, -1.0, 2.0);
         return g;
       },
       {{0.3, -8.0, 15.0}}},
      {"VectorGammaLogp",
       [] {
         Graph g;
         g.vector_gamma_logp(g.add_vector_params_with_transform("w", 3, Transform::log()), 3, 2.0, 0.5);
         return g;
       },
       {{0.3, -6.0, 3.0}}},
      {"VectorBetaLogp",
       [] {
         Graph g;
         // Logit at ±8 puts two values close to 0 and 1.
         g.vector_beta_logp(g.add_vector_params_with_transform("w", 3, Transform::logit()), 3, 2.0, 0.5);
         return g;
       },
       {{0.3, -8.0, 8.0}}},
      {"VectorUniformLogp",
       [] {
         Graph g;
         // The interval transform uses the same bounds as the uniform, so every coordinate maps
         // inside its support.
         g.vector_uniform_logp(
             g.add_vector_params_with_transform("w", 3, Transform::interval(-1.0, 4.0)), 3, -1.0, 4.0);
         return g;
       },
       {{0.3, -8.0, 8.0}}},
      {"shared scale read by several normal densities",
       [] {
         Graph g = params(3);
         // One scale node is read by three densities, so its adjoint is the sum of three
         // contributions before it flows to coordinate 2.
         const NodeId s = g.add_node(op::Exp{2});
         g.logp_terms.push_back(g.add_node(op::NormalLogp{0, 1, s}));
         // Variate and mean swapped relative to the term above, so coordinates 0 and 1 each appear
         // in both roles.
         g.logp_terms.push_back(g.add_node(op::NormalLogp{1, 0, s}));
         g.normal_obs_logp(g.scalar_broadcast(0), s, g.add_obs_data({0.5, 1.5}));
         return g;
       },
       {{0.3, -0.5, 0.2}}},
  };
}

// The same graph with every term also read by a Mul node that is a term too: no term is then
// differentiated in the forward pass, and every adjoint is 1.5 instead of 1.
Graph with_readers(Graph g) {
  const NodeId half = g.add_constant(0.5);
  // Copied first: the loop below appends to logp_terms, and iterating the live vector while it
  // grows would invalidate the loop.
  const std::vector<NodeId> terms = g.logp_terms;
  // Each term t gains the term 0.5·t. Its adjoint becomes 1 + 0.5 = 1.5 and the log density
  // becomes 1.5 times the original, which is still a smooth function for the difference check.
  for (NodeId t : terms) g.logp_terms.push_back(g.add_node(op::Mul{t, half}));
  return g;
}

TEST(Autodiff, GradientMatchesFiniteDifferencesForEveryOperation) {
  for (const GradientCase& c : gradient_cases()) {
    const Graph g = c.build();
    const Graph read = with_readers(g);
    for (const auto& u : c.points) {
      // Catches table rows whose point length disagrees with the graph, including the extra
      // log_sigma coordinate that observe adds.
      ASSERT_EQ(u.size(), g.n_params) << c.name;
      expect_gradient_matches(g, u, c.name);
      // The same point on the graph with readers exercises the other differentiation path for
      // every likelihood.
      expect_gradient_matches(read, u, c.name + " (terms read by other nodes)");
    }
  }
}

TEST(Autodiff, LogDensityAloneHasComputesBitsAndLeavesTheGradient) {
  // The value-only pass must agree with the gradient pass to the bit (the discrete updates
  // compare their values with the one a trajectory left), whether a likelihood is differentiated
  // in the forward pass or in the reverse pass.
  for (const GradientCase& c : gradient_cases()) {
    // Both the plain and the with-readers graph, so the value-only pass is compared on both paths.
    for (const Graph& g : {c.build(), with_readers(c.build())}) {
      for (const auto& u : c.points) {
        Evaluator ev(g);
        ev.compute(g, u);
        const double logp = ev.logp;
        const std::vector<double> grad = ev.grad;
        std::vector<double> v = u;
        // Every coordinate moves by 0.25, so v differs from the point of the gradient pass. A
        // value-only pass returning the cached logp would then disagree with other.logp.
        for (double& x : v) x += 0.25;
        // A separate evaluator computes the reference value at v, so none of ev's state enters it.
        Evaluator other(g);
        other.compute(g, v);
        EXPECT_EQ(ev.log_density(g, v.data()), other.logp) << c.name;
        // log_density must leave the gradient pass's logp and grad exactly as they were.
        EXPECT_EQ(ev.logp, logp) << c.name;
        EXPECT_EQ(ev.grad, grad) << c.name;
        ev.compute(g, u);  // the passes share the scratch: a gradient pass after is unaffected
        EXPECT_EQ(ev.grad, grad) << c.name;
      }
    }
  }
}

TEST(Autodiff, SpecialFunctionKnownValues) {
  EXPECT_NEAR(lgamma_lanczos(1.0), 0.0, 1e-10);
  EXPECT_NEAR(lgamma_lanczos(2.0), 0.0, 1e-10);
  EXPECT_NEAR(lgamma_lanczos(0.5), 0.5723649429247, 1e-10);
  EXPECT_NEAR(lgamma_lanczos(10.0), std::lgamma(10.0), 1e-9);
  // Zero and negative arguments give +inf, not the finite values that std::lgamma returns at
  // non-integer negatives.
  EXPECT_EQ(lgamma_lanczos(0.0), kInf);
  EXPECT_EQ(lgamma_lanczos(-3.5), kInf);
  EXPECT_NEAR(digamma(1.0), -0.5772156649, 1e-8);
  EXPECT_NEAR(digamma(0.5), -1.9635100260214235, 1e-8);
  EXPECT_NEAR(digamma(20.0), 2.9705239922421490, 1e-10);
  // Negative arguments are reflected instead of stepping up one by one (which never ends at
  // -inf or below -2^53).
  EXPECT_NEAR(digamma(-0.5), 0.03648997397857652, 1e-8);
  // A huge negative argument must produce a number, not an infinity.
  EXPECT_FALSE(std::isinf(digamma(-1e300)));
  EXPECT_TRUE(std::isnan(digamma(-kInf)));
  EXPECT_TRUE(std::isnan(digamma(std::nan(""))));
}

// Value of a single scalar density node whose operands are constants.
double density(Op op_value, std::vector<double> operands) {
  // Constants are added first and in order, so operand k of the op is node k, which holds
  // operands[k].
  Graph g;
  for (double v : operands) g.add_constant(v);
  g.logp_terms.push_back(g.add_node(std::move(op_value)));
  Evaluator ev(g);
  // No parameters, so u is empty and the gradient has no entries.
  ev.compute(g, std::vector<double>{});
  return ev.logp;
}

TEST(Autodiff, DensityKnownValues) {
  struct Case {
    std::string name;
    Op op_value;
    std::vector<double> operands;
    double expected;
  };
  // Boundary cases use std::nextafter so a value one ulp outside the support must already give
  // -inf.
  const std::vector<Case> cases = {
      {"normal at its mean", op::NormalLogp{0, 1, 2}, {1.5, 1.5, 1.0}, -kC0},
      {"normal", op::NormalLogp{0, 1, 2}, {1.0, -1.0, 2.0}, -0.5 - std::log(2.0) - kC0},
      {"half-normal at 0", op::HalfNormalLogp{0, 1}, {0.0, 2.0}, std::log(2.0 / (2.5066282746310002 * 2.0))},
      {"half-normal below 0", op::HalfNormalLogp{0, 1}, {-1e-300, 2.0}, -kInf},
      {"uniform at lo", op::UniformLogp{0, 1, 2}, {-1.0, -1.0, 3.0}, -std::log(4.0)},
      {"uniform at hi", op::UniformLogp{0, 1, 2}, {3.0, -1.0, 3.0}, -std::log(4.0)},
      {"uniform below lo", op::UniformLogp{0, 1, 2}, {std::nextafter(-1.0, -2.0), -1.0, 3.0}, -kInf},
      {"uniform above hi", op::UniformLogp{0, 1, 2}, {std::nextafter(3.0, 4.0), -1.0, 3.0}, -kInf},
      {"bernoulli p = 0, x = 1", op::BernoulliLogp{0, 1}, {1.0, 0.0}, std::log(1e-12)},
      {"bernoulli p = 0.3, x = 0", op::BernoulliLogp{0, 1}, {0.0, 0.3}, std::log(0.7)},
      {"poisson k = 0", op::PoissonLogp{0, 1}, {0.0, 2.5}, -2.5},
      {"poisson k = 3", op::PoissonLogp{0, 1}, {3.0, 2.0}, 3.0 * std::log(2.0) - 2.0 - std::log(6.0)},
      {"gamma", op::GammaLogp{0, 1, 2}, {1.5, 2.0, 3.0}, 2.0 * std::log(3.0) + std::log(1.5) - 4.5},
      {"gamma at 0", op::GammaLogp{0, 1, 2}, {0.0, 2.0, 3.0}, -kInf},
      {"gamma with alpha 0", op::GammaLogp{0, 1, 2}, {1.0, 0.0, 3.0}, -kInf},
      {"beta(2, 2)", op::BetaLogp{0, 1, 2}, {0.25, 2.0, 2.0}, std::log(6.0 * 0.25 * 0.75)},
      {"beta at 0", op::BetaLogp{0, 1, 2}, {0.0, 2.0, 3.0}, -kInf},
      {"beta at 1", op::BetaLogp{0, 1, 2}, {1.0, 2.0, 3.0}, -kInf},
      {"student-t nu 1 (Cauchy)", op::StudentTLogp{0, 1, 2, 3}, {1.0, 1.0, 0.0, 1.0},
       -std::log(3.141592653589793 * 2.0)},
  };
  // Infinite expectations are compared exactly: EXPECT_NEAR would take inf − inf, which is NaN,
  // and fail.
  for (const Case& c : cases) {
    const double got = density(c.op_value, c.operands);
    if (std::isinf(c.expected)) {
      EXPECT_EQ(got, c.expected) << c.name;
    } else {
      EXPECT_NEAR(got, c.expected, 1e-9) << c.name;
    }
  }
  // The scalar helpers must agree with the node values computed from the same operands above.
  EXPECT_NEAR(student_t_logp_scalar(1.0, 1.0, 0.0, 1.0), -std::log(3.141592653589793 * 2.0), 1e-9);
  EXPECT_NEAR(beta_logp_scalar(0.25, 2.0, 2.0), std::log(6.0 * 0.25 * 0.75), 1e-9);
  EXPECT_EQ(beta_logp_scalar(1.0, 2.0, 2.0), -kInf);
}

TEST(Autodiff, OutOfSupportGivesNoDerivative) {
  struct Case {
    std::string name;
    Graph graph;
    std::vector<double> u;
  };
  std::vector<Case> cases;
  {
    // Each push copies g into its Case, so the two beta cases share a structure but own separate
    // graphs.
    Graph g = params(3);
    g.logp_terms.push_back(g.add_node(op::BetaLogp{0, 1, 2}));
    cases.push_back({"beta at 0", g, {0.0, 2.0, 3.0}});
    cases.push_back({"beta at 1", g, {1.0, 2.0, 3.0}});
  }
  {
    Graph g = params(3);
    g.logp_terms.push_back(g.add_node(op::GammaLogp{0, 1, 2}));
    cases.push_back({"gamma at 0", g, {0.0, 2.0, 3.0}});
  }
  {
    Graph g = params(2);
    g.logp_terms.push_back(g.add_node(op::HalfNormalLogp{0, 1}));
    cases.push_back({"half-normal below 0", g, {-0.5, 1.0}});
  }
  {
    Graph g = params(3);
    g.logp_terms.push_back(g.add_node(op::UniformLogp{0, 1, 2}));
    cases.push_back({"uniform outside", g, {5.0, 0.0, 2.0}});
  }
  for (const Case& c : cases) {
    Evaluator ev(c.graph);
    ev.compute(c.graph, c.u);
    EXPECT_EQ(ev.logp, -kInf) << c.name;
    EXPECT_EQ(ev.grad[0], 0.0) << c.name;
    // For the uniform case only the variate's derivative is required to be 0. The entries for lo
    // and hi are left unchecked.
    if (c.name != "uniform outside") {
      for (double d : ev.grad) EXPECT_EQ(d, 0.0) << c.name;
    }
  }
}

TEST(Autodiff, DerivativesOfTheDiscreteVariates) {
  // The Bernoulli variate gets ln p' - ln(1 - p') and the Poisson count ln(lambda) - psi(k + 1).
  Graph g = params(2);
  // Constants come after the two parameters, so p is node 2 and lambda is node 3.
  const NodeId p = g.add_constant(0.2);
  const NodeId lambda = g.add_constant(3.0);
  g.logp_terms.push_back(g.add_node(op::BernoulliLogp{0, p}));
  g.logp_terms.push_back(g.add_node(op::PoissonLogp{1, lambda}));
  Evaluator ev(g);
  ev.compute(g, {1.0, 2.0});
  // At x = 1 the derivative is ln 0.2 − ln 0.8 = ln 0.25 ≈ -1.386.
  EXPECT_NEAR(ev.grad[0], std::log(0.2) - std::log(0.8), 1e-12);
  EXPECT_NEAR(ev.grad[1], std::log(3.0) - digamma(3.0), 1e-12);
}

TEST(Autodiff, EmptyGraphGivesNegativeZeroAndZeroGradient) {
  // Parameters but no terms. logp must be exactly negative zero: EXPECT_EQ accepts +0 as well, so
  // signbit is what tells the two apart.
  Graph g = params(2);
  Evaluator ev(g);
  ev.compute(g, {1.0, 2.0});
  EXPECT_EQ(ev.logp, 0.0);
  EXPECT_TRUE(std::signbit(ev.logp));
  EXPECT_EQ(ev.grad, (std::vector<double>{0.0, 0.0}));
}

TEST(Autodiff, NoObservationsMeansEmptyColumns) {
  Graph g = params(2);
  const NodeId mean = g.scalar_broadcast(0);
  // An empty observation vector fixes the row count at zero, so this likelihood adds nothing.
  g.normal_obs_logp(mean, 1, g.add_obs_data({}));
  // Reads node 0 (0.5) as the variate and node 1 (1.0) as both mean and scale: −0.5·(0.5 − 1)^2 −
  // ln 1 − kC0 = −0.125 − kC0.
  g.logp_terms.push_back(g.add_node(op::NormalLogp{0, 1, 1}));
  Evaluator ev(g);
  EXPECT_EQ(ev.n_obs, 0u);
  EXPECT_TRUE(ev.col_values.empty());
  ev.compute(g, {0.5, 1.0});
  EXPECT_NEAR(ev.logp, -0.125 - kC0, 1e-12);
  expect_gradient_matches(g, {0.5, 1.0}, "no observations");
}

TEST(Autodiff, RepeatedComputeGivesIdenticalResults) {
  Graph g = params(3);
  const NodeId x = g.add_data("x", {1.0, 2.0, 3.0, 4.0, 5.0});
  const NodeId mean = g.scalar_broadcast_add(0, g.scalar_mul_data(1, x));
  const NodeId sigma = g.add_node(op::Exp{2});
  g.normal_obs_logp(mean, sigma, g.add_obs_data({1.1, 2.3, 2.9, 4.2, 5.1}));
  Evaluator ev(g);
  ev.compute(g, {0.1, 0.9, -0.3});
  const double logp = ev.logp;
  const std::vector<double> grad = ev.grad;
  // A compute at a different point in between must leave no trace in the next result, compared to
  // the bit.
  ev.compute(g, {3.0, -2.0, 1.0});
  ev.compute(g, {0.1, 0.9, -0.3});
  EXPECT_EQ(ev.logp, logp);
  EXPECT_EQ(ev.grad, grad);
}

TEST(Autodiff, SigmoidGradientStaysFiniteForLargeArguments) {
  Graph g = params(1);
  g.logp_terms.push_back(g.add_node(op::Sigmoid{0}));
  Evaluator ev(g);
  for (double a : {-800.0, 800.0}) {
    // Sigmoid's derivative underflows to exactly 0 at both ends. The test requires 0.0, which a
    // NaN from inf/inf would fail.
    ev.compute(g, {a});
    EXPECT_EQ(ev.grad[0], 0.0) << a;
  }
}

TEST(Autodiff, VecElemReadsColumnsAndRejectsScalars) {
  Graph g = params(2);
  const NodeId x = g.add_data("x", {1.0, 2.0, 3.0});
  const NodeId mean = g.scalar_broadcast_add(0, g.scalar_mul_data(1, x));
  g.normal_obs_logp(mean, g.add_constant(1.0), g.add_obs_data({0.0, 0.0, 0.0}));
  Evaluator ev(g);
  ev.compute(g, {0.5, 2.0});
  // The mean is 0.5 + 2x, so row 2 is 0.5 + 2·3 = 6.5, exact in binary and compared with
  // EXPECT_EQ.
  EXPECT_EQ(ev.vec_elem(mean, 2, g), 6.5);
  EXPECT_EQ(ev.vec_elem(x, 1, g), 2.0);
  // Node 0 is a scalar parameter, and row 3 is one past the three rows. Both must throw
  // InternalError instead of reading out of range.
  EXPECT_THROW(ev.vec_elem(0, 0, g), InternalError);
  EXPECT_THROW(ev.vec_elem(mean, 3, g), InternalError);
}

TEST(Autodiff, InconsistentGraphsAreRejectedWhenTheEvaluatorIsCreated) {
  struct Case {
    std::string name;
    std::function<void(Graph&)> build;
  };
  const std::vector<Case> cases = {
      {"observed vector shorter than the data",
       [](Graph& g) { g.normal_obs_logp(g.scalar_broadcast(0), 1, g.add_obs_data({1.0, 2.0})); }},
      {"fused column shorter than the first column",
       [](Graph& g) {
         // The fused column holds one entry while the observation count is 3.
         g.normal_obs_logp(g.fused_linear_mu({0}, {g.store_data_vec({1.0})}, std::nullopt), 1,
                           g.add_obs_data({1.0, 2.0, 3.0}));
       }},
      {"mean column shorter than its observations",
       [](Graph& g) { g.normal_obs_logp(g.add_data("z", {1.0}), 0, g.add_obs_data({1, 2, 3})); }},
      {"matrix with fewer rows than its observations",
       [](Graph& g) {
         const std::size_t w = g.add_vector_params("w", 2);
         // The matrix has 2 rows and the observations have 3.
         g.normal_obs_logp(g.mat_vec_mul(g.store_matrix({1, 2, 3, 4}, 2, 2), w, 2, std::nullopt),
                           0, g.add_obs_data({1, 2, 3}));
       }},
      {"matrix with a column count unlike the block",
       [](Graph& g) {
         const std::size_t w = g.add_vector_params("w", 2);
         // A 3×1 matrix against a weight block of two.
         g.mat_vec_mul(g.store_matrix({1, 2, 3}, 3, 1), w, 2, std::nullopt);
       }},
      {"matrix with too few entries",
       [](Graph& g) {
         const std::size_t w = g.add_vector_params("w", 2);
         // Five entries where 3 rows × 2 columns need six.
         g.mat_vec_mul(g.store_matrix({1, 2, 3, 4, 5}, 3, 2), w, 2, std::nullopt);
       }},
      {"gather index past its block",
       [](Graph& g) { g.index_gather({0, 2, 1}, g.add_vector_params("a", 2), 2, std::nullopt); }},
      {"gather index shorter than its base column",
       [](Graph& g) {
         // Two indices against a three-row base column.
         g.index_gather({0, 1}, g.add_vector_params("a", 2), 2, std::nullopt, g.add_data("b", {1, 2, 3}));
       }},
      {"gather block past the last coordinate",
       [](Graph& g) { g.add_node(op::IndexGather{{0, 0, 0}, 1, 5, std::nullopt, {}, std::nullopt, std::nullopt,
                                           std::nullopt}); }},
      {"vector density past the last coordinate",
       [](Graph& g) { g.vector_normal_logp(1, 5, 0.0, 1.0); }},
      {"column operation over a scalar", [](Graph& g) { g.vector_add(0, 1); }},
      {"scalar operation over a column",
       [](Graph& g) { g.add(0, g.scalar_broadcast(1)); }},
      {"operand created later", [](Graph& g) { g.add_node(op::Neg{99}); }},
      {"likelihood mean created later",
       [](Graph& g) { g.obs_logp(LikelihoodFamily::PoissonLog, 99, {}, g.add_obs_data({1, 2, 3})); }},
      {"gather source created later", [](Graph& g) { g.add_node(op::Gather{99, {0, 0, 0}}); }},
      {"column prior variate created later",
       [](Graph& g) { g.add_node(op::ColumnPriorLogp{PriorFamily::Normal, 99, {0, 1}}); }},
      {"parameter past the last coordinate", [](Graph& g) { g.add_node(op::Param{7}); }},
  };
  // Each case gets its own fresh two-parameter graph, so no case's error comes from another's
  // nodes. The listed faults include node ids such as 99 that lie past every node and coordinates
  // such as 7 or a block of 5 from 1 that lie past the two parameters.
  for (const Case& c : cases) {
    Graph g = params(2);
    g.store_data_vec({1.0, 2.0, 3.0});  // fixes the observation count at 3
    c.build(g);
    // Only construction is exercised: the checks must run in the Evaluator constructor, before any
    // compute.
    EXPECT_THROW(Evaluator ev(g), InternalError) << c.name;
  }
}

TEST(Autodiff, ObservationCountComesFromDataThenObservationsThenMatrices) {
  Graph g;
  // A fresh evaluator after each addition shows which source wins. The matrix's 3 rows are
  // replaced by the 4 observations, and those by the 5-entry data vector.
  EXPECT_EQ(Evaluator(g).n_obs, 0u);
  g.store_matrix({1, 2, 3, 4, 5, 6}, 3, 2);
  EXPECT_EQ(Evaluator(g).n_obs, 3u);
  g.add_obs_data({1, 2, 3, 4});
  EXPECT_EQ(Evaluator(g).n_obs, 4u);
  g.store_data_vec({1, 2, 3, 4, 5});
  EXPECT_EQ(Evaluator(g).n_obs, 5u);
}

TEST(Autodiff, LinearMeansMatchDirectSums) {
  // A fused mean, a matrix product on the Log scale, and their likelihoods against sums written
  // out by hand.
  Graph g = params(3);  // intercept a, coefficients b, c
  const std::vector<double> x1 = {1.0, -2.0, 0.5}, x2 = {0.3, 0.1, -1.0}, y = {1.0, 2.0, 0.0};
  const NodeId fused = g.fused_linear_mu({1, 2}, {g.store_data_vec(x1), g.store_data_vec(x2)}, 0);
  g.normal_obs_logp(fused, g.add_constant(2.0), g.add_obs_data(y));
  // The weights are log-transformed, which is why mu2 below multiplies the matrix by exp of u[3]
  // and u[4].
  const std::size_t w = g.add_vector_params_with_transform("w", 2, Transform::log());
  const std::vector<double> m = {1.0, 2.0, -1.0, 0.5, 0.0, 3.0};
  const NodeId prod = g.mat_vec_mul(g.store_matrix(m, 3, 2), w, 2, std::nullopt);
  g.normal_obs_logp(prod, g.add_constant(1.0), g.add_obs_data(y));
  const std::vector<double> u = {0.5, 1.5, -2.0, 0.2, -0.4};
  Evaluator ev(g);
  ev.compute(g, u);
  double expected = 0.0;
  for (std::size_t i = 0; i < 3; ++i) {
    const double mu1 = u[0] + u[1] * x1[i] + u[2] * x2[i];
    // Row i of the row-major 3×2 matrix is entries 2i and 2i+1.
    const double mu2 = m[2 * i] * std::exp(u[3]) + m[2 * i + 1] * std::exp(u[4]);
    EXPECT_NEAR(ev.vec_elem(fused, i, g), mu1, 1e-12);
    EXPECT_NEAR(ev.vec_elem(prod, i, g), mu2, 1e-12);
    // The normal with scale 2: −0.5·z^2 − ln 2 − kC0 with z = (y − mu)/2. The second likelihood
    // has scale 1, so its ln term vanishes.
    expected += -0.5 * std::pow((y[i] - mu1) / 2.0, 2) - std::log(2.0) - kC0;
    expected += -0.5 * std::pow(y[i] - mu2, 2) - kC0;
  }
  EXPECT_NEAR(ev.logp, expected, 1e-10);
}

TEST(Autodiff, LikelihoodFusedWithItsMeanMatchesTheSeparateNodes) {
  // A likelihood fuses with a mean that only it reads. Reading the same mean once more (through
  // a VectorAdd with a zero column) keeps the nodes apart; both must agree. Seven terms take two
  // passes, and 1030 rows take three chunks with a ragged end.
  const std::size_t n = 1030, k = 7;
  std::vector<std::vector<double>> xs(k, std::vector<double>(n));
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      // Different frequencies per column keep the seven columns from matching one another.
      xs[j][i] = std::sin(static_cast<double>(i * (j + 3) + j));
    }
    y[i] = std::cos(static_cast<double>(i)) * 2.0;
  }
  auto build = [&](bool apart, bool broadcast) {
    // Coordinates: 0 is the intercept, 1..k are the coefficients and k+1 is log sigma, read
    // through Exp.
    Graph g = params(k + 2);  // intercept, k coefficients, log sigma
    std::vector<NodeId> coefs;
    std::vector<std::size_t> cols;
    for (std::size_t j = 0; j < k; ++j) {
      coefs.push_back(1 + j);
      cols.push_back(g.store_data_vec(xs[j]));
    }
    NodeId mean = broadcast ? g.scalar_broadcast(0) : g.fused_linear_mu(coefs, cols, 0);
    // Adding a zero column gives the mean a second reader, so the likelihood cannot fuse with it,
    // while every value stays the same.
    if (apart) mean = g.vector_add(mean, g.add_data("zero", std::vector<double>(n, 0.0)));
    g.normal_obs_logp(mean, g.add_node(op::Exp{k + 1}), g.add_obs_data(y));
    return g;
  };
  std::vector<double> u(k + 2);
  for (std::size_t j = 0; j < u.size(); ++j) u[j] = 0.3 - 0.1 * static_cast<double>(j);
  // With sufficient statistics the linear mean's column is not formed, and reading it is an
  // internal error rather than stale numbers.
  for (bool broadcast : {false, true}) {
    for (bool stats : {false, true}) {
      const Graph fused = build(false, broadcast), apart = build(true, broadcast);
      // Only the fused graph gets the sufficient-statistics option. The apart graph keeps the
      // defaults and serves as the reference.
      Evaluator ef(fused, EvaluatorOptions{.sufficient_statistics = stats}), ea(apart);
      ef.compute(fused, u);
      ea.compute(apart, u);
      EXPECT_NEAR(ef.logp, ea.logp, 1e-10 * std::abs(ea.logp));
      for (std::size_t j = 0; j < u.size(); ++j) {
        EXPECT_NEAR(ef.grad[j], ea.grad[j], 1e-10 * std::max(1.0, std::abs(ea.grad[j]))) << j;
      }
      // The same node id names the linear mean in both graphs, since both build identical nodes up
      // to it and apart only appends after.
      const NodeId mean = fused.normal_obs_predictors()[0].mu;
      for (std::size_t i : {std::size_t{0}, std::size_t{517}, n - 1}) {
        // With statistics a broadcast mean is still readable, and only the linear mean's column is
        // absent.
        if (stats && !broadcast) {
          EXPECT_THROW(ef.vec_elem(mean, i, fused), InternalError);
        } else {
          EXPECT_EQ(ef.vec_elem(mean, i, fused), ea.vec_elem(mean, i, apart)) << i;
        }
      }
    }
    // The difference check on 1030 rows also covers the fused path with no sufficient statistics.
    expect_gradient_matches(build(false, broadcast), u,
                            broadcast ? "fused broadcast mean" : "fused linear mean");
  }
}

// Linear means feeding a likelihood of each family, in the forms the evaluator turns into one
// blocked pass over the rows, and the same graph with the mean read once more (through a
// VectorAdd with a zero column), which keeps the nodes apart.
enum class MeanForm {
  // In linear_mean_graph, ProductIntercept passes node 0 to mat_vec_mul and BroadcastIntercept
  // adds node 0 over a product with none. PositiveProduct is ProductIntercept with log-transformed
  // weights.
  Product, ProductIntercept, BroadcastIntercept, PositiveProduct, Columns,
  ProductPlusColumns, ProductPlusColumnsIntercept  // as `w @ "X" + b * "x" (+ a)` compiles
};

struct LinearMeanFixture {
  std::size_t n = 9001, k = 7;  // three tasks of rows, the last one ragged
  // m holds n·k matrix entries row by row, and y holds the raw values that add_family_likelihood
  // reshapes per family.
  std::vector<double> m, y;
  std::vector<std::vector<double>> cols;
};

// Computes both evaluators at u and compares log density and gradient (fused against apart).
void expect_fused_matches_apart(Evaluator& ef, Evaluator& ea, const Graph& fused,
                                const Graph& apart, const std::vector<double>& u,
                                const std::string& what) {
  ef.compute(fused, u);
  ea.compute(apart, u);
  // The apart graph is the reference, so a non-finite value there ends the comparison.
  ASSERT_TRUE(std::isfinite(ea.logp)) << what;
  // Relative tolerance, since the fused and apart paths need not add the rows in the same order.
  EXPECT_NEAR(ef.logp, ea.logp, 1e-11 * std::abs(ea.logp)) << what;
  for (std::size_t j = 0; j < u.size(); ++j) {
    EXPECT_NEAR(ef.grad[j], ea.grad[j], 1e-10 * std::max(1.0, std::abs(ea.grad[j])))
        << what << ", coordinate " << j;
  }
}

// The row tasks run on the pool or on this thread alone: the same bits as `ef` (computed at u),
// in the value-only pass as well.
void expect_same_bits_on_pool(const Graph& fused, EvaluatorOptions opt,
                              const std::vector<double>& u, const Evaluator& ef,
                              const std::string& what) {
  Evaluator serial(fused, opt), pooled(fused, opt);
  // Set to the largest size_t, the threshold keeps the serial evaluator on this thread. Set to 0,
  // it sends the pooled one to the pool, and both must reproduce ef to the bit.
  serial.parallel_entries = static_cast<std::size_t>(-1);
  pooled.parallel_entries = 0;
  serial.compute(fused, u);
  pooled.compute(fused, u);
  EXPECT_EQ(serial.logp, ef.logp) << what;
  EXPECT_EQ(pooled.logp, ef.logp) << what;
  EXPECT_EQ(serial.grad, ef.grad) << what;
  EXPECT_EQ(pooled.grad, ef.grad) << what;
  // The value-only pass is held to the same bits as the gradient pass, pooled and serial alike.
  EXPECT_EQ(pooled.log_density(fused, u.data()), ef.logp) << what;
  EXPECT_EQ(serial.log_density(fused, u.data()), ef.logp) << what;
}

// A likelihood of `family` over `mean`, its parameters exp of new coordinates log_theta<q>, and
// observations made from `raw` to suit the family (0/1 for Bernoulli, counts for the count
// families, successes of 0 to 3 trials for the binomial, positive values and fractions).
void add_family_likelihood(Graph& g, LikelihoodFamily family, NodeId mean,
                           const std::vector<double>& raw) {
  std::vector<NodeId> theta;
  // One new coordinate per family parameter, appended after everything the graph already has. Exp
  // keeps each one positive.
  for (std::size_t q = 0; q < likelihood_param_count(family); ++q) {
    theta.push_back(g.add_node(op::Exp{g.add_param_with_transform("log_theta" + std::to_string(q),
                                                                   Transform::identity())}));
  }
  std::vector<double> y = raw, trials(raw.size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    double& v = y[i];
    if (family == LikelihoodFamily::BernoulliLogit) v = v > 0.0 ? 1.0 : 0.0;
    if (family == LikelihoodFamily::PoissonLog || family == LikelihoodFamily::NegativeBinomialLog) {
      // Counts are non-negative integers: raw −1.3 gives floor(2.6) = 2.
      v = std::floor(2.0 * std::abs(v));
    }
    if (family == LikelihoodFamily::BinomialLogit) {
      // Trials cycle 0, 1, 2, 3 over the rows. Row 5 has one trial, so raw 0.8 gives min(1,
      // floor(1.6)) = 1 success, and rows with zero trials get zero successes.
      trials[i] = static_cast<double>(i % 4);
      v = std::min(trials[i], std::floor(2.0 * std::abs(v)));
    }
    if (family == LikelihoodFamily::GammaLog || family == LikelihoodFamily::Lognormal) {
      // Strictly positive values of at least 0.05.
      v = 0.05 + std::abs(v);
    }
    // Fractions within [0.05, 0.95], away from both ends.
    if (family == LikelihoodFamily::BetaLogit) v = 0.5 + 0.45 * std::sin(3.0 * v);
  }
  if (family == LikelihoodFamily::Normal) {
    // The normal takes its single scale, theta[0], through normal_obs_logp. Every other family
    // goes through obs_logp with the whole theta vector.
    g.normal_obs_logp(mean, theta[0], g.add_obs_data(y));
  } else {
    std::optional<std::size_t> t;
    // The trials column is stored only for families that read one.
    if (likelihood_reads_trials(family)) t = g.store_data_vec(trials);
    g.obs_logp(family, mean, theta, g.add_obs_data(y), t);
  }
}

// Every likelihood family, for the tables of linear means.
const LikelihoodFamily kAllFamilies[] = {
    LikelihoodFamily::Normal,        LikelihoodFamily::StudentT,
    LikelihoodFamily::BernoulliLogit, LikelihoodFamily::PoissonLog,
    LikelihoodFamily::NegativeBinomialLog, LikelihoodFamily::BinomialLogit,
    LikelihoodFamily::GammaLog,      LikelihoodFamily::Lognormal,
    LikelihoodFamily::BetaLogit};

Graph linear_mean_graph(const LinearMeanFixture& fx, LikelihoodFamily family, MeanForm form,
                        bool apart) {
  // Coordinates 3..3+k−1 are w, and the family parameters follow. In the pure-product forms
  // coordinates 1 and 2 are read by no node.
  Graph g = params(3);  // intercept, two column coefficients
  const Transform tr = form == MeanForm::PositiveProduct ? Transform::log() : Transform::identity();
  const std::size_t w = g.add_vector_params_with_transform("w", fx.k, tr);
  const std::size_t mat = g.store_matrix(fx.m, fx.n, fx.k);
  // A placeholder: every MeanForm case below assigns the real mean node.
  NodeId mean = 0;
  switch (form) {
    case MeanForm::Product: mean = g.mat_vec_mul(mat, w, fx.k, std::nullopt); break;
    case MeanForm::ProductIntercept:
    case MeanForm::PositiveProduct: mean = g.mat_vec_mul(mat, w, fx.k, 0); break;
    case MeanForm::BroadcastIntercept:
      mean = g.scalar_broadcast_add(0, g.mat_vec_mul(mat, w, fx.k, std::nullopt));
      break;
    case MeanForm::Columns:
      mean = g.fused_linear_mu({1, 2}, {g.store_data_vec(fx.cols[0]), g.store_data_vec(fx.cols[1])}, 0);
      break;
    case MeanForm::ProductPlusColumns:
    case MeanForm::ProductPlusColumnsIntercept:
      mean = g.vector_add(g.mat_vec_mul(mat, w, fx.k, std::nullopt),
                          g.fused_linear_mu({1, 2}, {g.store_data_vec(fx.cols[0]),
                                                     g.store_data_vec(fx.cols[1])},
                                            std::nullopt));
      if (form == MeanForm::ProductPlusColumnsIntercept) mean = g.scalar_broadcast_add(0, mean);
      break;
  }
  // The extra reader that keeps the likelihood from fusing with its mean.
  if (apart) mean = g.vector_add(mean, g.add_data("zero", std::vector<double>(fx.n, 0.0)));
  add_family_likelihood(g, family, mean, fx.y);
  return g;
}

// Scans the step list the evaluator builds at construction, so a test can check which plan was
// chosen before any compute.
bool has_step(const Evaluator& ev, StepCode code) {
  for (const EvalStep& st : ev.steps) {
    if (st.code == code) return true;
  }
  return false;
}

TEST(Autodiff, OneBlockedPassOverALinearMeanMatchesTheSeparateNodes) {
  LinearMeanFixture fx;
  fx.m.resize(fx.n * fx.k);
  // Entries without a pattern across rows, so that the columns are far from collinear.
  for (std::size_t e = 0; e < fx.m.size(); ++e) {
    const double v = 43758.5453 * std::sin(0.7 * static_cast<double>(e));
    // The fractional part of v lies in [0, 1), so each entry lands in [−1, 1).
    fx.m[e] = 2.0 * (v - std::floor(v)) - 1.0;
  }
  fx.cols.assign(2, std::vector<double>(fx.n));
  fx.y.resize(fx.n);
  for (std::size_t i = 0; i < fx.n; ++i) {
    fx.cols[0][i] = std::cos(0.3 * static_cast<double>(i));
    fx.cols[1][i] = std::sin(1.1 * static_cast<double>(i) + 0.5);
    fx.y[i] = 1.5 * std::cos(static_cast<double>(i));
  }
  const auto& families = kAllFamilies;
  const MeanForm forms[] = {MeanForm::Product, MeanForm::ProductIntercept,
                            MeanForm::BroadcastIntercept, MeanForm::PositiveProduct,
                            MeanForm::Columns, MeanForm::ProductPlusColumns,
                            MeanForm::ProductPlusColumnsIntercept};
  // The normal family with and without sufficient statistics (the other families have none).
  for (LikelihoodFamily family : families) {
    for (MeanForm form : forms) {
      for (bool stats : {false, true}) {
        // Statistics are tried only for the normal family.
        if (stats && family != LikelihoodFamily::Normal) continue;
        const std::string what = "family " + std::to_string(static_cast<int>(family)) + ", form " +
                                 std::to_string(static_cast<int>(form)) +
                                 (stats ? ", statistics" : "");
        const Graph fused = linear_mean_graph(fx, family, form, false);
        const Graph apart = linear_mean_graph(fx, family, form, true);
        std::vector<double> u(fused.n_params);
        // A deterministic point with every coordinate within [−0.2, 0.2].
        for (std::size_t j = 0; j < u.size(); ++j) u[j] = 0.2 * std::sin(static_cast<double>(j) + 1.0);
        const EvaluatorOptions opt{.sufficient_statistics = stats};
        Evaluator ef(fused, opt), ea(apart);
        // The normal's fused linear mean of columns has its own step unless statistics replace it.
        const bool one_pass =
            !(family == LikelihoodFamily::Normal && form == MeanForm::Columns && !stats);
        // Every family and form except the normal's plain column mean without statistics must fuse
        // into the blocked pass. The apart graph never does.
        EXPECT_EQ(has_step(ef, StepCode::ObsLinearMean), one_pass) << what;
        // The statistics option yields one set of normal statistics here and none without it.
        EXPECT_EQ(ef.normal_stats.size(), stats ? 1u : 0u) << what;
        EXPECT_FALSE(has_step(ea, StepCode::ObsLinearMean)) << what;
        expect_fused_matches_apart(ef, ea, fused, apart, u, what);
        const NodeId mean = fused.obs_predictors()[0].mu;
        for (std::size_t i : {std::size_t{0}, std::size_t{4097}, fx.n - 1}) {
          if (stats) {
            // With statistics the mean column is not formed, so reading it must throw instead of
            // returning stale numbers.
            EXPECT_THROW(ef.vec_elem(mean, i, fused), InternalError) << what;
          } else {
            // Within 1e-13 rather than bitwise: the fused pass and the separate nodes are allowed
            // to round differently.
            EXPECT_NEAR(ef.vec_elem(mean, i, fused), ea.vec_elem(mean, i, apart), 1e-13) << what;
          }
        }
        expect_same_bits_on_pool(fused, opt, u, ef, what);
      }
    }
  }
}

// A fixture of n rows for the linear means above, filled the same way.
LinearMeanFixture linear_mean_fixture(std::size_t n) {
  LinearMeanFixture fx;
  fx.n = n;
  fx.m.resize(fx.n * fx.k);
  // Unlike the fixture above, the matrix entries here are sin(0.7·e) directly, without the
  // fractional-part step.
  for (std::size_t e = 0; e < fx.m.size(); ++e) fx.m[e] = std::sin(0.7 * static_cast<double>(e));
  fx.cols.assign(2, std::vector<double>(fx.n));
  fx.y.resize(fx.n);
  for (std::size_t i = 0; i < fx.n; ++i) {
    fx.cols[0][i] = std::cos(0.3 * static_cast<double>(i));
    fx.cols[1][i] = std::sin(1.1 * static_cast<double>(i) + 0.5);
    fx.y[i] = 1.5 * std::cos(static_cast<double>(i));
  }
  return fx;
}

// What a chain of gathers adds to: nothing, a broadcast intercept, a fused linear mean of
// columns, a product with its intercept, or a broadcast intercept over a product.
enum class GatherBase { None, Broadcast, Columns, ProductIntercept, BroadcastProduct };

// The first gather reads a block of five with the given transform, over rows sorted by group
// (long runs), plain or times a column; with `two`, a second gather over a block of three
// follows, over unsorted rows and weighted the other way.
struct GatherVariant {
  TransformKind transform;
  bool weighted;
  bool two;
};

Graph gathered_mean_graph(const LinearMeanFixture& fx, LikelihoodFamily family, GatherBase base,
                          const GatherVariant& v, bool apart) {
  // Coordinates: 0–2, then w, then loc and log_scale, then a (five), then b (three), then the
  // family parameters.
  Graph g = params(3);  // intercept, two column coefficients
  const std::size_t w = g.add_vector_params("w", fx.k);
  const std::size_t mat = g.store_matrix(fx.m, fx.n, fx.k);
  const NodeId loc = g.add_param_with_transform("loc", Transform::identity());
  const NodeId scale = g.add_node(op::Exp{g.add_param_with_transform("log_scale", Transform::identity())});
  Transform tr;
  switch (v.transform) {
    case TransformKind::Identity: tr = Transform::identity(); break;
    case TransformKind::Log: tr = Transform::log(); break;
    case TransformKind::Logit: tr = Transform::logit(); break;
    case TransformKind::Interval: tr = Transform::interval(-2.0, 3.0); break;
    case TransformKind::Affine: tr = Transform::affine(kNoCoord, 0.0, kNoCoord, 1.0); break;
  }
  const std::size_t a = g.add_vector_params_with_transform("a", 5, tr);
  const std::size_t b = g.add_vector_params("b", 3);
  std::optional<NodeId> mean;
  switch (base) {
    case GatherBase::None: break;
    case GatherBase::Broadcast: mean = g.scalar_broadcast(0); break;
    case GatherBase::Columns:
      mean = g.fused_linear_mu({1, 2}, {g.store_data_vec(fx.cols[0]), g.store_data_vec(fx.cols[1])}, 0);
      break;
    case GatherBase::ProductIntercept: mean = g.mat_vec_mul(mat, w, fx.k, 0); break;
    case GatherBase::BroadcastProduct:
      mean = g.scalar_broadcast_add(0, g.mat_vec_mul(mat, w, fx.k, std::nullopt));
      break;
  }
  std::vector<std::uint32_t> sorted(fx.n), mixed(fx.n);
  for (std::size_t i = 0; i < fx.n; ++i) {
    // Groups 0–4 in runs of about n/5. For n = 40001 the last row gives 40000·5/40001 = 4, so no
    // index reaches 5.
    sorted[i] = static_cast<std::uint32_t>(i * 5 / fx.n);
    // Unsorted groups in 0–2: rows 0 through 5 give 0, 1, 2, 1, 2, 0.
    mixed[i] = static_cast<std::uint32_t>((i * 7 + i / 3) % 3);
  }
  const std::size_t c0 = g.store_data_vec(fx.cols[0]), c1 = g.store_data_vec(fx.cols[1]);
  std::optional<std::pair<NodeId, NodeId>> loc_scale;
  // Location and scale are passed to the gather only for the affine transform.
  if (v.transform == TransformKind::Affine) loc_scale.emplace(loc, scale);
  mean = g.index_gather(sorted, a, 5, v.weighted ? std::optional<std::size_t>(c0) : std::nullopt,
                        mean, loc_scale);
  if (v.two) {
    // The second gather adds onto the first and is weighted by c1 exactly when the first is
    // unweighted.
    mean = g.index_gather(mixed, b, 3, v.weighted ? std::nullopt : std::optional<std::size_t>(c1),
                          mean);
  }
  // mean always holds a node here, since index_gather returned one above.
  if (apart) mean = g.vector_add(*mean, g.add_data("zero", std::vector<double>(fx.n, 0.0)));
  add_family_likelihood(g, family, *mean, fx.y);
  return g;
}

TEST(Autodiff, GathersInTheBlockedPassMatchTheSeparateNodes) {
  // 40001 rows: more than one task of rows whatever the width, the last one ragged.
  const LinearMeanFixture big = linear_mean_fixture(40001), small = linear_mean_fixture(37);
  const auto& families = kAllFamilies;
  const GatherBase bases[] = {GatherBase::None, GatherBase::Broadcast, GatherBase::Columns,
                              GatherBase::ProductIntercept, GatherBase::BroadcastProduct};
  const GatherVariant variants[] = {
      {TransformKind::Identity, false, false}, {TransformKind::Identity, true, false},
      {TransformKind::Log, true, true},        {TransformKind::Logit, false, true},
      {TransformKind::Interval, false, false}, {TransformKind::Affine, false, true},
      {TransformKind::Affine, true, false},
  };
  for (LikelihoodFamily family : families) {
    for (GatherBase base : bases) {
      for (const GatherVariant& v : variants) {
        const std::string what = "family " + std::to_string(static_cast<int>(family)) +
                                 ", base " + std::to_string(static_cast<int>(base)) +
                                 ", transform " + std::to_string(static_cast<int>(v.transform)) +
                                 (v.weighted ? ", weighted" : "") + (v.two ? ", two gathers" : "");
        const Graph fused = gathered_mean_graph(big, family, base, v, false);
        const Graph apart = gathered_mean_graph(big, family, base, v, true);
        std::vector<double> u(fused.n_params);
        for (std::size_t j = 0; j < u.size(); ++j) u[j] = 0.2 * std::sin(static_cast<double>(j) + 1.0);
        Evaluator ef(fused), ea(apart);
        // The fused graph must fold every gather into the blocked pass, leaving no IndexGather
        // step, while the apart graph keeps them as steps.
        ASSERT_TRUE(has_step(ef, StepCode::ObsLinearMean)) << what;
        EXPECT_FALSE(has_step(ef, StepCode::IndexGather)) << what;
        EXPECT_TRUE(has_step(ea, StepCode::IndexGather)) << what;
        EXPECT_FALSE(has_step(ea, StepCode::ObsLinearMean)) << what;
        // More than one task of rows, so that the pool has tasks to share.
        EXPECT_GT(ef.linear_means.at(0).tasks, 1u) << what;
        expect_fused_matches_apart(ef, ea, fused, apart, u, what);
        const NodeId mean = fused.obs_predictors()[0].mu;
        for (std::size_t i : {std::size_t{0}, std::size_t{20011}, big.n - 1}) {
          EXPECT_NEAR(ef.vec_elem(mean, i, fused), ea.vec_elem(mean, i, apart), 1e-13) << what;
        }
        expect_same_bits_on_pool(fused, EvaluatorOptions{}, u, ef, what);
        // And against finite differences, on a few rows.
        const Graph few = gathered_mean_graph(small, family, base, v, false);
        // Asserted so that the difference check really covers the blocked pass, not the separate
        // nodes.
        ASSERT_TRUE(has_step(Evaluator(few), StepCode::ObsLinearMean)) << what;
        expect_gradient_matches(few, u, what);
      }
    }
  }
}

TEST(Autodiff, ComputeAllocatesNothing) {
  Graph g = params(3);
  const NodeId x = g.add_data("x", std::vector<double>(50, 0.5));
  const NodeId mean = g.scalar_broadcast_add(0, g.scalar_mul_data(1, x));
  const NodeId sigma = g.add_node(op::Exp{2});
  g.normal_obs_logp(mean, sigma, g.add_obs_data(std::vector<double>(50, 1.0)));
  // A scalar density that shares sigma with the likelihoods, so that adjoint gathers from several
  // places.
  g.logp_terms.push_back(g.add_node(op::StudentTLogp{0, g.add_constant(3.0), g.add_constant(0.0), sigma}));
  const std::size_t w = g.add_vector_params_with_transform("w", 4, Transform::logit());
  g.vector_beta_logp(w, 4, 2.0, 2.0);
  g.normal_obs_logp(g.mat_vec_mul(g.store_matrix(std::vector<double>(200, 0.1), 50, 4), w, 4, 0),
                    sigma, g.add_obs_data(std::vector<double>(50, 0.0)));
  std::vector<std::uint32_t> groups(50);
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = static_cast<std::uint32_t>(i % 4);
  // A gather built in place over a broadcast, then a second gather over it, so the allocation
  // check covers the gather chain as well.
  const NodeId gathered = g.index_gather(groups, w, 4, g.store_data_vec(std::vector<double>(50, 2.0)),
                                         g.scalar_broadcast(0));  // built in place
  g.normal_obs_logp(g.index_gather(groups, w, 4, std::nullopt, gathered), sigma,
                    g.add_obs_data(std::vector<double>(50, 0.5)));
  Evaluator ev(g);
  // Created before the window, so only compute and log_density are counted.
  const std::vector<double> u(g.n_params, 0.1);
  alloc_count::Window window;
  // The pointer overloads are used, since building a vector argument inside the window would
  // itself allocate.
  ev.compute(g, u.data());
  ev.compute(g, u.data());
  ev.log_density(g, u.data());
  EXPECT_EQ(window.stop(), 0u);
}

TEST(Autodiff, PooledLinearMeanAllocatesNothing) {
  // A logistic likelihood over a product large enough to run its row tasks on the pool. The
  // pool starts its threads on first use, so one call comes before the counted ones.
  const std::size_t n = 20000, k = 10;
  Graph g = params(1);
  const std::size_t w = g.add_vector_params("w", k);
  std::vector<double> m(n * k), y(n);
  for (std::size_t e = 0; e < m.size(); ++e) m[e] = std::sin(static_cast<double>(e));
  for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<double>(i % 2);
  g.obs_logp(LikelihoodFamily::BernoulliLogit, g.mat_vec_mul(g.store_matrix(m, n, k), w, k, 0),
             {}, g.add_obs_data(y));
  Evaluator ev(g);
  // A threshold of 0 sends the row tasks to the pool.
  ev.parallel_entries = 0;
  const std::vector<double> u(g.n_params, 0.1);
  // The warm-up call lets the pool start its threads outside the counted window.
  ev.compute(g, u.data());
  alloc_count::Window window;
  ev.compute(g, u.data());
  ev.log_density(g, u.data());
  EXPECT_EQ(window.stop(), 0u);
}

}  // namespace
}  // namespace vorpex
