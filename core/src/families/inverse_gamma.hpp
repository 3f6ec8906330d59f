// Inverse-gamma family: x > 0 with shape alpha > 0 and scale beta > 0 (fixed), density
// beta^alpha / Gamma(alpha) x^(-alpha - 1) e^(-beta / x); Log transform.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <string>

#include "families/gamma.hpp"
#include "families/prior_family.hpp"
#include "graph.hpp"
#include "random.hpp"
#include "special.hpp"

namespace vorpex {

struct InverseGammaPrior {
  static constexpr const char* kText = "inverse-gamma prior";
  static constexpr PriorSupport kSupport = PriorSupport::Positive;
  static constexpr std::array<const char*, 2> kParamNames = {"alpha", "beta"};
  static constexpr std::array<ParamRule, 2> kRules = {ParamRule::Positive, ParamRule::Positive};
  static constexpr std::array<ParamRule, 2> kDrawRules = kRules;
  static constexpr bool kHierarchical = false;

  // ---- graph ----
  using Op = op::InverseGammaLogp;
  using VectorOp = op::VectorInverseGammaLogp;
  static std::array<NodeId, 3> operands(const Op& o) { return {o.x, o.alpha, o.beta}; }
  static std::array<double, 2> vector_params(const VectorOp& o) { return {o.alpha, o.beta}; }

  // x = exp(u): the density of x plus the log-Jacobian u.
  static NodeId add_prior(Graph& g, const std::string& name, const std::array<double, 2>& q) {
    return add_log_scale_prior<Op>(g, name, q);
  }

  // ---- evaluator ----
  static constexpr std::size_t kSlots = 4;
  static constexpr int kScaleOperand = -1;
  static constexpr unsigned char kHoistMask = operand_bit(1) | operand_bit(2);
  static constexpr unsigned char kFlat = 0;
  // The normalising terms are the gamma family's: alpha ln beta - ln Gamma(alpha).
  static void hoist(const double* v, double* k0, double*) { *k0 = gamma_log_norm(v[1], v[2]); }

  // norm - (alpha + 1) ln x - beta / x for x > 0, else -inf; p[0] = 1 in the support, then
  // d/dx, d/dalpha (only when alpha receives it), d/dbeta.
  static double forward(const PriorArgs& a, double* p) {
    const double x = a.v[0], alpha = a.v[1], beta = a.v[2];
    if (x <= 0.0) {
      p[0] = 0.0;
      return -kPriorInf;
    }
    const double norm = a.hoisted ? a.k0 : gamma_log_norm(alpha, beta);
    const double lx = std::log(x);
    const double ix = 1.0 / x;
    p[0] = 1.0;
    p[1] = (beta * ix - (alpha + 1.0)) * ix;
    if (a.push & operand_bit(1)) p[2] = std::log(beta) - digamma(alpha) - lx;
    p[3] = alpha / beta - ix;
    return norm - (alpha + 1.0) * lx - beta * ix;
  }
  static unsigned char backward(const PriorArgs&, const double* p, double X, double* d) {
    if (p[0] == 0.0) return 0;
    d[0] = X * p[1];
    d[1] = X * p[2];
    d[2] = X * p[3];
    return 0b111;
  }

  // Over log coordinates u_j, with the Jacobian: norm - alpha u - beta e^{-u}.
  static double vector_norm(const double* q) { return gamma_log_norm(q[0], q[1]); }
  static double vector_forward(const double* x, std::size_t count, const double* q, double norm,
                               double* p) {
    const double alpha = q[0], beta = q[1];
    double acc = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
      const double be = beta * std::exp(-x[j]);
      acc += norm - alpha * x[j] - be;
      p[j] = be - alpha;
    }
    return acc;
  }

  // beta / G with G ~ Gamma(alpha, 1): beta is a scale of x.
  static double draw(Rng& rng, const double* q) { return q[1] / rng.gamma(q[0], 1.0); }
};

}  // namespace vorpex
