// Metrics of the NUTS chain and their warm-up estimators: the gradient-based (Fisher) diagonal,
// a low-rank correction to it and a dense metric, as pure functions, plus their window schedule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorpex {

// Diag: the gradient-based diagonal, inverse metric sqrt(Var x / Var grad) per coordinate.
// DiagVar: the draw-variance diagonal with median shrinkage (windows of 25, 50, ... draws).
// LowRank: the gradient-based diagonal with a low-rank correction along the directions whose
// scale it gets wrong by more than a factor 2. Dense: a full matrix (O(d^2) per leapfrog step).
enum class MetricKind { Diag, DiagVar, LowRank, Dense };

// "diag", "diag_var", "lowrank", "dense"; nullopt for any other spelling.
std::optional<MetricKind> metric_kind(const std::string& name);
const char* metric_name(MetricKind kind);

// Running means and sums of squared deviations of the draws and the gradients of one window.
struct DrawGradMoments {
  std::vector<double> mean_x, ss_x, mean_g, ss_g;
  std::uint64_t n = 0;

  DrawGradMoments() = default;
  explicit DrawGradMoments(std::size_t d);
  void add(const double* x, const double* g) noexcept;
  void reset() noexcept;
};

// inv_metric[j] = sqrt(ss_x / ss_g), clamped to [1e-20, 1e20]; coordinates whose ratio is not a
// positive finite number, or that `excluded` marks (may be null), keep their entries.
void fisher_diagonal(const DrawGradMoments& m, const unsigned char* excluded,
                     double* inv_metric) noexcept;

// The first metric, from the gradient at the start: inverse metric 1/|g_j|, kept within a factor
// 1e6 of the median over the coordinates (a zero gradient entry would otherwise give 1e20).
// `scratch` holds d entries.
void gradient_initial_metric(const double* g, std::size_t d, const unsigned char* excluded,
                             double* inv_metric, std::vector<double>& scratch);

// The warm-up windows of the gradient-based metrics for `warmup` draws. The metric in use is
// estimated from the foreground window, re-estimated after every draw; the background window
// collects the same draws and replaces the foreground at each switch. Windows are 10 draws long
// in the first 30 % of warm-up, then 80 draws growing by 1.5; the last 15 % adapts the step size
// only. A draw's index t counts from 0; the windows start with the starting point's draw.
class FisherWindows {
 public:
  explicit FisherWindows(std::uint64_t warmup);
  // The metric is adapted after draw t (false in the step-size-only final part).
  bool adapting(std::uint64_t t) const noexcept { return t < final_start_; }
  // After draw t entered the windows, with the background now holding `n_background` draws:
  // true when the background replaces the foreground now.
  bool switch_after(std::uint64_t t, std::uint64_t n_background) noexcept;
  std::uint64_t final_start() const noexcept { return final_start_; }

 private:
  std::uint64_t early_end_;
  std::uint64_t final_start_;
  std::uint64_t window_ = 80;
};

// The draws at which FisherWindows switches when every draw enters the windows.
std::vector<std::uint64_t> fisher_switches(std::uint64_t warmup);

// A metric given as a linear map: the chain integrates y with the unit metric, and x = A y.
// A = diag(sigma) B, B = I + U diag(c) U^T (U: d x k orthonormal columns, c = sqrt(lambda) - 1)
// for the low-rank metric, B = L (lower triangular, L L^T the scaled covariance) for the dense
// one. The inverse metric in x is A A^T = diag(sigma) (I + U (Lambda - I) U^T) diag(sigma), or
// diag(sigma) L L^T diag(sigma). Applying it costs O(d k) or O(d^2) and allocates nothing.
struct LinearMetric {
  std::size_t d = 0;
  std::size_t k = 0;
  bool dense = false;
  std::vector<double> sigma;          // d
  std::vector<double> u;              // d x k, column i at u[i * d]
  std::vector<double> lambda;         // k eigenvalues of the correction
  std::vector<double> c;              // k: sqrt(lambda) - 1
  std::vector<double> c_inv;          // k: 1 / sqrt(lambda) - 1
  std::vector<double> chol;           // d x d row-major lower triangle (dense)
  mutable std::vector<double> proj;   // d: scratch of the products

  LinearMetric() = default;
  // The map diag(sigma) with no correction (k = 0), sigma = 1.
  LinearMetric(std::size_t d, bool dense);

  void set_diagonal(const double* inv_metric);  // sigma = sqrt(inv_metric), no correction
  void position(const double* y, double* x) const noexcept;        // x = A y
  void gradient(const double* gx, double* gy) const noexcept;      // gy = A^T gx
  void inverse_position(const double* x, double* y) const noexcept;  // y = A^-1 x
  void inverse_gradient(const double* gy, double* gx) const noexcept;  // gx = A^-T gy
  // The inverse metric as a dense d x d row-major matrix (tests and diagnostics).
  std::vector<double> inverse_metric() const;
 private:
  void add_correction(const std::vector<double>& coef, double* v) const noexcept;
};

// Symmetric eigendecomposition by cyclic Jacobi rotations: `a` (n x n row-major, symmetric) is
// overwritten by the eigenvectors (column i belongs to values[i]), values ascending.
void symmetric_eigen(std::vector<double>& a, std::size_t n, std::vector<double>& values);

// The low-rank metric from n draws and gradients (d x n, draw i at x[i * d]): the diagonal
// sigma_j = (Var x_j / Var g_j)^(1/4), then in the span of the scaled, centred draws and
// gradients the geometric mean S = C_x # C_g^-1 of their (ridge-regularised, gamma) second
// moments, whose eigen-directions with eigenvalues outside [1/cutoff, cutoff] form the
// correction. Coordinates marked in `excluded` (may be null) keep sigma 1 and no correction.
void estimate_low_rank(const double* x, const double* g, std::size_t d, std::size_t n,
                       const unsigned char* excluded, LinearMetric& out, double gamma = 1e-5,
                       double cutoff = 2.0);

// The dense metric from n draws and gradients: the same diagonal scaling, then the geometric mean
// C_x # C_g^-1 of the scaled covariances, each shrunk towards the identity with weight 5/(n+5).
void estimate_dense(const double* x, const double* g, std::size_t d, std::size_t n,
                    const unsigned char* excluded, LinearMetric& out);

}  // namespace vorpex
