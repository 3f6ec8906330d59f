// Student-t family: x real with degrees of freedom nu > 0, location mu and scale sigma > 0; as a
// likelihood (nu and sigma may be parameters) and as a prior (all fixed, no transform).
#pragma once

#include <cmath>

#include <array>
#include <cstddef>
#include <string>

#include "families/likelihood_family.hpp"
#include "families/prior_family.hpp"
#include "graph.hpp"
#include "random.hpp"
#include "special.hpp"

namespace vorpex {

// ln Gamma((nu + 1) / 2) - ln Gamma(nu / 2) - ln(pi nu sigma^2) / 2: the terms of the density that
// do not depend on x. The density adds the variate's terms to this in the same order whether or
// not it was computed in advance, so a hoisted constant gives the same bits.
inline double student_t_log_norm(double nu, double sigma) {
  return lgamma_lanczos((nu + 1.0) / 2.0) - lgamma_lanczos(nu / 2.0) -
         0.5 * std::log(3.141592653589793 * nu * sigma * sigma);
}

inline double student_t_value(double norm, double x, double nu, double mu, double sigma) {
  const double z = (x - mu) / sigma;
  return norm - ((nu + 1.0) / 2.0) * std::log(1.0 + z * z / nu);
}

// Student-t likelihood: y real around the mean mu with nu (theta[0]) and sigma (theta[1]).
struct StudentTLikelihood {
  static constexpr const char* kMethod = "student_t_likelihood";
  static constexpr LikelihoodFamily kFamily = LikelihoodFamily::StudentT;
  static constexpr std::size_t kParams = 2;
  static constexpr std::array<const char*, 2> kParamNames = {"nu", "sigma"};
  static constexpr bool kIntegerObservations = false;
  static constexpr const char* kSupportText = "finite";

  static bool in_support(double y) { return std::isfinite(y); }
  static double obs_constant(double) { return 0.0; }

  struct Prepared {
    double nu, sigma, norm, d_norm_nu;
  };
  static Prepared prepare(const double* theta) {
    const double nu = theta[0], sigma = theta[1];
    return {nu, sigma, student_t_log_norm(nu, sigma),
            0.5 * digamma((nu + 1.0) / 2.0) - 0.5 * digamma(nu / 2.0) - 0.5 / nu};
  }

  // norm - (nu + 1) / 2 ln(1 + z^2 / nu), z = (y - mu) / sigma.
  static double logp(const Prepared& p, double y, double mu, double& d_mu, double* d_theta) {
    const double z = (y - mu) / p.sigma;
    const double w = 1.0 + z * z / p.nu;
    const double lw = std::log(w);
    const double g = (p.nu + 1.0) * z / (p.nu * p.sigma * w);
    d_mu = g;
    d_theta[0] += p.d_norm_nu - 0.5 * lw + ((p.nu + 1.0) / 2.0) * z * z / (p.nu * p.nu * w);
    d_theta[1] += g * z - 1.0 / p.sigma;
    return p.norm - ((p.nu + 1.0) / 2.0) * lw;
  }

  // mu + sigma z sqrt(nu / c), z standard normal and c chi-square with nu degrees of freedom.
  static double draw(Rng& rng, double mu, const double* theta) {
    const double nu = theta[0], sigma = theta[1];
    const double z = rng.normal();
    const double c = rng.chi_square(nu);
    return mu + sigma * z * std::sqrt(nu / c);
  }
};

// Student-t prior: x real with fixed nu, mu, sigma; no transform.
struct StudentTPrior {
  static constexpr const char* kText = "Student-t prior";
  static constexpr PriorSupport kSupport = PriorSupport::Real;
  static constexpr std::array<const char*, 3> kParamNames = {"nu", "mu", "sigma"};
  static constexpr std::array<ParamRule, 3> kRules = {ParamRule::Positive, ParamRule::Finite,
                                                      ParamRule::Positive};
  // What a prior draw needs: any finite scale gives a variate.
  static constexpr std::array<ParamRule, 3> kDrawRules = {ParamRule::Positive, ParamRule::Any,
                                                          ParamRule::Finite};
  static constexpr bool kHierarchical = false;

