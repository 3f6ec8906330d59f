// Exponential family: x >= 0 with rate > 0 (fixed), density rate e^{-rate x}; Log transform.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <string>

#include "families/prior_family.hpp"
#include "graph.hpp"
#include "random.hpp"

namespace vorpex {

struct ExponentialPrior {
  static constexpr const char* kText = "exponential prior";
  static constexpr PriorSupport kSupport = PriorSupport::Positive;
  static constexpr std::array<const char*, 1> kParamNames = {"rate"};
  static constexpr std::array<ParamRule, 1> kRules = {ParamRule::Positive};
  static constexpr std::array<ParamRule, 1> kDrawRules = kRules;
  static constexpr bool kHierarchical = false;

  // ---- graph ----
  using Op = op::ExponentialLogp;
  using VectorOp = op::VectorExponentialLogp;
  static std::array<NodeId, 2> operands(const Op& o) { return {o.x, o.rate}; }
  static std::array<double, 1> vector_params(const VectorOp& o) { return {o.rate}; }

  // x = exp(u): the density of x plus the log-Jacobian u.
  static NodeId add_prior(Graph& g, const std::string& name, const std::array<double, 1>& q) {
    return add_log_scale_prior<Op>(g, name, q);
  }

  // ---- evaluator ----
  static constexpr std::size_t kSlots = 3;
  static constexpr int kScaleOperand = -1;
  static constexpr unsigned char kHoistMask = operand_bit(1);
  static constexpr unsigned char kFlat = 0;
  static void hoist(const double* v, double* k0, double*) { *k0 = std::log(v[1]); }

  // ln rate - rate x for x >= 0, else -inf; p[0] = 1 in the support, then d/dx, d/drate.
  static double forward(const PriorArgs& a, double* p) {
    const double x = a.v[0], rate = a.v[1];
    if (x < 0.0) {
      p[0] = 0.0;
      return -kPriorInf;
    }
    const double norm = a.hoisted ? a.k0 : std::log(rate);
    p[0] = 1.0;
    p[1] = -rate;
    p[2] = 1.0 / rate - x;
    return norm - rate * x;
  }
  static unsigned char backward(const PriorArgs&, const double* p, double X, double* d) {
    if (p[0] == 0.0) return 0;
    d[0] = X * p[1];
    d[1] = X * p[2];
    return 0b11;
  }

  // Over log coordinates u_j, with the Jacobian: ln rate + u - rate e^u.
  static double vector_norm(const double* q) { return std::log(q[0]); }
  static double vector_forward(const double* x, std::size_t count, const double* q, double norm,
                               double* p) {
    const double rate = q[0];
    double acc = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
      const double re = rate * std::exp(x[j]);
      acc += norm + x[j] - re;
      p[j] = 1.0 - re;
    }
    return acc;
  }

  // -ln(1 - U) / rate with U uniform on [0, 1), finite for every U.
  static double draw(Rng& rng, const double* q) { return -std::log1p(-rng.uniform()) / q[0]; }
};

}  // namespace vorpex
