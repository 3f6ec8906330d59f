// Bernoulli likelihood on the logit scale: y in {0, 1}, P(y = 1) = logistic(eta).
#pragma once

#include <array>

#include "families/likelihood_family.hpp"
#include "random.hpp"
#include "special.hpp"

namespace vorpex {

struct BernoulliLogitLikelihood {
  static constexpr const char* kMethod = "bernoulli_logit_likelihood";
  static constexpr LikelihoodFamily kFamily = LikelihoodFamily::BernoulliLogit;
  static constexpr std::size_t kParams = 0;
  static constexpr std::array<const char*, 0> kParamNames = {};
  static constexpr bool kIntegerObservations = true;
  static constexpr const char* kSupportText = "0 or 1";

  static bool in_support(double y) { return y == 0.0 || y == 1.0; }
  // Terms that depend on the observation only (summed once per data set by the evaluator).
  static double obs_constant(double) { return 0.0; }

  struct Prepared {};
  static Prepared prepare(const double*) { return {}; }

  // y eta - log(1 + e^eta), with d/deta = y - logistic(eta); both stay finite at |eta| = 700.
  static double logp(const Prepared&, double y, double eta, double& d_eta, double*) {
    d_eta = y - logistic(eta);
    return y * eta - log1p_exp(eta);
  }

  static double draw(Rng& rng, double eta, const double*) {
    return rng.uniform() < logistic(eta) ? 1.0 : 0.0;
  }
};

}  // namespace vorpex
