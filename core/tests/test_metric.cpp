// Tests of the gradient-based metrics: the window schedule, the estimators against Gaussians of
// known covariance, the linear maps, and NUTS chains under every metric (moments, allocations).
#include "metric.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "allocation_counter.hpp"
#include "chain_testing.hpp"
#include "nuts.hpp"
#include "random.hpp"

namespace vorpex {
namespace {

using chain_testing::config;

constexpr MetricKind kAllMetrics[] = {MetricKind::Diag, MetricKind::DiagVar, MetricKind::LowRank,
                                      MetricKind::Dense};

// Draws of N(0, cov) (row-major d x d covariance) with their gradients -cov^-1 x, draw i at
// i * d: x = L z with L L^T = cov, g = -L^-T z.
void gaussian_draws(const std::vector<double>& cov, std::size_t d, std::size_t n, Rng& rng,
                    std::vector<double>& x, std::vector<double>& g) {
  std::vector<double> l(d * d, 0.0);
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = cov[i * d + j];
      for (std::size_t k = 0; k < j; ++k) s -= l[i * d + k] * l[j * d + k];
      l[i * d + j] = i == j ? std::sqrt(s) : s / l[j * d + j];
    }
  }
  x.assign(n * d, 0.0);
  g.assign(n * d, 0.0);
  std::vector<double> z(d);
  for (std::size_t r = 0; r < n; ++r) {
    for (double& v : z) v = rng.normal();
    for (std::size_t i = 0; i < d; ++i) {
      for (std::size_t j = 0; j <= i; ++j) x[r * d + i] += l[i * d + j] * z[j];
    }
    // L^T w = z by back substitution, g = -w.
    for (std::size_t i = d; i-- > 0;) {
      double s = z[i];
      for (std::size_t j = i + 1; j < d; ++j) s -= l[j * d + i] * (-g[r * d + j]);
      g[r * d + i] = -s / l[i * d + i];
    }
  }
}

// A covariance with scales 10^(i/d - 1/2) and correlations 0.9^|i - j|.
std::vector<double> ar_covariance(std::size_t d) {
  std::vector<double> cov(d * d);
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j < d; ++j) {
      const double si = std::pow(10.0, static_cast<double>(i) / static_cast<double>(d) - 0.5);
      const double sj = std::pow(10.0, static_cast<double>(j) / static_cast<double>(d) - 0.5);
      const double lag = std::abs(static_cast<double>(i) - static_cast<double>(j));
      cov[i * d + j] = si * sj * std::pow(0.9, lag);
    }
  }
  return cov;
}

TEST(MetricWindows, SwitchPointsOfTheScheduleForSeveralWarmups) {
  // Early windows of 10 draws in the first 30 %, then windows of 80 growing by 1.5, never one
  // that would run into the final 15 %.
  std::vector<std::uint64_t> w400;
  for (std::uint64_t t = 8; t <= 118; t += 10) w400.push_back(t);
  w400.push_back(198);
  EXPECT_EQ(fisher_switches(400), w400);
  std::vector<std::uint64_t> w1000;
  for (std::uint64_t t = 8; t <= 298; t += 10) w1000.push_back(t);
  w1000.push_back(378);
  w1000.push_back(498);
  EXPECT_EQ(fisher_switches(1000), w1000);
  EXPECT_TRUE(fisher_switches(0).empty());
  FisherWindows w(500);
  EXPECT_EQ(w.final_start(), 425u);
  EXPECT_TRUE(w.adapting(424));
  EXPECT_FALSE(w.adapting(425));
}

TEST(MetricEigen, JacobiRecoversAKnownSpectrum) {
  // Q diag(1, 4, 9) Q^T for a rotation Q: the values ascending, the vectors satisfy A v = l v.
  const std::size_t n = 3;
  const double c = std::cos(0.7), s = std::sin(0.7);
  const std::vector<double> q = {c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0};
  const double l[3] = {4.0, 1.0, 9.0};
  std::vector<double> a(9, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < n; ++k) a[i * n + j] += q[i * n + k] * l[k] * q[j * n + k];
    }
  }
  const std::vector<double> original = a;
  std::vector<double> values;
  symmetric_eigen(a, n, values);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_NEAR(values[0], 1.0, 1e-12);
  EXPECT_NEAR(values[1], 4.0, 1e-12);
  EXPECT_NEAR(values[2], 9.0, 1e-12);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t i = 0; i < n; ++i) {
      double av = 0.0;
      for (std::size_t j = 0; j < n; ++j) av += original[i * n + j] * a[j * n + k];
      EXPECT_NEAR(av, values[k] * a[i * n + k], 1e-12);
    }
  }
}

