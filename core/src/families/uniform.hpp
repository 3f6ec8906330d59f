// Uniform family: lower <= x <= upper with finite bounds; Interval transform.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <string>

#include "families/prior_family.hpp"
#include "graph.hpp"
#include "random.hpp"

namespace vorpex {

struct UniformPrior {
  static constexpr const char* kText = "uniform prior";
  static constexpr PriorSupport kSupport = PriorSupport::Bounded;
  static constexpr std::array<const char*, 2> kParamNames = {"lower", "upper"};
  static constexpr std::array<ParamRule, 2> kRules = {ParamRule::Finite, ParamRule::Finite};
  static constexpr std::array<ParamRule, 2> kDrawRules = {ParamRule::Any, ParamRule::Any};
  static constexpr bool kHierarchical = false;

  // The relation the bounds must keep, or null: the interval transform and the density scale by
  // the width, so an infinite one would make every draw infinite.
  static const char* relation(const double* q) {
    if (!(q[0] < q[1])) return "'lower' must be less than 'upper'";
    if (!std::isfinite(q[1] - q[0])) return "the width upper - lower must be finite";
    // x = lower + (upper - lower) sigmoid(u) takes values on a grid of spacing about
    // max(|lower|, |upper|) * 2.2e-16: bounds of 1e14 leave a unit-scale posterior a few dozen
    // distinct values, 1e16 none to move between (measured: y ~ N(a, 1), 20 observations).
    // Within +-1e10 the spacing stays below 2.2e-6.
    if (!(std::fabs(q[0]) <= kMaxBound && std::fabs(q[1]) <= kMaxBound)) {
      return "the bounds must lie within [-1e10, 1e10]: beyond that the interval transform "
             "cannot resolve the parameter (for a flat prior over a wide range use a wide "
             "normal_prior)";
    }
    return nullptr;
  }
  static constexpr double kMaxBound = 1e10;

  // ---- graph ----
  using Op = op::UniformLogp;
  using VectorOp = op::VectorUniformLogp;
  static std::array<NodeId, 3> operands(const Op& o) { return {o.x, o.lo, o.hi}; }
  static std::array<double, 2> vector_params(const VectorOp& o) { return {o.lo, o.hi}; }

  // x = lower + (upper - lower) sigmoid(u), the flat density, and the log-Jacobian.
  static NodeId add_prior(Graph& g, const std::string& name, const std::array<double, 2>& q) {
    const double lower = q[0], upper = q[1];
    const NodeId p = g.add_param_with_transform(name, Transform::interval(lower, upper));
    const NodeId s = g.add_node(op::Sigmoid{p});
    const NodeId w = g.add_constant(upper - lower);
    const NodeId l = g.add_constant(lower);
    const NodeId m = g.add_node(op::Mul{w, s});
    const NodeId x = g.add(l, m);
    const NodeId h = g.add_constant(upper);
    g.logp_terms.push_back(g.add_node(Op{x, l, h}));
    // log-Jacobian of x = lower + (upper - lower) * s: ln(upper - lower) + ln s + ln(1 - s)
    const NodeId c = g.add_constant(std::log(upper - lower));
    const NodeId a = g.add_node(op::Log{s});
    const NodeId one = g.add_constant(1.0);
    const NodeId d = g.add_node(op::Sub{one, s});
    const NodeId b = g.add_node(op::Log{d});
    const NodeId e = g.add(a, b);
    g.logp_terms.push_back(g.add(c, e));
    return x;
  }

  // ---- evaluator ----
  static constexpr std::size_t kSlots = 0;
  static constexpr int kScaleOperand = -1;
  static constexpr unsigned char kHoistMask = 0;
  static constexpr unsigned char kFlat = operand_bit(0);  // the value is flat in x
  static void hoist(const double*, double*, double*) {}

  static double forward(const PriorArgs& a, double*) {
    const double x = a.v[0], lo = a.v[1], hi = a.v[2];
    return (x < lo || x > hi) ? -kPriorInf : -std::log(hi - lo);
  }
  // The bounds receive -+1 / width while the interval is not empty.
  static unsigned char backward(const PriorArgs& a, const double*, double X, double* d) {
    const double width = a.v[2] - a.v[1];
    if (!(width > 0.0)) return 0;
    d[1] = X / width;
    d[2] = -(X / width);
    return 0b110;
  }

  // Over the block's coordinates the density and the width's Jacobian cancel: ln s + ln(1 - s).
  static double vector_norm(const double*) { return 0.0; }
  static double vector_forward(const double* x, std::size_t count, const double*, double,
                               double* p) {
    double acc = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
      const double s = 1.0 / (std::exp(-x[j]) + 1.0);
      acc += std::log(s) + std::log(1.0 - s);
      p[j] = 1.0 - 2.0 * s;
    }
    return acc;
  }

  static double draw(Rng& rng, const double* q) { return q[0] + (q[1] - q[0]) * rng.uniform(); }
};

}  // namespace vorpex
