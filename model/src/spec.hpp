// Model declarations: hyperparameters, priors, likelihoods, mean expressions and the builder record.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "data.hpp"
#include "families/registry.hpp"
#include "ops/elementwise.hpp"

namespace vorpex {

// Owning pointer with value semantics: copying it copies the pointee, so a tree of Boxes is
// always deep-copied and never shared.
template <class T>
class Box {
 public:
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  const T& operator*() const { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

struct MuExpr;

// The value of a distribution parameter: a fixed number, the name of another scalar parameter,
// or an expression (a scalar, or a column of the length the distribution's variate has).
namespace hyper {
struct Fixed { double value; };
struct FromParam { std::string name; };
struct FromExpr { Box<MuExpr> expr; };
}  // namespace hyper
using Hyper = std::variant<hyper::Fixed, hyper::FromParam, hyper::FromExpr>;

// UnaryFn, BinaryFn and CompareOp, the functions, operators and comparisons of expressions, are
// the engine's own (ops/elementwise.hpp).

// Expressions: the mean of a likelihood and any distribution parameter. Nodes record names
// only; compilation resolves them and gives each a shape (a scalar, or a column of some length,
// with scalars broadcast). The first five forms are the linear building blocks the compiler
// fuses (sums of param * column, matrix products, gathers); the rest are general.
namespace mu {
struct ParamTimesData { std::string param; std::string data_key; };
struct Sum { Box<MuExpr> left; Box<MuExpr> right; };
struct ParamTerm { std::string param; };
struct MatrixTimesParam { std::string param; std::string matrix_key; };
// param[index_key]: observation i gets entry idx_i of the vector parameter, where the integer
// column `index_key` holds each observation's group number; with `data_key` that entry is
// multiplied by the observation's value in that column (a varying slope).
struct IndexedTerm {
  std::string param;
  std::string index_key;
  std::optional<std::string> data_key;
};
struct Constant { double value; };
// A bound data column by key (b.data("x"), or a string operand of arithmetic).
struct DataColumn { std::string key; };
// A vector parameter as a whole: a column of its entries.
struct VectorTerm { std::string param; };
struct Unary { UnaryFn fn; Box<MuExpr> a; };
// a op b elementwise; addition of any two expressions is a Sum.
struct Binary { BinaryFn fn; Box<MuExpr> a; Box<MuExpr> b; };
// a ** exponent for a fixed exponent.
struct Power { Box<MuExpr> a; double exponent; };
// 1.0 where lhs op rhs holds, else 0.0 (no derivative); the condition of a Where.
struct Compare { CompareOp op; Box<MuExpr> lhs; Box<MuExpr> rhs; };
// then where cond is non-zero, else otherwise, elementwise.
struct Where { Box<MuExpr> cond; Box<MuExpr> then; Box<MuExpr> otherwise; };
// The sum of a column's entries (a scalar's sum is itself).
struct SumAll { Box<MuExpr> a; };
// src[index_key]: row i is entry idx_i of column src, the integer column `index_key` holding
// each row's position in src (a group-level expression read at each observation's group).
struct Gather { Box<MuExpr> src; std::string index_key; };
}  // namespace mu

struct MuExpr {
  std::variant<mu::ParamTimesData, mu::Sum, mu::ParamTerm, mu::MatrixTimesParam, mu::IndexedTerm,
               mu::Constant, mu::DataColumn, mu::VectorTerm, mu::Unary, mu::Binary, mu::Power,
               mu::Compare, mu::Where, mu::SumAll, mu::Gather>
      node;
  // Nesting depth (1 for a leaf). Copying, destroying and compiling a tree recurse once per
  // level, so the operators refuse trees deeper than kMaxMuExprDepth to keep the stack bounded.
  std::size_t depth = 1;
};

inline constexpr std::size_t kMaxMuExprDepth = 10000;

// Calls f on each direct sub-expression of expr, left to right.
template <class F>
void for_each_child(const MuExpr& expr, F&& f) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, mu::Sum>) {
          f(*e.left);
          f(*e.right);
        } else if constexpr (std::is_same_v<T, mu::Unary> || std::is_same_v<T, mu::Power> ||
                             std::is_same_v<T, mu::SumAll>) {
          f(*e.a);
        } else if constexpr (std::is_same_v<T, mu::Gather>) {
          f(*e.src);
        } else if constexpr (std::is_same_v<T, mu::Binary>) {
          f(*e.a);
          f(*e.b);
        } else if constexpr (std::is_same_v<T, mu::Compare>) {
          f(*e.lhs);
          f(*e.rhs);
        } else if constexpr (std::is_same_v<T, mu::Where>) {
          f(*e.cond);
          f(*e.then);
          f(*e.otherwise);
        }
      },
      expr.node);
}

