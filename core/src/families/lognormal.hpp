// Lognormal likelihood: y > 0 with ln y ~ normal(mu, sigma), sigma > 0; the density of y
// includes the Jacobian -ln y.
#pragma once

#include <array>
#include <cmath>

#include "families/likelihood_family.hpp"
#include "families/prior_family.hpp"
#include "random.hpp"

namespace vorpex {

struct LognormalLikelihood {
  static constexpr const char* kMethod = "lognormal_likelihood";
  static constexpr LikelihoodFamily kFamily = LikelihoodFamily::Lognormal;
  static constexpr std::size_t kParams = 1;  // sigma
  static constexpr std::array<const char*, 1> kParamNames = {"sigma"};
  static constexpr bool kIntegerObservations = false;
  static constexpr const char* kSupportText = "positive and finite";

  static bool in_support(double y) { return y > 0.0 && std::isfinite(y); }
  // -ln y - ln(2 pi) / 2.
  static double obs_constant(double y) { return -std::log(y) - kLogSqrt2Pi; }

  struct Prepared {
    double inv_sigma, log_sigma;
  };
  static Prepared prepare(const double* theta) {
    return {1.0 / theta[0], std::log(theta[0])};
  }

  // -ln sigma - z^2 / 2 with z = (ln y - mu) / sigma.
  static double logp(const Prepared& p, double y, double mu, double& d_mu, double* d_theta) {
    const double z = (std::log(y) - mu) * p.inv_sigma;
    d_mu = z * p.inv_sigma;
    d_theta[0] += (z * z - 1.0) * p.inv_sigma;
    return -p.log_sigma - 0.5 * (z * z);
  }

  // e^(mu + sigma z), z standard normal; NaN when sigma is not positive and finite or the
  // variate overflows.
  static double draw(Rng& rng, double mu, const double* theta) {
    const double sigma = theta[0];
    if (!(sigma > 0.0) || !std::isfinite(sigma)) return std::nan("");
    const double y = std::exp(mu + sigma * rng.normal());
    return std::isfinite(y) ? y : std::nan("");
  }
};

}  // namespace vorpex
