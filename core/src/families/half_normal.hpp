// Half-normal family: x >= 0 with scale sigma > 0; Log transform.
#pragma once

#include <cmath>

namespace vorpex {

// ln(2 / (sqrt(2 pi) sigma)): the terms of the density that do not depend on x.
inline double half_normal_log_norm(double sigma) {
  return std::log(2.0 / (2.5066282746310002 * sigma));
}

}  // namespace vorpex
