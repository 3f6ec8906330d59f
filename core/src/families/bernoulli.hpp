// Bernoulli family with probability p: a discrete prior on {0, 1}.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>

#include "families/prior_family.hpp"
#include "graph.hpp"
#include "random.hpp"

namespace vorpex {

// p kept away from 0 and 1, so both log p and log(1 - p) are finite.
inline double clamp_probability(double p) { return std::clamp(p, 1e-12, 0.999999999999); }

struct BernoulliPrior {
  static constexpr const char* kText = "Bernoulli prior";
  static constexpr PriorSupport kSupport = PriorSupport::Binary;
  static constexpr std::array<const char*, 1> kParamNames = {"p"};
  static constexpr std::array<ParamRule, 1> kRules = {ParamRule::Probability};
  static constexpr std::array<ParamRule, 1> kDrawRules = {ParamRule::Any};
  static constexpr bool kHierarchical = false;

  // ---- graph ----
  using Op = op::BernoulliLogp;
  using VectorOp = void;  // a discrete prior is never widened into a block
  static std::array<NodeId, 2> operands(const Op& o) { return {o.x, o.p}; }

  static NodeId add_prior(Graph& g, const std::string& name, const std::array<double, 1>& q) {
    const NodeId x = g.add_discrete_param(name, DiscreteKind::Binary);
    const NodeId pn = g.add_constant(q[0]);
    g.logp_terms.push_back(g.add_node(Op{x, pn}));
    return x;
  }

  // ---- evaluator ----
  static constexpr std::size_t kSlots = 2;
  static constexpr int kScaleOperand = -1;
  static constexpr unsigned char kHoistMask = operand_bit(1);
  static constexpr unsigned char kFlat = 0;
  static void hoist(const double* v, double* k0, double* k1) {
    const double p = clamp_probability(v[1]);
    *k0 = std::log(p);
    *k1 = std::log(1.0 - p);
  }

  // x ln p + (1 - x) ln(1 - p) with p clamped; p: d/dx, d/dp.
  static double forward(const PriorArgs& a, double* p) {
    const double x = a.v[0];
    const double pc = clamp_probability(a.v[1]);
    const double lp = a.hoisted ? a.k0 : std::log(pc);
    const double lq = a.hoisted ? a.k1 : std::log(1.0 - pc);
    p[0] = lp - lq;
    p[1] = x / pc - (1.0 - x) / (1.0 - pc);
    return x * lp + (1.0 - x) * lq;
  }
  static unsigned char backward(const PriorArgs&, const double* p, double X, double* d) {
    d[0] = X * p[0];
    d[1] = X * p[1];
    return 0b11;
  }

  static double draw(Rng& rng, const double* q) { return rng.uniform() < q[0] ? 1.0 : 0.0; }
};

}  // namespace vorpex
