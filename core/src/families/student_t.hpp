// Student-t family: x real with degrees of freedom nu > 0, location mu and scale sigma > 0.
#pragma once

#include <cmath>

#include <array>

#include "families/likelihood_family.hpp"
#include "random.hpp"
#include "special.hpp"

namespace vorpex {

// ln Gamma((nu + 1) / 2) - ln Gamma(nu / 2) - ln(pi nu sigma^2) / 2: the terms of the density that
// do not depend on x. The density adds the variate's terms to this in the same order whether or
// not it was computed in advance, so a hoisted constant gives the same bits.
inline double student_t_log_norm(double nu, double sigma) {
  return lgamma_lanczos((nu + 1.0) / 2.0) - lgamma_lanczos(nu / 2.0) -
         0.5 * std::log(3.141592653589793 * nu * sigma * sigma);
}

inline double student_t_value(double norm, double x, double nu, double mu, double sigma) {
  const double z = (x - mu) / sigma;
  return norm - ((nu + 1.0) / 2.0) * std::log(1.0 + z * z / nu);
}

// Student-t likelihood: y real around the mean mu with nu (theta[0]) and sigma (theta[1]).
struct StudentTLikelihood {
  static constexpr const char* kMethod = "student_t_likelihood";
  static constexpr LikelihoodFamily kFamily = LikelihoodFamily::StudentT;
  static constexpr std::size_t kParams = 2;
  static constexpr std::array<const char*, 2> kParamNames = {"nu", "sigma"};
  static constexpr bool kIntegerObservations = false;
  static constexpr const char* kSupportText = "finite";

  static bool in_support(double y) { return std::isfinite(y); }
  static double obs_constant(double) { return 0.0; }

  struct Prepared {
    double nu, sigma, norm, d_norm_nu;
  };
  static Prepared prepare(const double* theta) {
    const double nu = theta[0], sigma = theta[1];
    return {nu, sigma, student_t_log_norm(nu, sigma),
            0.5 * digamma((nu + 1.0) / 2.0) - 0.5 * digamma(nu / 2.0) - 0.5 / nu};
  }

  // norm - (nu + 1) / 2 ln(1 + z^2 / nu), z = (y - mu) / sigma.
  static double logp(const Prepared& p, double y, double mu, double& d_mu, double* d_theta) {
    const double z = (y - mu) / p.sigma;
    const double w = 1.0 + z * z / p.nu;
    const double lw = std::log(w);
    const double g = (p.nu + 1.0) * z / (p.nu * p.sigma * w);
    d_mu = g;
    d_theta[0] += p.d_norm_nu - 0.5 * lw + ((p.nu + 1.0) / 2.0) * z * z / (p.nu * p.nu * w);
    d_theta[1] += g * z - 1.0 / p.sigma;
    return p.norm - ((p.nu + 1.0) / 2.0) * lw;
  }

  // mu + sigma z sqrt(nu / c), z standard normal and c chi-square with nu degrees of freedom.
  static double draw(Rng& rng, double mu, const double* theta) {
    const double nu = theta[0], sigma = theta[1];
    const double z = rng.normal();
    const double c = rng.chi_square(nu);
    return mu + sigma * z * std::sqrt(nu / c);
  }
};

}  // namespace vorpex
