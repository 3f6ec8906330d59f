// Beta family: 0 < x < 1 with shapes alpha, beta > 0; Logit transform.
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

// ln B(alpha, beta)^-1: the terms of the density that do not depend on x.
inline double beta_log_norm(double alpha, double beta) {
  return lgamma_lanczos(alpha + beta) - lgamma_lanczos(alpha) - lgamma_lanczos(beta);
}

// The density given its norm; -inf outside (0, 1).
inline double beta_value(double norm, double x, double alpha, double beta) {
  if (x <= 0.0 || x >= 1.0) return -kPriorInf;
  return norm + (alpha - 1.0) * std::log(x) + (beta - 1.0) * std::log(1.0 - x);
}

struct BetaPrior {
  static constexpr const char* kText = "beta prior";
  static constexpr PriorSupport kSupport = PriorSupport::Unit;
  static constexpr std::array<const char*, 2> kParamNames = {"alpha", "beta"};
  static constexpr std::array<ParamRule, 2> kRules = {ParamRule::Positive, ParamRule::Positive};
  static constexpr std::array<ParamRule, 2> kDrawRules = kRules;
  static constexpr bool kHierarchical = false;

  // ---- graph ----
  using Op = op::BetaLogp;
  using VectorOp = op::VectorBetaLogp;
  static std::array<NodeId, 3> operands(const Op& o) { return {o.x, o.alpha, o.beta}; }
  static std::array<double, 2> vector_params(const VectorOp& o) { return {o.alpha, o.beta}; }

  // x = sigmoid(u): the density of x plus the log-Jacobian ln x + ln(1 - x).
  static NodeId add_prior(Graph& g, const std::string& name, const std::array<double, 2>& q) {
    const NodeId p = g.add_param_with_transform(name, Transform::logit());
    const NodeId x = g.add_node(op::Sigmoid{p});
    const NodeId a = g.add_constant(q[0]);
    const NodeId b = g.add_constant(q[1]);
    g.logp_terms.push_back(g.add_node(Op{x, a, b}));
    const NodeId lx = g.add_node(op::Log{x});
    const NodeId one = g.add_constant(1.0);
    const NodeId d = g.add_node(op::Sub{one, x});
    const NodeId l1x = g.add_node(op::Log{d});
    g.logp_terms.push_back(g.add(lx, l1x));
    return x;
  }

  // ---- evaluator ----
  static constexpr std::size_t kSlots = 4;
  static constexpr int kScaleOperand = -1;
  static constexpr unsigned char kHoistMask = operand_bit(1) | operand_bit(2);
  static constexpr unsigned char kFlat = 0;
  static void hoist(const double* v, double* k0, double*) { *k0 = beta_log_norm(v[1], v[2]); }

  // p[0] = 1 inside (0, 1), then d/dx, d/dalpha, d/dbeta (the last two only when a shape
  // receives them).
  static double forward(const PriorArgs& a, double* p) {
    const double x = a.v[0], alpha = a.v[1], beta = a.v[2];
    if (x <= 0.0 || x >= 1.0) {
      p[0] = 0.0;
      return -kPriorInf;
    }
    const double norm = a.hoisted ? a.k0 : beta_log_norm(alpha, beta);
    p[0] = 1.0;
    p[1] = (alpha - 1.0) / x - (beta - 1.0) / (1.0 - x);
    if (a.push & (operand_bit(1) | operand_bit(2))) {
      const double dab = digamma(alpha + beta);
      p[2] = dab - digamma(alpha) + std::log(x);
      p[3] = dab - digamma(beta) + std::log(1.0 - x);
    }
    return beta_value(norm, x, alpha, beta);
  }
  static unsigned char backward(const PriorArgs&, const double* p, double X, double* d) {
    if (p[0] == 0.0) return 0;
    d[0] = X * p[1];
    d[1] = X * p[2];
    d[2] = X * p[3];
    return 0b111;
  }

  // Over logit coordinates u_j, with the Jacobian: norm + alpha ln s + beta ln(1 - s).
  static double vector_norm(const double* q) { return beta_log_norm(q[0], q[1]); }
  static double vector_forward(const double* x, std::size_t count, const double* q, double norm,
                               double* p) {
    const double alpha = q[0], beta = q[1];
    double acc = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
      const double s = 1.0 / (std::exp(-x[j]) + 1.0);
      acc += norm + alpha * std::log(s) + beta * std::log(1.0 - s);
      p[j] = (1.0 - s) * alpha - s * beta;
    }
    return acc;
  }

  static double draw(Rng& rng, const double* q) { return rng.beta(q[0], q[1]); }
};

}  // namespace vorpex
