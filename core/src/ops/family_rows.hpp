// The rows of a likelihood family at a column of means, summed on the kernels' vector maths where
// the family has a row kernel (every family but the normal, whose fused steps have their own
// passes) and one row at a time through the family's scalar density otherwise.
#pragma once

#include <cstddef>

#include "families/registry.hpp"
#include "kernels.hpp"

namespace vorpex::ops {

// The log density of rows [0, n) of family F at means m, without the terms of the observations
// alone; d/dm of each row written to d, the parameter derivatives added to d_theta. `trials`
// holds the trial counts of a family that reads them (null for the others).
template <class F>
double family_rows(const kernels::Table& kt, const typename F::Prepared& p,
                   const double* __restrict y, const double* __restrict trials,
                   const double* __restrict m, std::size_t n, double* __restrict d,
                   double* d_theta) {
  const double rows = static_cast<double>(n);
  if constexpr (F::kFamily == LikelihoodFamily::BernoulliLogit) {
    return kt.bernoulli_logit_rows(y, m, n, d);
  } else if constexpr (F::kFamily == LikelihoodFamily::BinomialLogit) {
    return kt.binomial_logit_rows(y, trials, m, n, d);
  } else if constexpr (F::kFamily == LikelihoodFamily::PoissonLog) {
    return kt.poisson_log_rows(y, m, n, d);
  } else if constexpr (F::kFamily == LikelihoodFamily::GammaLog) {
    const double s = kt.gamma_log_rows(y, m, n, p.alpha, d);
    d_theta[0] += rows * p.d_norm + s;
    return rows * p.norm + p.alpha * s;
  } else if constexpr (F::kFamily == LikelihoodFamily::Lognormal) {
    const double s = kt.lognormal_rows(y, m, n, p.inv_sigma, d);
    d_theta[0] += (s - rows) * p.inv_sigma;
    return -rows * p.log_sigma - 0.5 * s;
  } else if constexpr (F::kFamily == LikelihoodFamily::StudentT) {
    double s[2];
    kt.student_t_rows(y, m, n, p.nu, p.sigma, d, s);
    const double half = (p.nu + 1.0) / 2.0;
    d_theta[0] += rows * p.d_norm_nu - 0.5 * s[0] + half * s[1] / (p.nu * p.nu);
    d_theta[1] += (p.nu + 1.0) * s[1] / (p.nu * p.sigma) - rows / p.sigma;
    return rows * p.norm - half * s[0];
  } else if constexpr (F::kFamily == LikelihoodFamily::NegativeBinomialLog) {
    double s[2];
    kt.negative_binomial_log_rows(y, m, n, p.phi, p.log_phi, d, s);
    d_theta[0] += rows * p.d_norm + s[1];
    return rows * p.norm + s[0];
  } else if constexpr (F::kFamily == LikelihoodFamily::BetaLogit) {
    double s[2];
    kt.beta_logit_rows(y, m, n, p.phi, d, s);
    d_theta[0] += rows * p.d_norm + s[1];
    return rows * p.norm + s[0];
  } else {
    (void)kt;
    (void)rows;
    double acc = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = ReadsTrials<F> ? trials[i] : 0.0;
      acc += family_logp<F>(p, y[i], t, m[i], d[i], d_theta);
    }
    return acc;
  }
}

}  // namespace vorpex::ops
