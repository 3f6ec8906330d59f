// Tests of model compilation: coordinate layout, widening, fused and general mean paths, every
// compilation message and the order in which they are found, and the log density of compiled
// models (by hand and against finite differences).
#include "compile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <string>
#include <vector>

#include "autodiff.hpp"
#include "errors.hpp"
#include "predictive.hpp"

namespace vorpex {
namespace {

// Each normal term in the hand-computed densities below adds -kC0 - log sigma - z^2 / 2, so one
// observation at sigma 1 and residual 0 gives exactly -kC0.
constexpr double kC0 = 0.9189385332046727;  // ln sqrt(2 pi)
// NaN and the infinities serve as impossible fixed hyperparameters and as poisoned data entries;
// the messages expect them printed as "nan", "inf" and "-inf".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// fixed wraps a number as a hyperparameter; from names another scalar parameter, which compilation
// only resolves when it was declared earlier.
Hyper fixed(double v) { return hyper::Fixed{v}; }
Hyper from(const char* name) { return hyper::FromParam{name}; }

// Leaves family, params and trials_key at their defaults (normal, none, none); the name "obs" is
// what the messages quote as "Likelihood 'obs'".
LikelihoodSpec lik(MuExpr mean, Hyper sigma = fixed(1.0), const char* obs = "y",
                   const char* name = "obs") {
  return LikelihoodSpec{name, std::move(mean), std::move(sigma), obs};
}

// y, x, x2 of length 4; X of 4 x 3.
BoundData standard_data() {
  // X is stored row-major with 3 columns: flat index 7 is row 2, column 1, which the non-finite
  // data case relies on.
  BoundData d;
  d.vectors.insert_or_assign("y", {0.5, -1.0, 2.0, 0.25});
  d.vectors.insert_or_assign("x", {1.0, 2.0, -0.5, 0.0});
  d.vectors.insert_or_assign("x2", {0.3, -0.7, 1.1, 2.0});
  d.matrices.insert_or_assign("X", BoundMatrix{{1.0, 0.5, -1.0, 0.2, 0.0, 1.0, -0.3, 2.0, 0.7,
                                                 1.5, -0.4, 0.1},
                                                4, 3});
  return d;
}

// The default data argument is rebuilt on every call, so a case that edits its own BoundData never
// disturbs the others.
CompiledModel compile(const std::vector<PriorSpec>& priors,
                      const std::vector<LikelihoodSpec>& liks,
                      const BoundData& data = standard_data(),
                      EntryPoint entry = EntryPoint::Sample) {
  return compile_model(priors, liks, data, entry);
}

// Returns the UserError text, or the marker "<compiled>" when compilation succeeds; any other
// exception type propagates and fails the calling case.
std::string compile_error(const std::vector<PriorSpec>& priors,
                          const std::vector<LikelihoodSpec>& liks,
                          const BoundData& data = standard_data(),
                          EntryPoint entry = EntryPoint::Sample) {
  try {
    compile_model(priors, liks, data, entry);
  } catch (const UserError& e) {
    return e.what();
  }
  return "<compiled>";
}

// Reads a node's op as alternative T; a wrong alternative throws with the node id instead of
// reading a bad variant, and nodes.at throws on an id out of range.
template <class T>
const T& op_of(const Graph& g, NodeId id) {
  const T* p = std::get_if<T>(&g.nodes.at(id).op);
  if (!p) throw std::runtime_error("node " + std::to_string(id) + " has another op");
  return *p;
}

// The mean node of the single likelihood.
NodeId mean_node(const Graph& g) { return g.normal_obs_predictors().at(0).mu; }

// Builds a fresh Evaluator for each point, so the many evaluations of the finite-difference
// stencil are independent of one another.
double logp_at(const Graph& g, const std::vector<double>& u) {
  Evaluator ev(g);
  ev.compute(g, u);
  return ev.logp;
}

// Checks the analytic gradient from one compute() against a numerical derivative of logp,
// coordinate by coordinate, at the point u.
void expect_gradient_matches(const Graph& g, const std::vector<double>& u) {
  Evaluator ev(g);
  ev.compute(g, u);
  // A non-finite logp would make every difference meaningless, so the check stops here rather than
  // reporting nonsense per coordinate.
  ASSERT_TRUE(std::isfinite(ev.logp));
  for (std::size_t i = 0; i < u.size(); ++i) {
    const double h = 1e-5;
    auto f = [&](double d) {
      std::vector<double> v = u;
      v[i] += d;
      return logp_at(g, v);
    };
    // Five-point central stencil (8(f(h)-f(-h)) - (f(2h)-f(-2h))) / 12h, whose truncation error is
    // of order h^4, so h = 1e-5 leaves mostly rounding error.
    const double fd = (8.0 * (f(h) - f(-h)) - (f(2 * h) - f(-2 * h))) / (12.0 * h);
    // The tolerance is relative with a floor of 1: fd = 250 allows 2.5e-4, fd = 0.01 allows 1e-6;
    // failures name the coordinate.
    EXPECT_NEAR(ev.grad[i], fd, 1e-6 * std::max(1.0, std::abs(fd))) << g.param_names[i];
  }
}

// ---- layout ----

TEST(Compile, CoordinatesFollowDeclarationOrder) {
  // Every scalar takes one coordinate and the vector w takes three, named w[0], w[1], w[2], so g
  // lands at coordinate 5.
  const auto m = compile({prior::Normal{"a", fixed(0), fixed(1)}, prior::HalfNormal{"b", fixed(1)},
                          prior::VectorNormal{"w", 3, fixed(0.0), fixed(1.0)}, prior::Gamma{"g", 2.0, 1.0}},
                         {});
  EXPECT_EQ(m.graph.param_names,
            (std::vector<std::string>{"a", "b", "w[0]", "w[1]", "w[2]", "g"}));
  // Unbounded families stay on the identity scale; half-normal and gamma are sampled as logs.
  const std::vector<TransformKind> kinds{TransformKind::Identity, TransformKind::Log,
                                         TransformKind::Identity, TransformKind::Identity,
                                         TransformKind::Identity, TransformKind::Log};
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(m.graph.transforms[i].kind, kinds[i]);
  ASSERT_EQ(m.priors.size(), 4u);
  // Each prior record keeps its first coordinate and its count, so vector w spans coordinates 2 to
  // 4.
  EXPECT_EQ(m.priors[2].start, 2u);
  EXPECT_EQ(m.priors[2].count, 3u);
  EXPECT_TRUE(m.priors[2].is_vector);
  EXPECT_EQ(m.priors[3].start, 5u);
  EXPECT_FALSE(m.priors[3].is_vector);
}

// A scalar prior on a parameter used in w @ X is widened to one coordinate per column of X, each
// keeping the scalar prior's own transform.
TEST(Compile, ScalarPriorUsedWithMatmulIsWidenedInPlace) {
  struct Case {
    PriorSpec prior;
    TransformKind kind;
  };
  // One case per transform kind: identity, log, interval (uniform) and logit (beta).
  const std::vector<Case> cases{
      {prior::Normal{"beta", fixed(0), fixed(2)}, TransformKind::Identity},
      {prior::HalfNormal{"beta", fixed(2)}, TransformKind::Log},
      {prior::StudentT{"beta", 3.0, 0.0, 1.0}, TransformKind::Identity},
      {prior::Uniform{"beta", -1.0, 4.0}, TransformKind::Interval},
      {prior::Gamma{"beta", 2.0, 3.0}, TransformKind::Log},
      {prior::Beta{"beta", 2.0, 3.0}, TransformKind::Logit},
  };
  for (const auto& c : cases) {
    const auto m = compile({prior::Normal{"a", fixed(0), fixed(1)}, c.prior,
                            prior::HalfNormal{"s", fixed(1)}},
                           {lik(matrix_times_param("beta", "X"), from("s"))});
    const Graph& g = m.graph;
    EXPECT_EQ(g.param_names, (std::vector<std::string>{"a", "beta[0]", "beta[1]", "beta[2]", "s"}));
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(g.transforms[i].kind, c.kind);
    // The interval transform carries the uniform's bounds, here -1 and 4, on each widened
    // coordinate.
    if (c.kind == TransformKind::Interval) {
      EXPECT_EQ(g.transforms[2].lo, -1.0);
      EXPECT_EQ(g.transforms[2].hi, 4.0);
    }
    // The mean is a bare matrix product, so MatVecMul reads coordinates 1 to 3 through the shared
    // transform and has no intercept.
    const auto& mv = op_of<op::MatVecMul>(g, mean_node(g));
    EXPECT_EQ(mv.start, 1u);
    EXPECT_EQ(mv.count, 3u);
    EXPECT_FALSE(mv.intercept.has_value());
    EXPECT_EQ(mv.transform.kind, c.kind);
    EXPECT_TRUE(m.priors[1].is_vector);
    // Five coordinates: a, beta[0], beta[1], beta[2] and s.
    expect_gradient_matches(g, {0.3, -0.2, 0.4, 0.1, -0.5});
  }
}

// Widening is refused for a non-normal prior with a parameter as its scale and for discrete
// priors, each message naming the parameter.
TEST(Compile, WideningFailuresNameTheParameter) {
  const auto mean = lik(matrix_times_param("beta", "X"));
  EXPECT_EQ(compile_error({prior::HalfNormal{"t", fixed(1)}, prior::HalfNormal{"beta", from("t")}},
                          {mean}),
            "Parameter 'beta' is used in a matrix multiply (@) but has a hierarchical sigma. "
            "Hierarchical vector params are not yet supported.");
  EXPECT_EQ(compile_error({prior::Bernoulli{"beta", 0.5}}, {mean}),
            "Parameter 'beta' is used with @ but has a Bernoulli prior. Discrete distributions "
            "cannot be auto-promoted to vector params.");
  EXPECT_EQ(compile_error({prior::Poisson{"beta", 2.0}}, {mean}),
            "Parameter 'beta' is used with @ but has a Poisson prior. Discrete distributions "
            "cannot be auto-promoted to vector params.");
}

// A normal prior with a parameter as sigma, used with @, widens into a hierarchical vector.
TEST(Compile, WidenedHierarchicalNormalReadsItsHyperparameters) {
  // The same hierarchical sigma is accepted on a normal prior: t plus three widened entries gives
  // four coordinates.
  const auto m = compile({prior::HalfNormal{"t", fixed(1)},
                          prior::Normal{"beta", fixed(0), from("t")}},
                         {lik(matrix_times_param("beta", "X"))});
  EXPECT_EQ(m.graph.n_params, 4u);
  std::size_t hyper_densities = 0;
  // Exactly one VectorNormalHyperLogp node carries the density of all three entries given t.
  for (const Node& node : m.graph.nodes) {
    hyper_densities += std::holds_alternative<op::VectorNormalHyperLogp>(node.op) ? 1 : 0;
  }
  EXPECT_EQ(hyper_densities, 1u);
}

// A declared vector length is never adjusted to the matrix: 2 entries against 3 columns of X is an
// error, 3 against 3 compiles.
TEST(Compile, VectorNormalKeepsItsDeclaredLength) {
  EXPECT_EQ(compile_error({prior::VectorNormal{"w", 2, fixed(0.0), fixed(1.0)}},
                          {lik(matrix_times_param("w", "X"))}),
            "Vector param 'w' has length 2 but matrix 'X' has 3 columns");
  const auto m = compile({prior::VectorNormal{"w", 3, fixed(0.0), fixed(1.0)}},
                         {lik(matrix_times_param("w", "X"))});
  EXPECT_EQ(m.graph.n_params, 3u);
}

// ---- mean expressions ----

TEST(Compile, LinearSumBecomesOneFusedNodeOverConstrainedValues) {
  // b1 * x + a + b2 * x2 with a half-normal b1: the coefficient is b1's Exp node.
  const auto m = compile({prior::Normal{"a", fixed(0), fixed(1)}, prior::HalfNormal{"b1", fixed(1)},
                          prior::Normal{"b2", fixed(0), fixed(1)}},
                         {lik(sum(sum(param_times_data("b1", "x"), param_term("a")),
                                  param_times_data("b2", "x2")))});
  const Graph& g = m.graph;
  // The three-term linear sum collapses to one FusedLinearMu with two coefficients in the order
  // their products appear, and the bare parameter as intercept.
  const auto& f = op_of<op::FusedLinearMu>(g, mean_node(g));
  ASSERT_EQ(f.coefs.size(), 2u);
  // b1 is sampled as log b1, so its coefficient is the Exp node over the coordinate; b2 has the
  // identity transform and is read directly.
  const auto& exp_b1 = op_of<op::Exp>(g, f.coefs[0]);
  EXPECT_EQ(g.nodes[exp_b1.a].name, "b1");
  EXPECT_EQ(g.nodes[f.coefs[1]].name, "b2");
  EXPECT_EQ(g.data[f.cols[0]], (std::vector<double>{1.0, 2.0, -0.5, 0.0}));
  EXPECT_EQ(g.data[f.cols[1]], (std::vector<double>{0.3, -0.7, 1.1, 2.0}));
  ASSERT_TRUE(f.intercept.has_value());
  EXPECT_EQ(g.nodes[*f.intercept].name, "a");
}

// Each block checks the node at the top of the mean for a different mix of scalar and column
// sides.
TEST(Compile, GeneralPathShapes) {
  const std::vector<PriorSpec> priors{prior::Normal{"a", fixed(0), fixed(1)},
                                      prior::Normal{"c", fixed(0), fixed(1)},
                                      prior::Normal{"b", fixed(0), fixed(1)},
                                      prior::VectorNormal{"w", 3, fixed(0.0), fixed(1.0)}};
  {  // A lone parameter is broadcast to a column.
    const auto m = compile(priors, {lik(param_term("a"))});
    const auto& bc = op_of<op::ScalarBroadcast>(m.graph, mean_node(m.graph));
    EXPECT_EQ(m.graph.nodes[bc.s].name, "a");
  }
  {  // Two parameters: add, then broadcast.
    const auto m = compile(priors, {lik(sum(param_term("a"), param_term("c")))});
    const auto& bc = op_of<op::ScalarBroadcast>(m.graph, mean_node(m.graph));
    // Called only for its check: op_of throws when the broadcast's input is not an Add node.
    op_of<op::Add>(m.graph, bc.s);
  }
  {  // Matrix product plus a parameter: the scalar always comes first.
    const auto m = compile(priors, {lik(sum(matrix_times_param("w", "X"), param_term("a")))});
    const auto& sba = op_of<op::ScalarBroadcastAdd>(m.graph, mean_node(m.graph));
    EXPECT_EQ(m.graph.nodes[sba.s].name, "a");
    op_of<op::MatVecMul>(m.graph, sba.v);
  }
  {  // Two bare parameters send a linear sum to the general path.
    const auto m = compile(priors, {lik(sum(sum(param_term("a"), param_term("c")),
                                            param_times_data("b", "x")))});
    const auto& sba = op_of<op::ScalarBroadcastAdd>(m.graph, mean_node(m.graph));
    op_of<op::Add>(m.graph, sba.s);
    // A lone product is itself linear, so it becomes a one-term fused node.
    EXPECT_EQ(op_of<op::FusedLinearMu>(m.graph, sba.v).coefs.size(), 1u);
  }
  {  // Two column sides: vector_add.
    const auto m = compile(priors, {lik(sum(matrix_times_param("w", "X"),
                                            sum(param_times_data("b", "x"), param_term("a"))))});
    const auto& va = op_of<op::VectorAdd>(m.graph, mean_node(m.graph));
    op_of<op::MatVecMul>(m.graph, va.a);
    op_of<op::FusedLinearMu>(m.graph, va.b);
  }
}

// The mean reads each parameter on the scale its draws are reported on: for y ~ N(beta * x, 1)
// with beta ~ HalfNormal(1), the density of u = log(beta) is known in closed form.
TEST(Compile, MeanUsesTheConstrainedValue) {
  const BoundData d = standard_data();
  // The same density is computed once through the fused node and once through the general path.
  for (const bool fused : {true, false}) {
    // A second bare parameter sends the sum to the general path: beta + z + beta * x.
    std::vector<PriorSpec> priors{prior::HalfNormal{"beta", fixed(1)},
                                  prior::Normal{"z", fixed(0), fixed(1)}};
    // The general variant adds z, which is 0 at the evaluation point, and beta itself to the mean.
    MuExpr mean = fused ? param_times_data("beta", "x")
                        : sum(sum(param_term("beta"), param_term("z")), param_times_data("beta", "x"));
    const auto m = compile(priors, {lik(std::move(mean))}, d);
    const double u = 0.4;
    // At u = 0.4, beta = e^0.4, about 1.4918; the mean must use this value, not u.
    const double beta = std::exp(u);
    // Half-normal(1) has log density log 2 - kC0 - beta^2 / 2; the log transform adds the Jacobian
    // log beta = u.
    double expected = std::log(2.0) - kC0 - 0.5 * beta * beta + u;  // half-normal + Jacobian
    expected += -kC0;                                                // z ~ N(0, 1) at z = 0
    const auto& x = *d.vectors.find("x");
    const auto& y = *d.vectors.find("y");
    double ss = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      // The general mean adds beta once more to each beta * x_i.
      const double r = y[i] - (fused ? 0.0 : beta) - beta * x[i];
      ss += r * r;
    }
    // Four observations at sigma 1 each add -kC0 and minus half their squared residual.
    expected += -4.0 * kC0 - 0.5 * ss;
    EXPECT_NEAR(logp_at(m.graph, {u, 0.0}), expected, 1e-12) << (fused ? "fused" : "general");
  }
}

TEST(Compile, GradientOfAMixedModelMatchesFiniteDifferences) {
  // Every constrained family in a mean, hierarchical scales, a widened positive block.
  const auto m = compile(
      {prior::HalfNormal{"tau", fixed(1.5)}, prior::Normal{"mu", fixed(0), from("tau")},
       prior::Gamma{"g", 2.0, 1.0}, prior::Beta{"p", 2.0, 2.0},
       prior::Uniform{"u", 0.5, 3.0}, prior::Gamma{"w", 2.0, 2.0},
       prior::HalfNormal{"sigma", fixed(1)}},
      {lik(sum(sum(param_times_data("g", "x"), param_term("mu")), param_times_data("p", "x2")),
           from("sigma")),
       lik(sum(sum(matrix_times_param("w", "X"), param_term("u")), param_term("mu")), from("u"),
           "y", "obs2")});
  // Nine coordinates: tau, mu, g, p, u, three widened entries of w, and sigma.
  EXPECT_EQ(m.graph.n_params, 9u);
  // The point lists one unconstrained value per coordinate in that order.
  expect_gradient_matches(m.graph, {0.2, -0.3, 0.1, 0.4, -0.6, 0.3, -0.2, 0.5, -0.1});
}

// ---- messages ----

struct MessageCase {
  // what labels a failing case; message is compared with compile_error's result exactly.
  const char* what;
  std::vector<PriorSpec> priors;
  std::vector<LikelihoodSpec> liks;
  std::string message;
};

TEST(Compile, EveryNameResolutionMessage) {
  const PriorSpec a = prior::Normal{"a", fixed(0), fixed(1)};
  // Hyperparameters must be declared earlier and be scalars, a likelihood sigma must be a scalar
  // parameter, and a widened parameter no longer resolves as a scalar.
  const std::vector<MessageCase> cases{
      {"matrix key in collect", {a}, {lik(matrix_times_param("a", "Q"))},
       "Missing matrix key 'Q' in data dict"},
      {"hyperparameter", {prior::Normal{"b", from("t"), fixed(1)}}, {},
       "Hyperparameter 't' not found. Declare it before the prior that references it."},
      {"hyperparameter declared later",
       {prior::Normal{"b", fixed(0), from("t")}, prior::HalfNormal{"t", fixed(1)}}, {},
       "Hyperparameter 't' not found. Declare it before the prior that references it."},
      {"vector as hyperparameter",
       {prior::VectorNormal{"v", 2, fixed(0.0), fixed(1.0)}, prior::Normal{"b", from("v"), fixed(1)}}, {},
       "Hyperparameter 'v' not found. Declare it before the prior that references it."},
      {"likelihood sigma", {a}, {lik(param_term("a"), from("s"))},
       "sigma parameter 's' not found. Did you declare it as a prior?"},
      {"likelihood sigma naming a vector", {a, prior::VectorNormal{"s", 3, fixed(0.0), fixed(1.0)}},
       {lik(param_term("a"), from("s"))},
       "sigma parameter 's' not found. Did you declare it as a prior?"},
      {"unknown param, general", {a}, {lik(param_term("nope"))}, "Unknown param: nope"},
      {"unknown param, fused coefficient", {a}, {lik(param_times_data("nope", "x"))},
       "Unknown param: nope"},
      {"unknown param, fused intercept", {a},
       {lik(sum(param_times_data("a", "x"), param_term("nope")))}, "Unknown param: nope"},
      {"widened parameter used as a scalar", {prior::Normal{"w", fixed(0), fixed(1)}},
       {lik(sum(matrix_times_param("w", "X"), param_term("w")))}, "Unknown param: w"},
      {"missing column, fused", {a}, {lik(param_times_data("a", "q"))}, "Missing data key: q"},
      {"missing column, general", {a},
       {lik(sum(sum(param_term("a"), param_term("a")), param_times_data("a", "q")))},
       "Missing data key: q"},
      {"unknown vector param", {a}, {lik(matrix_times_param("nope", "X"))},
       "Unknown vector param 'nope' \u2014 did you call vector_normal_prior?"},
      {"observed key", {a}, {lik(param_term("a"), fixed(1), "yy")},
       "Missing observed data key: yy"},
  };
  for (const auto& c : cases) EXPECT_EQ(compile_error(c.priors, c.liks), c.message) << c.what;
}

// Only the Sample entry point calls the likelihood's column an observed key; the other two report
// it as a plain missing data key.
TEST(Compile, ObservedKeyMessageDependsOnTheEntryPoint) {
  const std::vector<PriorSpec> priors{prior::Normal{"a", fixed(0), fixed(1)}};
  const std::vector<LikelihoodSpec> liks{lik(param_term("a"), fixed(1), "yy")};
  EXPECT_EQ(compile_error(priors, liks, standard_data(), EntryPoint::Sample),
            "Missing observed data key: yy");
  EXPECT_EQ(compile_error(priors, liks, standard_data(), EntryPoint::BatchSample),
            "Missing data key: yy");
  EXPECT_EQ(compile_error(priors, liks, standard_data(), EntryPoint::PriorPredictive),
            "Missing data key: yy");
}

// Each call holds two faults, and the expected message shows which check comes first.
TEST(Compile, OrderOfDetection) {
  // Matrix keys of every likelihood come before any prior.
  EXPECT_EQ(compile_error({prior::Normal{"b", from("t"), fixed(1)}},
                          {lik(param_term("b")), lik(matrix_times_param("w", "Q"))}),
            "Missing matrix key 'Q' in data dict");
  // Priors before any likelihood; within a prior, mu before sigma.
  EXPECT_EQ(compile_error({prior::Normal{"b", from("m"), from("t")}},
                          {lik(param_term("nope"))}),
            "Hyperparameter 'm' not found. Declare it before the prior that references it.");
  // A NaN fixed mu is reported before the unresolved sigma parameter t.
  EXPECT_EQ(compile_error({prior::Normal{"b", fixed(kNaN), from("t")}}, {}),
            "Prior 'b': 'mu' must be finite, got nan");
  // Within a likelihood: mean, then sigma, then observed key.
  const std::vector<PriorSpec> a{prior::Normal{"a", fixed(0), fixed(1)}};
  // The unknown mean parameter wins over both the unknown sigma s and the missing observed key yy.
  EXPECT_EQ(compile_error(a, {lik(param_term("nope"), from("s"), "yy")}), "Unknown param: nope");
  EXPECT_EQ(compile_error(a, {lik(param_term("a"), from("s"), "yy")}),
            "sigma parameter 's' not found. Did you declare it as a prior?");
  // Likelihoods in declaration order; lengths only once everything else compiled.
  BoundData d = standard_data();
  d.vectors.insert_or_assign("short", {1.0});
  // The first likelihood's length mismatch on "short" is not reported, because the second's
  // unknown parameter is found first.
  EXPECT_EQ(compile_error(a, {lik(param_times_data("a", "short")), lik(param_term("nope"))}, d),
            "Unknown param: nope");
}

TEST(Compile, ImpossibleFixedValuesAreRefused) {
  // Each fixed value a family cannot take is refused with the prior or likelihood name, the
  // parameter name and the value.
  const std::vector<MessageCase> cases{
      {"normal mu", {prior::Normal{"n", fixed(kInf), fixed(1)}}, {},
       "Prior 'n': 'mu' must be finite, got inf"},
      {"normal sigma", {prior::Normal{"n", fixed(0), fixed(0)}}, {},
       "Prior 'n': 'sigma' must be positive and finite, got 0.0"},
      {"half-normal sigma", {prior::HalfNormal{"h", fixed(-1)}}, {},
       "Prior 'h': 'sigma' must be positive and finite, got -1.0"},
      {"student-t nu", {prior::StudentT{"t", 0.0, 0.0, 1.0}}, {},
       "Prior 't': 'nu' must be positive and finite, got 0.0"},
      {"student-t mu", {prior::StudentT{"t", 3.0, -kInf, 1.0}}, {},
       "Prior 't': 'mu' must be finite, got -inf"},
      {"student-t sigma", {prior::StudentT{"t", 3.0, 0.0, kNaN}}, {},
       "Prior 't': 'sigma' must be positive and finite, got nan"},
      {"uniform bound", {prior::Uniform{"u", 0.0, kInf}}, {},
       "Prior 'u': 'upper' must be finite, got inf"},
      {"uniform order", {prior::Uniform{"u", 1.0, 1.0}}, {},
       "Prior 'u': 'lower' must be less than 'upper', got lower=1.0, upper=1.0"},
      {"bernoulli p", {prior::Bernoulli{"b", 1.5}}, {},
       "Prior 'b': 'p' must be between 0 and 1, got 1.5"},
      {"poisson lam", {prior::Poisson{"k", 0.0}}, {},
       "Prior 'k': 'lam' must be positive and finite, got 0.0"},
      {"gamma alpha", {prior::Gamma{"g", -2.0, 1.0}}, {},
       "Prior 'g': 'alpha' must be positive and finite, got -2.0"},
      {"gamma rate", {prior::Gamma{"g", 2.0, 0.0}}, {},
       "Prior 'g': 'beta' must be positive and finite, got 0.0"},
      {"beta beta", {prior::Beta{"p", 1.0, -0.5}}, {},
       "Prior 'p': 'beta' must be positive and finite, got -0.5"},
      {"vector sigma", {prior::VectorNormal{"v", 2, fixed(0.0), fixed(-1e300)}}, {},
       "Prior 'v': 'sigma' must be positive and finite, got -1e+300"},
      {"widened sigma", {prior::HalfNormal{"w", fixed(0)}}, {lik(matrix_times_param("w", "X"))},
       "Prior 'w': 'sigma' must be positive and finite, got 0.0"},
      {"likelihood sigma", {prior::Normal{"a", fixed(0), fixed(1)}},
       {lik(param_term("a"), fixed(-2), "y", "obs")},
       "Likelihood 'obs': 'sigma' must be positive and finite, got -2.0"},
  };
  // All sixteen cases have no likelihood or only a standard one, so the value check is the only
  // failure.
  for (const auto& c : cases) EXPECT_EQ(compile_error(c.priors, c.liks), c.message) << c.what;
  // Edges that are possible compile.
  EXPECT_EQ(compile_error({prior::Bernoulli{"b", 0.0}, prior::Bernoulli{"c", 1.0},
                           prior::Uniform{"u", -1.0, -0.5}},
                          {}),
            "<compiled>");
}

TEST(Compile, ScaleParametersMustBePositive) {
  // The shared tail lists every family accepted as a scale; a uniform only qualifies with lower >=
  // 0.
  const std::string need =
      " does not keep it positive; a scale parameter needs a half_normal_prior, "
      "half_cauchy_prior, half_student_t_prior, half_flat_prior, exponential_prior, "
      "lognormal_prior, inverse_gamma_prior, gamma_prior, beta_prior or uniform_prior with "
      "lower >= 0";
  // A location family or a discrete one named as a sigma is refused, whether a prior or a
  // likelihood reads it.
  const std::vector<MessageCase> cases{
      {"normal as sigma",
       {prior::Normal{"t", fixed(0), fixed(1)}, prior::Normal{"b", fixed(0), from("t")}}, {},
       "Prior 'b': 'sigma' names parameter 't', whose normal prior" + need},
      {"student-t as half-normal sigma",
       {prior::StudentT{"t", 3.0, 0.0, 1.0}, prior::HalfNormal{"b", from("t")}}, {},
       "Prior 'b': 'sigma' names parameter 't', whose Student-t prior" + need},
      {"uniform below zero as likelihood sigma",
       {prior::Uniform{"t", -1.0, 1.0}, prior::Normal{"a", fixed(0), fixed(1)}},
       {lik(param_term("a"), from("t"))},
       "Likelihood 'obs': 'sigma' names parameter 't', whose uniform prior with lower -1.0" +
           need},
      {"poisson", {prior::Poisson{"t", 2.0}, prior::HalfNormal{"b", from("t")}}, {},
       "Prior 'b': 'sigma' names parameter 't', whose Poisson prior" + need},
  };
  for (const auto& c : cases) EXPECT_EQ(compile_error(c.priors, c.liks), c.message) << c.what;
  // Any scalar may be a location; positive families may be scales.
  EXPECT_EQ(compile_error({prior::StudentT{"m", 3.0, 0.0, 1.0}, prior::HalfNormal{"h", fixed(1)},
                           prior::Gamma{"g", 2.0, 1.0}, prior::Beta{"p", 2.0, 2.0},
                           prior::Uniform{"u", 0.0, 2.0}, prior::Normal{"n1", from("m"), from("h")},
                           prior::Normal{"n2", fixed(0), from("g")},
                           prior::HalfNormal{"n3", from("p")}},
                          {lik(param_term("n1"), from("u"))}),
            "<compiled>");
}

TEST(Compile, LengthsMustMatchEachLikelihoodsObservations) {
  BoundData d = standard_data();
  // Five-long columns and a 5 x 2 matrix sit beside the four-long y to produce mismatches.
  d.vectors.insert_or_assign("x5", {1.0, 2.0, 3.0, 4.0, 5.0});
  d.vectors.insert_or_assign("y5", {1.0, 2.0, 3.0, 4.0, 5.0});
  d.matrices.insert_or_assign("X5", BoundMatrix{std::vector<double>(10, 1.0), 5, 2});
  const std::vector<PriorSpec> priors{prior::Normal{"a", fixed(0), fixed(1)},
                                      prior::Normal{"b", fixed(0), fixed(1)},
                                      prior::VectorNormal{"w", 2, fixed(0.0), fixed(1.0)}};
  // Every length message ends by naming the observed key that fixed the likelihood's observation
  // count.
  const std::string tail = " observations (the length of observed data key ";
  // Columns, matrix rows, per-observation sigma and the mean's own column length are all measured
  // against the observed column.
  const std::vector<MessageCase> cases{
      {"column", priors, {lik(sum(param_times_data("a", "x"), param_times_data("b", "x5")))},
       "Data key 'x5' has length 5 but likelihood 'obs' has 4" + tail + "'y')"},
      {"observed", priors, {lik(param_times_data("a", "x"), fixed(1), "y5")},
       "Data key 'x' has length 4 but likelihood 'obs' has 5" + tail + "'y5')"},
      {"matrix rows", priors,
       {lik(sum(matrix_times_param("w", "X5"), param_times_data("a", "x")))},
       "Matrix key 'X5' has 5 rows but likelihood 'obs' has 4" + tail + "'y')"},
      {"observed against matrix rows", priors,
       {lik(matrix_times_param("w", "X5"), fixed(1), "y")},
       "Matrix key 'X5' has 5 rows but likelihood 'obs' has 4" + tail + "'y')"},
      {"per-observation sigma", priors,
       {lik(param_term("a"), hyper::FromExpr{Box<MuExpr>(data_column("x5"))})},
       "Data key 'x5' has length 5 but likelihood 'obs' has 4" + tail + "'y')"},
      {"a vector as the mean", priors, {lik(vector_term("w"))},
       "Likelihood 'obs': 'mean' is a column of 2 entries (vector parameter 'w' has 2 entries) "
       "but the likelihood has 4" + tail + "'y')"},
      {"columns combined elementwise", priors,
       {lik(binary(BinaryFn::Mul, data_column("x"), vector_term("w")))},
       "Likelihood 'obs': data key 'x' has length 4 but vector parameter 'w' has 2 entries; "
       "columns combined elementwise need one length"},
  };
  for (const auto& c : cases) EXPECT_EQ(compile_error(c.priors, c.liks, d), c.message) << c.what;
  // Each likelihood has its own observation count.
  EXPECT_EQ(compile_error(priors, {lik(param_term("a")), lik(param_term("b"), fixed(1), "y5", "other")},
                          d),
            "<compiled>");
  // Empty columns are consistent with each other.
  BoundData empty;
  // Empty x and y agree in length, so a model over zero observations compiles.
  empty.vectors.insert_or_assign("x", {});
  empty.vectors.insert_or_assign("y", {});
  EXPECT_EQ(compile_error(priors, {lik(param_times_data("a", "x"))}, empty), "<compiled>");
}

TEST(Compile, NonFiniteDataIsRefusedWithKeyAndIndex) {
  const std::vector<PriorSpec> priors{prior::Normal{"a", fixed(0), fixed(1)},
                                      prior::VectorNormal{"w", 3, fixed(0.0), fixed(1.0)}};
  // key and index say where value is written; message is the expected prefix before the common
  // suffix.
  struct Case {
    const char* key;
    std::size_t index;
    double value;
    MuExpr mean;
    std::string message;
  };
  std::vector<Case> cases;
  // A NaN in x at index 2, read through the fused linear node.
  cases.push_back({"x", 2, kNaN, param_times_data("a", "x"),
                   "Data key 'x' holds a non-finite value (nan) at index 2"});
  // The same check on the general path: two bare parameters send this mean there.
  cases.push_back({"x", 0, kInf, sum(sum(param_term("a"), param_term("a")),
                                     param_times_data("a", "x")),
                   "Data key 'x' holds a non-finite value (inf) at index 0"});
  cases.push_back({"y", 3, -kInf, param_term("a"),
                   "Data key 'y' holds a non-finite value (-inf) at index 3"});
  // Flat index 7 of the row-major 4 x 3 X is row 2, column 1, reported as "[2, 1]".
  cases.push_back({"X", 7, kNaN, matrix_times_param("w", "X"),
                   "Matrix key 'X' holds a non-finite value (nan) at index [2, 1]"});
  for (auto& c : cases) {
    BoundData d = standard_data();
    // Matrices and vectors are stored separately, so the poisoned value is written into the right
    // map.
    if (std::string(c.key) == "X") {
      BoundMatrix m = *d.matrices.find("X");
      m.values[c.index] = c.value;
      d.matrices.insert_or_assign("X", m);
    } else {
      std::vector<double> v = *d.vectors.find(c.key);
      v[c.index] = c.value;
      d.vectors.insert_or_assign(c.key, v);
    }
    EXPECT_EQ(compile_error(priors, {lik(std::move(c.mean))}, d),
              std::string(c.message) +
                  "; drop or impute the rows with missing values first (e.g. df.dropna())");
  }
  // Data the model does not use may hold anything.
  BoundData d = standard_data();
  // Only columns the model reads are scanned, so a NaN under an unused key compiles.
  d.vectors.insert_or_assign("unused", {kNaN});
  EXPECT_EQ(compile_error(priors, {lik(param_times_data("a", "x"))}, d), "<compiled>");
}

// Compares indexed vector terms with an equivalent model written as one scalar prior per group and
// indicator columns.
TEST(Compile, IndexedTermsMatchIndicatorColumns) {
  // a[g] + b[g] * x + beta * x2 over 4 groups of uneven size (group 3 has no row), a_j ~
  // normal(mu_a, s_a) centred or non-centred, against the same model written with one scalar
  // prior per group and indicator columns: the coordinates line up, so the log density and its
  // gradient must agree at any point, for every family.
  const std::size_t J = 4;
  // Group sizes are 3, 2 and 5 for groups 0 to 2; group 3 has no row, so a[3] and b[3] only meet
  // their priors.
  const std::vector<double> g = {0, 2, 2, 1, 0, 2, 0, 2, 2, 1};
  const std::size_t n = g.size();
  BoundData d;
  // Observation columns suited to each family: counts i % 4, binary i % 3 == 0, trials at least
  // the counts, positive values above 0, fractions from 0.05 to 0.86.
  std::vector<double> x(n), x2(n), y(n), counts(n), binary(n), trials(n), positive(n), fraction(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    x[i] = std::sin(t);
    x2[i] = std::cos(2.0 * t);
    y[i] = 0.3 * t - 1.0;
    counts[i] = static_cast<double>(i % 4);
    binary[i] = static_cast<double>(i % 3 == 0);
    trials[i] = counts[i] + static_cast<double>(i % 3);
    positive[i] = 0.2 + 0.3 * t;
    fraction[i] = 0.05 + 0.09 * t;
  }
  for (const auto& [key, v] :
       {std::pair{"g", g}, {"x", x}, {"x2", x2}, {"y", y}, {"counts", counts}, {"binary", binary},
        {"trials", trials}, {"positive", positive}, {"fraction", fraction}}) {
    d.vectors.insert_or_assign(key, v);
  }
  const MuExpr by_index =
      sum(sum(indexed_term("a", "g"), indexed_term("b", "g", "x")), param_times_data("beta", "x2"));
  // Twelve coordinates: mu_a, s_a, a[0..3], b[0..3], beta, s.
  const std::vector<double> u = {0.4, -0.3, 0.3, -0.2, 0.7, 1.1, -0.4, 0.25, 0.6, -0.9, 0.15, -0.35};
  struct Family {
    LikelihoodFamily family;
    const char* obs;
    std::vector<Hyper> params;
  };
  // Families other than normal read their parameters from params in header order; s fills the
  // scale-like slot where one exists.
  const std::vector<Family> families{{LikelihoodFamily::Normal, "y", {}},
                                     {LikelihoodFamily::StudentT, "y", {fixed(4.0), from("s")}},
                                     {LikelihoodFamily::BernoulliLogit, "binary", {}},
                                     {LikelihoodFamily::PoissonLog, "counts", {}},
                                     {LikelihoodFamily::NegativeBinomialLog, "counts", {from("s")}},
                                     {LikelihoodFamily::BinomialLogit, "counts", {}},
                                     {LikelihoodFamily::GammaLog, "positive", {from("s")}},
                                     {LikelihoodFamily::Lognormal, "positive", {from("s")}},
                                     {LikelihoodFamily::BetaLogit, "fraction", {from("s")}}};
  for (bool noncentered : {false, true}) {
    std::vector<PriorSpec> indexed{prior::Normal{"mu_a", fixed(0.0), fixed(2.0)},
                                   prior::HalfNormal{"s_a", fixed(1.0)},
                                   prior::VectorNormal{"a", J, from("mu_a"), from("s_a"), noncentered},
                                   prior::VectorNormal{"b", J, fixed(0.0), fixed(1.5)}};
    // The indicator model starts from the same two hyperparameters.
    std::vector<PriorSpec> columns(indexed.begin(), indexed.begin() + 2);
    MuExpr by_columns = param_times_data("beta", "x2");
    for (const char* v : {"a", "b"}) {
      for (std::size_t j = 0; j < J; ++j) {
        const std::string name = std::string(v) + "[" + std::to_string(j) + "]";
        const bool slope = v[0] == 'b';
        // Intercepts repeat the vector prior, including its non-centring, entry by entry; slopes
        // repeat b's fixed normal.
        columns.push_back(slope ? prior::Normal{name, fixed(0.0), fixed(1.5)}
                                : prior::Normal{name, from("mu_a"), from("s_a"), noncentered});
        std::vector<double> c(n);
        for (std::size_t i = 0; i < n; ++i) {
          // For a[2] the column is 1 at rows 1, 2, 5, 7 and 8; for b[2] those rows hold x, every
          // other row 0.
          c[i] = g[i] == static_cast<double>(j) ? (slope ? x[i] : 1.0) : 0.0;
        }
        // Each indicator column is stored under the parameter's own name, such as "a[2]".
        d.vectors.insert_or_assign(name, c);
        // Every group adds one more level of Sum to the indicator mean.
        by_columns = sum(std::move(by_columns), param_times_data(name, name));
      }
    }
    for (auto* priors : {&indexed, &columns}) {
      // beta and s come last in both lists, so they land on coordinates 10 and 11 in each model.
      priors->push_back(prior::Normal{"beta", fixed(0), fixed(3)});
      priors->push_back(prior::HalfNormal{"s", fixed(1)});
    }
    for (const Family& f : families) {
      auto build = [&](const std::vector<PriorSpec>& priors, const MuExpr& mean) {
        // The trials key is given in the initialiser: assigning it afterwards draws a false
        // maybe-uninitialized warning from GCC 12 under the sanitizers.
        const LikelihoodSpec l{"obs", mean,
                               f.family == LikelihoodFamily::Normal ? from("s") : fixed(1.0),
                               f.obs, f.family, f.params,
                               likelihood_reads_trials(f.family)
                                   ? std::optional<std::string>("trials")
                                   : std::nullopt};
        return compile(priors, {l}, d).graph;
      };
      const Graph gi = build(indexed, by_index), gc = build(columns, by_columns);
      // The vector entries are named like the scalar priors, so equal names mean each coordinate
      // has one meaning in both models.
      ASSERT_EQ(gi.param_names, gc.param_names);
      ASSERT_EQ(gi.n_params, u.size());
      Evaluator ei(gi), ec(gc);
      ei.compute(gi, u);
      ec.compute(gc, u);
      const std::string what = std::to_string(static_cast<int>(f.family)) +
                               (noncentered ? " non-centred" : " centred");
      // Relative agreement to 1e-10 of the indicator model's log density.
      EXPECT_NEAR(ei.logp, ec.logp, 1e-10 * std::abs(ec.logp)) << what;
      for (std::size_t j = 0; j < u.size(); ++j) {
        EXPECT_NEAR(ei.grad[j], ec.grad[j], 1e-10 * std::max(1.0, std::abs(ec.grad[j])))
            << what << ", coordinate " << j;
      }
      expect_gradient_matches(gi, u);
    }
  }
}

// Compiling the same specs twice yields the same node count, names, logp terms and log density.
TEST(Compile, CompilingTwiceGivesIdenticalGraphs) {
  const std::vector<PriorSpec> priors{prior::Normal{"a", fixed(0), fixed(1)},
                                      prior::Gamma{"w", 2.0, 1.0}};
  const std::vector<LikelihoodSpec> liks{
      lik(sum(matrix_times_param("w", "X"), param_term("a")))};
  const auto m1 = compile(priors, liks);
  const auto m2 = compile(priors, liks);
  EXPECT_EQ(m1.graph.nodes.size(), m2.graph.nodes.size());
  EXPECT_EQ(m1.graph.param_names, m2.graph.param_names);
  EXPECT_EQ(m1.graph.logp_terms, m2.graph.logp_terms);
  // Four coordinates: a and the three entries the gamma w is widened to against X.
  const std::vector<double> u{0.1, 0.2, -0.3, 0.4};
  // Exact equality: the two graphs evaluate the same operations in the same order.
  EXPECT_EQ(logp_at(m1.graph, u), logp_at(m2.graph, u));
}

TEST(Compile, NoDataCheckAndValueFormat) {
  ModelSpec spec;
  // A spec without likelihoods needs no data.
  EXPECT_NO_THROW(require_data(spec, {}));
  spec.likelihoods.push_back(lik(param_term("a")));
  try {
    require_data(spec, {});
    ADD_FAILURE() << "no error";
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(),
                 "No data provided. Pass data= to sample() or bind it via ModelBuilder(data=...).");
  }
  // Values print in the form the messages use: a trailing ".0" on integral values, "1e-05" for
  // small ones, "-inf" for infinity.
  EXPECT_EQ(format_value(1.0), "1.0");
  EXPECT_EQ(format_value(-0.5), "-0.5");
  EXPECT_EQ(format_value(1e-5), "1e-05");
  EXPECT_EQ(format_value(-kInf), "-inf");
}


