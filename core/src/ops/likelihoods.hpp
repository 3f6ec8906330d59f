// Likelihood steps: the normal over a mean column (NormalObsLogp) or fused with its mean (a
// broadcast scalar, NormalObsScalarMean; a fused linear mean, NormalObsLinearMean), any family
// over a mean column (ObsLogp), and any family over a linear mean in one blocked pass
// (ObsLinearMean). A forward routine that returns true has differentiated its step already (a
// term no node reads, see Evaluator::evaluate), so the eager reverse routine is skipped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "families/registry.hpp"
#include "ops/buffers.hpp"
#include "ops/linear_mean.hpp"

namespace vorpex::ops {

// sigma of a normal likelihood receives sum (y - mu)^2 / sigma^3 - L / sigma, the derivative
// of its value, with half the sum of squares saved by the forward pass.
// (k1 holds L, the length of the observed vector.)
VORPEX_STEP_INLINE void push_obs_sigma(const EvalBuffers& b, const EvalStep& st, double X,
                                       double half_ss) {
  if (!(st.push & kPushB)) return;
  const double inv_sigma = b.iv[st.b];
  b.adj[st.b] += X * ((2.0 * half_ss * inv_sigma * inv_sigma - st.k1) * inv_sigma);
}

// L (-c0 - ln sigma) - S / sigma^2 with S half the sum of squares.
VORPEX_STEP_INLINE double obs_value(const EvalBuffers& b, const EvalStep& st, double half_ss) {
  return st.k1 * (-kHalfLog2Pi - b.lv[st.b]) - half_ss * b.iv[st.b] * b.iv[st.b];
}

template <bool Gradient>
VORPEX_STEP_INLINE bool normal_obs_forward(const EvalBuffers& b, const EvalStep& st) {
  const std::size_t n = st.rows;
  double* p = b.scr + st.scratch;
  const double* y = b.graph.obs_data[st.index].data();
  if (st.eager && st.va.computed) {
    // Residuals, their squares and the mean's adjoint (y_i - mu_i) / sigma^2 in one pass.
    const double f = b.iv[st.b] * b.iv[st.b];
    double* g = b.cadj + st.va.index;
    double ss;
    if constexpr (!Gradient) {
      ss = residual_grad<ResidualStore::None>(y, b.col + st.va.index, g, f, n);
    } else if (st.assign) {
      ss = residual_grad<ResidualStore::Assign>(y, b.col + st.va.index, g, f, n);
    } else {
      ss = residual_grad<ResidualStore::Add>(y, b.col + st.va.index, g, f, n);
    }
    p[0] = 0.5 * ss;
    b.val[st.id] = obs_value(b, st, p[0]);
    if constexpr (Gradient) push_obs_sigma(b, st, 1.0, p[0]);
    return true;  // differentiated above
  }
  p[0] = 0.5 * sqdiff4<false>(y, b.column(st.va), n);
  b.val[st.id] = obs_value(b, st, p[0]);
  return false;
}

VORPEX_STEP_INLINE void normal_obs_backward(const EvalBuffers& b, const EvalStep& st, double X) {
  const std::size_t n = st.rows;
  if (st.va.computed) {
    const double f = X * b.iv[st.b] * b.iv[st.b];
    const double* y = b.graph.obs_data[st.index].data();
    const double* mu = b.col + st.va.index;
    double* gm = b.cadj + st.va.index;
    if (st.assign) {
      for (std::size_t i = 0; i < n; ++i) gm[i] = f * (y[i] - mu[i]);
    } else {
      for (std::size_t i = 0; i < n; ++i) gm[i] += f * (y[i] - mu[i]);
    }
  }
  push_obs_sigma(b, st, X, b.scr[st.scratch]);
}

// The mean column is the broadcast scalar m: it is written, and its residuals summed, in the
// pass that sums their squares.
template <bool Gradient>
VORPEX_STEP_INLINE bool normal_obs_scalar_mean_forward(const EvalBuffers& b, const EvalStep& st) {
  const std::size_t n = st.rows;
  double* p = b.scr + st.scratch;
  const double* y = b.graph.obs_data[st.index].data();
  const double m = b.val[st.a];
  double* mc = b.col + st.out;
  double acc = 0.0, sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    mc[i] = m;
    const double r = y[i] - m;
    acc += r * r;
    sum += r;
  }
  p[0] = 0.5 * acc;
  b.val[st.id] = obs_value(b, st, p[0]);
  if (st.eager) {
    // The mean column's adjoint (y_i - m) / sigma^2, summed straight into the scalar.
    if constexpr (Gradient) {
      b.adj[st.a] += b.iv[st.b] * b.iv[st.b] * sum;
      push_obs_sigma(b, st, 1.0, p[0]);
    }
    return true;  // differentiated above
  }
  return false;
}

