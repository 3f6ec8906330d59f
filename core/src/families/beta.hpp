// Beta family: 0 < x < 1 with shapes alpha, beta > 0; Logit transform.
#pragma once

#include <cmath>
#include <limits>

#include "special.hpp"

namespace vorpex {

// ln B(alpha, beta)^-1: the terms of the density that do not depend on x.
inline double beta_log_norm(double alpha, double beta) {
  return lgamma_lanczos(alpha + beta) - lgamma_lanczos(alpha) - lgamma_lanczos(beta);
}

// The density given its norm; -inf outside (0, 1).
inline double beta_value(double norm, double x, double alpha, double beta) {
  if (x <= 0.0 || x >= 1.0) return -std::numeric_limits<double>::infinity();
  return norm + (alpha - 1.0) * std::log(x) + (beta - 1.0) * std::log(1.0 - x);
}

}  // namespace vorpex