// ---- hierarchical and non-centred priors ----

// mu ~ N(0.5, 1), tau ~ half-normal(1), a scalar b ~ N(mu, tau) and a vector w ~ N(mu, tau)
// (both non-centred or both centred), y ~ N(b + w @ X, 1).
CompiledModel hierarchical(bool noncentered) {
  // The mean adds the scalar b to the three-entry product w @ X.
  MuExpr mean = sum(param_term("b"), matrix_times_param("w", "X"));
  return compile({prior::Normal{"mu", fixed(0.5), fixed(1.0)}, prior::HalfNormal{"tau", fixed(1.0)},
                  prior::Normal{"b", from("mu"), from("tau"), noncentered},
                  prior::VectorNormal{"w", 3, from("mu"), from("tau"), noncentered}},
                 {lik(std::move(mean))});
}

TEST(Compile, NoncentredPriorsHaveTheCentredDensityInTheirOwnCoordinates) {
  const Graph c = hierarchical(false).graph;
  const Graph nc = hierarchical(true).graph;
  // Six coordinates: mu, tau, b, w[0], w[1], w[2].
  ASSERT_EQ(c.n_params, 6u);
  ASSERT_EQ(nc.n_params, 6u);
  EXPECT_EQ(nc.param_names, c.param_names);
  // Each non-centred coordinate reads its location from coordinate 0 (mu) and its scale from
  // coordinate 1 (tau).
  for (std::size_t j = 2; j < 6; ++j) {
    EXPECT_EQ(nc.transforms[j].kind, TransformKind::Affine);
    EXPECT_EQ(nc.transforms[j].loc_coord, 0u);
    EXPECT_EQ(nc.transforms[j].scale_coord, 1u);
  }
  const std::vector<double> z{0.3, -0.4, 0.8, -1.2, 0.1, 0.6};
  expect_gradient_matches(c, z);
  expect_gradient_matches(nc, z);
  // The non-centred density at z is the centred one at x = mu + tau z, times the Jacobian tau^4.
  std::vector<double> x(6);
  constrain_position(nc.transforms, z.data(), x.data());
  const double tau = std::exp(z[1]);
  // Constraining gives x_j = mu + tau z_j, with tau = exp(z[1]) because tau is sampled as its log.
  for (std::size_t j = 2; j < 6; ++j) EXPECT_DOUBLE_EQ(x[j], z[0] + tau * z[j]);
  std::vector<double> u = x;
  u[1] = z[1];  // the centred graph's tau coordinate is still log tau
  // Four coordinates each scaled by tau give the Jacobian tau^4, so the log densities differ by 4
  // log tau.
  EXPECT_NEAR(logp_at(nc, z), logp_at(c, u) + 4.0 * std::log(tau), 1e-10);
  // Draws map back to the same coordinates.
  std::vector<double> back(6);
  // Unconstraining the constrained draw recovers z to 1e-12.
  unconstrain_position(nc.transforms, x.data(), back.data());
  for (std::size_t j = 0; j < 6; ++j) EXPECT_NEAR(back[j], z[j], 1e-12);
}

