// Half-Student-t family: x >= 0 with degrees of freedom nu > 0 and scale sigma > 0 (either fixed
// or a parameter), twice the Student-t density at location 0; Log transform.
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

// ln 2 + ln Gamma((nu + 1) / 2) - ln Gamma(nu / 2) - ln(pi nu) / 2: the terms of the density
// that depend on nu only (the scale adds -ln sigma).
inline double half_student_t_log_norm(double nu) {
  return 0.6931471805599453 + lgamma_lanczos((nu + 1.0) / 2.0) - lgamma_lanczos(nu / 2.0) -
         0.5 * std::log(3.141592653589793 * nu);
}

struct HalfStudentTPrior {
  static constexpr const char* kText = "half-Student-t prior";
  static constexpr PriorSupport kSupport = PriorSupport::Positive;
  static constexpr std::array<const char*, 2> kParamNames = {"nu", "sigma"};
  static constexpr std::array<ParamRule, 2> kRules = {ParamRule::Positive, ParamRule::Positive};
  static constexpr bool kHierarchical = true;

  // ---- graph ----
  using Op = op::HalfStudentTLogp;
  using VectorOp = op::VectorHalfStudentTLogp;
  static std::array<NodeId, 3> operands(const Op& o) { return {o.x, o.nu, o.sigma}; }
  static std::array<double, 2> vector_params(const VectorOp& o) { return {o.nu, o.sigma}; }

  // x = exp(u): the density of x plus the log-Jacobian u.
  static NodeId add_prior(Graph& g, const std::string& name, const std::array<NodeId, 2>& q) {
    return add_log_scale_prior<Op>(g, name, q);
  }

  // ---- evaluator ----
  static constexpr std::size_t kSlots = 4;
  static constexpr int kScaleOperand = 2;  // sigma: its log and reciprocal are kept
  static constexpr unsigned char kHoistMask = operand_bit(1);
  static constexpr unsigned char kFlat = 0;
  static void hoist(const double* v, double* k0, double*) { *k0 = half_student_t_log_norm(v[1]); }

  // norm(nu) - ln sigma - (nu + 1) / 2 ln(1 + r^2), r = x / (sigma sqrt(nu)), for x >= 0, else
  // -inf; p[0] = 1 in the support, then d/dx, d/dnu (only when nu receives it: two digammas),
  // d/dsigma.
  static double forward(const PriorArgs& a, double* p) {
    const double x = a.v[0], nu = a.v[1];
    if (x < 0.0) {
      p[0] = 0.0;
      return -kPriorInf;
    }
    const double norm = a.hoisted ? a.k0 : half_student_t_log_norm(nu);
    const double rs = 1.0 / std::sqrt(nu);
    const double r = x * a.inv_scale * rs;
    const double lw = log1p_square(r);
    const double w = z_over_one_plus_square(r);  // r / (1 + r^2)
    p[0] = 1.0;
    p[1] = -(nu + 1.0) * w * rs * a.inv_scale;
    if (a.push & operand_bit(1)) {
      p[2] = 0.5 * digamma((nu + 1.0) / 2.0) - 0.5 * digamma(nu / 2.0) - 0.5 / nu - 0.5 * lw +
             (nu + 1.0) * w * r / (2.0 * nu);
    }
    p[3] = ((nu + 1.0) * w * r - 1.0) * a.inv_scale;
    return norm - a.log_scale - ((nu + 1.0) / 2.0) * lw;
  }
  static unsigned char backward(const PriorArgs&, const double* p, double X, double* d) {
    if (p[0] == 0.0) return 0;
    d[0] = X * p[1];
    d[1] = X * p[2];
    d[2] = X * p[3];
    return 0b111;
  }

  // Over log coordinates u_j, with the Jacobian: norm - (nu + 1) / 2 ln(1 + e^t) + u with
  // t = 2 u - ln(nu sigma^2), the logarithm taken as log1p_exp so a large u does not overflow.
  static double vector_norm(const double* q) {
    return half_student_t_log_norm(q[0]) - std::log(q[1]);
  }
  static double vector_forward(const double* x, std::size_t count, const double* q, double norm,
                               double* p) {
    const double nu = q[0];
    const double c = std::log(nu) + 2.0 * std::log(q[1]);
    const double h = (nu + 1.0) / 2.0;
    double acc = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
      const double t = 2.0 * x[j] - c;
      acc += norm - h * log1p_exp(t) + x[j];
      p[j] = 1.0 - (nu + 1.0) * logistic(t);
    }
    return acc;
  }

  // |sigma z sqrt(nu / c)| with z standard normal and c ~ chi-square(nu).
  static double draw(Rng& rng, const double* q) {
    const double nu = q[0], sigma = q[1];
    const double z = rng.normal();
    const double c = rng.chi_square(nu);
    return std::fabs(sigma * z * std::sqrt(nu / c));
  }
};

}  // namespace vorpex