VORPEX_STEP_INLINE void normal_obs_scalar_mean_backward(const EvalBuffers& b, const EvalStep& st,
                                                        double X) {
  // The mean column's adjoint f (y_i - m) is summed straight into the scalar.
  const std::size_t n = st.rows;
  const double* y = b.graph.obs_data[st.index].data();
  const double m = b.val[st.a];
  double acc = 0.0;
  for (std::size_t i = 0; i < n; ++i) acc += y[i] - m;
  b.adj[st.a] += X * b.iv[st.b] * b.iv[st.b] * acc;
  push_obs_sigma(b, st, X, b.scr[st.scratch]);
}

// A fused linear mean over rows [c0, c0 + len): writes the mean, in passes of up to four
// terms, and returns the sum of squared residuals.
VORPEX_STEP_INLINE double linear_chunk(const EvalBuffers& b, const EvalStep& st, std::size_t c0,
                                       std::size_t len) {
  const double* y = b.graph.obs_data[st.index].data() + c0;
  double* m = b.col + st.out + c0;
  const double icpt = st.a == kNoNode ? 0.0 : b.val[st.a];
  double c[4];
  const double* x[4];
  double ss = 0.0;
  std::size_t k = 0;
  do {
    const std::size_t g = std::min<std::size_t>(4, st.count - k);
    for (std::size_t t = 0; t < g; ++t) {
      c[t] = b.val[b.lin[st.start + k + t].coef];
      x[t] = b.graph.data[b.lin[st.start + k + t].column].data() + c0;
    }
    const bool first = k == 0, last = k + g == st.count;
    const int gi = static_cast<int>(g);
    if (first && last) {
      ss = linear_pass_of<true, true>(gi, m, y, len, icpt, c, x);
    } else if (first) {
      linear_pass_of<true, false>(gi, m, y, len, icpt, c, x);
    } else if (last) {
      ss = linear_pass_of<false, true>(gi, m, y, len, icpt, c, x);
    } else {
      linear_pass_of<false, false>(gi, m, y, len, icpt, c, x);
    }
    k += g;
  } while (k < st.count);
  return ss;
}

// Adds the chunk's sums of r_i = y_i - mu_i (sums[0]) and r_i x_k,i (sums[1 + k]).
VORPEX_STEP_INLINE void residual_chunk(const EvalBuffers& b, const EvalStep& st, std::size_t c0,
                                       std::size_t len, double* sums) {
  const double* y = b.graph.obs_data[st.index].data() + c0;
  const double* m = b.col + st.out + c0;
  const double* x[4];
  std::size_t k = 0;
  do {
    const std::size_t g = std::min<std::size_t>(4, st.count - k);
    for (std::size_t t = 0; t < g; ++t) {
      x[t] = b.graph.data[b.lin[st.start + k + t].column].data() + c0;
    }
    if (k == 0) {
      residual_pass_of<true>(static_cast<int>(g), y, m, len, x, sums);
    } else {
      residual_pass_of<false>(static_cast<int>(g), y, m, len, x, sums + k);
    }
    k += g;
  } while (k < st.count);
}

