// Sufficient statistics of a normal likelihood whose mean is linear in its coefficients over
// fixed data: y_i ~ normal(z_i . b, sigma), z_i a row of the design Z = [X | columns | 1].
//
// For any reference coefficients b0, with e0 = y - Z b0, c = Z^T e0, G = Z^T Z and d = b - b0,
//   r = y - Z b = e0 - Z d,   Z^T r = c - G d,   |r|^2 = |e0|^2 - 2 c.d + d^T G d
// hold exactly, so the sum of squares and Z^T r cost O(K^2) per evaluation instead of two passes
// over the N x K design. b0 is the least-squares fit, so c is near 0 and every term is of the
// size of the sum of squares itself: nothing large cancels, wherever b is. The normal equations
// square the design's condition number, so the statistics are used only for well-conditioned
// designs (see `usable`).
#pragma once

#include <cstddef>
#include <vector>

#include "kernels.hpp"

namespace vorpex {

// With an intercept, the statistics are of the design with every other column centred (its mean
// subtracted, `shift`); evaluate() converts coefficients and gradient to and from that basis.
struct NormalLinearStats {
  std::size_t width = 0;       // K: coefficients, in the order matrix block, columns, intercept
  bool has_intercept = false;  // the last coefficient is an intercept
  bool usable = false;         // false: G is too ill-conditioned (or singular) to stand in
  std::vector<double> shift;   // column means subtracted (0 without an intercept)
  std::vector<double> gram;    // G of the centred design, K x K, symmetric, row-major
  std::vector<double> ref;     // b0 (in the caller's basis)
  std::vector<double> cross;   // c = Z^T (y - Z b0), centred
  double rss0 = 0.0;           // |y - Z b0|^2

  // |y - Z b|^2, with Z^T (y - Z b) in ztr. `delta` is K doubles of working storage. The same
  // operations in the same order on every call: the value does not depend on whether the caller
  // wants the gradient.
  double evaluate(const kernels::Table& kt, const double* b, double* ztr, double* delta) const;
};

// Whether the statistics pay for a normal likelihood over n rows and a design of `width`
// columns: an evaluation costs width^2 instead of about 2 n width, and building them about
// n width^2 / 2 once (the width is capped so that building stays within a few hundred
// evaluations of the one-pass kernel and G within 2 MiB).
bool normal_linear_stats_pay(std::size_t n, std::size_t width);

// The statistics of y (n rows) over the design formed by `matrix` (row-major, n x count; null when
// count is 0), the given columns (n entries each) and, when `intercept`, a column of ones; not
// `usable` when the design is singular or too ill-conditioned for them.
NormalLinearStats normal_linear_stats(const double* y, std::size_t n, const double* matrix,
                                      std::size_t count, const std::vector<const double*>& columns,
                                      bool intercept);

}  // namespace vorpex
