// Tests of the model declarations and bound data: expression trees, key checks, overlay.
#include <gtest/gtest.h>

#include <string>

#include "data.hpp"
#include "errors.hpp"
#include "spec.hpp"

namespace vorpex {
namespace {

// Runs f and returns the message of the UserError it throws, or "<no error>" when f returns
// normally; any other exception leaves this function and fails the test, so a test can tell a user
// error from both success and other failures.
template <class F>
std::string user_error(F&& f) {
  try {
    f();
  } catch (const UserError& e) {
    return e.what();
  }
  return "<no error>";
}

// Binds each key to the same two-entry column {1.0, 2.0}; keys are inserted in the order given,
// and the key-message tests below rely on that order being kept rather than sorted.
BoundData columns(std::initializer_list<const char*> keys) {
  BoundData d;
  for (const char* k : keys) d.vectors.insert_or_assign(k, {1.0, 2.0});
  return d;
}

// Only sums whose leaves are all bare ParamTerms count as scalar; one data term anywhere in a sum,
// or a matrix product on its own, makes the whole expression non-scalar.
TEST(ModelSpec, IsScalarHoldsOnlyForSumsOfBareParameters) {
  EXPECT_TRUE(is_scalar(param_term("a")));
  EXPECT_TRUE(is_scalar(sum(param_term("a"), param_term("g"))));
  EXPECT_FALSE(is_scalar(sum(param_term("a"), param_times_data("b", "x"))));
  EXPECT_FALSE(is_scalar(matrix_times_param("w", "X")));
}

// After e is overwritten with a single term, the copy must still hold the old tree: left b * x,
// right a. One Sum over two leaves has depth 2, so a leaf counts as depth 1.
TEST(ModelSpec, CopiesAreDeepAndIndependent) {
  MuExpr e = sum(param_times_data("b", "x"), param_term("a"));
  MuExpr copy = e;
  e = param_term("z");
  const auto& s = std::get<mu::Sum>(copy.node);
  EXPECT_EQ(std::get<mu::ParamTimesData>(s.left->node).data_key, "x");
  EXPECT_EQ(std::get<mu::ParamTerm>(s.right->node).param, "a");
  EXPECT_EQ(copy.depth, 2u);
}

// A left-leaning chain of sums built exactly up to the depth limit is accepted; one more level
// must raise a UserError that points the user to a design matrix.
TEST(ModelSpec, TooDeepATreeIsRefused) {
  MuExpr e = param_term("a");
  // The chain starts at depth 1 and each pass wraps it in one more Sum. The loop runs
  // kMaxMuExprDepth - 1 times, so the depth ends at 1 + (kMaxMuExprDepth - 1) = kMaxMuExprDepth.
  for (std::size_t i = 1; i < kMaxMuExprDepth; ++i) e = sum(std::move(e), param_term("a"));
  EXPECT_EQ(e.depth, kMaxMuExprDepth);
  EXPECT_EQ(user_error([&] { sum(e, param_term("a")); }),
            "mean expression is nested more than 10000 levels deep; use a design matrix "
            "(w @ 'X') for many terms");
}

// Left-nested sums print flat. Parentheses appear only for a same-precedence right operand, a
// negation of a product or of another negation, a power whose base is a negation, a power or a
// negative constant, and a comparison used as an operand.
TEST(ModelSpec, ExprTextParenthesisesOnlyWhereTheTreeGroups) {
  const MuExpr a = param_term("a");
  const MuExpr x = data_column("x");
  const std::pair<MuExpr, std::string> cases[] = {
      {sum(sum(a, x), a), "a + x + a"},
      {sum(a, sum(x, a)), "a + (x + a)"},
      {binary(BinaryFn::Sub, a, binary(BinaryFn::Sub, x, a)), "a - (x - a)"},
      {binary(BinaryFn::Mul, sum(a, x), constant(-2.0)), "(a + x) * -2.0"},
      {binary(BinaryFn::Div, a, binary(BinaryFn::Mul, x, a)), "a / (x * a)"},
      {unary(UnaryFn::Neg, binary(BinaryFn::Mul, a, x)), "-(a * x)"},
      {unary(UnaryFn::Neg, unary(UnaryFn::Neg, a)), "-(-a)"},
      {power(unary(UnaryFn::Neg, a), 2.0), "(-a) ** 2.0"},
      {power(power(a, 2.0), 0.5), "(a ** 2.0) ** 0.5"},
      {power(constant(-1.0), 3.0), "(-1.0) ** 3.0"},
      {compare(CompareOp::Lt, compare(CompareOp::Ge, a, x), sum(a, x)), "(a >= x) < a + x"},
      {where(compare(CompareOp::Le, x, a), unary(UnaryFn::Logit, a), sum_all(vector_term("w"))),
       "where(x <= a, logit(a), sum(w))"},
      {sum(indexed_term("w", "g", "x"), matrix_times_param("v", "X")), "w[g] * x + v @ X"},
      {binary(BinaryFn::Mul, param_times_data("b", "x"), indexed_term("w", "g")), "b * x * w[g]"},
      {constant(1e300), "1e+300"},
  };
  // Each tree must render to exactly its expected text, spacing included.
  for (const auto& [expr, text] : cases) EXPECT_EQ(expr_text(expr), text);
}

// Priors and deterministics draw on one pool of names. A vector prior also claims the name of each
// of its entries, so "w" with n entries claims w[0] through w[n-1].
TEST(ModelSpec, ParametersAndDeterministicsShareOneNamespace) {
  ModelBuilder b;
  b.add_prior(prior::Normal{"a", hyper::Fixed{0.0}, hyper::Fixed{1.0}});
  b.add_deterministic(DeterministicSpec{"d", param_term("a")});
  // "w[3]" is free now but blocks a later vector "w" of 4 entries, whose last entry is w[3]. A
  // vector "w" of 3 entries only claims w[0]..w[2], so it still fits.
  b.add_deterministic(DeterministicSpec{"w[3]", param_term("a")});
  EXPECT_EQ(user_error([&] { b.add_prior(prior::HalfFlat{"d"}); }),
            "Parameter 'd' has the name of a deterministic quantity; choose another name");
  EXPECT_EQ(user_error([&] {
              b.add_prior(prior::VectorNormal{"w", 4, hyper::Fixed{0.0}, hyper::Fixed{1.0}});
            }),
            "Vector parameter 'w' (4 entries) would name an entry 'w[3]', which is already a "
            "deterministic quantity; choose another name");
  b.add_prior(prior::VectorNormal{"w", 3, hyper::Fixed{0.0}, hyper::Fixed{1.0}});
  EXPECT_EQ(user_error([&] { b.add_deterministic(DeterministicSpec{"w[0]", param_term("a")}); }),
            "Deterministic 'w[0]' is the name of an entry of vector parameter 'w' (3 entries); "
            "choose another name");
  // Refused declarations leave no trace. Only a and w are priors, and only d and w[3] are
  // deterministics.
  EXPECT_EQ(b.priors.size(), 2u);
  EXPECT_EQ(b.deterministics.size(), 2u);
}

// Every missing-key message lists the bound keys of the relevant kind in binding order: y, x, a.
TEST(ModelSpec, KeyMessagesListKeysInBindingOrder) {
  BoundData d = columns({"y", "x", "a"});
  d.matrices.insert_or_assign("X", BoundMatrix{{1.0}, 1, 1});
  // This mean reads x, which is bound, and w, which is not bound as a 1-D key. Only w can be the
  // missing key.
  const MuExpr mean = sum(param_times_data("b", "x"), param_times_data("c", "w"));
  EXPECT_EQ(user_error([&] { check_likelihood_keys("z", mean, d); }),
            "observed key 'z' not found in bound data. Available 1-D keys: [y, x, a]");
  EXPECT_EQ(user_error([&] { check_likelihood_keys("y", mean, d); }),
            "data key 'w' not found in bound data. Available 1-D keys: [y, x, a]");
  EXPECT_EQ(user_error([&] { check_likelihood_keys("y", matrix_times_param("b", "Z"), d); }),
            "matrix key 'Z' not found in bound data. Available 2-D keys: [X]");
  // The first missing key in left-to-right order is the one reported.
  EXPECT_EQ(user_error([&] {
              // The matrix term comes first from left to right, so M is reported even though q is
              // also unbound.
              validate_expr_keys(sum(matrix_times_param("w", "M"), param_times_data("b", "q")),
                                 d);
            }),
            "matrix key 'M' not found in bound data. Available 2-D keys: [X]");
}

// Binding only matrices still counts as bound data, so the observed key must be a 1-D key. With no
// data at all, nothing is looked up and no error is raised.
TEST(ModelSpec, OnlyMatricesStillRequireTheObservedKeyAndNoDataChecksNothing) {
  BoundData d;
  d.matrices.insert_or_assign("X", BoundMatrix{{1.0}, 1, 1});
  EXPECT_EQ(user_error([&] { check_likelihood_keys("y", param_term("a"), d); }),
            "observed key 'y' not found in bound data. Available 1-D keys: []");
  EXPECT_EQ(user_error([&] { check_likelihood_keys("y", param_times_data("b", "q"), {}); }),
            "<no error>");
}

// add_likelihood refuses the unbound data key x and records nothing. The spec returned by build()
// is a snapshot that later declarations on the builder do not reach.
TEST(ModelSpec, FailedLikelihoodLeavesTheBuilderUnchanged) {
  ModelBuilder b;
  b.data = columns({"y"});
  EXPECT_THROW(b.add_likelihood({"obs", param_times_data("b", "x"), hyper::Fixed{1.0}, "y"}),
               UserError);
  EXPECT_TRUE(b.likelihoods.empty());
  b.add_prior(prior::Normal{"a", hyper::Fixed{0.0}, hyper::Fixed{1.0}});
  b.add_likelihood({"obs", param_term("a"), hyper::Fixed{1.0}, "y"});
  const ModelSpec spec = b.build();
  b.add_prior(prior::Bernoulli{"p", 0.5});
  EXPECT_EQ(spec.likelihoods.size(), 1u);
  EXPECT_EQ(spec.priors.size(), 1u);
}

// build() checks that every parameter a likelihood uses is declared. It does not check data keys,
// since those can still be supplied when sampling.
TEST(ModelSpec, BuildChecksWhatTheBoundDataAllows) {
  ModelBuilder b;
  b.data = columns({"y"});
  b.add_likelihood({"obs", param_term("a"), hyper::Fixed{1.0}, "y"});
  EXPECT_THROW(b.build(), UserError);  // no parameter 'a'
  ModelBuilder later;  // keys that come with sample() are not missed at build()
  later.data = columns({"x"});
  later.add_prior(prior::Normal{"a", hyper::Fixed{0.0}, hyper::Fixed{1.0}});
  // push_back skips the key check that add_likelihood would run on the unbound observed key y.
  later.likelihoods.push_back({"obs", param_term("a"), hyper::Fixed{1.0}, "y"});
  EXPECT_NO_THROW(later.build());
}

// overlay merges map by map. A key in top replaces the same key in base, and keys found only in
// base are kept. A 1-D key "X" can sit beside a 2-D "X", and base itself is not changed.
TEST(ModelSpec, OverlayReplacesPerMapAndKeepsOtherKeys) {
  BoundData base = columns({"x", "y"});
  base.matrices.insert_or_assign("X", BoundMatrix{{1.0, 2.0}, 1, 2});
  BoundData top;
  top.vectors.insert_or_assign("x", {9.0});
  top.vectors.insert_or_assign("X", {7.0});
  const BoundData out = overlay(base, top);
  EXPECT_EQ(*out.vectors.find("x"), std::vector<double>{9.0});
  EXPECT_EQ(*out.vectors.find("y"), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(*out.vectors.find("X"), std::vector<double>{7.0});
  EXPECT_EQ(out.matrices.find("X")->ncols, 2u);
  // The merged keys keep base's order (x, y), followed by keys that only top has (X).
  EXPECT_EQ(out.vectors.joined_keys(), "x, y, X");
  EXPECT_EQ(*base.vectors.find("x"), (std::vector<double>{1.0, 2.0}));
}

}  // namespace
}  // namespace vorpex
