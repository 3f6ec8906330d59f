// Tests of the data kernels at every instruction-set level the machine has: values against a
// long-double reference, no access past the given ends, the vector maths within its stated ulps,
// the likelihood row kernels against the families' scalar densities, and the evaluator's density
// and gradient agreeing across levels within rounding.
#include "kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "autodiff.hpp"
#include "families/registry.hpp"
#include "graph.hpp"
#include "ops/family_rows.hpp"

#include "filled_values.hpp"

namespace vorpex {
namespace {

using kernels::Isa;

// Levels run from lowest to highest. Each loop below forces them in turn and skips any that
// use_isa refuses, so only the levels this machine has are tested, and EXPECT_GE compares levels
// by this order.
constexpr Isa kLevels[] = {Isa::Sse2, Isa::Avx2, Isa::Avx512};

using test_data::fill;

// Restores the level chosen at start-up when a test ends.
struct LevelGuard {
  // Records whichever level was active when the guard was built, so the guard must come before the
  // first use_isa call. The destructor also runs when an ASSERT returns early, so a failed test
  // cannot leave a forced level active for later tests.
  Isa saved = kernels::active_isa();
  ~LevelGuard() { kernels::use_isa(saved); }
};

// Sse2 is required everywhere, and the default must be supported and at least every supported
// level. use_isa returns true exactly for supported levels, and after it succeeds both active_isa
// and the kernel table report the forced level.
TEST(Kernels, EverySupportedLevelCanBeForcedAndNoOther) {
  EXPECT_TRUE(kernels::isa_supported(Isa::Sse2));
  EXPECT_TRUE(kernels::isa_supported(kernels::default_isa()));
  // The highest level the machine has.
  for (Isa level : kLevels) {
    if (kernels::isa_supported(level)) {
      EXPECT_GE(kernels::default_isa(), level);
    }
  }
  LevelGuard guard;
  for (Isa level : kLevels) {
    // On a refused level the test only checks the returned false; it does not check which level
    // stays active.
    EXPECT_EQ(kernels::use_isa(level), kernels::isa_supported(level)) << kernels::isa_name(level);
    if (kernels::isa_supported(level)) {
      EXPECT_EQ(kernels::active_isa(), level);
      EXPECT_EQ(kernels::active().isa, level);
    }
  }
}

// For each level and shape, dot_rows must give 0.25 + sum_j m[i][j] x[j] for each row, and
// acc_rows_t must add sum_i m[i][j] d[i] onto each column. read_sum must match a long-double
// total, and neither product may write outside its output.
TEST(Kernels, EveryLevelMatchesALongDoubleReferenceAndStaysInsideItsArrays) {
  // Column counts around every vector width (ragged tails of 1 to 7 lanes), row counts around
  // the four-row groups, and one wide row.
  const std::size_t shapes[][2] = {{0, 3}, {1, 1}, {3, 2}, {4, 3}, {5, 5}, {7, 7}, {9, 8},
                                   {13, 9}, {6, 15}, {33, 20}, {17, 31}, {10, 50}, {2, 129}};
  // Sixteen sentinel entries on each side of each output; any kernel store past either end
  // overwrites one of them.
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
      // The columns start at 0.5 and the reference starts there too, so acc_rows_t is checked as
      // accumulating into its output rather than overwriting it.
      for (std::size_t j = 0; j < k; ++j) cols[kGuard + j] = 0.5;
      // The constant 0.25 is added to every row; the reference at 383 starts from the same value.
      kt.dot_rows(m.data(), k, n, x.data(), 0.25, rows.data() + kGuard);
      kt.acc_rows_t(m.data(), k, n, d.data(), cols.data() + kGuard);
      for (std::size_t i = 0; i < n; ++i) {
        long double ref = 0.25L, mag = 0.25L;
        for (std::size_t j = 0; j < k; ++j) {
          ref += static_cast<long double>(m[i * k + j]) * x[j];
          mag += std::fabs(static_cast<long double>(m[i * k + j]) * x[j]);
        }
        // The bound grows with the terms summed: for k = 8 and a magnitude sum of 10 it is 1e-15 *
        // 10 * 9 = 9e-14, about one rounding per addition.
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
      // Both the leading and the trailing guards of both outputs must still hold the sentinel.
      for (std::size_t g = 0; g < kGuard; ++g) {
        EXPECT_EQ(rows[g], kSentinel) << what;
        EXPECT_EQ(rows[kGuard + n + g], kSentinel) << what;
        EXPECT_EQ(cols[g], kSentinel) << what;
        EXPECT_EQ(cols[kGuard + k + g], kSentinel) << what;
      }
      long double sum = 0.0L;
      for (double v : m) sum += v;
      // The bound is absolute and scales only with the count: the 2x129 shape's 258 entries allow
      // 1e-14 * 259, about 2.6e-12.
      EXPECT_NEAR(kt.read_sum(m.data(), m.size()), static_cast<double>(sum), 1e-14 * static_cast<double>(m.size() + 1)) << what;
    }
  }
}

// Each level's evaluator gets its own compute at the same point. Agreement is required within
// rounding rather than bit for bit, because vector widths change the order of the sums.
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
    // The mean node combines the stored n by k matrix, the k weights w and the parameter a.
    const NodeId mean = g.mat_vec_mul(g.store_matrix(m, n, k), w, k, a);
    if (family == LikelihoodFamily::Normal) {
      g.normal_obs_logp(mean, g.add_constant(1.5), g.add_obs_data(y));
    } else {
      // Poisson observations must be non-negative integers, so each filled value v becomes
      // floor(2|v|); for example -1.3 gives 2.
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
      // Fixed values of 0.1 cos(j), all within [-0.1, 0.1], so every level is evaluated at the
      // same point.
      for (std::size_t j = 0; j < u.size(); ++j) u[j] = 0.1 * std::cos(static_cast<double>(j));
      // Sse2 is always supported, so the baseline is always available. If this fails, the ASSERT
      // returns and the guard restores the start-up level.
      ASSERT_TRUE(kernels::use_isa(Isa::Sse2));
      Evaluator base(g);
      base.compute(g, u);
      for (Isa level : kLevels) {
        if (!kernels::use_isa(level)) continue;
        const std::string what = std::string(kernels::isa_name(level)) + " k=" + std::to_string(k);
        Evaluator ev(g);
        ev.compute(g, u);
        // The density is compared relative to its size. The gradient bound is relative with a
        // floor of one, so entries near zero are held to an absolute 1e-11.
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

// Distance from `got` to the exact value in units in the last place of the exact value (an ulp
// of the smallest normal below it); 0 when both are the same infinity or both NaN.
double ulps(double got, long double exact) {
  // NaN or infinite expectations need an exact match; otherwise the result is 1e300, which fails
  // any bound.
  const double e = static_cast<double>(exact);
  if (std::isnan(e) || std::isinf(e)) {
    return (std::isnan(e) ? std::isnan(got) : got == e) ? 0.0 : 1e300;
  }
  // The magnitude is floored at the smallest normal, 2^-1022, whose upward spacing is 2^-1074.
  // Expectations of zero or subnormals are therefore measured in subnormal steps; for exact 1.0
  // the unit is 2^-52.
  const double a = std::max(std::abs(e), 0x1p-1022);
  const double ulp = std::nextafter(a, INFINITY) - a;
  return static_cast<double>(std::abs(static_cast<long double>(got) - exact) /
                             static_cast<long double>(ulp));
}

// xorshift64 uniforms in [0, 1).
struct Uniforms {
  // The xorshift state; a zero state would stay zero, so seeds are non-zero.
  std::uint64_t s;
  double next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // The top 53 bits scaled by 2^-53 give a multiple of 2^-53 in [0, 1).
    return static_cast<double>(s >> 11) * 0x1.0p-53;
  }
  double in(double lo, double hi) { return lo + (hi - lo) * next(); }
};

TEST(Kernels, VectorMathIsWithinItsStatedUlpsOfLongDouble) {
  struct Fn {
    const char* name;
    // Pointer to the Table member holding the kernel, called through the table as
    // (kt.*fn.f)(input, count, output).
    void (*kernels::Table::*f)(const double*, std::size_t, double*);
    long double (*exact)(long double);
    std::function<double(Uniforms&)> draw;
    double max_ulps;
  };
  const Fn fns[] = {
      {"exp", &kernels::Table::vexp, [](long double x) { return expl(x); },
       [](Uniforms& r) { return r.next() < 0.5 ? r.in(-708.0, 709.7) : r.in(-20.0, 20.0); }, 1.1},
      // Every binade of the positive normals, and the subnormals.
      {"log", &kernels::Table::vlog, [](long double x) { return logl(x); },
       [](Uniforms& r) { return std::ldexp(r.in(1.0, 2.0), static_cast<int>(r.in(-1074.0, 1024.0))); },
       1.1},
      {"log1p", &kernels::Table::vlog1p, [](long double x) { return log1pl(x); },
       [](Uniforms& r) {
         // A random mantissa in [1, 2) times 2 to a power from -60 to 59.
         const double mag = std::ldexp(r.in(1.0, 2.0), static_cast<int>(r.in(-60.0, 60.0)));
         // Negative arguments are kept in (-1, 0], where log1p is finite, by capping the magnitude
         // at 1 and scaling by a uniform.
         return r.next() < 0.5 ? -std::min(mag, 1.0) * r.next() : mag;
       },
       2.0},
      {"logistic", &kernels::Table::vlogistic,
       [](long double x) { return 1.0L / (1.0L + expl(-x)); },
       [](Uniforms& r) { return r.next() < 0.5 ? r.in(-700.0, 700.0) : r.in(-30.0, 30.0); }, 3.0},
  };
  LevelGuard guard;
  for (Isa level : kLevels) {
    if (!kernels::use_isa(level)) continue;
    const kernels::Table& kt = kernels::active();
    for (const Fn& fn : fns) {
      // The same seed for every function and level, so every level sees identical inputs.
      Uniforms r{0x2545F4914F6CDD1DULL};
      // 200003 leaves 3 elements over at widths 4 and 8 and 1 element at width 2.
      std::vector<double> x(200003);  // a ragged last vector at every width
      for (double& v : x) v = fn.draw(r);
      std::vector<double> out(x.size());
      (kt.*fn.f)(x.data(), x.size(), out.data());
      double worst = 0.0, at = 0.0;
      for (std::size_t i = 0; i < x.size(); ++i) {
        const long double exact = fn.exact(x[i]);
        // Exact results that are non-zero but subnormal as doubles are skipped; exact zeros are
        // still checked.
        if (exact != 0 && std::abs(static_cast<double>(exact)) < 0x1p-1022) continue;  // subnormal
        const double e = ulps(out[i], exact);
        // Keeps the largest error and its input for the failure message.
        if (e > worst) {
          worst = e;
          at = x[i];
        }
      }
      EXPECT_LE(worst, fn.max_ulps) << kernels::isa_name(level) << " " << fn.name << " at " << at;
    }
    // The edges: overflow, underflow to subnormals and 0, the poles, infinities and NaN.
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    struct Edge {
      void (*kernels::Table::*f)(const double*, std::size_t, double*);
      double x, expected;  // within an ulp; NaN and infinities exactly
    };
    // Each edge is checked to within one ulp, and ulps makes NaN and infinities exact.
    // vexp(-745.1) must be the smallest subnormal, 2^-1074.
    const Edge edges[] = {
        {&kernels::Table::vexp, 709.78, std::exp(709.78)}, {&kernels::Table::vexp, 710.0, inf},
        {&kernels::Table::vexp, -745.1, 0x1p-1074}, {&kernels::Table::vexp, -746.0, 0.0},
        {&kernels::Table::vexp, inf, inf}, {&kernels::Table::vexp, -inf, 0.0},
        {&kernels::Table::vexp, nan, nan}, {&kernels::Table::vexp, 0.0, 1.0},
        {&kernels::Table::vlog, 0.0, -inf}, {&kernels::Table::vlog, -0.0, -inf},
        {&kernels::Table::vlog, -1.0, nan}, {&kernels::Table::vlog, inf, inf},
        {&kernels::Table::vlog, nan, nan}, {&kernels::Table::vlog, 1.0, 0.0},
        {&kernels::Table::vlog, 0x1p-1074, -744.44007192138122},
        {&kernels::Table::vlog1p, -1.0, -inf}, {&kernels::Table::vlog1p, -2.0, nan},
        {&kernels::Table::vlog1p, inf, inf}, {&kernels::Table::vlog1p, 1e-300, 1e-300},
        {&kernels::Table::vlog1p, 0.0, 0.0},
        {&kernels::Table::vlogistic, 800.0, 1.0}, {&kernels::Table::vlogistic, -800.0, 0.0},
        {&kernels::Table::vlogistic, 0.0, 0.5}, {&kernels::Table::vlogistic, nan, nan},
    };
    for (const Edge& e : edges) {
      double got = 0.0;
      (kt.*e.f)(&e.x, 1, &got);
      EXPECT_LE(ulps(got, e.expected), 1.0) << kernels::isa_name(level) << " x=" << e.x;
    }
  }
}

// One family's rows on the kernels against its scalar density row by row (summed in long
// double), for a draw of observations and means in the range the family is used over.
struct RowCase {
  LikelihoodFamily family;
  // The family's extra parameters; dth holds two derivative slots, one for each.
  std::vector<double> theta;
  std::function<double(Uniforms&)> y;   // an observation in the family's support
  // Means are drawn from [eta_lo, eta_hi).
  double eta_lo, eta_hi;                 // the means
};

template <class F>
void expect_rows_match(const kernels::Table& kt, const RowCase& c, std::size_t n,
                       const std::string& what) {
  // The seed depends on n, so each length gets its own data.
  Uniforms r{0x9E3779B97F4A7C15ULL + n};
  // d has one extra entry preset to 7.0, which the check at 598 uses to catch a write past row n.
  std::vector<double> y(n), t(n), m(n), d(n + 1, 7.0);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = c.y(r);
    // Trial counts are whole numbers from 1 to 39.
    t[i] = std::floor(r.in(1.0, 40.0));
    // For families that read trials, the observation is replaced by a success count from 0 to t.
    if constexpr (ReadsTrials<F>) y[i] = std::floor(r.next() * (t[i] + 1.0));
    // Every fifth row at an end of the range (the extremes the families' tests cover).
    const double u = r.next();
    // Rows with i % 5 == 4 sit exactly at one end of the range; for example, with BernoulliLogit
    // at +-700 these are the extremes.
    m[i] = i % 5 == 4 ? (u < 0.5 ? c.eta_lo : c.eta_hi) : c.eta_lo + (c.eta_hi - c.eta_lo) * u;
  }
  const typename F::Prepared prep = F::prepare(c.theta.data());
  double dth[2] = {0.0, 0.0};
  // Returns the summed density, writes each row's derivative into d and accumulates the theta
  // derivatives into dth.
  const double got = ops::family_rows<F>(kt, prep, y.data(), t.data(), m.data(), n, d.data(), dth);
  long double want = 0.0L, scale = 0.0L;
  double wth[2] = {0.0, 0.0}, thscale[2] = {0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i) {
    double di = 0.0, row_th[2] = {0.0, 0.0};
    // The scalar density for one row, giving its derivative di and its theta derivatives.
    const double v = family_logp<F>(prep, y[i], t[i], m[i], di, row_th);
    want += v;
    scale += std::abs(v);
    for (int j = 0; j < 2; ++j) {
      wth[j] += row_th[j];
      thscale[j] += std::abs(row_th[j]);
    }
    EXPECT_NEAR(d[i], di, 1e-12 * std::max(1.0, std::abs(di))) << what << " row " << i;
  }
  EXPECT_EQ(d[n], 7.0) << what << ": written past the end";
  // The bound is relative to the sum of the rows' magnitudes, plus a tiny absolute floor for when
  // that sum is zero, as with n = 0.
  EXPECT_NEAR(got, static_cast<double>(want), 1e-13 * static_cast<double>(scale) + 1e-300) << what;
  for (int j = 0; j < 2; ++j) {
    EXPECT_NEAR(dth[j], wth[j], 1e-12 * (thscale[j] + 1.0)) << what << " theta " << j;
  }
}

TEST(Kernels, RowKernelsMatchTheFamiliesScalarDensities) {
  // Draws 1 with probability 0.4, else 0.
  const auto binary = [](Uniforms& r) { return r.next() < 0.4 ? 1.0 : 0.0; };
  const auto counts = [](Uniforms& r) { return std::floor(r.in(0.0, 30.0)); };
  const auto positive = [](Uniforms& r) { return std::exp(r.in(-6.0, 6.0)); };
  const auto unit = [](Uniforms& r) { return r.in(1e-6, 1.0 - 1e-6); };
  const auto real = [](Uniforms& r) { return r.in(-20.0, 20.0); };
  // Most families appear twice, at different parameters or mean ranges, with one wide case
  // reaching the extremes (means of +-700 for the logits).
  const RowCase cases[] = {
      {LikelihoodFamily::BernoulliLogit, {}, binary, -700.0, 700.0},
      {LikelihoodFamily::BernoulliLogit, {}, binary, -8.0, 8.0},
      {LikelihoodFamily::BinomialLogit, {}, counts, -700.0, 700.0},
      {LikelihoodFamily::BinomialLogit, {}, counts, -5.0, 5.0},
      {LikelihoodFamily::PoissonLog, {}, counts, -30.0, 6.0},
      {LikelihoodFamily::NegativeBinomialLog, {0.7}, counts, -5.0, 6.0},
      {LikelihoodFamily::NegativeBinomialLog, {25.0}, counts, -30.0, 30.0},
      {LikelihoodFamily::GammaLog, {2.5}, positive, -8.0, 8.0},
      {LikelihoodFamily::GammaLog, {0.3}, positive, -40.0, 40.0},
      {LikelihoodFamily::Lognormal, {0.8}, positive, -8.0, 8.0},
      {LikelihoodFamily::StudentT, {4.0, 1.5}, real, -30.0, 30.0},
      {LikelihoodFamily::StudentT, {1.0, 0.2}, real, -3.0, 3.0},
      {LikelihoodFamily::BetaLogit, {6.0}, unit, -8.0, 8.0},
      {LikelihoodFamily::BetaLogit, {0.8}, unit, -30.0, 30.0},
  };
  LevelGuard guard;
  for (Isa level : kLevels) {
    if (!kernels::use_isa(level)) continue;
    const kernels::Table& kt = kernels::active();
    for (const RowCase& c : cases) {
      // Every ragged tail up to two AVX-512 vectors, and a long column.
      for (std::size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 15, 16, 17, 2003}) {
        const std::string what = std::string(kernels::isa_name(level)) + " family " +
                                 std::to_string(static_cast<int>(c.family)) + " n=" +
                                 std::to_string(n);
        // Turns the runtime family into its compile-time type for expect_rows_match. The second
        // callback, for the normal family, which has no row kernel, fails the test.
        visit_likelihood_family(
            c.family, [&](auto fam) { expect_rows_match<decltype(fam)>(kt, c, n, what); },
            [] { FAIL() << "the normal has no row kernel"; });
      }
    }
  }
}

}  // namespace
}  // namespace vorpex
