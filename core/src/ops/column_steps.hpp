// Forward and reverse routines of the evaluator's expression steps: elementwise operations over
// scalars and columns, sums, and densities whose arguments may be columns (priors over blocks
// with per-entry parameters, likelihoods with per-observation parameters).
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "families/registry.hpp"
#include "ops/elementwise.hpp"

namespace vorpex {

// One operand of an expression step as the step reads it: values at x with stride 0 (a scalar,
// read at every row) or 1 (a column), and where its adjoint accumulates (null for a data column,
// which has none).
struct OperandView {
  const double* x;
  double* g;
  std::size_t stride;
};

namespace column_steps {

inline constexpr double kNegInf = -std::numeric_limits<double>::infinity();

void unary_forward(UnaryFn fn, OperandView a, double* y, std::size_t rows);
void unary_backward(UnaryFn fn, OperandView a, const double* y, const double* gy,
                    std::size_t rows);
void binary_forward(BinaryFn fn, OperandView a, OperandView b, double* y, std::size_t rows);
void binary_backward(BinaryFn fn, OperandView a, OperandView b, const double* gy,
                     std::size_t rows);
void power_forward(double k, OperandView a, double* y, std::size_t rows);
void power_backward(double k, OperandView a, const double* gy, std::size_t rows);
void compare_forward(CompareOp op, OperandView a, OperandView b, double* y, std::size_t rows);
void where_forward(OperandView c, OperandView t, OperandView f, double* y, std::size_t rows);
void where_backward(OperandView c, OperandView t, OperandView f, const double* gy,
                    std::size_t rows);

// The density of prior family F summed over rows, operands[0] the variate and then F's
// parameters; p receives rows x (1 + parameters) partial derivatives, row-major. A row whose
// scale operand is not positive, or whose value is NaN, makes the sum -inf (and its partials 0).
template <class F>
double prior_rows_forward(const OperandView* operands, std::size_t k, std::size_t rows,
                          double* p) {
  double acc = 0.0;
  bool rejected = false;
  for (std::size_t i = 0; i < rows; ++i) {
    PriorArgs a{};
    for (std::size_t j = 0; j < k; ++j) a.v[j] = operands[j].x[i * operands[j].stride];
    a.push = static_cast<unsigned char>((1u << k) - 1u);
    double* pi = p + i * k;
    if constexpr (F::kScaleOperand >= 0) {
      const double s = a.v[F::kScaleOperand];
      if (!(s > 0.0)) {
        rejected = true;
        for (std::size_t j = 0; j < k; ++j) pi[j] = 0.0;
        continue;
      }
      a.log_scale = std::log(s);
      a.inv_scale = 1.0 / s;
    }
    double d[4] = {0.0, 0.0, 0.0, 0.0};
    const double v = F::forward(a, d);
    F::backward(a, d, 1.0, pi);
    acc += v;
  }
  return rejected || std::isnan(acc) ? kNegInf : acc;
}

// Pushes X times the partials of prior_rows_forward to the operands' adjoints.
void rows_backward(const OperandView* operands, std::size_t k, std::size_t rows, const double* p,
                   double X);

// The normal likelihood in the generic likelihood form (prepare / logp), for per-observation
// sigma: the family with scalar parameters has its own fused steps.
struct NormalRowsLikelihood {
  struct Prepared {
    double sigma, log_sigma, inv_sigma;
  };
  static Prepared prepare(const double* theta) {
    return {theta[0], std::log(theta[0]), 1.0 / theta[0]};
  }
  static double logp(const Prepared& p, double y, double mu, double& d_mu, double* d_theta) {
    const double z = (y - mu) * p.inv_sigma;
    d_mu = z * p.inv_sigma;
    d_theta[0] += (z * z - 1.0) * p.inv_sigma;
    return -0.9189385332046727 - p.log_sigma - 0.5 * (z * z);
  }
};

// A likelihood of family F (NormalRowsLikelihood for the normal) over `rows` observations y,
// the mean operands[0] and the family's parameters operands[1 ..] (columns or scalars), each row
// prepared with its own parameters; p receives rows x (1 + parameters) partials. Parameters are
// positive by the family's rules: a row with a parameter that is not makes the sum -inf.
template <class F>
double obs_rows_forward(const double* y, const double* trials, const OperandView* operands,
                        std::size_t k, std::size_t rows, double* p) {
  double acc = 0.0;
  bool rejected = false;
  for (std::size_t i = 0; i < rows; ++i) {
    double theta[2] = {0.0, 0.0};
    double* pi = p + i * k;
    bool ok = true;
    for (std::size_t j = 1; j < k; ++j) {
      theta[j - 1] = operands[j].x[i * operands[j].stride];
      if (!(theta[j - 1] > 0.0)) ok = false;
    }
    if (!ok) {
      rejected = true;
      for (std::size_t j = 0; j < k; ++j) pi[j] = 0.0;
      continue;
    }
    const typename F::Prepared prep = F::prepare(theta);
    double d_theta[2] = {0.0, 0.0};
    double d_mean = 0.0;
    const double m = operands[0].x[i * operands[0].stride];
    if constexpr (std::is_same_v<F, NormalRowsLikelihood>) {
      (void)trials;
      acc += F::logp(prep, y[i], m, d_mean, d_theta);
    } else {
      acc += family_logp<F>(prep, y[i], trials != nullptr ? trials[i] : 0.0, m, d_mean, d_theta);
    }
    pi[0] = d_mean;
    for (std::size_t j = 1; j < k; ++j) pi[j] = d_theta[j - 1];
  }
  return rejected || std::isnan(acc) ? kNegInf : acc;
}

}  // namespace column_steps
}  // namespace vorpex