// The mean column's adjoint is f r_i with f = X / sigma^2: the coefficients receive
// f sum r_i x_k,i and the intercept f sum r_i, without storing the column adjoint.
VORPEX_STEP_INLINE void push_linear_mean(const EvalBuffers& b, const EvalStep& st, double X,
                                         const double* sums) {
  const double f = X * b.iv[st.b] * b.iv[st.b];
  for (std::size_t k = 0; k < st.count; ++k) b.adj[b.lin[st.start + k].coef] += f * sums[1 + k];
  if (st.a != kNoNode) b.adj[st.a] += f * sums[0];
  push_obs_sigma(b, st, X, b.scr[st.scratch]);
}

template <bool Gradient>
VORPEX_STEP_INLINE bool normal_obs_linear_mean_forward(const EvalBuffers& b, const EvalStep& st) {
  // In L1-sized chunks, so that an eager step's residual pass finds the chunk in cache.
  const std::size_t n = st.rows;
  double* p = b.scr + st.scratch;
  double* sums = p + 1;
  std::fill_n(sums, st.count + 1, 0.0);
  double ss = 0.0;
  for (std::size_t c0 = 0; c0 < n; c0 += kChunk) {
    const std::size_t len = std::min(kChunk, n - c0);
    ss += linear_chunk(b, st, c0, len);
    if (Gradient && st.eager) residual_chunk(b, st, c0, len, sums);
  }
  p[0] = 0.5 * ss;
  b.val[st.id] = obs_value(b, st, p[0]);
  if (st.eager) {
    if constexpr (Gradient) push_linear_mean(b, st, 1.0, sums);
    return true;  // differentiated above
  }
  return false;
}

VORPEX_STEP_INLINE void normal_obs_linear_mean_backward(const EvalBuffers& b, const EvalStep& st,
                                                        double X) {
  const std::size_t n = st.rows;
  double* sums = b.scr + st.scratch + 1;
  std::fill_n(sums, st.count + 1, 0.0);
  for (std::size_t c0 = 0; c0 < n; c0 += kChunk) {
    residual_chunk(b, st, c0, std::min(kChunk, n - c0), sums);
  }
  push_linear_mean(b, st, X, sums);
}

VORPEX_STEP_INLINE void obs_logp_forward(const EvalBuffers& b, const EvalStep& st) {
  const std::size_t n = st.rows;
  double* p = b.scr + st.scratch;
  const double* y = b.graph.obs_data[st.index].data();
  const double* trials = st.trials == kNoTrials ? nullptr : b.graph.data[st.trials].data();
  const double* m = b.column(st.va);
  const double theta[2] = {st.b == kNoNode ? 0.0 : b.val[st.b],
                           st.c == kNoNode ? 0.0 : b.val[st.c]};
  p[n] = 0.0;
  p[n + 1] = 0.0;
  b.val[st.id] = st.k0 + visit_likelihood_family(
                             st.family,
                             [&](auto fam) {
                               using F = decltype(fam);
                               return family_rows<F>(b.kt, F::prepare(theta), y, trials, m, n,
                                                     p, p + n);
                             },
                             []() -> double { unreachable(); });
}

VORPEX_STEP_INLINE void obs_logp_backward(const EvalBuffers& b, const EvalStep& st, double X) {
  const std::size_t n = st.rows;
  const double* p = b.scr + st.scratch;
  if (st.va.computed) {
    double* __restrict g = b.cadj + st.va.index;
    for (std::size_t i = 0; i < n; ++i) g[i] += X * p[i];
  }
  if (st.push & kPushB) b.adj[st.b] += X * p[n];
  if (st.push & kPushC) b.adj[st.c] += X * p[n + 1];
}

// An ObsLinearMean step (a term no node reads): its value, and with Gradient its derivatives,
// from one blocked pass over the rows (see LinearMeanPlan) or from sufficient statistics.
template <bool Gradient>
void obs_linear_mean_forward(const EvalBuffers& b, const Evaluator& e, const EvalStep& st);

// The sum over the observations of the terms of a likelihood that depend on them alone (e.g.
// -ln y! of a count); 0 for the normal, whose steps add their own constants.
double obs_constant_sum(const op::ObsLogp& o, const std::vector<double>& y, const Graph& graph);

}  // namespace vorpex::ops
