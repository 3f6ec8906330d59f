// Gamma family: x > 0 with shape alpha > 0 and rate beta > 0; Log transform.
#pragma once

#include <cmath>

#include "special.hpp"

namespace vorpex {

// alpha ln beta - ln Gamma(alpha): the terms of the density that do not depend on x.
inline double gamma_log_norm(double alpha, double beta) {
  return alpha * std::log(beta) - lgamma_lanczos(alpha);
}

}  // namespace vorpex
