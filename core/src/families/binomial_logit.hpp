// Binomial likelihood on the logit scale: y successes of n trials (n a per-observation column of
// the data), P(success) = logistic(eta).
#pragma once

#include <array>
#include <cmath>

#include "families/likelihood_family.hpp"
#include "random.hpp"
#include "special.hpp"

namespace vorpex {

struct BinomialLogitLikelihood {
  static constexpr const char* kMethod = "binomial_logit_likelihood";
  static constexpr LikelihoodFamily kFamily = LikelihoodFamily::BinomialLogit;
  static constexpr std::size_t kParams = 0;
  static constexpr std::array<const char*, 0> kParamNames = {};
  static constexpr bool kIntegerObservations = true;
  static constexpr const char* kSupportText = "a non-negative integer no larger than its trials";
  // Each observation comes with its trial count: in_support, obs_constant, logp and draw take it
  // after y (registry.hpp, ReadsTrials).
  static constexpr bool kTrials = true;
  static constexpr const char* kTrialsText = "a non-negative integer";

  static bool trials_in_support(double n) { return n >= 0.0 && n == std::floor(n) && n < 0x1p53; }
  static bool in_support(double y, double n) {
    return y >= 0.0 && y == std::floor(y) && y <= n;
  }
  // ln C(n, y): cached once per data set, so a step computes no log-gamma.
  static double obs_constant(double y, double n) {
    return lgamma_lanczos(n + 1.0) - lgamma_lanczos(y + 1.0) - lgamma_lanczos(n - y + 1.0);
  }

  struct Prepared {};
  static Prepared prepare(const double*) { return {}; }

  // y eta - n log(1 + e^eta), with d/deta = y - n logistic(eta), from one exponential as the
  // Bernoulli-logit family forms them (e = e^-|eta| never overflows).
  static double logp(const Prepared&, double y, double n, double eta, double& d_eta, double*) {
    const double e = std::exp(-std::fabs(eta));
    const double inv = 1.0 / (1.0 + e);
    d_eta = y - n * (eta >= 0.0 ? inv : e * inv);
    return y * eta - n * ((eta > 0.0 ? eta : 0.0) + std::log1p(e));
  }

  // A binomial variate drawn with the smaller of the two probabilities, each formed from its own
  // side (logistic(-|eta|)), so that a probability near 1 keeps its complement's precision; NaN
  // for a trial count that is not a non-negative integer below 2^53.
  static double draw(Rng& rng, double eta, const double*, double n) {
    if (!trials_in_support(n)) return std::nan("");
    const double k = rng.binomial(n, logistic(-std::fabs(eta)));
    return eta > 0.0 ? n - k : k;
  }
};

}  // namespace vorpex
