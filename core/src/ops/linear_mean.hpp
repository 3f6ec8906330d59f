// The one-pass linear-mean machinery: the SIMD passes of a fused linear mean (mean, residuals,
// squared residuals), the blocked row tasks of an ObsLinearMean step and the totals of a normal
// one from its sufficient statistics.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels.hpp"
#include "normal_stats.hpp"
#include "ops/blocks.hpp"
#include "ops/buffers.hpp"
#include "ops/family_rows.hpp"
#include "pool.hpp"

namespace vorpex::ops {

// Rows per chunk of a fused likelihood: a few columns of this length fit in L1 together.
inline constexpr std::size_t kChunk = 512;

// Rows of a linear mean's sub-block: about 16 KiB of matrix, so the block read by the product
// is still in the first-level cache when the transposed product reads it again.
inline constexpr std::size_t kSubEntries = 2048;
inline constexpr std::size_t kMaxSubRows = 512;
// Tasks of a linear mean: at least this many entries each, and at most kMaxTasks of them.
inline constexpr std::size_t kTaskEntries = 32768;
inline constexpr std::size_t kMaxTasks = 64;

// Two doubles in one SSE2 register (a GCC and Clang vector extension). The fused likelihood
// kernels below compute in these explicitly: their sums would otherwise stay scalar, since the
// compiler may not reorder floating-point additions on its own.
typedef double V2 __attribute__((vector_size(16)));
inline V2 load2(const double* p) {
  V2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, V2 v) { std::memcpy(p, &v, sizeof v); }
inline V2 splat(double x) { return V2{x, x}; }

// One pass of a linear mean over len rows with G <= 4 of its terms:
// m_i = base_i + c_0 x_0,i + c_1 x_1,i + ..., added in term order, base being the intercept on
// the first pass and m itself afterwards, so a mean built in several passes has the same bits as
// one built term by term. On the last pass also returns the sum of (y_i - m_i)^2.
template <int G, bool First, bool Last>
double linear_pass(double* __restrict m, const double* __restrict y, std::size_t len, double icpt,
                   const double* c, const double* const* x) {
  constexpr int kG = G > 0 ? G : 1;
  V2 cv[kG];
  const double* __restrict xs[kG];
  for (int t = 0; t < G; ++t) {
    cv[t] = splat(c[t]);
    xs[t] = x[t];
  }
  V2 a0 = splat(0.0), a1 = splat(0.0);
  std::size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    V2 v0 = First ? splat(icpt) : load2(m + i);
    V2 v1 = First ? splat(icpt) : load2(m + i + 2);
    for (int t = 0; t < G; ++t) {
      v0 += cv[t] * load2(xs[t] + i);
      v1 += cv[t] * load2(xs[t] + i + 2);
    }
    store2(m + i, v0);
    store2(m + i + 2, v1);
    if constexpr (Last) {
      const V2 r0 = load2(y + i) - v0, r1 = load2(y + i + 2) - v1;
      a0 += r0 * r0;
      a1 += r1 * r1;
    }
  }
  double ss = (a0[0] + a1[0]) + (a0[1] + a1[1]);
  for (; i < len; ++i) {
    double v = First ? icpt : m[i];
    for (int t = 0; t < G; ++t) v += c[t] * xs[t][i];
    m[i] = v;
    if constexpr (Last) ss += (y[i] - v) * (y[i] - v);
  }
  return ss;
}

template <bool First, bool Last>
double linear_pass_of(int g, double* m, const double* y, std::size_t len, double icpt,
                      const double* c, const double* const* x) {
  switch (g) {
    case 0: return linear_pass<0, First, Last>(m, y, len, icpt, c, x);
    case 1: return linear_pass<1, First, Last>(m, y, len, icpt, c, x);
    case 2: return linear_pass<2, First, Last>(m, y, len, icpt, c, x);
    case 3: return linear_pass<3, First, Last>(m, y, len, icpt, c, x);
    default: return linear_pass<4, First, Last>(m, y, len, icpt, c, x);
  }
}