  // ---- graph ----
  using Op = op::StudentTLogp;
  using VectorOp = op::VectorStudentTLogp;
  static std::array<NodeId, 4> operands(const Op& o) { return {o.x, o.nu, o.mu, o.sigma}; }
  static std::array<double, 3> vector_params(const VectorOp& o) { return {o.nu, o.mu, o.sigma}; }

  static NodeId add_prior(Graph& g, const std::string& name, const std::array<double, 3>& q) {
    const NodeId p = g.add_param_with_transform(name, Transform::identity());
    const NodeId n = g.add_constant(q[0]);
    const NodeId m = g.add_constant(q[1]);
    const NodeId s = g.add_constant(q[2]);
    g.logp_terms.push_back(g.add_node(Op{p, n, m, s}));
    return p;
  }

  // ---- evaluator ----
  static constexpr std::size_t kSlots = 4;
  static constexpr int kScaleOperand = -1;
  static constexpr unsigned char kHoistMask = operand_bit(1) | operand_bit(3);
  static constexpr unsigned char kFlat = 0;
  static void hoist(const double* v, double* k0, double*) { *k0 = student_t_log_norm(v[1], v[3]); }

  // p: d/dx, d/dnu (only when nu receives it: two digammas), d/dmu, d/dsigma.
  static double forward(const PriorArgs& a, double* p) {
    const double x = a.v[0], nu = a.v[1], mu = a.v[2], sigma = a.v[3];
    const double norm = a.hoisted ? a.k0 : student_t_log_norm(nu, sigma);
    const double value = student_t_value(norm, x, nu, mu, sigma);
    const double z = (x - mu) / sigma;
    const double w = 1.0 + z * z / nu;
    const double g = (nu + 1.0) * z / (nu * sigma * w);
    p[0] = -g;
    p[2] = g;
    p[3] = g * z - 1.0 / sigma;  // (nu + 1) z^2 / (nu sigma w) - 1 / sigma
    if (a.push & operand_bit(1)) {
      p[1] = 0.5 * digamma((nu + 1.0) / 2.0) - 0.5 * digamma(nu / 2.0) - 0.5 / nu -
             0.5 * std::log(w) + ((nu + 1.0) / 2.0) * z * z / (nu * nu * w);
    }
    return value;
  }
  static unsigned char backward(const PriorArgs&, const double* p, double X, double* d) {
    d[0] = X * p[0];
    d[1] = X * p[1];
    d[2] = X * p[2];
    d[3] = X * p[3];
    return 0b1111;
  }

  static double vector_norm(const double* q) { return student_t_log_norm(q[0], q[2]); }
  static double vector_forward(const double* x, std::size_t count, const double* q, double norm,
                               double* p) {
    const double nu = q[0], mu = q[1], sigma = q[2];
    double acc = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
      const double z = (x[j] - mu) / sigma;
      const double w = 1.0 + z * z / nu;
      acc += norm - ((nu + 1.0) / 2.0) * std::log(w);
      p[j] = -(nu + 1.0) * z / (w * sigma * nu);
    }
    return acc;
  }

  // mu + sigma z sqrt(nu / c) with c ~ chi-square(nu); for nu = 1 c is a squared normal.
  static double draw(Rng& rng, const double* q) {
    const double nu = q[0], mu = q[1], sigma = q[2];
    const double z = rng.normal();
    double c = 0.0;
    if (nu == 1.0) {
      const double z2 = rng.normal();
      c = z2 * z2;
    } else {
      c = rng.chi_square(nu);
    }
    return mu + sigma * z * std::sqrt(nu / c);
  }
};

}  // namespace vorpex
