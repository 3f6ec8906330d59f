// The distribution families the engine knows, one header each, and the list of likelihood
// families that drives the builder checks, compilation, the evaluator and the predictive draws.
// Every switch over the list is written without a default, so a family added to the enum without
// its case is a -Wswitch warning (an error under the warnings-clean rule).
#pragma once

#include <cstddef>

#include "families/bernoulli.hpp"
#include "families/likelihood_family.hpp"
#include "families/bernoulli_logit.hpp"
#include "families/beta.hpp"
#include "families/gamma.hpp"
#include "families/half_normal.hpp"
#include "families/negative_binomial_log.hpp"
#include "families/poisson_log.hpp"
#include "families/student_t.hpp"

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

}  // namespace vorpex
