// Negative binomial likelihood on the log scale: y in {0, 1, 2, ...} with mean mu = e^eta and
// variance mu + mu^2 / phi, phi > 0 (the gamma-Poisson mixture with shape phi).
#pragma once

#include <cmath>

#include <array>

#include "families/likelihood_family.hpp"
#include "random.hpp"
#include "special.hpp"

namespace vorpex {

struct NegativeBinomialLogLikelihood {
  static constexpr const char* kMethod = "negative_binomial_log_likelihood";
  static constexpr LikelihoodFamily kFamily = LikelihoodFamily::NegativeBinomialLog;
  static constexpr std::size_t kParams = 1;  // phi
  static constexpr std::array<const char*, 1> kParamNames = {"phi"};
  static constexpr bool kIntegerObservations = true;
  static constexpr const char* kSupportText = "a non-negative integer";

  static bool in_support(double y) { return y >= 0.0 && y == std::floor(y) && y < 0x1p53; }
  static double obs_constant(double y) { return -lgamma_lanczos(y + 1.0); }

  struct Prepared {
    double phi, log_phi, norm, d_norm;  // norm = phi ln phi - ln Gamma(phi), d_norm its derivative
  };
  static Prepared prepare(const double* theta) {
    const double phi = theta[0];
    const double lp = std::log(phi);
    return {phi, lp, phi * lp - lgamma_lanczos(phi), lp + 1.0 - digamma(phi)};
  }

  // ln Gamma(y + phi) + phi ln phi - ln Gamma(phi) + y eta - (y + phi) ln(phi + e^eta), with
  // ln(phi + e^eta) = ln phi + log1p_exp(eta - ln phi) so that no e^eta is formed.
  static double logp(const Prepared& p, double y, double eta, double& d_eta, double* d_theta) {
    const double t = eta - p.log_phi;
    const double log_sum = p.log_phi + log1p_exp(t);  // ln(phi + mu)
    const double w = logistic(t);                       // mu / (phi + mu)
    d_eta = y - (y + p.phi) * w;
    d_theta[0] += digamma(y + p.phi) + p.d_norm - log_sum - (y + p.phi) * (1.0 - w) / p.phi;
    return lgamma_lanczos(y + p.phi) + p.norm + y * eta - (y + p.phi) * log_sum;
  }

  // A Poisson draw at a gamma(phi, mu / phi) rate; NaN when mu, phi or the rate is not finite.
  static double draw(Rng& rng, double eta, const double* theta) {
    const double phi = theta[0];
    const double scale = std::exp(eta) / phi;
    if (!std::isfinite(scale) || !(phi > 0.0) || !std::isfinite(phi)) return std::nan("");
    const double lambda = rng.gamma(phi, scale);
    if (!std::isfinite(lambda)) return std::nan("");
    return rng.poisson(lambda);
  }
};

}  // namespace vorpex