TEST(Compile, NoncentredWithFixedHyperparametersIsTheCentredPrior) {
  const auto m = compile({prior::Normal{"b", fixed(0.0), fixed(2.0), true},
                          prior::VectorNormal{"w", 3, fixed(1.0), fixed(2.0), true}},
                         {});
  // Fixed mu and sigma leave nothing to non-centre, so every coordinate keeps the identity
  // transform.
  for (const Transform& t : m.graph.transforms) EXPECT_EQ(t.kind, TransformKind::Identity);
}

TEST(Compile, HierarchicalVectorScaleMustBePositive) {
  // A vector prior's scale parameter meets the same positivity rule as a scalar's.
  EXPECT_EQ(compile_error({prior::Normal{"s", fixed(0.0), fixed(1.0)},
                           prior::VectorNormal{"w", 3, fixed(0.0), from("s")}},
                          {}),
            "Prior 'w': 'sigma' names parameter 's', whose normal prior does not keep it "
            "positive; a scale parameter needs a half_normal_prior, half_cauchy_prior, "
            "half_student_t_prior, half_flat_prior, exponential_prior, lognormal_prior, "
            "inverse_gamma_prior, gamma_prior, beta_prior or uniform_prior with lower >= 0");
  // An undeclared hyperparameter in a vector prior's mu is reported as for scalar priors.
  EXPECT_EQ(compile_error({prior::VectorNormal{"w", 3, from("m"), fixed(1.0)}}, {}),
            "Hyperparameter 'm' not found. Declare it before the prior that references it.");
}

}  // namespace
}  // namespace vorpex