TEST(MetricFisherDiagonal, GeometricMeanOfMarginalAndConditionalVariance) {
  // For a Gaussian, Var g_j = (cov^-1)_jj, so sqrt(Var x / Var g) tends to
  // sqrt(cov_jj / (cov^-1)_jj). Two coordinates of variances 4 and 1, correlation 0.6.
  const std::vector<double> cov = {4.0, 1.2, 1.2, 1.0};
  Rng rng(5);
  std::vector<double> x, g;
  gaussian_draws(cov, 2, 200000, rng, x, g);
  DrawGradMoments m(2);
  for (std::size_t r = 0; r < 200000; ++r) m.add(&x[r * 2], &g[r * 2]);
  std::vector<double> inv(2, 1.0);
  fisher_diagonal(m, nullptr, inv.data());
  const double det = 4.0 - 1.44;
  EXPECT_NEAR(inv[0], std::sqrt(4.0 / (1.0 / det)), 0.02 * inv[0]);
  EXPECT_NEAR(inv[1], std::sqrt(1.0 / (4.0 / det)), 0.02 * inv[1]);
  // An excluded coordinate keeps its entry; a zero gradient keeps the unit entry.
  const unsigned char excluded[2] = {1, 0};
  std::vector<double> kept = {7.0, 1.0};
  fisher_diagonal(m, excluded, kept.data());
  EXPECT_EQ(kept[0], 7.0);
  std::vector<double> scratch, start(3, 1.0);
  const double grad[3] = {2.0, -0.5, 0.0};
  gradient_initial_metric(grad, 3, nullptr, start.data(), scratch);
  EXPECT_DOUBLE_EQ(start[0], 0.5);
  EXPECT_DOUBLE_EQ(start[1], 2.0);
  EXPECT_NEAR(start[2], 1e6 * 0.5, 1e-3);  // capped at 1e6 x the median's inverse
}

// With draws and their exact gradients of a Gaussian, the geometric mean of the draws' covariance
// and the inverse of the gradients' is the covariance itself, for any n > d: the dense metric is
// exact, and the low-rank one keeps exactly the eigenvalues of the scaled covariance outside
// [1/2, 2].
TEST(MetricEstimators, ExactForAGaussianAfterEnoughDraws) {
  const std::size_t d = 6;
  const std::vector<double> cov = ar_covariance(d);
  Rng rng(11);
  std::vector<double> x, g;
  gaussian_draws(cov, d, 40, rng, x, g);

  // The shrinkage towards the identity is the only departure: without it, exact.
  LinearMetric lowrank(d, false);
  estimate_low_rank(x.data(), g.data(), d, 40, nullptr, lowrank, 1e-12, 1.0 + 1e-9);
  const std::vector<double> full = lowrank.inverse_metric();
  for (std::size_t i = 0; i < d * d; ++i) {
    EXPECT_NEAR(full[i], cov[i], 1e-6 * std::abs(cov[i]) + 1e-9) << "entry " << i;
  }
  // Dense: shrunk towards the identity with weight 5/(n + 5); exact once n is large.
  std::vector<double> xl, gl;
  gaussian_draws(cov, d, 20000, rng, xl, gl);
  LinearMetric dense(d, true);
  estimate_dense(xl.data(), gl.data(), d, 20000, nullptr, dense);
  const std::vector<double> dl = dense.inverse_metric();
  for (std::size_t i = 0; i < d * d; ++i) {
    EXPECT_NEAR(dl[i], cov[i], 2e-3 * std::sqrt(cov[(i / d) * d + i / d] * cov[(i % d) * d + i % d]));
  }
}

