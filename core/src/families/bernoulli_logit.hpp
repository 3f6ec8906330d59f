// Bernoulli likelihood on the logit scale: y in {0, 1}, P(y = 1) = logistic(eta).
#pragma once

#include <array>
#include <cmath>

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

  // y eta - log(1 + e^eta), with d/deta = y - logistic(eta), from one exponential: with
  // e = e^-|eta| (never above 1, so nothing overflows at |eta| = 700), log(1 + e^eta) is
  // max(eta, 0) + log1p(e) and logistic(eta) is 1 / (1 + e) or e / (1 + e).
  static double logp(const Prepared&, double y, double eta, double& d_eta, double*) {
    const double e = std::exp(-std::fabs(eta));
    const double inv = 1.0 / (1.0 + e);
    d_eta = y - (eta >= 0.0 ? inv : e * inv);
    return y * eta - ((eta > 0.0 ? eta : 0.0) + std::log1p(e));
  }

  static double draw(Rng& rng, double eta, const double*) {
    return rng.uniform() < logistic(eta) ? 1.0 : 0.0;
  }
};

}  // namespace vorpex