// Adds, over len rows with r_i = y_i - m_i, the sum of r_i to sums[0] (when WithSum) and the
// sum of r_i x_t,i to sums[1 + t] for G <= 4 columns x_t.
template <int G, bool WithSum>
void residual_pass(const double* __restrict y, const double* __restrict m, std::size_t len,
                   const double* const* x, double* sums) {
  constexpr int kG = G > 0 ? G : 1;
  const double* __restrict xs[kG];
  V2 d0[kG], d1[kG];
  for (int t = 0; t < kG; ++t) {
    xs[t] = t < G ? x[t] : nullptr;
    d0[t] = splat(0.0);
    d1[t] = splat(0.0);
  }
  V2 s0 = splat(0.0), s1 = splat(0.0);
  std::size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    const V2 r0 = load2(y + i) - load2(m + i), r1 = load2(y + i + 2) - load2(m + i + 2);
    if constexpr (WithSum) {
      s0 += r0;
      s1 += r1;
    }
    for (int t = 0; t < G; ++t) {
      d0[t] += r0 * load2(xs[t] + i);
      d1[t] += r1 * load2(xs[t] + i + 2);
    }
  }
  double s = (s0[0] + s1[0]) + (s0[1] + s1[1]);
  double d[kG];
  for (int t = 0; t < G; ++t) d[t] = (d0[t][0] + d1[t][0]) + (d0[t][1] + d1[t][1]);
  for (; i < len; ++i) {
    const double r = y[i] - m[i];
    s += r;
    for (int t = 0; t < G; ++t) d[t] += r * xs[t][i];
  }
  if constexpr (WithSum) sums[0] += s;
  for (int t = 0; t < G; ++t) sums[1 + t] += d[t];
}

template <bool WithSum>
void residual_pass_of(int g, const double* y, const double* m, std::size_t len,
                      const double* const* x, double* sums) {
  switch (g) {
    case 0: return residual_pass<0, WithSum>(y, m, len, x, sums);
    case 1: return residual_pass<1, WithSum>(y, m, len, x, sums);
    case 2: return residual_pass<2, WithSum>(y, m, len, x, sums);
    case 3: return residual_pass<3, WithSum>(y, m, len, x, sums);
    default: return residual_pass<4, WithSum>(y, m, len, x, sums);
  }
}

// What residual_grad does with f r_i: writes it to g_i, adds it to g_i, or drops it (a value-only
// pass, which must sum the squares in the same order as the gradient pass).
enum class ResidualStore { Assign, Add, None };

// Over n rows with r_i = y_i - m_i: stores f r_i into g as `Store` says and returns the sum of
// r_i^2.
template <ResidualStore Store>
double residual_grad(const double* __restrict y, const double* __restrict m, double* __restrict g,
                     double f, std::size_t n) {
  const V2 fv = splat(f);
  V2 a0 = splat(0.0), a1 = splat(0.0);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const V2 r0 = load2(y + i) - load2(m + i), r1 = load2(y + i + 2) - load2(m + i + 2);
    a0 += r0 * r0;
    a1 += r1 * r1;
    if constexpr (Store == ResidualStore::Assign) {
      store2(g + i, fv * r0);
      store2(g + i + 2, fv * r1);
    } else if constexpr (Store == ResidualStore::Add) {
      store2(g + i, load2(g + i) + fv * r0);
      store2(g + i + 2, load2(g + i + 2) + fv * r1);
    }
  }
  double ss = (a0[0] + a1[0]) + (a0[1] + a1[1]);
  for (; i < n; ++i) {
    const double r = y[i] - m[i];
    ss += r * r;
    if constexpr (Store == ResidualStore::Assign) g[i] = f * r;
    if constexpr (Store == ResidualStore::Add) g[i] += f * r;
  }
  return ss;
}

// A normal likelihood's rows for the fused linear mean: d_i = y_i - mu_i (the step scales by
// 1 / sigma^2 afterwards) and the sum of squares, with four partial sums in a fixed order.
struct NormalRows {
  struct Prepared {};
  static double rows(const kernels::Table&, const Prepared&, const double* __restrict y,
                     const double*, const double* __restrict m, std::size_t n,
                     double* __restrict d, double*) {
    return sqdiff4<true>(y, m, n, d);
  }
};

// Any other family: its rows on the kernels' vector maths (family_rows).
template <class F>
struct FamilyRows {
  using Prepared = typename F::Prepared;
  static double rows(const kernels::Table& kt, const Prepared& prep, const double* y,
                     const double* trials, const double* m, std::size_t n, double* d,
                     double* d_theta) {
    return family_rows<F>(kt, prep, y, trials, m, n, d, d_theta);
  }
};

// What the tasks of one ObsLinearMean step read. A task captures one pointer to it, so the
// std::function handed to the pool stays in its inline buffer and nothing is allocated.
template <class Rows>
struct LinearMeanRun {
  const Graph* graph;
  const LinearMeanPlan* plan;
  const kernels::Table* kt;
  const LinearTerm* terms;
  const double* values;  // node values: the terms' coefficients
  const double* x;       // the product's coefficients, constrained
  const EvalStep* gathers;  // the plan's first gather in Evaluator::linear_gathers
  const double* u;
  const double* scratch;  // the gathers' constrained values (read_block) for a transformed block
  const double* y;
  const double* trials;  // the trial counts of a family that reads them, else null
  double* mu;            // the mean column
  double* parts;
  double icpt;
  std::size_t n;
  typename Rows::Prepared prep;
};

