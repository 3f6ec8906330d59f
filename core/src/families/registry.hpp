// The distribution families the engine knows, one header each, and the lists that drive the
// builder checks, compilation, the evaluator and the predictive draws: the likelihood families
// and the prior families (VORPEX_PRIOR_FAMILIES).
// Every switch over a list is written without a default, so a family added to an enum without
// its case is a -Wswitch warning (an error under the warnings-clean rule).
#pragma once

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>

#include "families/likelihood_family.hpp"
#include "families/prior_family.hpp"
#include "families/bernoulli.hpp"
#include "families/bernoulli_logit.hpp"
#include "families/beta.hpp"
#include "families/beta_logit.hpp"
#include "families/binomial_logit.hpp"
#include "families/cauchy.hpp"
#include "families/exponential.hpp"
#include "families/flat.hpp"
#include "families/gamma.hpp"
#include "families/gamma_log.hpp"
#include "families/half_cauchy.hpp"
#include "families/half_flat.hpp"
#include "families/half_normal.hpp"
#include "families/half_student_t.hpp"
#include "families/inverse_gamma.hpp"
#include "families/laplace.hpp"
#include "families/lognormal.hpp"
#include "families/lognormal_prior.hpp"
#include "families/negative_binomial_log.hpp"
#include "families/normal.hpp"
#include "families/poisson.hpp"
#include "families/poisson_log.hpp"
#include "families/student_t.hpp"
#include "families/uniform.hpp"
#include "graph.hpp"

