// Laplace family: x real with location mu and scale > 0 (either fixed or a parameter), density
// e^(-|x - mu| / scale) / (2 scale); no transform.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <string>

#include "families/prior_family.hpp"
#include "graph.hpp"
#include "random.hpp"

namespace vorpex {

inline constexpr double kLogTwo = 0.6931471805599453;  // ln 2

struct LaplacePrior {
  static constexpr const char* kText = "Laplace prior";
  static constexpr PriorSupport kSupport = PriorSupport::Real;
  static constexpr std::array<const char*, 2> kParamNames = {"mu", "scale"};
  static constexpr std::array<ParamRule, 2> kRules = {ParamRule::Finite, ParamRule::Positive};
  static constexpr bool kHierarchical = true;

  // ---- graph ----
  using Op = op::LaplaceLogp;
  using VectorOp = op::VectorLaplaceLogp;
  static std::array<NodeId, 3> operands(const Op& o) { return {o.x, o.mu, o.scale}; }
  static std::array<double, 2> vector_params(const VectorOp& o) { return {o.mu, o.scale}; }

  // One coordinate with no transform and its density term.
  static NodeId add_prior(Graph& g, const std::string& name, const std::array<NodeId, 2>& q) {
    const NodeId p = g.add_param_with_transform(name, Transform::identity());
    g.logp_terms.push_back(g.add_node(Op{p, q[0], q[1]}));
    return p;
  }

  // ---- evaluator ----
  static constexpr std::size_t kSlots = 3;
  static constexpr int kScaleOperand = 2;         // scale: its log and reciprocal are kept
  static constexpr unsigned char kHoistMask = 0;  // nothing to hoist past the scale's log
  static constexpr unsigned char kFlat = 0;
  static void hoist(const double*, double*, double*) {}

  // -ln 2 - ln scale - |x - mu| / scale; p: d/dx, d/dmu, d/dscale. At x = mu the derivative in
  // x and mu is taken as 0 (the midpoint of the one-sided ones).
  static double forward(const PriorArgs& a, double* p) {
    const double d = a.v[0] - a.v[1];
    const double ad = std::fabs(d) * a.inv_scale;
    const double s = d > 0.0 ? 1.0 : (d < 0.0 ? -1.0 : 0.0);
    p[0] = -s * a.inv_scale;
    p[1] = -p[0];
    p[2] = (ad - 1.0) * a.inv_scale;
    return -kLogTwo - a.log_scale - ad;
  }
  static unsigned char backward(const PriorArgs&, const double* p, double X, double* d) {
    d[0] = X * p[0];
    d[1] = X * p[1];
    d[2] = X * p[2];
    return 0b111;
  }

  static double vector_norm(const double* q) { return -kLogTwo - std::log(q[1]); }
  static double vector_forward(const double* x, std::size_t count, const double* q, double norm,
                               double* p) {
    const double mu = q[0], inv_scale = 1.0 / q[1];
    double acc = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
      const double d = x[j] - mu;
      acc += norm - std::fabs(d) * inv_scale;
      p[j] = d > 0.0 ? -inv_scale : (d < 0.0 ? inv_scale : 0.0);
    }
    return acc;
  }

  // One uniform U on [0, 1): its half picks the side, 2U (or 2U - 1) an exponential variate
  // E = -ln(1 - V), finite for every V; x = mu -+ scale E.
  static double draw(Rng& rng, const double* q) {
    const double u = rng.uniform();
    if (u < 0.5) return q[0] + q[1] * std::log1p(-2.0 * u);
    return q[0] - q[1] * std::log1p(-(2.0 * u - 1.0));
  }
};

}  // namespace vorpex
