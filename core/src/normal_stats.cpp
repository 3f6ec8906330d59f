// Sufficient statistics of a normal linear likelihood: built once from the data, then the sum of
// squares and its gradient in O(K^2).
#include "normal_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels.hpp"

namespace vorpex {

namespace {

// The Cholesky factor L (G = L L^T, row-major lower triangle) into l; returns the smallest pivot
// L_ii (0 when G is not positive definite).
double cholesky(const std::vector<double>& g, std::size_t k, std::vector<double>& l) {
  l.assign(k * k, 0.0);
  double smallest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = g[i * k + j];
      for (std::size_t t = 0; t < j; ++t) s -= l[i * k + t] * l[j * k + t];
      if (i == j) {
        if (!(s > 0.0)) return 0.0;
        l[i * k + i] = std::sqrt(s);
        smallest = std::min(smallest, l[i * k + i]);
      } else {
        l[i * k + j] = s / l[j * k + j];
      }
    }
  }
  return smallest;
}

// x with L L^T x = rhs.
std::vector<double> solve(const std::vector<double>& l, std::size_t k, const std::vector<double>& rhs) {
  std::vector<double> x = rhs;
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t t = 0; t < i; ++t) x[i] -= l[i * k + t] * x[t];
    x[i] /= l[i * k + i];
  }
  for (std::size_t i = k; i-- > 0;) {
    for (std::size_t t = i + 1; t < k; ++t) x[i] -= l[t * k + i] * x[t];
    x[i] /= l[i * k + i];
  }
  return x;
}

// Row i of the design: the matrix row, the columns' entries, then 1 for the intercept.
void design_row(std::size_t i, const double* matrix, std::size_t count,
                const std::vector<const double*>& columns, bool intercept, double* z) {
  for (std::size_t j = 0; j < count; ++j) z[j] = matrix[i * count + j];
  for (std::size_t q = 0; q < columns.size(); ++q) z[count + q] = columns[q][i];
  if (intercept) z[count + columns.size()] = 1.0;
}

}  // namespace

bool normal_linear_stats_pay(std::size_t n, std::size_t width) {
  constexpr std::size_t kMaxWidth = 256;
  return width >= 1 && width <= kMaxWidth && 2 * width <= n;
}