namespace vorpex {

// Calls f(F{}) with the family type of a generic (non-normal) likelihood family; the normal
// family, which has no generic node, gives `f_normal()`.
template <class F, class G>
decltype(auto) visit_likelihood_family(LikelihoodFamily family, F&& f, G&& f_normal) {
  switch (family) {
    case LikelihoodFamily::Normal: return f_normal();
    case LikelihoodFamily::StudentT: return f(StudentTLikelihood{});
    case LikelihoodFamily::BernoulliLogit: return f(BernoulliLogitLikelihood{});
    case LikelihoodFamily::PoissonLog: return f(PoissonLogLikelihood{});
    case LikelihoodFamily::NegativeBinomialLog: return f(NegativeBinomialLogLikelihood{});
    case LikelihoodFamily::BinomialLogit: return f(BinomialLogitLikelihood{});
    case LikelihoodFamily::GammaLog: return f(GammaLogLikelihood{});
    case LikelihoodFamily::Lognormal: return f(LognormalLikelihood{});
    case LikelihoodFamily::BetaLogit: return f(BetaLogitLikelihood{});
  }
  return f_normal();  // not reached: every enumerator is a case above
}

// Number of scalar parameters besides the mean (normal: sigma).
inline std::size_t likelihood_param_count(LikelihoodFamily family) {
  return visit_likelihood_family(
      family, [](auto fam) { return decltype(fam)::kParams; }, [] { return std::size_t{1}; });
}

// Whether observations and predictive draws of the family are integers.
inline bool likelihood_is_discrete(LikelihoodFamily family) {
  return visit_likelihood_family(
      family, [](auto fam) { return decltype(fam)::kIntegerObservations; }, [] { return false; });
}

// Whether family F reads a trial count per observation (a data column beside its observations):
// its in_support, obs_constant, logp and draw then take the count after the observation.
template <class F>
concept ReadsTrials = requires { requires F::kTrials; };

inline bool likelihood_reads_trials(LikelihoodFamily family) {
  return visit_likelihood_family(
      family, [](auto fam) { return ReadsTrials<decltype(fam)>; }, [] { return false; });
}

// The family's observation-only terms of observation y (with trial count n where it reads one).
template <class F>
inline double family_obs_constant(double y, double n) {
  if constexpr (ReadsTrials<F>) {
    return F::obs_constant(y, n);
  } else {
    (void)n;
    return F::obs_constant(y);
  }
}

// The family's log density of observation y (trial count n where it reads one) at mean m, with
// d/dm in d_mean and the parameter derivatives added to d_theta.
template <class F>
__attribute__((always_inline)) inline double family_logp(const typename F::Prepared& p, double y,
                                                         double n, double m, double& d_mean,
                                                         double* d_theta) {
  if constexpr (ReadsTrials<F>) {
    return F::logp(p, y, n, m, d_mean, d_theta);
  } else {
    (void)n;
    return F::logp(p, y, m, d_mean, d_theta);
  }
}

// A replicated observation of family F at mean m (trial count n where it reads one).
template <class F>
inline double family_draw(Rng& rng, double m, const double* theta, double n) {
  if constexpr (ReadsTrials<F>) {
    return F::draw(rng, m, theta, n);
  } else {
    (void)n;
    return F::draw(rng, m, theta);
  }
}

// ---- prior families ----

// Every prior family, one line each: X(enumerator, header type). The list expands into the
// PriorFamily enumeration, the evaluator's step codes and cases, and the visitors below.
#define VORPEX_PRIOR_FAMILIES(X)   \
  X(Normal, NormalPrior)           \
  X(HalfNormal, HalfNormalPrior)   \
  X(StudentT, StudentTPrior)       \
  X(Uniform, UniformPrior)         \
  X(Bernoulli, BernoulliPrior)     \
  X(Poisson, PoissonPrior)         \
  X(Gamma, GammaPrior)             \
  X(Beta, BetaPrior)               \
  X(Flat, FlatPrior)               \
  X(HalfFlat, HalfFlatPrior)       \
  X(HalfCauchy, HalfCauchyPrior)   \
  X(HalfStudentT, HalfStudentTPrior) \
  X(Cauchy, CauchyPrior)           \
  X(Exponential, ExponentialPrior) \
  X(Lognormal, LognormalPrior)     \
  X(InverseGamma, InverseGammaPrior) \
  X(Laplace, LaplacePrior)

#define VORPEX_PRIOR_ENUMERATOR(name, type) name,
enum class PriorFamily : unsigned char { VORPEX_PRIOR_FAMILIES(VORPEX_PRIOR_ENUMERATOR) };
#undef VORPEX_PRIOR_ENUMERATOR
#define VORPEX_PRIOR_COUNT(name, type) +1
inline constexpr std::size_t kPriorFamilyCount = 0 VORPEX_PRIOR_FAMILIES(VORPEX_PRIOR_COUNT);
#undef VORPEX_PRIOR_COUNT

// The enumerator of header type F.
template <class F>
constexpr PriorFamily prior_family_of() {
#define VORPEX_PRIOR_OF_TYPE(name, type) \
  if constexpr (std::is_same_v<F, type>) return PriorFamily::name; else
  VORPEX_PRIOR_FAMILIES(VORPEX_PRIOR_OF_TYPE) static_assert(sizeof(F) == 0, "not a prior family");
#undef VORPEX_PRIOR_OF_TYPE
}

// Calls f(F{}) with the header type of a prior family.
template <class F>
decltype(auto) visit_prior_family(PriorFamily family, F&& f) {
#define VORPEX_PRIOR_VISIT_CASE(name, type) \
  case PriorFamily::name: return f(type{});
  switch (family) { VORPEX_PRIOR_FAMILIES(VORPEX_PRIOR_VISIT_CASE) }
#undef VORPEX_PRIOR_VISIT_CASE
  return f(NormalPrior{});  // not reached: every enumerator is a case above
}

// Calls f(F{}) for every prior family in list order.
template <class F>
void for_each_prior_family(F&& f) {
#define VORPEX_PRIOR_EACH(name, type) f(type{});
  VORPEX_PRIOR_FAMILIES(VORPEX_PRIOR_EACH)
#undef VORPEX_PRIOR_EACH
}

// The prior header types in list order, closed by a void.
template <class... F>
struct PriorTypeList {};
#define VORPEX_PRIOR_TYPE(name, type) type,
using PriorTypes = PriorTypeList<VORPEX_PRIOR_FAMILIES(VORPEX_PRIOR_TYPE) void>;
#undef VORPEX_PRIOR_TYPE

template <class T, class List>
struct FindPriorOf;
template <class T>
struct FindPriorOf<T, PriorTypeList<void>> {
  using scalar = void;
  using vector = void;
};
template <class T, class F, class... Rest>
struct FindPriorOf<T, PriorTypeList<F, Rest...>> {
  using next = FindPriorOf<T, PriorTypeList<Rest...>>;
  using scalar = std::conditional_t<std::is_same_v<typename F::Op, T>, F, typename next::scalar>;
  using vector =
      std::conditional_t<std::is_same_v<typename F::VectorOp, T>, F, typename next::vector>;
};

// The family whose scalar density node is T, and the family whose block density node is T
// (void when T is not one).
template <class T>
using PriorOfOp = typename FindPriorOf<T, PriorTypes>::scalar;
template <class T>
using PriorOfVectorOp = typename FindPriorOf<T, PriorTypes>::vector;

// Whether a family's parameters can be widened into a block (the discrete ones cannot).
template <class F>
inline constexpr bool kHasVectorForm = !std::is_void_v<typename F::VectorOp>;

// Adds family F's density over coordinates [start, start + count) with fixed parameters q (a
// block node is {start, count, parameters in header order}) as a term of the graph.
template <class F, std::size_t N>
NodeId add_prior_block(Graph& g, std::size_t start, std::size_t count,
                       const std::array<double, N>& q) {
  const NodeId id = g.add_node(
      std::apply([&](auto... v) { return typename F::VectorOp{start, count, v...}; }, q));
  g.logp_terms.push_back(id);
  return id;
}

}  // namespace vorpex
