// Totals of a normal likelihood over a linear mean from its sufficient statistics.
#include "ops/linear_mean.hpp"

namespace vorpex::ops {

// The totals of a normal ObsLinearMean step (see LinearMeanPlan: the sum of squares, the sum of
// residuals, M^T r and one sum per column) from its sufficient statistics, whose coefficients
// are the constrained block, the columns' coefficients and the intercept, in that order.
// `work` holds 3 x width doubles.
void normal_stats_totals(const NormalLinearStats& s, const LinearMeanPlan& p, const double* x,
                         const LinearTerm* terms, const double* values, double icpt,
                         bool intercept, double* work, double* total, const kernels::Table& kt) {
  double* b = work;
  double* ztr = work + s.width;
  double* delta = work + 2 * s.width;
  std::copy_n(x, p.count, b);
  for (std::size_t q = 0; q < p.term_count; ++q) {
    b[p.count + q] = values[terms[p.term_start + q].coef];
  }
  if (intercept) b[p.count + p.term_count] = icpt;
  total[0] = s.evaluate(kt, b, ztr, delta);
  total[1] = total[2] = 0.0;
  total[3] = intercept ? ztr[p.count + p.term_count] : 0.0;
  std::copy_n(ztr, p.count + p.term_count, total + 4);
}

}  // namespace vorpex::ops
