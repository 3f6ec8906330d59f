// Model declarations: hyperparameters, priors, likelihoods, mean expressions and the builder record.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "data.hpp"
#include "families/registry.hpp"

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

// The value of a hyperparameter: a fixed number or the name of another scalar parameter.
namespace hyper {
struct Fixed { double value; };
struct FromParam { std::string name; };
}  // namespace hyper
using Hyper = std::variant<hyper::Fixed, hyper::FromParam>;

// Mean expressions of a normal likelihood. Nodes record names only; compilation resolves them.
struct MuExpr;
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
}  // namespace mu

struct MuExpr {
  std::variant<mu::ParamTimesData, mu::Sum, mu::ParamTerm, mu::MatrixTimesParam, mu::IndexedTerm>
      node;
  // Nesting depth (1 for a leaf). Copying, destroying and compiling a tree recurse once per
  // level, so the operators refuse trees deeper than kMaxMuExprDepth to keep the stack bounded.
  std::size_t depth = 1;
};

inline constexpr std::size_t kMaxMuExprDepth = 10000;

MuExpr param_times_data(std::string param, std::string data_key);
MuExpr param_term(std::string param);
MuExpr matrix_times_param(std::string param, std::string matrix_key);
MuExpr indexed_term(std::string param, std::string index_key,
                    std::optional<std::string> data_key = std::nullopt);
// Throws UserError when the result would be nested deeper than kMaxMuExprDepth.
MuExpr sum(MuExpr left, MuExpr right);

// True when every leaf is a ParamTerm: the mean is one value for all observations.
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

// A frozen model: what build() hands out and what every entry point compiles.
struct ModelSpec {
  std::vector<PriorSpec> priors;
  std::vector<LikelihoodSpec> likelihoods;
  BoundData data;
};

// The mutable builder behind the Python ModelBuilder. Declarations only append.
struct ModelBuilder {
  std::vector<PriorSpec> priors;
  std::vector<LikelihoodSpec> likelihoods;
  BoundData data;

  // Refuses (UserError, builder unchanged) a name already declared or equal to an entry name of
  // a vector parameter ("beta[1]" beside a vector "beta"), either way round: the graph names
  // vector entries that way, and two coordinates of one name would read each other's values.
  void add_prior(PriorSpec prior);
  // Checks the keys against the bound data when there is any (check_likelihood_keys), then
  // appends; on failure the builder is unchanged.
  void add_likelihood(LikelihoodSpec likelihood);
  ModelSpec build() const { return ModelSpec{priors, likelihoods, data}; }
};

}  // namespace vorpex
