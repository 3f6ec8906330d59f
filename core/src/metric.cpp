// Gradient-based metric estimators (diagonal, low-rank, dense), their window schedule and the
// linear maps that apply them.
#include "metric.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vorpex {

// Only these four exact strings map to a kind; any other text, including a different letter case,
// yields nullopt.
std::optional<MetricKind> metric_kind(const std::string& name) {
  if (name == "diag") return MetricKind::Diag;
  if (name == "diag_var") return MetricKind::DiagVar;
  if (name == "lowrank") return MetricKind::LowRank;
  if (name == "dense") return MetricKind::Dense;
  return std::nullopt;
}

const char* metric_name(MetricKind kind) {
  switch (kind) {
    case MetricKind::Diag:
      return "diag";
    case MetricKind::DiagVar:
      return "diag_var";
    case MetricKind::LowRank:
      return "lowrank";
    case MetricKind::Dense:
      return "dense";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

DrawGradMoments::DrawGradMoments(std::size_t d)
    : mean_x(d, 0.0), ss_x(d, 0.0), mean_g(d, 0.0), ss_g(d, 0.0) {}

// Welford's running update of the per-coordinate mean and sum of squared deviations of draws and
// gradients; ss/n is the population variance. For example, adding x=1 and then x=3 gives n=1, mean
// 1, ss 0, then dx=2, mean 2, ss += 2*(3-2) = 2. Both pointers must reference d values.
void DrawGradMoments::add(const double* x, const double* g) noexcept {
  n += 1;
  const double inv_n = 1.0 / static_cast<double>(n);
  const std::size_t d = mean_x.size();
  for (std::size_t j = 0; j < d; ++j) {
    const double dx = x[j] - mean_x[j];
    mean_x[j] += dx * inv_n;
    // The product of the deviation from the old mean and the deviation from the new mean keeps ss
    // exact without storing the samples.
    ss_x[j] += dx * (x[j] - mean_x[j]);
    const double dg = g[j] - mean_g[j];
    mean_g[j] += dg * inv_n;
    ss_g[j] += dg * (g[j] - mean_g[j]);
  }
}

void DrawGradMoments::reset() noexcept {
  n = 0;
  std::fill(mean_x.begin(), mean_x.end(), 0.0);
  std::fill(ss_x.begin(), ss_x.end(), 0.0);
  std::fill(mean_g.begin(), mean_g.end(), 0.0);
  std::fill(ss_g.begin(), ss_g.end(), 0.0);
}

// inv_metric[j] = sqrt(var_x / var_g), because the n in both variances cancels. For example,
// ss_x=4 and ss_g=1 give 2. Excluded entries, and entries whose ratio is zero, NaN (0/0) or
// infinite (ss_g=0), keep their previous value.
void fisher_diagonal(const DrawGradMoments& m, const unsigned char* excluded,
                     double* inv_metric) noexcept {
  const std::size_t d = m.mean_x.size();
  for (std::size_t j = 0; j < d; ++j) {
    if (excluded != nullptr && excluded[j]) continue;
    const double v = std::sqrt(m.ss_x[j] / m.ss_g[j]);
    // The negated comparison also rejects NaN.
    if (!(v > 0.0) || !std::isfinite(v)) continue;
    inv_metric[j] = std::clamp(v, 1e-20, 1e20);
  }
}

// Sets the inverse metric to 1/|g_j| while keeping every value within a factor of 1e6 of
// 1/median|g|. The logs of the usable magnitudes are gathered in scratch, so a caller can reuse
// that buffer.
void gradient_initial_metric(const double* g, std::size_t d, const unsigned char* excluded,
                             double* inv_metric, std::vector<double>& scratch) {
  scratch.clear();
  for (std::size_t j = 0; j < d; ++j) {
    if (excluded != nullptr && excluded[j]) continue;
    const double a = std::abs(g[j]);
    if (a > 0.0 && std::isfinite(a)) scratch.push_back(std::log(a));
  }
  if (scratch.empty()) return;  // no usable gradient entry: the unit metric stays
  // With an even count this picks the upper middle value: for four logs it takes index 2, the
  // third smallest.
  const auto mid = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
  std::nth_element(scratch.begin(), mid, scratch.end());
  const double log_median = *mid;
  const double span = std::log(1e6);
  for (std::size_t j = 0; j < d; ++j) {
    if (excluded != nullptr && excluded[j]) continue;
    const double a = std::abs(g[j]);
    // A zero or non-finite gradient is treated as the smallest allowed magnitude. It gets
    // inv_metric = 1e6 / median, as does any |g| more than 1e6 times smaller than the median. For
    // example, with a median of 1, |g| = 1e-9 is clamped to an inverse metric of 1e6.
    const double log_a = a > 0.0 && std::isfinite(a) ? std::log(a) : log_median - span;
    inv_metric[j] = std::exp(-std::clamp(log_a, log_median - span, log_median + span));
  }
}

// The windows use integer arithmetic. For warmup 1000, early_end_ is 300 and final_start_ is 1000
// - 150 = 850.
FisherWindows::FisherWindows(std::uint64_t warmup)
    : early_end_(3 * warmup / 10), final_start_(warmup - 15 * warmup / 100) {}

// Before early_end_, a switch happens every 10 background draws. At t == early_end_ (no longer
// early), window_ restarts at max(80, n_background). After that, each switch needs window_ draws
// and grows window_ to round(1.5 * window_), at least +1. No switch happens if the grown window
// would end past final_start_. With one draw per step and warmup 1000, switches come at t = 8, 18,
// ..., 298, then 378, 498 and 678. At 678, 678+270 > 850, so the last window runs to the end.
bool FisherWindows::switch_after(std::uint64_t t, std::uint64_t n_background) noexcept {
  const bool early = t < early_end_;
  if (t == early_end_) window_ = std::max<std::uint64_t>(80, n_background);
  const std::uint64_t next =
      early ? 10
            : std::max<std::uint64_t>(window_ + 1, static_cast<std::uint64_t>(std::llround(
                                                       1.5 * static_cast<double>(window_))));
  const bool late = t + next > final_start_;
  if (n_background >= (early ? 10 : window_) && !late) {
    if (!early) window_ = next;
    return true;
  }
  return false;
}

std::vector<std::uint64_t> fisher_switches(std::uint64_t warmup) {
  FisherWindows w(warmup);
  std::vector<std::uint64_t> out;
  // background counts the draws in the current window. It increases by one per step and restarts
  // at zero after each switch.
  std::uint64_t background = 1;  // the starting point
  for (std::uint64_t t = 0; w.adapting(t); ++t) {
    background += 1;
    if (w.switch_after(t, background)) {
      out.push_back(t);
      background = 0;
    }
  }
  return out;
}

// ---- linear maps ----------------------------------------------------------------------------

LinearMetric::LinearMetric(std::size_t d_, bool dense_)
    : d(d_), dense(dense_), sigma(d_, 1.0), proj(d_, 0.0) {
  // The dense Cholesky factor is d*d row-major and starts as the identity. Non-dense metrics leave
  // chol empty.
  if (dense) {
    chol.assign(d * d, 0.0);
    for (std::size_t i = 0; i < d; ++i) chol[i * d + i] = 1.0;
  }
}

// Resets the map to pure diagonal scaling: sigma = sqrt(inv_metric), the low-rank part is dropped
// (k=0) and any dense factor goes back to the identity. inv_metric entries must be non-negative.
void LinearMetric::set_diagonal(const double* inv_metric) {
  for (std::size_t j = 0; j < d; ++j) sigma[j] = std::sqrt(inv_metric[j]);
  k = 0;
  if (dense) {
    std::fill(chol.begin(), chol.end(), 0.0);
    for (std::size_t i = 0; i < d; ++i) chol[i * d + i] = 1.0;
  }
}

// v += U diag(coef) U^T v: the low-rank part of B (coef = c) or of B^-1 (coef = c_inv), B being
// symmetric; the projections go through the scratch `proj`.
void LinearMetric::add_correction(const std::vector<double>& coef, double* v) const noexcept {
  // All k projections are formed before v is touched, so the first loop reads the unmodified v.
  // proj must hold at least k entries.
  double* p = proj.data();
  for (std::size_t i = 0; i < k; ++i) {
    const double* col = u.data() + i * d;
    double s = 0.0;
    for (std::size_t j = 0; j < d; ++j) s += col[j] * v[j];
    p[i] = coef[i] * s;
  }
  for (std::size_t i = 0; i < k; ++i) {
    const double* col = u.data() + i * d;
    const double pi = p[i];
    for (std::size_t j = 0; j < d; ++j) v[j] += col[j] * pi;
  }
}

// x = A y, with A = diag(sigma) L for dense metrics or diag(sigma)(I + U diag(c) U^T) otherwise.
// Only the lower triangle of chol is read.
void LinearMetric::position(const double* y, double* x) const noexcept {
  if (dense) {
    for (std::size_t i = 0; i < d; ++i) {
      const double* row = chol.data() + i * d;
      double s = 0.0;
      for (std::size_t j = 0; j <= i; ++j) s += row[j] * y[j];
      x[i] = sigma[i] * s;
    }
    return;
  }
  // Because the u columns built by estimate_low_rank are orthonormal, c = sqrt(lam) - 1 scales
  // each direction by sqrt(lam). For example, lam=4 gives c=1, doubling that component and leaving
  // orthogonal ones unchanged.
  for (std::size_t j = 0; j < d; ++j) x[j] = y[j];
  add_correction(c, x);
  for (std::size_t j = 0; j < d; ++j) x[j] *= sigma[j];
}

// gy = A^T gx, the chain rule for a gradient taken in x and carried back to y. The non-dense A^T
// is the symmetric correction applied after the sigma scaling, the reverse of the order used in
// position.
void LinearMetric::gradient(const double* gx, double* gy) const noexcept {
  if (dense) {
    // gy = L^T (sigma * gx)
    double* s = proj.data();
    // proj is reused as scratch here, so it must hold d entries for dense metrics.
    for (std::size_t i = 0; i < d; ++i) s[i] = sigma[i] * gx[i];
    for (std::size_t j = 0; j < d; ++j) gy[j] = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
      const double* row = chol.data() + i * d;
      const double si = s[i];
      for (std::size_t j = 0; j <= i; ++j) gy[j] += row[j] * si;
    }
    return;
  }
  for (std::size_t j = 0; j < d; ++j) gy[j] = sigma[j] * gx[j];
  add_correction(c, gy);
}

// Inverts position. In the low-rank case, c_inv = 1/sqrt(lam) - 1 satisfies (1+c)(1+c_inv) = 1
// along each direction, so the correction undoes itself.
void LinearMetric::inverse_position(const double* x, double* y) const noexcept {
  if (dense) {
    // Forward substitution of L y = x / sigma.
    for (std::size_t i = 0; i < d; ++i) {
      const double* row = chol.data() + i * d;
      double s = x[i] / sigma[i];
      for (std::size_t j = 0; j < i; ++j) s -= row[j] * y[j];
      // row[i] is L's diagonal, which is positive from estimate_dense or 1 for the identity.
      y[i] = s / row[i];
    }
    return;
  }
  for (std::size_t j = 0; j < d; ++j) y[j] = x[j] / sigma[j];
  add_correction(c_inv, y);
}

// gx = A^{-T} gy, the inverse of gradient, undoing its steps in reverse order.
void LinearMetric::inverse_gradient(const double* gy, double* gx) const noexcept {
  if (dense) {
    // Back substitution of L^T z = gy, then gx = z / sigma.
    for (std::size_t ii = d; ii-- > 0;) {
      double s = gy[ii];
      for (std::size_t j = ii + 1; j < d; ++j) s -= chol[j * d + ii] * gx[j];
      gx[ii] = s / chol[ii * d + ii];
    }
    for (std::size_t j = 0; j < d; ++j) gx[j] /= sigma[j];
    return;
  }
  for (std::size_t j = 0; j < d; ++j) gx[j] = gy[j];
  add_correction(c_inv, gx);
  for (std::size_t j = 0; j < d; ++j) gx[j] /= sigma[j];
}

// Returns A A^T, the inverse metric in x coordinates as a row-major d*d matrix. It costs d
// gradient/position pairs, so O(d^3) for dense maps.
std::vector<double> LinearMetric::inverse_metric() const {
  // Column j of A A^T is A (A^T e_j); built column by column from the maps.
  std::vector<double> out(d * d, 0.0);
  std::vector<double> e(d, 0.0), t(d), col(d);
  for (std::size_t j = 0; j < d; ++j) {
    e[j] = 1.0;
    gradient(e.data(), t.data());
    position(t.data(), col.data());
    for (std::size_t i = 0; i < d; ++i) out[i * d + j] = col[i];
    e[j] = 0.0;
  }
  return out;
}

// ---- dense linear algebra for the estimators ------------------------------------------------

void symmetric_eigen(std::vector<double>& a, std::size_t n, std::vector<double>& values) {
  // Cyclic Jacobi eigen-solver. On return, a holds the eigenvectors as columns (row-major), sorted
  // to match values in ascending order; the input matrix is overwritten. v accumulates the
  // rotations.
  std::vector<double> v(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
  double scale = 0.0;
  // A zero matrix skips all sweeps and yields eigenvalues 0 with identity eigenvectors.
  for (double x : a) scale = std::max(scale, std::abs(x));
  for (int sweep = 0; sweep < 100 && scale > 0.0; ++sweep) {
    double off = 0.0;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) off += a[p * n + q] * a[p * n + q];
    }
    // Iteration stops once the upper-triangle off-diagonal sum of squares is below 1e-30 *
    // scale^2, or after 100 sweeps.
    if (off <= 1e-30 * scale * scale) break;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        // Tiny entries are skipped, so theta never divides by (near) zero.
        if (std::abs(apq) <= 1e-300) continue;
        const double app = a[p * n + p];
        const double aqq = a[q * n + q];
        const double theta = (aqq - app) / (2.0 * apq);
        // The smaller root of t^2 + 2 theta t - 1 = 0, with |t| <= 1, is the rotation that zeroes
        // a[p][q]. If app == aqq, theta=0 gives t=1, a 45-degree turn with cs = sn = 1/sqrt(2).
        const double t = (theta >= 0.0 ? 1.0 : -1.0) /
                         (std::abs(theta) + std::sqrt(theta * theta + 1.0));
        const double cs = 1.0 / std::sqrt(t * t + 1.0);
        const double sn = t * cs;
        // Columns, then rows, then v are rotated, giving a <- J^T a J and v <- v J.
        for (std::size_t r = 0; r < n; ++r) {
          const double arp = a[r * n + p];
          const double arq = a[r * n + q];
          a[r * n + p] = cs * arp - sn * arq;
          a[r * n + q] = sn * arp + cs * arq;
        }
        for (std::size_t r = 0; r < n; ++r) {
          const double apr = a[p * n + r];
          const double aqr = a[q * n + r];
          a[p * n + r] = cs * apr - sn * aqr;
          a[q * n + r] = sn * apr + cs * aqr;
        }
        for (std::size_t r = 0; r < n; ++r) {
          const double vrp = v[r * n + p];
          const double vrq = v[r * n + q];
          v[r * n + p] = cs * vrp - sn * vrq;
          v[r * n + q] = sn * vrp + cs * vrq;
        }
      }
    }
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t i, std::size_t j) { return a[i * n + i] < a[j * n + j]; });
  values.resize(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = a[order[i] * n + order[i]];
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t i = 0; i < n; ++i) a[r * n + i] = v[r * n + order[i]];
  }
}