NormalLinearStats normal_linear_stats(const double* y, std::size_t n, const double* matrix,
                                      std::size_t count, const std::vector<const double*>& columns,
                                      bool intercept) {
  NormalLinearStats s;
  const std::size_t k = count + columns.size() + (intercept ? 1 : 0);
  s.width = k;
  s.has_intercept = intercept;
  s.shift.assign(k, 0.0);
  std::vector<double> z(k);
  // With an intercept, the other columns are centred: a column of 1000 + noise next to the
  // intercept is then as well conditioned as the noise alone.
  if (intercept) {
    std::vector<long double> sum(k, 0.0L);
    for (std::size_t i = 0; i < n; ++i) {
      design_row(i, matrix, count, columns, intercept, z.data());
      for (std::size_t a = 0; a + 1 < k; ++a) sum[a] += z[a];
    }
    for (std::size_t a = 0; a + 1 < k; ++a) {
      s.shift[a] = static_cast<double>(sum[a] / static_cast<long double>(n));
    }
  }
  auto row = [&](std::size_t i) {
    design_row(i, matrix, count, columns, intercept, z.data());
    for (std::size_t a = 0; a < k; ++a) z[a] -= s.shift[a];
  };

  // G's upper triangle and Z^T y, row by row.
  s.gram.assign(k * k, 0.0);
  std::vector<double> zty(k, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    row(i);
    for (std::size_t a = 0; a < k; ++a) {
      const double za = z[a];
      double* g = s.gram.data() + a * k;
      for (std::size_t b = a; b < k; ++b) g[b] += za * z[b];
      zty[a] += za * y[i];
    }
  }
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t b = 0; b < a; ++b) s.gram[a * k + b] = s.gram[b * k + a];
  }

  // The rounding of G's entries enters d^T G d relative to its size times about the condition
  // number of G with unit diagonal, and the posterior spreads d furthest where G is nearly
  // singular. Up to a condition of about 1e8 the error stays far below what sampling notices;
  // beyond, or where a column is zero or the design collinear, the caller keeps the pass over
  // the rows.
  std::vector<double> unit(k * k), scale(k);
  for (std::size_t a = 0; a < k; ++a) {
    scale[a] = std::sqrt(s.gram[a * k + a]);
    if (!(scale[a] > 0.0) || !std::isfinite(scale[a])) return s;
  }
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t b = 0; b < k; ++b) unit[a * k + b] = s.gram[a * k + b] / (scale[a] * scale[b]);
  }
  std::vector<double> factor;
  if (cholesky(unit, k, factor) < 1e-4) return s;

  // b0, the least-squares fit, and one step of refinement.
  std::vector<double> l;
  cholesky(s.gram, k, l);
  s.ref = solve(l, k, zty);
  std::vector<double> res(zty);
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t b = 0; b < k; ++b) res[a] -= s.gram[a * k + b] * s.ref[b];
  }
  const std::vector<double> dx = solve(l, k, res);
  for (std::size_t a = 0; a < k; ++a) s.ref[a] += dx[a];
  for (double v : s.ref) {
    if (!std::isfinite(v)) return s;
  }
  // The intercept of b0 in the caller's basis, rounded, and the centred intercept that rounded
  // value stands for, in extended precision: evaluate() takes differences from the former, so no
  // coefficient of the size of the data's offset is ever rounded.
  long double centred_icpt = 0.0L;
  if (intercept) {
    long double v = s.ref[k - 1];
    for (std::size_t a = 0; a + 1 < k; ++a) v -= static_cast<long double>(s.shift[a]) * s.ref[a];
    s.ref[k - 1] = static_cast<double>(v);
    centred_icpt = s.ref[k - 1];
    for (std::size_t a = 0; a + 1 < k; ++a) {
      centred_icpt += static_cast<long double>(s.shift[a]) * s.ref[a];
    }
  }

  // e0 = y - Z b0, its sum of squares and c = Z^T e0, in extended precision: e0 is small where
  // y and Z b0 are large, and every later evaluation starts from it.
  std::vector<long double> c(k, 0.0L);
  long double rss = 0.0L;
  for (std::size_t i = 0; i < n; ++i) {
    row(i);
    long double e = static_cast<long double>(y[i]) - centred_icpt;
    for (std::size_t a = 0; a + (intercept ? 1 : 0) < k; ++a) {
      e -= static_cast<long double>(z[a]) * s.ref[a];
    }
    rss += e * e;
    for (std::size_t a = 0; a < k; ++a) c[a] += static_cast<long double>(z[a]) * e;
  }
  s.rss0 = static_cast<double>(rss);
  s.cross.resize(k);
  for (std::size_t a = 0; a < k; ++a) s.cross[a] = static_cast<double>(c[a]);
  s.usable = true;
  return s;
}

double NormalLinearStats::evaluate(const kernels::Table& kt, const double* b, double* ztr,
                                   double* delta) const {
  const std::size_t k = width;
  // d in the centred basis: the intercept's entry takes the shifts times the others'.
  for (std::size_t j = 0; j < k; ++j) delta[j] = b[j] - ref[j];
  if (has_intercept) {
    for (std::size_t j = 0; j + 1 < k; ++j) delta[k - 1] += shift[j] * delta[j];
  }
  // ztr = G d first, then c - G d in place.
  kt.dot_rows(gram.data(), k, k, delta, 0.0, ztr);
  double lin = 0.0, quad = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    lin += cross[j] * delta[j];
    quad += delta[j] * ztr[j];
    ztr[j] = cross[j] - ztr[j];
  }
  // Back to the caller's basis: a centred column's sum is its own plus its shift times the
  // intercept's.
  if (has_intercept) {
    for (std::size_t j = 0; j + 1 < k; ++j) ztr[j] += shift[j] * ztr[k - 1];
  }
  return (rss0 - 2.0 * lin) + quad;
}

}  // namespace vorpex
