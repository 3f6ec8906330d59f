// Lognormal family as a prior: x > 0 with ln x ~ N(mu, sigma), mu and sigma > 0 fixed or
// parameters; Log transform, so the coordinate u = ln x has a normal density.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <string>

#include "families/prior_family.hpp"
#include "graph.hpp"
#include "random.hpp"

namespace vorpex {

struct LognormalPrior {
  static constexpr const char* kText = "lognormal prior";
  static constexpr PriorSupport kSupport = PriorSupport::Positive;
  static constexpr std::array<const char*, 2> kParamNames = {"mu", "sigma"};
  static constexpr std::array<ParamRule, 2> kRules = {ParamRule::Finite, ParamRule::Positive};
  static constexpr bool kHierarchical = true;

  // ---- graph ----
  using Op = op::LognormalLogp;
  using VectorOp = op::VectorLognormalLogp;
  static std::array<NodeId, 3> operands(const Op& o) { return {o.x, o.mu, o.sigma}; }
  static std::array<double, 2> vector_params(const VectorOp& o) { return {o.mu, o.sigma}; }

  // x = exp(u): the density of x plus the log-Jacobian u.
  static NodeId add_prior(Graph& g, const std::string& name, const std::array<NodeId, 2>& q) {
    return add_log_scale_prior<Op>(g, name, q);
  }

  // ---- evaluator ----
  static constexpr std::size_t kSlots = 4;
  static constexpr int kScaleOperand = 2;         // sigma: its log and reciprocal are kept
  static constexpr unsigned char kHoistMask = 0;  // nothing to hoist past the scale's log
  static constexpr unsigned char kFlat = 0;
  static void hoist(const double*, double*, double*) {}

  // -ln x - ln sigma - ln(2 pi) / 2 - (ln x - mu)^2 / (2 sigma^2) for x > 0, else -inf; p[0] = 1
  // in the support, then d/dx, d/dmu, d/dsigma.
  static double forward(const PriorArgs& a, double* p) {
    const double x = a.v[0], mu = a.v[1];
    if (x <= 0.0) {
      p[0] = 0.0;
      return -kPriorInf;
    }
    const double lx = std::log(x);
    const double d = lx - mu;
    const double t = d * a.inv_scale * a.inv_scale;  // (ln x - mu) / sigma^2
    p[0] = 1.0;
    p[1] = -(1.0 + t) / x;
    p[2] = t;
    p[3] = (d * t - 1.0) * a.inv_scale;
    return -lx - a.log_scale - kLogSqrt2Pi - 0.5 * (d * t);
  }
  static unsigned char backward(const PriorArgs&, const double* p, double X, double* d) {
    if (p[0] == 0.0) return 0;
    d[0] = X * p[1];
    d[1] = X * p[2];
    d[2] = X * p[3];
    return 0b111;
  }

  // Over log coordinates u_j the -ln x term and the Jacobian cancel: ln N(u_j | mu, sigma).
  static double vector_norm(const double* q) { return -kLogSqrt2Pi - std::log(q[1]); }
  static double vector_forward(const double* x, std::size_t count, const double* q, double norm,
                               double* p) {
    const double mu = q[0], inv_var = 1.0 / (q[1] * q[1]);
    double acc = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
      const double t = (x[j] - mu) * inv_var;
      acc += norm - 0.5 * (x[j] - mu) * t;
      p[j] = -t;
    }
    return acc;
  }

  // exp(mu + sigma z) with z standard normal.
  static double draw(Rng& rng, const double* q) { return std::exp(q[0] + q[1] * rng.normal()); }
};

}  // namespace vorpex