namespace {

// f(S) = V diag(f(values)) V^T for symmetric S given as its eigendecomposition.
std::vector<double> spectral(const std::vector<double>& vecs, const std::vector<double>& vals,
                             std::size_t n, double (*f)(double)) {
  // The sum over k of f(lambda_k) v_k v_k^T, taking vecs in the column layout left by
  // symmetric_eigen. The cost is O(n^3).
  std::vector<double> out(n * n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    const double fk = f(vals[k]);
    for (std::size_t i = 0; i < n; ++i) {
      const double vik = vecs[i * n + k] * fk;
      for (std::size_t j = 0; j < n; ++j) out[i * n + j] += vik * vecs[j * n + k];
    }
  }
  return out;
}

std::vector<double> matmul(const std::vector<double>& a, const std::vector<double>& b,
                           std::size_t n) {
  std::vector<double> out(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < n; ++k) {
      const double aik = a[i * n + k];
      for (std::size_t j = 0; j < n; ++j) out[i * n + j] += aik * b[k * n + j];
    }
  }
  return out;
}

// Flooring at 1e-300 keeps sqrt and 1/sqrt finite when rounding leaves an eigenvalue zero or
// negative.
double pos(double v) { return std::max(v, 1e-300); }
double sqrt_pos(double v) { return std::sqrt(pos(v)); }
double inv_sqrt_pos(double v) { return 1.0 / std::sqrt(pos(v)); }

