// Scalar log densities of two prior families for callers outside the evaluator.
#include "autodiff.hpp"

namespace vorpex {

double beta_logp_scalar(double x, double alpha, double beta) {
  return beta_value(beta_log_norm(alpha, beta), x, alpha, beta);
}

double student_t_logp_scalar(double x, double nu, double mu, double sigma) {
  return student_t_value(student_t_log_norm(nu, sigma), x, nu, mu, sigma);
}

}  // namespace vorpex
