// Beta likelihood on the logit scale: y in (0, 1) with mean m = logistic(eta) and precision
// phi > 0, i.e. Beta(m phi, (1 - m) phi).
#pragma once

#include <array>
#include <cmath>

#include "families/likelihood_family.hpp"
#include "random.hpp"
#include "special.hpp"

namespace vorpex {

struct BetaLogitLikelihood {
  static constexpr const char* kMethod = "beta_logit_likelihood";
  static constexpr LikelihoodFamily kFamily = LikelihoodFamily::BetaLogit;
  static constexpr std::size_t kParams = 1;  // phi
  static constexpr std::array<const char*, 1> kParamNames = {"phi"};
  static constexpr bool kIntegerObservations = false;
  static constexpr const char* kSupportText = "strictly between 0 and 1";

  static bool in_support(double y) { return y > 0.0 && y < 1.0; }
  // -ln y - ln(1 - y), the parts of (a - 1) ln y + (b - 1) ln(1 - y) free of the parameters.
  static double obs_constant(double y) { return -std::log(y) - std::log1p(-y); }

  struct Prepared {
    double phi, norm, d_norm;  // norm = ln Gamma(phi), d_norm = digamma(phi)
  };
  static Prepared prepare(const double* theta) {
    return {theta[0], lgamma_lanczos(theta[0]), digamma(theta[0])};
  }

  // ln Gamma(phi) - ln Gamma(a) - ln Gamma(b) + a ln y + b ln(1 - y), a = m phi, b = (1 - m) phi,
  // with m and 1 - m each formed from its own side so that neither loses precision near 0.
  static double logp(const Prepared& p, double y, double eta, double& d_eta, double* d_theta) {
    const double m = logistic(eta), mc = logistic(-eta);
    const double a = m * p.phi, b = mc * p.phi;
    const double ly = std::log(y), l1y = std::log1p(-y);
    const double da = ly - digamma(a), db = l1y - digamma(b);  // d/da and d/db
    d_eta = p.phi * (m * mc) * (da - db);
    d_theta[0] += p.d_norm + m * da + mc * db;
    return p.norm - lgamma_lanczos(a) - lgamma_lanczos(b) + a * ly + b * l1y;
  }

  // A beta variate of shapes m phi and (1 - m) phi. A shape that underflows to 0 (|eta| near
  // 745) leaves the limiting point mass at 0 or 1; NaN when phi is not positive and finite.
  static double draw(Rng& rng, double eta, const double* theta) {
    const double phi = theta[0];
    if (!(phi > 0.0) || !std::isfinite(phi)) return std::nan("");
    const double a = logistic(eta) * phi, b = logistic(-eta) * phi;
    if (!(a > 0.0)) return 0.0;
    if (!(b > 0.0)) return 1.0;
    return rng.beta(a, b);
  }
};

}  // namespace vorpex
