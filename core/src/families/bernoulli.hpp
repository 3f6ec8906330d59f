// Bernoulli family with probability p: a discrete prior on {0, 1}.
#pragma once

#include <algorithm>

namespace vorpex {

// p kept away from 0 and 1, so both log p and log(1 - p) are finite.
inline double clamp_probability(double p) { return std::clamp(p, 1e-12, 0.999999999999); }

}  // namespace vorpex