// A gather's entries (constrained when its block has a transform) and its weight column from row
// s0 (null when it has none).
template <class Rows>
const double* gather_values(const LinearMeanRun<Rows>& r, const EvalStep& gs) {
  return gs.transform.kind == TransformKind::Identity ? r.u + gs.start : r.scratch + gs.scratch;
}
template <class Rows>
const double* gather_weights(const LinearMeanRun<Rows>& r, const EvalStep& gs, std::size_t s0) {
  return gs.weighted ? r.graph->data[gs.index].data() + s0 : nullptr;
}

// Whether gather q + 1 of the plan reads the same row indices as gather q.
inline bool shares_rows_with_next(const LinearMeanPlan& p, std::size_t q) {
  return q + 1 < std::min<std::size_t>(p.gather_count, 64) &&
         ((p.index_shared >> (q + 1)) & 1u) != 0;
}

// mu_i += x[idx_i] (times w_i where w is given), and then the same for a second gather over the
// same rows where x2 is given: one pass, each row's additions in the order two passes make them.
template <bool Weighted, bool Second, bool Weighted2>
void add_rows(const std::uint32_t* __restrict idx, const double* __restrict x,
              const double* __restrict w, const double* __restrict x2,
              const double* __restrict w2, std::size_t len, double* __restrict mu) {
  for (std::size_t i = 0; i < len; ++i) {
    double v = mu[i] + (Weighted ? x[idx[i]] * w[i] : x[idx[i]]);
    if constexpr (Second) v += Weighted2 ? x2[idx[i]] * w2[i] : x2[idx[i]];
    mu[i] = v;
  }
}

// The gathered entries of rows [s0, s0 + len), added in the order the gathers are built, each as
// its own step adds; two consecutive gathers over the same rows (index_shared) in one pass.
template <class Rows>
void add_gathered(const LinearMeanRun<Rows>& r, std::size_t s0, std::size_t len, double* mu) {
  const LinearMeanPlan& p = *r.plan;
  for (std::size_t q = 0; q < p.gather_count;) {
    const EvalStep& a = r.gathers[q];
    const std::uint32_t* idx = gather_index(*r.graph, a) + s0;
    const double *x = gather_values(r, a), *w = gather_weights(r, a, s0);
    const bool pair = shares_rows_with_next(p, q);
    if (!pair) {
      w != nullptr ? add_rows<true, false, false>(idx, x, w, nullptr, nullptr, len, mu)
                   : add_rows<false, false, false>(idx, x, w, nullptr, nullptr, len, mu);
      ++q;
      continue;
    }
    const EvalStep& b = r.gathers[q + 1];
    const double *x2 = gather_values(r, b), *w2 = gather_weights(r, b, s0);
    switch ((w != nullptr ? 2 : 0) + (w2 != nullptr ? 1 : 0)) {
      case 0: add_rows<false, true, false>(idx, x, w, x2, w2, len, mu); break;
      case 1: add_rows<false, true, true>(idx, x, w, x2, w2, len, mu); break;
      case 2: add_rows<true, true, false>(idx, x, w, x2, w2, len, mu); break;
      default: add_rows<true, true, true>(idx, x, w, x2, w2, len, mu); break;
    }
    q += 2;
  }
}

// gx[idx_i] += g_i (times w_i) and gx2[idx_i] += g_i (times w2_i) in one pass over the rows.
template <bool Weighted, bool Weighted2>
void scatter_pair(const std::uint32_t* __restrict idx, const double* __restrict g,
                  const double* __restrict w, const double* __restrict w2, std::size_t n,
                  double* __restrict gx, double* __restrict gx2) {
  for (std::size_t i = 0; i < n; ++i) {
    gx[idx[i]] += Weighted ? g[i] * w[i] : g[i];
    gx2[idx[i]] += Weighted2 ? g[i] * w2[i] : g[i];
  }
}

