// Half-normal family: x >= 0 with scale sigma > 0 (fixed or a parameter); Log transform.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <string>

#include "families/prior_family.hpp"
#include "graph.hpp"
#include "random.hpp"

namespace vorpex {

// ln(2 / (sqrt(2 pi) sigma)): the terms of the density that do not depend on x.
inline double half_normal_log_norm(double sigma) {
  return std::log(2.0 / (2.5066282746310002 * sigma));
}

struct HalfNormalPrior {
  static constexpr const char* kText = "half-normal prior";
  static constexpr PriorSupport kSupport = PriorSupport::Positive;
  static constexpr std::array<const char*, 1> kParamNames = {"sigma"};
  static constexpr std::array<ParamRule, 1> kRules = {ParamRule::Positive};
  static constexpr bool kHierarchical = true;

  // ---- graph ----
  using Op = op::HalfNormalLogp;
  using VectorOp = op::VectorHalfNormalLogp;
  static std::array<NodeId, 2> operands(const Op& o) { return {o.x, o.sigma}; }
  static std::array<double, 1> vector_params(const VectorOp& o) { return {o.sigma}; }

  // x = exp(u): the density of x plus the log-Jacobian u.
  static NodeId add_prior(Graph& g, const std::string& name, const std::array<NodeId, 1>& q) {
    return add_log_scale_prior<Op>(g, name, q);
  }

  // ---- evaluator ----
  static constexpr std::size_t kSlots = 3;
  static constexpr int kScaleOperand = 1;
  static constexpr unsigned char kHoistMask = operand_bit(1);
  static constexpr unsigned char kFlat = 0;
  static void hoist(const double* v, double* k0, double*) { *k0 = half_normal_log_norm(v[1]); }

  // norm - x^2 / (2 sigma^2) for x >= 0, else -inf; p[0] = 1 in the support (0 outside, where
  // nothing is pushed), then d/dx, d/dsigma.
  static double forward(const PriorArgs& a, double* p) {
    const double x = a.v[0], sigma = a.v[1];
    if (x < 0.0) {
      p[0] = 0.0;
      return -kPriorInf;
    }
    const double norm = a.hoisted ? a.k0 : half_normal_log_norm(sigma);
    const double inv_sigma = a.inv_scale;
    const double inv_var = inv_sigma * inv_sigma;
    p[0] = 1.0;
    p[1] = -x * inv_var;
    p[2] = (x * x * inv_var - 1.0) * inv_sigma;
    return norm - x * x * inv_var * 0.5;
  }
  static unsigned char backward(const PriorArgs&, const double* p, double X, double* d) {
    if (p[0] == 0.0) return 0;
    d[0] = X * p[1];
    d[1] = X * p[2];
    return 0b11;
  }

  // Over log coordinates u_j, with the Jacobian: norm - e^{2u} / (2 sigma^2) + u.
  static double vector_norm(const double* q) { return half_normal_log_norm(q[0]); }
  static double vector_forward(const double* x, std::size_t count, const double* q, double norm,
                               double* p) {
    const double inv_var = 1.0 / (q[0] * q[0]);
    double acc = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
      const double e2 = std::exp(2.0 * x[j]) * inv_var;  // exp(2u) / sigma^2
      acc += norm - 0.5 * e2 + x[j];
      p[j] = 1.0 - e2;
    }
    return acc;
  }

  // ---- prior draw: q = {sigma} already floored and finite ----
  static double draw(Rng& rng, const double* q) { return std::fabs(q[0] * rng.normal() + 0.0); }
};

}  // namespace vorpex
