// Sufficient statistics of a normal linear likelihood against the sum of squares and Z^T r
// formed row by row in extended precision, on designs that make a naive expansion cancel.
#include "normal_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kernels.hpp"
#include "random.hpp"

namespace vorpex {
namespace {

struct Design {
  std::string name;
  std::size_t n = 0, count = 0;
  std::vector<double> matrix;               // n x count, row-major
  std::vector<std::vector<double>> columns;
  bool intercept = false;
  std::vector<double> y;
  std::vector<double> fit;                  // coefficients near the data's fit
};

// |y - Z b|^2 and Z^T (y - Z b) row by row, in long double or (as the pass over the rows forms
// them) in double.
template <class Real>
Real direct(const Design& d, const std::vector<double>& b, std::vector<Real>& ztr) {
  const std::size_t k = b.size();
  ztr.assign(k, Real(0));
  Real ss = 0;
  std::vector<Real> z(k);
  for (std::size_t i = 0; i < d.n; ++i) {
    for (std::size_t j = 0; j < d.count; ++j) z[j] = d.matrix[i * d.count + j];
    for (std::size_t q = 0; q < d.columns.size(); ++q) z[d.count + q] = d.columns[q][i];
    if (d.intercept) z[k - 1] = 1;
    Real r = d.y[i];
    for (std::size_t j = 0; j < k; ++j) r -= z[j] * static_cast<Real>(b[j]);
    ss += r * r;
    for (std::size_t j = 0; j < k; ++j) ztr[j] += z[j] * r;
  }
  return ss;
}

std::vector<Design> designs() {
  std::vector<Design> out;
  Rng rng(21);
  {
    // Correlated columns, an intercept, y = Z b + noise.
    Design d;
    d.name = "correlated with intercept";
    d.n = 500;
    d.count = 6;
    d.intercept = true;
    d.fit = {0.5, -1.0, 2.0, 0.0, 0.3, -0.7, 4.0};
    for (std::size_t i = 0; i < d.n; ++i) {
      const double common = rng.normal();
      double mean = d.fit[6];
      for (std::size_t j = 0; j < d.count; ++j) {
        const double v = 0.8 * common + 0.6 * rng.normal();
        d.matrix.push_back(v);
        mean += d.fit[j] * v;
      }
      d.y.push_back(mean + 0.5 * rng.normal());
    }
    out.push_back(d);
  }
  {
    // A mean of 1e6 fitted to 1e-3: yTy exceeds the sum of squares by 1e18, which an expansion
    // around b = 0 loses entirely.
    Design d;
    d.name = "large offset, tiny noise";
    d.n = 400;
    d.intercept = true;
    d.columns.assign(2, std::vector<double>(d.n));
    d.fit = {3.0, -2.0, 1e6};
    for (std::size_t i = 0; i < d.n; ++i) {
      d.columns[0][i] = 1000.0 + rng.normal();
      d.columns[1][i] = rng.uniform();
      d.y.push_back(d.fit[2] + 3.0 * d.columns[0][i] - 2.0 * d.columns[1][i] + 1e-3 * rng.normal());
    }
    out.push_back(d);
  }
  {
    // Indicator columns of every group next to an intercept: G is singular.
    Design d;
    d.name = "indicators and intercept";
    d.n = 300;
    d.intercept = true;
    d.columns.assign(4, std::vector<double>(d.n, 0.0));
    d.fit = {1.0, 2.0, 3.0, 4.0, 0.5};
    for (std::size_t i = 0; i < d.n; ++i) {
      const std::size_t g = i % 4;
      d.columns[g][i] = 1.0;
      d.y.push_back(static_cast<double>(g + 1) + 0.5 + 0.1 * rng.normal());
    }
    out.push_back(d);
  }
  {
    // A column of zeros and no intercept.
    Design d;
    d.name = "zero column";
    d.n = 200;
    d.count = 3;
    d.fit = {1.0, 0.0, -1.0};
    for (std::size_t i = 0; i < d.n; ++i) {
      const double a = rng.normal(), c = rng.normal();
      d.matrix.insert(d.matrix.end(), {a, 0.0, c});
      d.y.push_back(a - c + rng.normal());
    }
    out.push_back(d);
  }
  return out;
}

// Against the exact figures, the statistics may err by no more than the pass over the rows in
// double does (times a small factor), or 1e-12 of the sum of squares where that pass is exact.
TEST(NormalStats, AsAccurateAsThePassOverTheRows) {
  for (const Design& d : designs()) {
    std::vector<const double*> cols;
    for (const auto& c : d.columns) cols.push_back(c.data());
    const NormalLinearStats s = normal_linear_stats(
        d.y.data(), d.n, d.matrix.empty() ? nullptr : d.matrix.data(), d.count, cols, d.intercept);
    ASSERT_EQ(s.width, d.fit.size()) << d.name;
    if (d.name == "indicators and intercept" || d.name == "zero column") {
      EXPECT_FALSE(s.usable) << d.name;  // singular: the rows are summed as before
      continue;
    }
    ASSERT_TRUE(s.usable) << d.name;
    // At the fit, near it, and far from it (as warm-up starts).
    for (double offset : {0.0, 1e-4, 0.3, 50.0}) {
      std::vector<double> b = d.fit;
      for (std::size_t j = 0; j < b.size(); ++j) b[j] += offset * std::cos(static_cast<double>(j));
      std::vector<long double> want_ztr;
      const long double want = direct(d, b, want_ztr);
      std::vector<double> rows_ztr;
      const double rows = direct(d, b, rows_ztr);
      std::vector<double> ztr(s.width), work(s.width);
      const double got = s.evaluate(kernels::active(), b.data(), ztr.data(), work.data());
      const std::string what = d.name + ", offset " + std::to_string(offset);
      const double wanted = static_cast<double>(want);
      EXPECT_NEAR(got, wanted, std::max(4.0 * std::abs(rows - wanted), 1e-12 * wanted)) << what;
      // Z^T r against the size of its terms, sum_i |z_ij r_i| <= |z_j| |r|.
      double zz = 0.0, rows_err = 0.0;
      for (std::size_t j = 0; j < s.width; ++j) {
        zz = std::max(zz, s.gram[j * s.width + j] + s.shift[j] * s.shift[j] * static_cast<double>(d.n));
        rows_err = std::max(rows_err, std::abs(rows_ztr[j] - static_cast<double>(want_ztr[j])));
      }
      const double tol = std::max(4.0 * rows_err, 1e-11 * std::sqrt(zz * wanted));
      for (std::size_t j = 0; j < s.width; ++j) {
        EXPECT_NEAR(ztr[j], static_cast<double>(want_ztr[j]), tol) << what << ", j " << j;
      }
    }
  }
}

}  // namespace
}  // namespace vorpex
