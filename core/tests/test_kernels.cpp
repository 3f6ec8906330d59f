// Tests of the data kernels at every instruction-set level the machine has: values against a
// long-double reference, no access past the given ends, and the evaluator's density and gradient
// agreeing across levels within rounding.
#include "kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "autodiff.hpp"
#include "graph.hpp"

#include "filled_values.hpp"

namespace vorpex {
namespace {

using kernels::Isa;

constexpr Isa kLevels[] = {Isa::Sse2, Isa::Avx2, Isa::Avx512};

using test_data::fill;

// Restores the level chosen at start-up when a test ends.
struct LevelGuard {
  Isa saved = kernels::active_isa();
  ~LevelGuard() { kernels::use_isa(saved); }
};

TEST(Kernels, EverySupportedLevelCanBeForcedAndNoOther) {
  EXPECT_TRUE(kernels::isa_supported(Isa::Sse2));
  EXPECT_TRUE(kernels::isa_supported(kernels::default_isa()));
  EXPECT_NE(kernels::default_isa(), Isa::Avx512);
  LevelGuard guard;
  for (Isa level : kLevels) {
    EXPECT_EQ(kernels::use_isa(level), kernels::isa_supported(level)) << kernels::isa_name(level);
    if (kernels::isa_supported(level)) {
      EXPECT_EQ(kernels::active_isa(), level);
      EXPECT_EQ(kernels::active().isa, level);
    }
  }
}

TEST(Kernels, EveryLevelMatchesALongDoubleReferenceAndStaysInsideItsArrays) {
  // Column counts around every vector width (ragged tails of 1 to 7 lanes), row counts around
  // the four-row groups, and one wide row.
  const std::size_t shapes[][2] = {{0, 3}, {1, 1}, {3, 2}, {4, 3}, {5, 5}, {7, 7}, {9, 8},
                                   {13, 9}, {6, 15}, {33, 20}, {17, 31}, {10, 50}, {2, 129}};
  constexpr std::size_t kGuard = 16;
  constexpr double kSentinel = 12345.0;
  LevelGuard guard;
  for (Isa level : kLevels) {
    if (!kernels::use_isa(level)) continue;
    const kernels::Table& kt = kernels::active();
    for (const auto& shape : shapes) {
      const std::size_t n = shape[0], k = shape[1];
      const std::string what = std::string(kernels::isa_name(level)) + " " + std::to_string(n) +
                               "x" + std::to_string(k);
      const std::vector<double> m = fill(n * k, 1), x = fill(k, 2), d = fill(n, 3);
      // Outputs with guard entries on both sides, which no kernel may touch.
      std::vector<double> rows(n + 2 * kGuard, kSentinel), cols(k + 2 * kGuard, kSentinel);
      for (std::size_t j = 0; j < k; ++j) cols[kGuard + j] = 0.5;
      kt.dot_rows(m.data(), k, n, x.data(), 0.25, rows.data() + kGuard);
      kt.acc_rows_t(m.data(), k, n, d.data(), cols.data() + kGuard);
      for (std::size_t i = 0; i < n; ++i) {
        long double ref = 0.25L, mag = 0.25L;
        for (std::size_t j = 0; j < k; ++j) {
          ref += static_cast<long double>(m[i * k + j]) * x[j];
          mag += std::fabs(static_cast<long double>(m[i * k + j]) * x[j]);
        }
        EXPECT_NEAR(rows[kGuard + i], static_cast<double>(ref), 1e-15 * static_cast<double>(mag) * static_cast<double>(k + 1)) << what << " row " << i;
      }
      for (std::size_t j = 0; j < k; ++j) {
        long double ref = 0.5L, mag = 0.5L;
        for (std::size_t i = 0; i < n; ++i) {
          ref += static_cast<long double>(m[i * k + j]) * d[i];
          mag += std::fabs(static_cast<long double>(m[i * k + j]) * d[i]);
        }
        EXPECT_NEAR(cols[kGuard + j], static_cast<double>(ref), 1e-15 * static_cast<double>(mag) * static_cast<double>(n + 1)) << what << " column " << j;
      }
      for (std::size_t g = 0; g < kGuard; ++g) {
        EXPECT_EQ(rows[g], kSentinel) << what;
        EXPECT_EQ(rows[kGuard + n + g], kSentinel) << what;
        EXPECT_EQ(cols[g], kSentinel) << what;
        EXPECT_EQ(cols[kGuard + k + g], kSentinel) << what;
      }
      long double sum = 0.0L;
      for (double v : m) sum += v;
      EXPECT_NEAR(kt.read_sum(m.data(), m.size()), static_cast<double>(sum), 1e-14 * static_cast<double>(m.size() + 1)) << what;
    }
  }
}

TEST(Kernels, EvaluatorAgreesAcrossLevelsWithinRounding) {
  // A normal and a Poisson regression over design matrices with ragged widths, each level's
  // density and gradient against the baseline level's.
  const std::size_t n = 5003;
  auto build = [&](std::size_t k, LikelihoodFamily family) {
    Graph g;
    const NodeId a = g.add_param_with_transform("a", Transform::identity());
    const std::size_t w = g.add_vector_params("w", k);
    const std::vector<double> m = fill(n * k, 7);
    std::vector<double> y = fill(n, 8);
    const NodeId mean = g.mat_vec_mul(g.store_matrix(m, n, k), w, k, a);
    if (family == LikelihoodFamily::Normal) {
      g.normal_obs_logp(mean, g.add_constant(1.5), g.add_obs_data(y));
    } else {
      for (double& v : y) v = std::floor(std::abs(v) * 2.0);
      g.obs_logp(family, mean, {}, g.add_obs_data(y));
    }
    return g;
  };
  LevelGuard guard;
  for (std::size_t k : {std::size_t{5}, std::size_t{20}, std::size_t{37}}) {
    for (LikelihoodFamily family : {LikelihoodFamily::Normal, LikelihoodFamily::PoissonLog}) {
      const Graph g = build(k, family);
      std::vector<double> u(g.n_params);
      for (std::size_t j = 0; j < u.size(); ++j) u[j] = 0.1 * std::cos(static_cast<double>(j));
      ASSERT_TRUE(kernels::use_isa(Isa::Sse2));
      Evaluator base(g);
      base.compute(g, u);
      for (Isa level : kLevels) {
        if (!kernels::use_isa(level)) continue;
        const std::string what = std::string(kernels::isa_name(level)) + " k=" + std::to_string(k);
        Evaluator ev(g);
        ev.compute(g, u);
        EXPECT_NEAR(ev.logp, base.logp, 1e-12 * std::abs(base.logp)) << what;
        for (std::size_t j = 0; j < u.size(); ++j) {
          EXPECT_NEAR(ev.grad[j], base.grad[j], 1e-11 * std::max(1.0, std::abs(base.grad[j])))
              << what << " coordinate " << j;
        }
        // Reproducible at one level.
        Evaluator again(g);
        again.compute(g, u);
        EXPECT_EQ(again.logp, ev.logp) << what;
        EXPECT_EQ(again.grad, ev.grad) << what;
      }
    }
  }
}

}  // namespace
}  // namespace vorpex
