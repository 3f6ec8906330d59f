// Gamma likelihood on the log scale: y > 0 with mean mu = e^eta and shape alpha > 0 (rate
// alpha / mu, variance mu^2 / alpha).
#pragma once

#include <array>
#include <cmath>

#include "families/likelihood_family.hpp"
#include "random.hpp"
#include "special.hpp"

namespace vorpex {

struct GammaLogLikelihood {
  static constexpr const char* kMethod = "gamma_log_likelihood";
  static constexpr LikelihoodFamily kFamily = LikelihoodFamily::GammaLog;
  static constexpr std::size_t kParams = 1;  // alpha
  static constexpr std::array<const char*, 1> kParamNames = {"shape"};
  static constexpr bool kIntegerObservations = false;
  static constexpr const char* kSupportText = "positive and finite";

  static bool in_support(double y) { return y > 0.0 && std::isfinite(y); }
  // -ln y, the part of (alpha - 1) ln y that does not depend on alpha.
  static double obs_constant(double y) { return -std::log(y); }

  struct Prepared {
    double alpha, norm, d_norm;  // norm = alpha ln alpha - ln Gamma(alpha), d_norm its derivative
  };
  static Prepared prepare(const double* theta) {
    const double alpha = theta[0];
    const double la = std::log(alpha);
    return {alpha, alpha * la - lgamma_lanczos(alpha), la + 1.0 - digamma(alpha)};
  }

  // norm + alpha (t - e^t) with t = ln y - eta (ln(y / mu)), so that y / mu is formed as one
  // exponential that overflows only when the density is 0 in doubles anyway.
  static double logp(const Prepared& p, double y, double eta, double& d_eta, double* d_theta) {
    const double t = std::log(y) - eta;
    const double r = std::exp(t);  // y / mu
    d_eta = p.alpha * (r - 1.0);
    d_theta[0] += p.d_norm + t - r;
    return p.norm + p.alpha * (t - r);
  }

  // A gamma variate of shape alpha and scale mu / alpha; NaN when that scale is not positive
  // and finite.
  static double draw(Rng& rng, double eta, const double* theta) {
    const double alpha = theta[0];
    const double scale = std::exp(eta) / alpha;
    if (!(alpha > 0.0) || !std::isfinite(alpha) || !(scale > 0.0) || !std::isfinite(scale)) {
      return std::nan("");
    }
    return rng.gamma(alpha, scale);
  }
};

}  // namespace vorpex
