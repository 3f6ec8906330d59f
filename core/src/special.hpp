// Special functions the densities need: log-gamma, digamma and the stable forms of
// log(1 + e^x), log(1 + z^2) and the logistic function.
#pragma once

#include <cmath>

namespace vorpex {

// Natural log of the gamma function (six-term Lanczos, gamma = 5); +inf for a <= 0.
double lgamma_lanczos(double a);
// Digamma by upward recurrence to y >= 8 and the asymptotic series; reflection below 0.
double digamma(double a);

// log(1 + e^x) without overflow: x itself above 33 (where e^-x is below the rounding of x),
// log1p(e^x) elsewhere, so e^x is never formed for a large x.
inline double log1p_exp(double x) {
  if (x > 33.0) return x + std::exp(-x);
  return std::log1p(std::exp(x));
}

// The logistic function 1 / (1 + e^-x), computed from the side where the exponential cannot
// overflow, so it is exact to rounding at |x| = 700 and beyond.
inline double logistic(double x) {
  if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
  const double e = std::exp(x);
  return e / (1.0 + e);
}

// log(1 + z^2) without forming z^2 for a large z: log1p(z^2) for |z| <= 1, else
// 2 log|z| + log1p(1 / z^2), finite for every finite z (the heavy-tailed densities' kernel).
inline double log1p_square(double z) {
  const double a = std::fabs(z);
  if (a <= 1.0) return std::log1p(a * a);
  const double r = 1.0 / a;
  return 2.0 * std::log(a) + std::log1p(r * r);
}

// z / (1 + z^2), half the derivative of log1p_square, without forming z^2 for a large z (0 at
// infinity rather than inf / inf).
inline double z_over_one_plus_square(double z) {
  if (std::fabs(z) <= 1.0) return z / (1.0 + z * z);
  return 1.0 / (z + 1.0 / z);
}

}  // namespace vorpex