// Each gather's sums of d (times its weight) per entry over rows [s0, s0 + len), into its part of
// the task's slot. Two gathers over the same rows whose rows do not come in runs of one group
// share one pass; in runs, each sums its runs (scatter_rows).
template <class Rows>
void scatter_gathered(const LinearMeanRun<Rows>& r, std::size_t s0, std::size_t len,
                      const double* d, double* gx) {
  const LinearMeanPlan& p = *r.plan;
  for (std::size_t q = 0; q < p.gather_count;) {
    const EvalStep& a = r.gathers[q];
    const std::uint32_t* idx = gather_index(*r.graph, a) + s0;
    const double* w = gather_weights(r, a, s0);
    const bool pair = shares_rows_with_next(p, q) && a.k0 < kMinMeanRun;
    if (!pair) {
      scatter_rows(a, idx, d, w, len, gx);
      gx += a.count;
      ++q;
      continue;
    }
    const EvalStep& b = r.gathers[q + 1];
    const double* w2 = gather_weights(r, b, s0);
    double* gx2 = gx + a.count;
    switch ((w != nullptr ? 2 : 0) + (w2 != nullptr ? 1 : 0)) {
      case 0: scatter_pair<false, false>(idx, d, w, w2, len, gx, gx2); break;
      case 1: scatter_pair<false, true>(idx, d, w, w2, len, gx, gx2); break;
      case 2: scatter_pair<true, false>(idx, d, w, w2, len, gx, gx2); break;
      default: scatter_pair<true, true>(idx, d, w, w2, len, gx, gx2); break;
    }
    gx = gx2 + b.count;
    q += 2;
  }
}

// One task: its rows in sub-blocks, in order, summed into the task's slot.
template <class Rows, bool Gradient>
void run_linear_task(const LinearMeanRun<Rows>& r, std::size_t t) {
  const LinearMeanPlan& p = *r.plan;
  double* part = r.parts + t * p.stride;
  std::fill_n(part, p.stride, 0.0);
  const std::size_t r0 = t * p.task_rows, r1 = std::min(r.n, r0 + p.task_rows);
  const double* mat = p.matrix == kNoMatrix ? nullptr : r.graph->matrices[p.matrix].data.data();
  const std::size_t k = p.count;
  double d[kMaxSubRows];
  for (std::size_t s0 = r0; s0 < r1; s0 += p.sub_rows) {
    const std::size_t len = std::min(p.sub_rows, r1 - s0);
    double* __restrict mu = r.mu + s0;
    const double* blk = mat != nullptr ? mat + s0 * k : nullptr;
    if (blk != nullptr && k != 0) {
      r.kt->dot_rows(blk, k, len, r.x, r.icpt, mu);
    } else {
      std::fill_n(mu, len, r.icpt);
    }
    for (std::size_t q = 0; q < p.term_count; ++q) {
      const LinearTerm& term = r.terms[p.term_start + q];
      const double c = r.values[term.coef];
      const double* __restrict xq = r.graph->data[term.column].data() + s0;
      for (std::size_t i = 0; i < len; ++i) mu[i] += c * xq[i];
    }
    add_gathered(r, s0, len, mu);
    const double* trials = r.trials != nullptr ? r.trials + s0 : nullptr;
    part[0] += Rows::rows(*r.kt, r.prep, r.y + s0, trials, mu, len, d, part + 1);
    if constexpr (Gradient) {
      part[3] += sum4(d, len);
      if (blk != nullptr && k != 0) r.kt->acc_rows_t(blk, k, len, d, part + 4);
      for (std::size_t q = 0; q < p.term_count; ++q) {
        const LinearTerm& term = r.terms[p.term_start + q];
        part[4 + k + q] += dot4(d, r.graph->data[term.column].data() + s0, len);
      }
      scatter_gathered(r, s0, len, d, part + 4 + k + p.term_count);
    }
  }
}

// Runs every task of the step, on the pool when `parallel`, and adds their slots in task order
// into `total` (stride doubles).
template <class Rows, bool Gradient>
void run_linear_mean(const LinearMeanRun<Rows>& r, bool parallel, double* total) {
  const LinearMeanPlan& p = *r.plan;
  if (parallel && p.tasks > 1) {
    pool::parallel_for(p.tasks,
                       [q = &r](std::size_t t) { run_linear_task<Rows, Gradient>(*q, t); });
  } else {
    for (std::size_t t = 0; t < p.tasks; ++t) run_linear_task<Rows, Gradient>(r, t);
  }
  std::fill_n(total, p.stride, 0.0);
  for (std::size_t t = 0; t < p.tasks; ++t) {
    const double* part = r.parts + t * p.stride;
    for (std::size_t j = 0; j < p.stride; ++j) total[j] += part[j];
  }
}

// The totals of a normal ObsLinearMean step from its sufficient statistics (see the definition).
void normal_stats_totals(const NormalLinearStats& s, const LinearMeanPlan& p, const double* x,
                         const LinearTerm* terms, const double* values, double icpt,
                         bool intercept, double* work, double* total, const kernels::Table& kt);

}  // namespace vorpex::ops