// S = A # B^-1 = B^-1/2 (B^1/2 A B^1/2)^1/2 B^-1/2, the SPD solution of S B S = A.
std::vector<double> geometric_mean(const std::vector<double>& a, std::vector<double> b,
                                   std::size_t n) {
  // b is taken by value because symmetric_eigen overwrites it with eigenvectors. In the scalar
  // case, a=4 and b=1 give S=2, and 2*1*2 = 4.
  std::vector<double> vals;
  symmetric_eigen(b, n, vals);
  const std::vector<double> b_half = spectral(b, vals, n, sqrt_pos);
  const std::vector<double> b_inv_half = spectral(b, vals, n, inv_sqrt_pos);
  std::vector<double> mid = matmul(matmul(b_half, a, n), b_half, n);
  // The product is made exactly symmetric before the Jacobi solver, which rotates the full matrix,
  // so rounding asymmetry does not leak into the eigenvectors.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double s = 0.5 * (mid[i * n + j] + mid[j * n + i]);
      mid[i * n + j] = s;
      mid[j * n + i] = s;
    }
  }
  std::vector<double> mvals;
  symmetric_eigen(mid, n, mvals);
  const std::vector<double> mid_half = spectral(mid, mvals, n, sqrt_pos);
  return matmul(matmul(b_inv_half, mid_half, n), b_inv_half, n);
}

