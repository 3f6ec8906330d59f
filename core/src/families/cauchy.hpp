// Cauchy family: x real with location mu and scale sigma > 0 (either fixed or a parameter),
// density 1 / (pi sigma (1 + ((x - mu) / sigma)^2)); no transform.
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

inline constexpr double kLogPi = 1.1447298858494002;  // ln(pi)

struct CauchyPrior {
  static constexpr const char* kText = "Cauchy prior";
  static constexpr PriorSupport kSupport = PriorSupport::Real;
  static constexpr std::array<const char*, 2> kParamNames = {"mu", "sigma"};
  static constexpr std::array<ParamRule, 2> kRules = {ParamRule::Finite, ParamRule::Positive};
  static constexpr bool kHierarchical = true;

  // ---- graph ----
  using Op = op::CauchyLogp;
  using VectorOp = op::VectorCauchyLogp;
  static std::array<NodeId, 3> operands(const Op& o) { return {o.x, o.mu, o.sigma}; }
  static std::array<double, 2> vector_params(const VectorOp& o) { return {o.mu, o.sigma}; }

  // One coordinate with no transform and its density term.
  static NodeId add_prior(Graph& g, const std::string& name, const std::array<NodeId, 2>& q) {
    const NodeId p = g.add_param_with_transform(name, Transform::identity());
    g.logp_terms.push_back(g.add_node(Op{p, q[0], q[1]}));
    return p;
  }

  // ---- evaluator ----
  static constexpr std::size_t kSlots = 3;
  static constexpr int kScaleOperand = 2;         // sigma: its log and reciprocal are kept
  static constexpr unsigned char kHoistMask = 0;  // nothing to hoist past the scale's log
  static constexpr unsigned char kFlat = 0;
  static void hoist(const double*, double*, double*) {}

  // -ln pi - ln sigma - ln(1 + z^2), z = (x - mu) / sigma; p: d/dx, d/dmu, d/dsigma.
  static double forward(const PriorArgs& a, double* p) {
    const double z = (a.v[0] - a.v[1]) * a.inv_scale;
    const double w = z_over_one_plus_square(z);
    p[0] = -2.0 * w * a.inv_scale;
    p[1] = -p[0];
    p[2] = (2.0 * z * w - 1.0) * a.inv_scale;
    return -kLogPi - a.log_scale - log1p_square(z);
  }
  static unsigned char backward(const PriorArgs&, const double* p, double X, double* d) {
    d[0] = X * p[0];
    d[1] = X * p[1];
    d[2] = X * p[2];
    return 0b111;
  }

  static double vector_norm(const double* q) { return -kLogPi - std::log(q[1]); }
  static double vector_forward(const double* x, std::size_t count, const double* q, double norm,
                               double* p) {
    const double mu = q[0], inv_sigma = 1.0 / q[1];
    double acc = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
      const double z = (x[j] - mu) * inv_sigma;
      acc += norm - log1p_square(z);
      p[j] = -2.0 * z_over_one_plus_square(z) * inv_sigma;
    }
    return acc;
  }

  // mu + sigma tan(pi (U - 1/2)) with U uniform on [0, 1): the Cauchy quantile function.
  static double draw(Rng& rng, const double* q) {
    return q[0] + q[1] * std::tan(3.141592653589793 * (rng.uniform() - 0.5));
  }
};

}  // namespace vorpex