namespace vorpex {
namespace {

// Tells whether the evaluator's step list holds any step with the given code.
bool has_step(const Evaluator& ev, StepCode code) {
  for (const EvalStep& st : ev.steps) {
    if (st.code == code) return true;
  }
  return false;
}

// Same as logp_at, taking the compiled model instead of its graph.
double logp_of(const CompiledModel& m, const std::vector<double>& u) {
  Evaluator ev(m.graph);
  ev.compute(m.graph, u);
  return ev.logp;
}

// A GLM with an offset, written with general expressions, reaches the same one-pass kernel as
// its linear terms alone; the same model forced through elementwise nodes agrees with it.
TEST(Compile, AnOffsetJoinsTheOnePassLinearMean) {
  BoundData d = standard_data();
  // k holds Poisson counts; off is an offset column added to the linear predictor.
  d.vectors.insert_or_assign("k", {0.0, 3.0, 1.0, 2.0});
  d.vectors.insert_or_assign("off", {0.1, -0.2, 0.4, 0.0});
  const std::vector<PriorSpec> priors{prior::Normal{"a", fixed(0), fixed(1)},
                                      prior::Normal{"b", fixed(0), fixed(1)},
                                      prior::VectorNormal{"w", 3, fixed(0.0), fixed(1.0)}};
  auto poisson = [](MuExpr mean) {
    return LikelihoodSpec{"obs", std::move(mean), fixed(1.0), "k", LikelihoodFamily::PoissonLog};
  };
  const MuExpr linear = sum(sum(param_term("a"), param_times_data("b", "x")),
                            matrix_times_param("w", "X"));
  // The linear terms plus a bare data column compile to the one-pass ObsLinearMean step, with no
  // elementwise Binary step.
  const CompiledModel fused = compile(priors, {poisson(sum(linear, data_column("off")))}, d);
  Evaluator ev(fused.graph);
  EXPECT_TRUE(has_step(ev, StepCode::ObsLinearMean));
  EXPECT_FALSE(has_step(ev, StepCode::Binary));
  // exp(log(off + 1)) - 1 is the offset again, through elementwise nodes.
  const MuExpr detour = binary(BinaryFn::Sub,
                               unary(UnaryFn::Exp, unary(UnaryFn::Log1p, data_column("off"))),
                               constant(1.0));
  const CompiledModel general = compile(priors, {poisson(sum(linear, detour))}, d);
  EXPECT_TRUE(has_step(Evaluator(general.graph), StepCode::Binary));
  const std::vector<double> u = {0.3, -0.2, 0.1, 0.5, -0.4};
  // Five coordinates: a, b, w[0..2]; both paths must give the same log density to 1e-12.
  EXPECT_NEAR(logp_of(fused, u), logp_of(general, u), 1e-12);
}

// radon's county mean: a vector prior whose mean is a column of the vector's length, not of the
// likelihood's; each likelihood has its own length.
TEST(Compile, AVectorPriorsMeanMayBeAColumnOfItsLength) {
  BoundData d = standard_data();
  // u has one entry per group, two, while the likelihood's columns have four.
  d.vectors.insert_or_assign("u", {0.5, -1.0});
  d.vectors.insert_or_assign("g", {0.0, 1.0, 1.0, 0.0});
  const MuExpr mean = sum(param_term("g0"), param_times_data("g1", "u"));
  const std::vector<PriorSpec> priors{
      prior::Normal{"g0", fixed(0), fixed(1)}, prior::Normal{"g1", fixed(0), fixed(1)},
      prior::VectorNormal{"a", 2, hyper::FromExpr{Box<MuExpr>(mean)}, fixed(0.5)}};
  const CompiledModel m = compile(priors, {lik(indexed_term("a", "g"))}, d);
  const std::vector<double> u = {0.2, -0.3, 0.7, -0.1};
  // g0 = 0.2 and g1 = -0.3 each contribute a standard normal term.
  double want = 2.0 * (-kC0) - 0.5 * (0.2 * 0.2 + 0.3 * 0.3);  // g0, g1
  // mu_j = g0 + g1 * u_j: 0.2 - 0.3 * 0.5 = 0.05 and 0.2 + 0.3 = 0.5.
  const double mu[2] = {0.2 - 0.3 * 0.5, 0.2 + 0.3};
  const double a[2] = {0.7, -0.1};
  for (int j = 0; j < 2; ++j) {
    // For a[0] = 0.7 this gives z = (0.7 - 0.05) / 0.5 = 1.3, with -log 0.5 for the scale.
    const double z = (a[j] - mu[j]) / 0.5;
    want += -kC0 - std::log(0.5) - 0.5 * z * z;
  }
  const double y[4] = {0.5, -1.0, 2.0, 0.25};
  const int g[4] = {0, 1, 1, 0};
  // Each observation is centred on its group's entry, e.g. y_0 = 0.5 against a[0] = 0.7.
  for (int i = 0; i < 4; ++i) want += -kC0 - 0.5 * (y[i] - a[g[i]]) * (y[i] - a[g[i]]);
  EXPECT_NEAR(logp_of(m, u), want, 1e-12);
  // The mean column's 2 entries cannot fill a vector declared with 3.
  EXPECT_EQ(compile_error({priors[0], priors[1],
                           prior::VectorNormal{"a", 3, hyper::FromExpr{Box<MuExpr>(mean)}, fixed(0.5)}},
                          {}, d),
            "Prior 'a': 'mu' is a column of 2 entries (data key 'u' has length 2) but the vector "
            "has 3 entries");
  // A column mean cannot be non-centred; rfind(..., 0) == 0 checks only that the message starts
  // with this text.
  EXPECT_EQ(compile_error({priors[0], priors[1],
                           prior::VectorNormal{"a", 2, hyper::FromExpr{Box<MuExpr>(mean)}, fixed(0.5),
                                               true}},
                          {}, d)
                .rfind("Prior 'a': noncentered=True needs mu and sigma given as numbers or "
                       "parameters", 0),
            0u);
}

TEST(Compile, DeterministicQuantitiesAreNodesNoTermReads) {
  const std::vector<PriorSpec> priors{prior::Normal{"a", fixed(0), fixed(1)},
                                      prior::VectorNormal{"w", 3, fixed(0.0), fixed(1.0)}};
  const std::vector<DeterministicSpec> dets{
      {"ea", unary(UnaryFn::Exp, param_term("a"))},
      {"fitted", sum(param_term("a"), matrix_times_param("w", "X"))},
      {"total", sum_all(vector_term("w"))}};
  // Without the deterministics option the quantities are not compiled at all.
  const CompiledModel plain = compile_model(priors, {lik(param_term("a"))}, standard_data(),
                                            EntryPoint::Sample, dets);
  EXPECT_TRUE(plain.deterministics.empty());
  const CompiledModel m = compile_model(priors, {lik(param_term("a"))}, standard_data(),
                                        EntryPoint::Sample, dets, {.deterministics = true});
  ASSERT_EQ(m.deterministics.size(), 3u);
  // Adding the quantities leaves the density's terms unchanged.
  EXPECT_EQ(m.graph.logp_terms, plain.graph.logp_terms);
  // fitted is a column with one entry per row of X, 4; total, a sum over w, is a scalar.
  EXPECT_EQ(m.deterministics[1].shape, (Shape{true, 4}));
  EXPECT_FALSE(m.deterministics[2].shape.column);
  // a = 0.4 and w = (1, 2, -1).
  const std::vector<double> u = {0.4, 1.0, 2.0, -1.0};
  Evaluator ev(m.graph);
  ev.compute(m.graph, u);
  EXPECT_EQ(ev.logp, logp_of(plain, u));  // the quantities change nothing in the density
  EXPECT_DOUBLE_EQ(ev.values[m.deterministics[0].node], std::exp(0.4));
  // Row 0 of X is (1, 0.5, -1), so fitted[0] = 0.4 + 1 + 1 + 1 = 3.4.
  EXPECT_DOUBLE_EQ(ev.vec_elem(m.deterministics[1].node, 0, m.graph), 0.4 + 1.0 * 1.0 + 0.5 * 2.0 + -1.0 * -1.0);
  // total is 1 + 2 - 1 = 2.
  EXPECT_DOUBLE_EQ(ev.values[m.deterministics[2].node], 2.0);
}

}  // namespace
}  // namespace vorpex