// sigma from population variances of draws and gradients; the scaled, row-centred draws and
// gradients into xs and gs (d x n, draw i at i * d).
void scale_and_centre(const double* x, const double* g, std::size_t d, std::size_t n,
                      const unsigned char* excluded, std::vector<double>& sigma,
                      std::vector<double>& xs, std::vector<double>& gs) {
  // Excluded coordinates keep sigma 1 and all-zero scaled rows. Otherwise sigma =
  // (var_x/var_g)^(1/4), since the n cancels. For example, var_x=16 and var_g=1 give sigma=2, and
  // both scaled variances become 4. A zero, NaN or infinite ratio keeps sigma at 1.
  sigma.assign(d, 1.0);
  xs.assign(d * n, 0.0);
  gs.assign(d * n, 0.0);
  const double nd = static_cast<double>(n);
  for (std::size_t j = 0; j < d; ++j) {
    if (excluded != nullptr && excluded[j]) continue;
    double mx = 0.0, mg = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      mx += x[i * d + j];
      mg += g[i * d + j];
    }
    mx /= nd;
    mg /= nd;
    double vx = 0.0, vg = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      vx += (x[i * d + j] - mx) * (x[i * d + j] - mx);
      vg += (g[i * d + j] - mg) * (g[i * d + j] - mg);
    }
    const double s = std::pow(vx / vg, 0.25);
    if (s > 0.0 && std::isfinite(s)) sigma[j] = std::clamp(s, 1e-10, 1e10);
    for (std::size_t i = 0; i < n; ++i) {
      xs[i * d + j] = (x[i * d + j] - mx) / sigma[j];
      gs[i * d + j] = (g[i * d + j] - mg) * sigma[j];
    }
  }
}

}  // namespace

