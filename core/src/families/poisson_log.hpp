// Poisson likelihood on the log scale: y in {0, 1, 2, ...} with rate e^eta.
#pragma once

#include <cmath>

#include <array>

#include "families/likelihood_family.hpp"
#include "random.hpp"
#include "special.hpp"

namespace vorpex {

struct PoissonLogLikelihood {
  static constexpr const char* kMethod = "poisson_log_likelihood";
  static constexpr LikelihoodFamily kFamily = LikelihoodFamily::PoissonLog;
  static constexpr std::size_t kParams = 0;
  static constexpr std::array<const char*, 0> kParamNames = {};
  static constexpr bool kIntegerObservations = true;
  static constexpr const char* kSupportText = "a non-negative integer";

  static bool in_support(double y) { return y >= 0.0 && y == std::floor(y) && y < 0x1p53; }
  // -ln y!: cached once per data set, so a step computes no log-gamma.
  static double obs_constant(double y) { return -lgamma_lanczos(y + 1.0); }

  struct Prepared {};
  static Prepared prepare(const double*) { return {}; }

  // y eta - e^eta, with d/deta = y - e^eta.
  static double logp(const Prepared&, double y, double eta, double& d_eta, double*) {
    const double rate = std::exp(eta);
    d_eta = y - rate;
    return y * eta - rate;
  }

  // NaN when the rate e^eta is not finite: no count can be drawn.
  static double draw(Rng& rng, double eta, const double*) {
    const double rate = std::exp(eta);
    if (!std::isfinite(rate)) return std::nan("");
    return rng.poisson(rate);
  }
};

}  // namespace vorpex
