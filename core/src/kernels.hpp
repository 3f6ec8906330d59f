// Data kernels of the evaluator's linear means and likelihood rows: row dot products, transposed
// accumulation, a one-pass read bound, elementwise exp/log/log1p/logistic a vector register at a
// time and the rows of the GLM families, compiled per instruction set and picked once at start-up.
#pragma once

#include <cstddef>

namespace vorpex::kernels {

// The instruction-set levels the kernels are compiled for, lowest first.
enum class Isa : unsigned char { Sse2, Avx2, Avx512 };

// "sse2", "avx2" or "avx512".
const char* isa_name(Isa isa);

// The kernels of one instruction set. Every matrix is a row-major block of `nrows` rows with k
// columns, read with unaligned loads; no kernel reads or writes past the ends it is given.
struct Table {
  Isa isa;
  // Sum of a[0..n): one pass with enough independent accumulators to run at the memory's
  // throughput. Benchmarks use it as the read bound of a kernel over the same array.
  double (*read_sum)(const double* a, std::size_t n);
  // out[i] = base + m_i . x.
  void (*dot_rows)(const double* m, std::size_t k, std::size_t nrows, const double* x,
                   double base, double* out);
  // out[0..k) += sum_i d_i m_i.
  void (*acc_rows_t)(const double* m, std::size_t k, std::size_t nrows, const double* d,
                     double* out);
  // out[i] = f(x[i]) for i < n (out may be x). Wherever the result is a normal double: exp and
  // log within 1.1 ulp of the exact value, log1p within 2 and logistic within 3 (measured against
  // long double: test_kernels). exp is 0 below -745.14 and +inf above 709.79; log is -inf at 0 and
  // NaN below; log1p is -inf at -1 and NaN below; logistic never overflows; NaN stays NaN.
  void (*vexp)(const double* x, std::size_t n, double* out);
  void (*vlog)(const double* x, std::size_t n, double* out);
  void (*vlog1p)(const double* x, std::size_t n, double* out);
  void (*vlogistic)(const double* x, std::size_t n, double* out);
  // The rows of a GLM likelihood at means m: returns the sum over i < n of the family's log
  // density without its observation-only terms and writes d/dm_i to d[i].
  // Bernoulli, logit link: y m - log(1 + e^m); d = y - logistic(m).
  double (*bernoulli_logit_rows)(const double* y, const double* m, std::size_t n, double* d);
  // Binomial of `trials` trials, logit link: y m - t log(1 + e^m); d = y - t logistic(m).
  double (*binomial_logit_rows)(const double* y, const double* trials, const double* m,
                                std::size_t n, double* d);
  // Poisson, log link: y m - e^m; d = y - e^m.
  double (*poisson_log_rows)(const double* y, const double* m, std::size_t n, double* d);
  // The families with parameters return the sums over the rows of the per-row terms their value
  // and parameter derivatives are made of (the caller adds the terms of the parameters alone).
  // Gamma of shape alpha, log link: returns the sum of t - e^t with t = ln y - m;
  // d = alpha (e^t - 1).
  double (*gamma_log_rows)(const double* y, const double* m, std::size_t n, double alpha,
                           double* d);
  // Lognormal of scale sigma: returns the sum of z^2 with z = (ln y - m) / sigma; d = z / sigma.
  double (*lognormal_rows)(const double* y, const double* m, std::size_t n, double inv_sigma,
                           double* d);
  // Student-t: with z = (y - m) / sigma and w = 1 + z^2 / nu, sums = (sum ln w, sum z^2 / w);
  // d = (nu + 1) z / (nu sigma w).
  void (*student_t_rows)(const double* y, const double* m, std::size_t n, double nu, double sigma,
                         double* d, double* sums);
  // Negative binomial of dispersion phi, log link: with L = ln(phi + e^m) and
  // w = e^m / (phi + e^m), sums = (sum of ln Gamma(y + phi) + y m - (y + phi) L, sum of
  // digamma(y + phi) - L - (y + phi)(1 - w) / phi); d = y - (y + phi) w.
  void (*negative_binomial_log_rows)(const double* y, const double* m, std::size_t n, double phi,
                                     double log_phi, double* d, double* sums);
  // Beta of precision phi, logit link: with p = logistic(m), q = 1 - p, a = p phi, b = q phi,
  // da = ln y - digamma(a), db = ln(1 - y) - digamma(b): sums = (sum of a ln y + b ln(1 - y) -
  // ln Gamma(a) - ln Gamma(b), sum of p da + q db); d = phi p q (da - db).
  void (*beta_logit_rows)(const double* y, const double* m, std::size_t n, double phi, double* d,
                          double* sums);
};

// Whether this machine (processor and operating system) runs the level's instructions.
bool isa_supported(Isa isa);
// The level used unless one is asked for: the highest the machine has. Measured with
// gradient_cost on a Xeon with AVX-512 (one thread, best of three): the GLMs' gradients take
// 15-20% less time than at AVX2 (their rows' exp and log run eight lanes at a time), the normal
// and hierarchical models the same time; sampling the hierarchical logistic regression took 15%
// less processor time.
Isa default_isa();

// The kernels in use: on first use, the level the environment variable VORPEX_KERNELS names
// ("sse2", "avx2" or "avx512") when the machine supports it, else default_isa(). An evaluator
// takes the table once, when it is created.
const Table& active();
inline Isa active_isa() { return active().isa; }
// Makes `isa` the level in use for evaluators created afterwards; false (and no change) when the
// machine does not support it. For tests and benchmarks.
bool use_isa(Isa isa);

inline double read_sum(const double* a, std::size_t n) { return active().read_sum(a, n); }

}  // namespace vorpex::kernels