void estimate_low_rank(const double* x, const double* g, std::size_t d, std::size_t n,
                       const unsigned char* excluded, LinearMetric& out, double gamma,
                       double cutoff) {
  std::vector<double> xs, gs;
  // out.sigma is overwritten even when no low-rank directions follow.
  scale_and_centre(x, g, d, n, excluded, out.sigma, xs, gs);
  out.k = 0;
  // Fewer than three draws leave a diagonal-only metric with k=0.
  if (n < 3) return;
  // Orthonormal basis of the span of the scaled draws and gradients (modified Gram-Schmidt,
  // twice, dropping columns that add nothing).
  std::vector<double> q;
  q.reserve(std::min(2 * n, d) * d);
  std::size_t r = 0;
  double largest = 0.0;
  // The largest column norm sets the absolute threshold for dropping columns in the pass below.
  for (std::size_t i = 0; i < 2 * n; ++i) {
    const double* col = i < n ? xs.data() + i * d : gs.data() + (i - n) * d;
    double norm0 = 0.0;
    for (std::size_t j = 0; j < d; ++j) norm0 += col[j] * col[j];
    largest = std::max(largest, std::sqrt(norm0));
  }
  std::vector<double> w(d);
  // Stops once r reaches d, so the basis never exceeds the dimension.
  for (std::size_t i = 0; i < 2 * n && r < d; ++i) {
    const double* col = i < n ? xs.data() + i * d : gs.data() + (i - n) * d;
    std::copy(col, col + d, w.begin());
    double norm0 = 0.0;
    for (std::size_t j = 0; j < d; ++j) norm0 += w[j] * w[j];
    norm0 = std::sqrt(norm0);
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t b = 0; b < r; ++b) {
        const double* qb = q.data() + b * d;
        double dot = 0.0;
        for (std::size_t j = 0; j < d; ++j) dot += qb[j] * w[j];
        for (std::size_t j = 0; j < d; ++j) w[j] -= dot * qb[j];
      }
    }
    double norm = 0.0;
    for (std::size_t j = 0; j < d; ++j) norm += w[j] * w[j];
    norm = std::sqrt(norm);
    // A residual must exceed both 1e-10 times the largest column and 1e-8 times its own original
    // norm. Zero and NaN columns fail both tests.
    if (!(norm > 1e-10 * largest) || !(norm > 1e-8 * norm0)) continue;
    for (std::size_t j = 0; j < d; ++j) q.push_back(w[j] / norm);
    ++r;
  }
  if (r == 0) return;
  // Second moments of the projections, with the ridge.
  std::vector<double> px(r * n), pg(r * n);
  // px and pg are the r x n coordinates of the scaled draws and gradients in the basis q.
  for (std::size_t b = 0; b < r; ++b) {
    const double* qb = q.data() + b * d;
    for (std::size_t i = 0; i < n; ++i) {
      double sx = 0.0, sg = 0.0;
      for (std::size_t j = 0; j < d; ++j) {
        sx += qb[j] * xs[i * d + j];
        sg += qb[j] * gs[i * d + j];
      }
      px[b * n + i] = sx;
      pg[b * n + i] = sg;
    }
  }
  std::vector<double> cx(r * r), cg(r * r);
  for (std::size_t a = 0; a < r; ++a) {
    for (std::size_t b = 0; b <= a; ++b) {
      double sx = 0.0, sg = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        sx += px[a * n + i] * px[b * n + i];
        sg += pg[a * n + i] * pg[b * n + i];
      }
      // cx = I + Px Px^T / gamma, and likewise cg. The identity ridge pulls the estimate toward
      // the unit metric, and a larger gamma weakens the data's pull.
      cx[a * r + b] = cx[b * r + a] = sx / gamma + (a == b ? 1.0 : 0.0);
      cg[a * r + b] = cg[b * r + a] = sg / gamma + (a == b ? 1.0 : 0.0);
    }
  }
  // s solves s cg s = cx, so along the span it plays the role of the dense estimate.
  std::vector<double> s = geometric_mean(cx, cg, r);
  std::vector<double> vals;
  symmetric_eigen(s, r, vals);
  out.u.clear();
  out.lambda.clear();
  out.c.clear();
  out.c_inv.clear();
  for (std::size_t e = 0; e < r; ++e) {
    const double lam = vals[e];
    // Only positive, finite eigenvalues outside [1/cutoff, cutoff] become directions. For example,
    // with cutoff 2, lam=3 and lam=0.4 are kept, while lam=1.5 is left to the diagonal.
    if (!(lam > cutoff || lam < 1.0 / cutoff) || !(lam > 0.0) || !std::isfinite(lam)) continue;
    // Direction Q v_e in the scaled coordinates.
    const std::size_t at = out.u.size();
    out.u.resize(at + d, 0.0);
    for (std::size_t b = 0; b < r; ++b) {
      const double vb = s[b * r + e];
      const double* qb = q.data() + b * d;
      // Each u column is the eigenvector expressed back in scaled coordinates. As q and the
      // eigenvectors are orthonormal, so are the u columns.
      for (std::size_t j = 0; j < d; ++j) out.u[at + j] += vb * qb[j];
    }
    out.lambda.push_back(lam);
    out.c.push_back(std::sqrt(lam) - 1.0);
    out.c_inv.push_back(1.0 / std::sqrt(lam) - 1.0);
  }
  out.k = out.lambda.size();
  // proj must cover add_correction's k entries, and k <= r <= d.
  if (out.proj.size() < d) out.proj.assign(d, 0.0);
}

