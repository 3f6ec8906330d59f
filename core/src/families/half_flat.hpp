// Half-flat family: the improper uniform density on (0, inf) (log density 0 there); no
// parameters, Log transform with its Jacobian, no draws. Usable as a scale.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "families/prior_family.hpp"
#include "graph.hpp"

namespace vorpex {

struct HalfFlatPrior {
  static constexpr const char* kText = "half-flat prior";
  static constexpr PriorSupport kSupport = PriorSupport::Positive;
  static constexpr std::array<const char*, 0> kParamNames = {};
  static constexpr std::array<ParamRule, 0> kRules = {};
  static constexpr std::array<ParamRule, 0> kDrawRules = {};
  static constexpr bool kHierarchical = false;
  static constexpr bool kImproper = true;

  // ---- graph ----
  using Op = op::HalfFlatLogp;
  using VectorOp = op::VectorHalfFlatLogp;
  static std::array<NodeId, 1> operands(const Op& o) { return {o.x}; }
  static std::array<double, 0> vector_params(const VectorOp&) { return {}; }

  // x = exp(u): the (constant) density of x plus the log-Jacobian u.
  static NodeId add_prior(Graph& g, const std::string& name, const std::array<double, 0>& q) {
    return add_log_scale_prior<Op>(g, name, q);
  }

  // ---- evaluator ----
  static constexpr std::size_t kSlots = 0;
  static constexpr int kScaleOperand = -1;
  static constexpr unsigned char kHoistMask = 0;
  static constexpr unsigned char kFlat = operand_bit(0);  // the value is flat in x
  static void hoist(const double*, double*, double*) {}

  // 0 for x >= 0 (x = e^u is 0 only where e^u underflows), -inf below.
  static double forward(const PriorArgs& a, double*) { return a.v[0] < 0.0 ? -kPriorInf : 0.0; }
  static unsigned char backward(const PriorArgs&, const double*, double, double*) { return 0; }

  // Over log coordinates u_j only the Jacobian remains: sum u_j, d/du_j = 1.
  static double vector_norm(const double*) { return 0.0; }
  static double vector_forward(const double* x, std::size_t count, const double*, double,
                               double* p) {
    double acc = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
      acc += x[j];
      p[j] = 1.0;
    }
    return acc;
  }
};

}  // namespace vorpex
