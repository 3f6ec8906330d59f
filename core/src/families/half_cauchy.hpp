// Half-Cauchy family: x >= 0 with scale sigma > 0 (fixed or a parameter), density
// 2 / (pi sigma (1 + (x / sigma)^2)); Log transform.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <string>

#include "families/prior_family.hpp"
#include "graph.hpp"
#include "random.hpp"
#include "special.hpp"

namespace vorpex {

inline constexpr double kLogTwoOverPi = -0.4515827052894548;  // ln(2 / pi)

struct HalfCauchyPrior {
  static constexpr const char* kText = "half-Cauchy prior";
  static constexpr PriorSupport kSupport = PriorSupport::Positive;
  static constexpr std::array<const char*, 1> kParamNames = {"sigma"};
  static constexpr std::array<ParamRule, 1> kRules = {ParamRule::Positive};
  static constexpr bool kHierarchical = true;

  // ---- graph ----
  using Op = op::HalfCauchyLogp;
  using VectorOp = op::VectorHalfCauchyLogp;
  static std::array<NodeId, 2> operands(const Op& o) { return {o.x, o.sigma}; }
  static std::array<double, 1> vector_params(const VectorOp& o) { return {o.sigma}; }

  // x = exp(u): the density of x plus the log-Jacobian u.
  static NodeId add_prior(Graph& g, const std::string& name, const std::array<NodeId, 1>& q) {
    return add_log_scale_prior<Op>(g, name, q);
  }

  // ---- evaluator ----
  static constexpr std::size_t kSlots = 3;
  static constexpr int kScaleOperand = 1;         // sigma: its log and reciprocal are kept
  static constexpr unsigned char kHoistMask = 0;  // nothing to hoist past the scale's log
  static constexpr unsigned char kFlat = 0;
  static void hoist(const double*, double*, double*) {}

  // ln(2 / pi) - ln sigma - ln(1 + z^2), z = x / sigma, for x >= 0, else -inf; p[0] = 1 in the
  // support (0 outside, where nothing is pushed), then d/dx, d/dsigma.
  static double forward(const PriorArgs& a, double* p) {
    const double x = a.v[0];
    if (x < 0.0) {
      p[0] = 0.0;
      return -kPriorInf;
    }
    const double z = x * a.inv_scale;
    const double w = z_over_one_plus_square(z);
    p[0] = 1.0;
    p[1] = -2.0 * w * a.inv_scale;
    p[2] = (2.0 * z * w - 1.0) * a.inv_scale;
    return kLogTwoOverPi - a.log_scale - log1p_square(z);
  }
  static unsigned char backward(const PriorArgs&, const double* p, double X, double* d) {
    if (p[0] == 0.0) return 0;
    d[0] = X * p[1];
    d[1] = X * p[2];
    return 0b11;
  }

  // Over log coordinates u_j, with the Jacobian: norm - ln(1 + e^{2 (u - ln sigma)}) + u, the
  // logarithm taken as log1p_exp so a large u does not overflow.
  static double vector_norm(const double* q) { return kLogTwoOverPi - std::log(q[0]); }
  static double vector_forward(const double* x, std::size_t count, const double* q, double norm,
                               double* p) {
    const double log_sigma = std::log(q[0]);
    double acc = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
      const double t = 2.0 * (x[j] - log_sigma);
      acc += norm - log1p_exp(t) + x[j];
      p[j] = 1.0 - 2.0 * logistic(t);
    }
    return acc;
  }

  // sigma tan(pi U / 2) with U uniform on [0, 1): the quantile function of the half-Cauchy.
  static double draw(Rng& rng, const double* q) {
    return q[0] * std::tan(1.5707963267948966 * rng.uniform());
  }
};

}  // namespace vorpex