MuExpr param_times_data(std::string param, std::string data_key);
MuExpr param_term(std::string param);
MuExpr matrix_times_param(std::string param, std::string matrix_key);
MuExpr indexed_term(std::string param, std::string index_key,
                    std::optional<std::string> data_key = std::nullopt);
// Throws UserError when the result would be nested deeper than kMaxMuExprDepth.
MuExpr sum(MuExpr left, MuExpr right);
MuExpr constant(double value);
MuExpr data_column(std::string key);
MuExpr vector_term(std::string param);
MuExpr unary(UnaryFn fn, MuExpr a);
MuExpr binary(BinaryFn fn, MuExpr a, MuExpr b);
MuExpr power(MuExpr a, double exponent);
MuExpr compare(CompareOp op, MuExpr lhs, MuExpr rhs);
MuExpr where(MuExpr cond, MuExpr then, MuExpr otherwise);
MuExpr sum_all(MuExpr a);
MuExpr gather(MuExpr src, std::string index_key);

// Whether the tree uses only the linear building blocks (ParamTimesData, Sum, ParamTerm,
// MatrixTimesParam, IndexedTerm): such a mean compiles exactly as it always has.
bool is_linear_form(const MuExpr& expr);
// The names of the function and comparison as the Python surface spells them ("exp", "<").
const char* unary_fn_name(UnaryFn fn);
const char* compare_op_text(CompareOp op);
// The expression as Python operators and vorpex.math functions would write it, with names and
// data keys bare and only the parentheses the tree's grouping needs: "exp(b0 + b1 * x)",
// "where(t < s, early, late)", "w @ X", "a[g] * x".
std::string expr_text(const MuExpr& expr);

// True when every leaf is a ParamTerm: the mean is one value for all observations. (Used for the
// linear forms; the compiler gives general expressions their shapes from the bound data.)
bool is_scalar(const MuExpr& expr);

