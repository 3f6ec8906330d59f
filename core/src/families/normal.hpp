// Normal family as a prior: x real with location mu and scale sigma > 0 (either may be a
// parameter); vectors of fixed or parameter mu and sigma, and the non-centred form.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <string>

#include "families/prior_family.hpp"
#include "graph.hpp"
#include "random.hpp"

namespace vorpex {

struct NormalPrior {
  static constexpr const char* kText = "normal prior";
  static constexpr PriorSupport kSupport = PriorSupport::Real;
  static constexpr std::array<const char*, 2> kParamNames = {"mu", "sigma"};
  static constexpr std::array<ParamRule, 2> kRules = {ParamRule::Finite, ParamRule::Positive};
  // mu and sigma are nodes (a fixed number is a Constant node); a draw reads them resolved.
  static constexpr bool kHierarchical = true;

  // ---- graph ----
  using Op = op::NormalLogp;
  using VectorOp = op::VectorNormalLogp;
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
  static constexpr int kScaleOperand = 2;          // sigma: its log and reciprocal are kept
  static constexpr unsigned char kHoistMask = 0;   // nothing to hoist past the scale's log
  static constexpr unsigned char kFlat = 0;
  static void hoist(const double*, double*, double*) {}

  // -(x - mu)^2 / (2 sigma^2) - ln sigma - ln(2 pi) / 2; p: d/dx, d/dmu, d/dsigma.
  static double forward(const PriorArgs& a, double* p) {
    const double x = a.v[0], mu = a.v[1];
    const double inv_sigma = a.inv_scale;
    const double d = x - mu;
    const double t = d * inv_sigma * inv_sigma;  // (x - mu) / sigma^2
    p[0] = -t;
    p[1] = t;
    p[2] = (d * t - 1.0) * inv_sigma;
    return -0.5 * (d * t) - a.log_scale - kLogSqrt2Pi;
  }
  static unsigned char backward(const PriorArgs&, const double* p, double X, double* d) {
    d[0] = X * p[0];
    d[1] = X * p[1];
    d[2] = X * p[2];
    return 0b111;
  }

  // sum_j ln N(u_j | mu, sigma) over a block, with d/du_j in p.
  static double vector_norm(const double*) { return 0.0; }
  static double vector_forward(const double* x, std::size_t count, const double* q, double,
                               double* p) {
    const double mu = q[0], sigma = q[1];
    const double inv_var = 1.0 / (sigma * sigma);
    const double norm = -kLogSqrt2Pi - std::log(sigma);
    double acc = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
      const double t = (x[j] - mu) * inv_var;
      acc += norm - 0.5 * (x[j] - mu) * t;
      p[j] = -t;
    }
    return acc;
  }

  // The same over a block whose mu and sigma are nodes: p[j] = d/du_j, then d/dmu, d/dsigma.
  static double vector_hyper_forward(const double* x, std::size_t count, double mu, double sigma,
                                     double* p) {
    const double inv_var = 1.0 / (sigma * sigma);
    double d_mu = 0.0, sq = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
      const double r = x[j] - mu;
      const double t = r * inv_var;
      sq += r * t;
      d_mu += t;
      p[j] = -t;
    }
    const double n = static_cast<double>(count);
    p[count] = d_mu;
    p[count + 1] = (sq - n) / sigma;
    return -n * (kLogSqrt2Pi + std::log(sigma)) - 0.5 * sq;
  }

  // ---- prior draw: q = {mu, sigma} with sigma already floored and finite ----
  static double draw(Rng& rng, const double* q) { return q[0] + q[1] * rng.normal(); }
};

}  // namespace vorpex