void estimate_dense(const double* x, const double* g, std::size_t d, std::size_t n,
                    const unsigned char* excluded, LinearMetric& out) {
  std::vector<double> xs, gs;
  scale_and_centre(x, g, d, n, excluded, out.sigma, xs, gs);
  out.dense = true;
  out.k = 0;
  const double nd = static_cast<double>(n);
  // Shrinkage weight. For example, n=45 gives own=0.9, so each covariance becomes 0.9 * sample +
  // 0.1 * I.
  const double own = nd / (nd + 5.0);
  std::vector<double> cx(d * d, 0.0), cg(d * d, 0.0);
  // Only the lower triangle is accumulated; the loop below mirrors it.
  for (std::size_t i = 0; i < n; ++i) {
    const double* xi = xs.data() + i * d;
    const double* gi = gs.data() + i * d;
    for (std::size_t a = 0; a < d; ++a) {
      for (std::size_t b = 0; b <= a; ++b) {
        cx[a * d + b] += xi[a] * xi[b];
        cg[a * d + b] += gi[a] * gi[b];
      }
    }
  }
  for (std::size_t a = 0; a < d; ++a) {
    for (std::size_t b = 0; b <= a; ++b) {
      const double ridge = a == b ? 1.0 - own : 0.0;
      cx[a * d + b] = cx[b * d + a] = own * cx[a * d + b] / nd + ridge;
      cg[a * d + b] = cg[b * d + a] = own * cg[a * d + b] / nd + ridge;
    }
  }
  // s solves s cg s = cx. With position x = sigma L y, the resulting x covariance is diag(sigma) s
  // diag(sigma).
  const std::vector<double> s = geometric_mean(cx, cg, d);
  // Cholesky factor of s; a pivot that is not positive leaves the unit metric.
  std::vector<double> l(d * d, 0.0);
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      // Averaging s[i][j] and s[j][i] absorbs the small asymmetry left by the matrix products.
      double sum = 0.5 * (s[i * d + j] + s[j * d + i]);
      for (std::size_t k = 0; k < j; ++k) sum -= l[i * d + k] * l[j * d + k];
      if (i == j) {
        if (!(sum > 0.0) || !std::isfinite(sum)) {
          // On failure only chol is reset; sigma keeps its new values, leaving a diagonal metric.
          std::fill(out.chol.begin(), out.chol.end(), 0.0);
          for (std::size_t t = 0; t < d; ++t) out.chol[t * d + t] = 1.0;
          return;
        }
        l[i * d + i] = std::sqrt(sum);
      } else {
        l[i * d + j] = sum / l[j * d + j];
      }
    }
  }
  // chol is now the row-major lower-triangular factor with zero upper part, as position and its
  // inverses expect.
  out.chol = std::move(l);
  if (out.proj.size() < d) out.proj.assign(d, 0.0);
}

}  // namespace vorpex