// One declared prior. Every variant starts with the parameter's name, names its family header
// (Family) and lists its parameters in that header's order (params()).
namespace prior {
// noncentered: the sampler moves z ~ N(0, 1) and the parameter is mu + sigma * z (only when mu
// or sigma is a parameter; with both fixed the flag changes nothing).
struct Normal {
  using Family = NormalPrior;
  std::string name; Hyper mu; Hyper sigma; bool noncentered = false;
  std::array<Hyper, 2> params() const { return {mu, sigma}; }
};
struct HalfNormal {
  using Family = HalfNormalPrior;
  std::string name; Hyper sigma;
  std::array<Hyper, 1> params() const { return {sigma}; }
};
struct StudentT {
  using Family = StudentTPrior;
  std::string name; double nu; double mu; double sigma;
  std::array<double, 3> params() const { return {nu, mu, sigma}; }
};
struct Uniform {
  using Family = UniformPrior;
  std::string name; double lower; double upper;
  std::array<double, 2> params() const { return {lower, upper}; }
};
struct Bernoulli {
  using Family = BernoulliPrior;
  std::string name; double p;
  std::array<double, 1> params() const { return {p}; }
};
struct Poisson {
  using Family = PoissonPrior;
  std::string name; double lam;
  std::array<double, 1> params() const { return {lam}; }
};
struct Gamma {
  using Family = GammaPrior;
  std::string name; double alpha; double beta;
  std::array<double, 2> params() const { return {alpha, beta}; }
};
struct Beta {
  using Family = BetaPrior;
  std::string name; double alpha; double beta;
  std::array<double, 2> params() const { return {alpha, beta}; }
};
struct Flat {
  using Family = FlatPrior;
  std::string name;
  std::array<double, 0> params() const { return {}; }
};
struct HalfFlat {
  using Family = HalfFlatPrior;
  std::string name;
  std::array<double, 0> params() const { return {}; }
};
struct HalfCauchy {
  using Family = HalfCauchyPrior;
  std::string name; Hyper sigma;
  std::array<Hyper, 1> params() const { return {sigma}; }
};
struct HalfStudentT {
  using Family = HalfStudentTPrior;
  std::string name; Hyper nu; Hyper sigma;
  std::array<Hyper, 2> params() const { return {nu, sigma}; }
};
struct Cauchy {
  using Family = CauchyPrior;
  std::string name; Hyper mu; Hyper sigma;
  std::array<Hyper, 2> params() const { return {mu, sigma}; }
};
struct Exponential {
  using Family = ExponentialPrior;
  std::string name; double rate;
  std::array<double, 1> params() const { return {rate}; }
};
struct Lognormal {
  using Family = LognormalPrior;
  std::string name; Hyper mu; Hyper sigma;
  std::array<Hyper, 2> params() const { return {mu, sigma}; }
};
struct InverseGamma {
  using Family = InverseGammaPrior;
  std::string name; double alpha; double beta;
  std::array<double, 2> params() const { return {alpha, beta}; }
};
struct Laplace {
  using Family = LaplacePrior;
  std::string name; Hyper mu; Hyper scale;
  std::array<Hyper, 2> params() const { return {mu, scale}; }
};
struct VectorNormal {
  using Family = NormalPrior;
  std::string name;
  std::size_t n;
  Hyper mu;
  Hyper sigma;
  bool noncentered = false;
};
}  // namespace prior
using PriorSpec = std::variant<prior::Normal, prior::HalfNormal, prior::StudentT, prior::Uniform,
                               prior::Bernoulli, prior::Poisson, prior::Gamma, prior::Beta,
                               prior::VectorNormal, prior::Flat, prior::HalfFlat,
                               prior::HalfCauchy, prior::HalfStudentT, prior::Cauchy,
                               prior::Exponential, prior::Lognormal, prior::InverseGamma,
                               prior::Laplace>;

const std::string& prior_name(const PriorSpec& prior);

// One declared likelihood. A normal likelihood reads `sigma`; the other families read their
// parameters from `params`, in the order of the family's header (student-t: nu, sigma; negative
// binomial: phi; Bernoulli-logit and Poisson-log: none), and leave `sigma` at 1.
struct LikelihoodSpec {
  std::string name;
  MuExpr mu_expr;
  Hyper sigma;
  std::string observed_key;
  LikelihoodFamily family = LikelihoodFamily::Normal;
  std::vector<Hyper> params = {};
  // The data key of the trial counts, for a family that reads them (binomial-logit); else empty.
  std::optional<std::string> trials_key = std::nullopt;
};

// A derived quantity: an expression of the parameters (and data) recorded per kept draw.
struct DeterministicSpec {
  std::string name;
  MuExpr expr;
};

// A frozen model: what build() hands out and what every entry point compiles.
struct ModelSpec {
  std::vector<PriorSpec> priors;
  std::vector<LikelihoodSpec> likelihoods;
  BoundData data;
  std::vector<DeterministicSpec> deterministics = {};
};

// The mutable builder behind the Python ModelBuilder. Declarations only append.
struct ModelBuilder {
  std::vector<PriorSpec> priors;
  std::vector<LikelihoodSpec> likelihoods;
  BoundData data;
  std::vector<DeterministicSpec> deterministics;

  // Refuses (UserError, builder unchanged) a name already declared or equal to an entry name of
  // a vector parameter ("beta[1]" beside a vector "beta"), either way round: the graph names
  // vector entries that way, and two coordinates of one name would read each other's values.
  // A name (or entry name) already taken by a deterministic quantity is refused too: draws of
  // both are recorded under their names.
  void add_prior(PriorSpec prior);
  // Checks the keys against the bound data when there is any (check_likelihood_keys), then
  // appends; on failure the builder is unchanged.
  void add_likelihood(LikelihoodSpec likelihood);
  // Refuses (UserError, builder unchanged) a name already used by a parameter, an entry of a
  // vector parameter or another deterministic quantity.
  void add_deterministic(DeterministicSpec det);
  // The frozen model, checked against the bound data as far as that data allows (see
  // validate_model): a problem sample() would meet with that data is a UserError here.
  ModelSpec build() const;
};

}  // namespace vorpex
