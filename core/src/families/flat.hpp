// Flat family: the improper uniform density on the real line (log density 0); no parameters, no
// transform, no draws.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "families/prior_family.hpp"
#include "graph.hpp"

namespace vorpex {

struct FlatPrior {
  static constexpr const char* kText = "flat prior";
  static constexpr PriorSupport kSupport = PriorSupport::Real;
  static constexpr std::array<const char*, 0> kParamNames = {};
  static constexpr std::array<ParamRule, 0> kRules = {};
  static constexpr std::array<ParamRule, 0> kDrawRules = {};
  static constexpr bool kHierarchical = false;
  static constexpr bool kImproper = true;

  // ---- graph ----
  using Op = op::FlatLogp;
  using VectorOp = op::VectorFlatLogp;
  static std::array<NodeId, 1> operands(const Op& o) { return {o.x}; }
  static std::array<double, 0> vector_params(const VectorOp&) { return {}; }

  // One coordinate with no transform; its density term is the constant 0.
  static NodeId add_prior(Graph& g, const std::string& name, const std::array<double, 0>&) {
    const NodeId p = g.add_param_with_transform(name, Transform::identity());
    g.logp_terms.push_back(g.add_node(Op{p}));
    return p;
  }

  // ---- evaluator ----
  static constexpr std::size_t kSlots = 0;
  static constexpr int kScaleOperand = -1;
  static constexpr unsigned char kHoistMask = 0;
  static constexpr unsigned char kFlat = operand_bit(0);  // the value is flat in x
  static void hoist(const double*, double*, double*) {}

  static double forward(const PriorArgs&, double*) { return 0.0; }
  static unsigned char backward(const PriorArgs&, const double*, double, double*) { return 0; }

  static double vector_norm(const double*) { return 0.0; }
  static double vector_forward(const double*, std::size_t count, const double*, double,
                               double* p) {
    for (std::size_t j = 0; j < count; ++j) p[j] = 0.0;
    return 0.0;
  }
};

}  // namespace vorpex