TEST(MetricEstimators, LowRankRecoversTheEigenvaluesOutsideTheBand) {
  // d = 30, covariance I + 24 u u^T + (1/8 - 1) v v^T (orthonormal u, v): unit marginal scales
  // aside from the two directions, whose eigenvalues (25 and 1/8 in the scaled coordinates the
  // estimator works in, once the diagonal is divided out) are the only ones outside [1/2, 2].
  const std::size_t d = 30;
  std::vector<double> u(d), v(d);
  for (std::size_t i = 0; i < d; ++i) {
    u[i] = 1.0 / std::sqrt(static_cast<double>(d));
    v[i] = (i % 2 == 0 ? 1.0 : -1.0) / std::sqrt(static_cast<double>(d));
  }
  std::vector<double> cov(d * d);
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j < d; ++j) {
      cov[i * d + j] = (i == j ? 1.0 : 0.0) + 24.0 * u[i] * u[j] - 0.875 * v[i] * v[j];
    }
  }
  Rng rng(3);
  std::vector<double> x, g;
  gaussian_draws(cov, d, 100, rng, x, g);
  LinearMetric m(d, false);
  estimate_low_rank(x.data(), g.data(), d, 100, nullptr, m);
  // The scaled covariance D^-1 cov D^-1 (D = diag(sigma), the estimate's own diagonal) is what
  // the estimator recovers; its eigenvalues outside [1/2, 2] are the correction's.
  std::vector<double> scaled(d * d);
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j < d; ++j) scaled[i * d + j] = cov[i * d + j] / (m.sigma[i] * m.sigma[j]);
  }
  std::vector<double> values;
  symmetric_eigen(scaled, d, values);
  std::vector<double> outside;
  for (double l : values) {
    if (l > 2.0 || l < 0.5) outside.push_back(l);
  }
  ASSERT_EQ(outside.size(), 2u);  // the two planted directions
  std::vector<double> lam = m.lambda;
  std::sort(lam.begin(), lam.end());
  ASSERT_EQ(m.k, 2u);
  EXPECT_NEAR(lam[0], outside[0], 1e-6 * outside[0]);
  EXPECT_NEAR(lam[1], outside[1], 1e-6 * outside[1]);
  EXPECT_LT(lam[0], 0.5);
  EXPECT_GT(lam[1], 10.0);
}

TEST(MetricMaps, MapsAndTheirInversesAgree) {
  const std::size_t d = 5;
  const std::vector<double> cov = ar_covariance(d);
  Rng rng(2);
  std::vector<double> x, g;
  gaussian_draws(cov, d, 50, rng, x, g);
  for (bool dense : {false, true}) {
    LinearMetric m(d, dense);
    if (dense) {
      estimate_dense(x.data(), g.data(), d, 50, nullptr, m);
    } else {
      estimate_low_rank(x.data(), g.data(), d, 50, nullptr, m);
      ASSERT_GT(m.k, 0u);
    }
    const std::vector<double> y = {0.3, -1.2, 2.0, 0.0, -0.7};
    std::vector<double> xo(d), yo(d), go(d), gb(d);
    m.position(y.data(), xo.data());
    m.inverse_position(xo.data(), yo.data());
    m.gradient(y.data(), go.data());
    m.inverse_gradient(go.data(), gb.data());
    for (std::size_t i = 0; i < d; ++i) {
      EXPECT_NEAR(yo[i], y[i], 1e-12) << "dense " << dense;
      EXPECT_NEAR(gb[i], y[i], 1e-12) << "dense " << dense;
    }
    // <A y, h> = <y, A^T h>: the gradient map is the transpose of the position map.
    const std::vector<double> h = {1.0, 0.5, -0.25, 2.0, -1.0};
    std::vector<double> ath(d);
    m.gradient(h.data(), ath.data());
    double lhs = 0.0, rhs = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
      lhs += xo[i] * h[i];
      rhs += y[i] * ath[i];
    }
    EXPECT_NEAR(lhs, rhs, 1e-12);
  }
}

// The correlated target's moments under every metric (x and y / 100: unit variances, correlation
// 0.9), judged against batch-means standard errors.
TEST(MetricChains, EveryMetricSamplesTheCorrelatedGaussian) {
  for (MetricKind metric : kAllMetrics) {
    SCOPED_TRACE(metric_name(metric));
    Rng rng(17);
    ChainConfig c = config(0.0, 10, 4000, 500);
    c.metric = metric;
    const ChainResult r =
        nuts::run_chain(chain_testing::correlated_model(), c, rng, std::vector<double>{1.0, -1.0},
                        nullptr);
    chain_testing::expect_correlated_moments(r);
    EXPECT_TRUE(std::none_of(r.stats.begin(), r.stats.end(),
                             [](const DrawStats& s) { return s.divergent; }));
  }
}

// Transitions allocate nothing under any metric: a chain of 1000 recorded draws makes exactly
// the allocations of one of 50 plus the 950 more draw vectors of its result.
TEST(MetricChains, TransitionsAllocateNothingUnderEveryMetric) {
  const Graph g = chain_testing::correlated_model();
  for (MetricKind metric : kAllMetrics) {
    SCOPED_TRACE(metric_name(metric));
    auto allocations = [&](std::uint64_t draws) {
      Rng rng(23);
      ChainConfig c = config(0.0, 10, draws, 200);
      c.metric = metric;
      alloc_count::Window window;
      const ChainResult r = nuts::run_chain(g, c, rng, std::vector<double>{0.5, 3.0}, nullptr);
      const std::size_t n = window.stop();
      EXPECT_EQ(r.draws.size(), draws);
      return n;
    };
    EXPECT_EQ(allocations(1000), allocations(50) + 950);
  }
}

}  // namespace
}  // namespace vorpex
