// Log density and gradient of a Graph: a compiled forward pass and a reverse-mode pass over a flat
// list of steps. The density formulas live in families/.
#include "autodiff.hpp"

#include "ops/column_steps.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>

#include "errors.hpp"
#include "families/registry.hpp"
#include "kernels.hpp"
#include "linalg.hpp"
#include "pool.hpp"
#include "special.hpp"

namespace vorpex {

namespace {

constexpr double kHalfLog2Pi = 0.9189385332046727;  // ln(2 pi) / 2
constexpr std::size_t kNoStep = static_cast<std::size_t>(-1);
// Rows per chunk of a fused likelihood: a few columns of this length fit in L1 together.
constexpr std::size_t kChunk = 512;

// Rows per run of one group from which a gather's reverse pass sums runs in a register.
constexpr double kMinMeanRun = 2.0;

// Bits of EvalStep::push: operands a, b and c.
constexpr unsigned char kPushA = 1, kPushB = 2, kPushC = 4;

// Column reductions with four partial sums: the adds no longer wait on one another, so a long
// column runs at throughput. The order is fixed by the code, so results are reproducible.
double sum4(const double* __restrict a, std::size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i];
    s1 += a[i + 1];
    s2 += a[i + 2];
    s3 += a[i + 3];
  }
  for (; i < n; ++i) s0 += a[i];
  return (s0 + s1) + (s2 + s3);
}

double dot4(const double* __restrict a, const double* __restrict b, std::size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < n; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

// Sum of squared differences (y_i - m_i)^2, with four partial sums in a fixed order; with Store,
// the differences themselves into d as well.
template <bool Store>
double sqdiff4(const double* __restrict y, const double* __restrict m, std::size_t n,
               double* __restrict d = nullptr) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double r0 = y[i] - m[i], r1 = y[i + 1] - m[i + 1];
    const double r2 = y[i + 2] - m[i + 2], r3 = y[i + 3] - m[i + 3];
    if constexpr (Store) {
      d[i] = r0;
      d[i + 1] = r1;
      d[i + 2] = r2;
      d[i + 3] = r3;
    }
    s0 += r0 * r0;
    s1 += r1 * r1;
    s2 += r2 * r2;
    s3 += r3 * r3;
  }
  for (; i < n; ++i) {
    const double r = y[i] - m[i];
    if constexpr (Store) d[i] = r;
    s0 += r * r;
  }
  return (s0 + s1) + (s2 + s3);
}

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

[[noreturn]] void unreachable() { internal_error("entered unreachable code"); }

// Calls f on every node id that op reads. Every alternative of Op is named, so a new operation
// without its case fails to compile.
template <class F>
void for_each_operand(const Op& node_op, F&& f) {
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, op::Add> || std::is_same_v<T, op::Mul> ||
                      std::is_same_v<T, op::Sub> || std::is_same_v<T, op::Div> ||
                      std::is_same_v<T, op::VectorAdd>) {
          f(o.a);
          f(o.b);
        } else if constexpr (std::is_same_v<T, op::Neg> || std::is_same_v<T, op::Exp> ||
                             std::is_same_v<T, op::Log> || std::is_same_v<T, op::Sigmoid> ||
                             std::is_same_v<T, op::Square>) {
          f(o.a);
        } else if constexpr (std::is_same_v<T, op::ScalarMulData> ||
                             std::is_same_v<T, op::ScalarBroadcastAdd>) {
          f(o.s);
          f(o.v);
        } else if constexpr (std::is_same_v<T, op::ScalarBroadcast>) {
          f(o.s);
        } else if constexpr (!std::is_void_v<PriorOfOp<T>>) {
          for (NodeId x : PriorOfOp<T>::operands(o)) f(x);
        } else if constexpr (std::is_same_v<T, op::NormalObsLogp>) {
          f(o.mu);
          f(o.sigma);
        } else if constexpr (std::is_same_v<T, op::FusedLinearMu>) {
          if (o.intercept) f(*o.intercept);
          for (NodeId c : o.coefs) f(c);
        } else if constexpr (std::is_same_v<T, op::MatVecMul>) {
          if (o.intercept) f(*o.intercept);
        } else if constexpr (std::is_same_v<T, op::ObsLogp>) {
          f(o.mean);
          for (NodeId q : o.params) f(q);
        } else if constexpr (std::is_same_v<T, op::VectorNormalHyperLogp>) {
          f(o.mu);
          f(o.sigma);
        } else if constexpr (std::is_same_v<T, op::IndexGather> || std::is_same_v<T, op::Block>) {
          if constexpr (std::is_same_v<T, op::IndexGather>) {
            if (o.base) f(*o.base);
          }
          if (o.loc) f(*o.loc);
          if (o.scale) f(*o.scale);
        } else if constexpr (std::is_same_v<T, op::Unary> || std::is_same_v<T, op::Power> ||
                             std::is_same_v<T, op::SumAll>) {
          f(o.a);
        } else if constexpr (std::is_same_v<T, op::Binary> || std::is_same_v<T, op::Compare>) {
          f(o.a);
          f(o.b);
        } else if constexpr (std::is_same_v<T, op::Where>) {
          f(o.cond);
          f(o.then);
          f(o.otherwise);
        } else if constexpr (std::is_same_v<T, op::ColumnPriorLogp>) {
          f(o.x);
          for (NodeId q : o.params) f(q);
        } else if constexpr (std::is_same_v<T, op::Param> || std::is_same_v<T, op::Constant> ||
                             std::is_same_v<T, op::Data> || !std::is_void_v<PriorOfVectorOp<T>>) {
          // Coordinates, constants, data and the block prior densities read no node.
        } else {
          static_assert(sizeof(T) == 0, "for_each_operand: an operation without its case");
        }
      },
      node_op);
}

void constrain_block(const Transform& tr, const double* u, std::size_t count, double* xs,
                     double* ds);

// The values of the coordinate block [st.start, st.start + st.count) as a product or a gather
// reads them: u itself for an Identity block; otherwise the constrained values, written to xs,
// with their derivatives dx/du written to ds for push_block. A non-centred (Affine) block's
// values are loc + scale * u with loc and scale the values of nodes st.b and st.c.
inline const double* read_block(const EvalStep& st, const double* u, const double* val,
                                double* __restrict xs, double* __restrict ds) {
  const double* x = u + st.start;
  if (st.transform.kind == TransformKind::Identity) return x;
  if (st.transform.kind == TransformKind::Affine) {
    const double loc = val[st.b], scale = val[st.c];
    for (std::size_t j = 0; j < st.count; ++j) {
      xs[j] = loc + scale * x[j];  // as the graph computes a non-centred value
      ds[j] = scale;
    }
    return xs;
  }
  constrain_block(st.transform, x, st.count, xs, ds);
  return xs;
}

// The chain rule through read_block: adds gx_j dx_j/du_j to the block's gradient entries, and
// for an Affine block the sums of gx_j and gx_j u_j to the adjoints of loc and scale.
inline void push_block(const EvalStep& st, const double* u, const double* __restrict gx,
                       const double* __restrict ds, double* __restrict gr, double* adj) {
  if (st.transform.kind == TransformKind::Identity) {
    for (std::size_t j = 0; j < st.count; ++j) gr[st.start + j] += gx[j];
    return;
  }
  for (std::size_t j = 0; j < st.count; ++j) gr[st.start + j] += gx[j] * ds[j];
  if (st.transform.kind == TransformKind::Affine) {
    double d_loc = 0.0, d_scale = 0.0;
    for (std::size_t j = 0; j < st.count; ++j) {
      d_loc += gx[j];
      d_scale += gx[j] * u[st.start + j];
    }
    if (st.push & kPushB) adj[st.b] += d_loc;
    if (st.push & kPushC) adj[st.c] += d_scale;
  }
}

// gx[idx_i] += g_i (times w_i when Weighted) over n rows, in row order. With Runs, a run of
// rows in one group (data sorted by group) is summed in a register and added once, so
// consecutive rows do not wait on one another through memory; where runs are short the
// branch that ends each run costs more than it saves, and the rows are added one by one.
template <bool Weighted, bool Runs>
void scatter_add(const std::uint32_t* __restrict idx, const double* __restrict g,
                 const double* __restrict w, std::size_t n, double* __restrict gx) {
  if constexpr (!Runs) {
    for (std::size_t i = 0; i < n; ++i) gx[idx[i]] += Weighted ? g[i] * w[i] : g[i];
    return;
  }
  if (n == 0) return;
  // Two rows at a time: inside a run, even and odd rows go to two partial sums, so the additions
  // form two chains instead of one; a pair that ends a run is taken row by row.
  std::uint32_t cur = idx[0];
  double acc0 = 0.0, acc1 = 0.0;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const double g0 = Weighted ? g[i] * w[i] : g[i];
    const double g1 = Weighted ? g[i + 1] * w[i + 1] : g[i + 1];
    if (idx[i] == cur && idx[i + 1] == cur) {
      acc0 += g0;
      acc1 += g1;
      continue;
    }
    for (const auto& [k, gk] : {std::pair{idx[i], g0}, std::pair{idx[i + 1], g1}}) {
      if (k != cur) {
        gx[cur] += acc0 + acc1;
        acc0 = acc1 = 0.0;
        cur = k;
      }
      acc0 += gk;
    }
  }
  for (; i < n; ++i) {
    const std::uint32_t k = idx[i];
    if (k != cur) {
      gx[cur] += acc0 + acc1;
      acc0 = acc1 = 0.0;
      cur = k;
    }
    acc0 += Weighted ? g[i] * w[i] : g[i];
  }
  gx[cur] += acc0 + acc1;
}

// A gather step's row indices.
inline const std::uint32_t* gather_index(const Graph& graph, const EvalStep& st) {
  return std::get<op::IndexGather>(graph.nodes[st.id].op).index.data();
}

// gx[idx_i] += g_i (times the step's weight column when it has one) over n rows, summing runs
// where the step's rows come in runs of one group long enough to pay (EvalStep::k0).
inline void scatter_rows(const EvalStep& st, const std::uint32_t* idx, const double* g,
                         const double* w, std::size_t n, double* gx) {
  const bool runs = st.k0 >= kMinMeanRun;
  if (st.weighted) {
    runs ? scatter_add<true, true>(idx, g, w, n, gx) : scatter_add<true, false>(idx, g, w, n, gx);
  } else {
    runs ? scatter_add<false, true>(idx, g, w, n, gx) : scatter_add<false, false>(idx, g, w, n, gx);
  }
}

// Value of one generic likelihood over n rows, with d/d(mean) per row in d_mean and the
// derivatives with respect to the family's parameters summed into d_theta. The per-row terms
// that depend on the observation alone are not included (the step adds their cached sum).
// `trials` holds the trial counts of a family that reads them (null for the others).
template <class F>
double obs_forward(const double* __restrict y, const double* __restrict trials,
                   const double* __restrict m, std::size_t n, const double* theta,
                   double* __restrict d_mean, double* d_theta) {
  const typename F::Prepared prep = F::prepare(theta);
  double acc = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = ReadsTrials<F> ? trials[i] : 0.0;
    acc += family_logp<F>(prep, y[i], t, m[i], d_mean[i], d_theta);
  }
  return acc;
}

// x_j = constrain(u_j) and dx_j/du_j over a coordinate block with a transform other than Identity.
void constrain_block(const Transform& tr, const double* u, std::size_t count, double* xs,
                     double* ds) {
  for (std::size_t j = 0; j < count; ++j) {
    const double uj = u[j];
    if (tr.kind == TransformKind::Log) {
      xs[j] = std::exp(uj);
      ds[j] = xs[j];
    } else {
      const double s = 1.0 / (1.0 + std::exp(-uj));
      const double w = tr.kind == TransformKind::Logit ? 1.0 : tr.hi - tr.lo;
      xs[j] = tr.kind == TransformKind::Logit ? s : tr.lo + w * s;
      ds[j] = w * (s * (1.0 - s));
    }
  }
}

// Rows of a linear mean's sub-block: about 16 KiB of matrix, so the block read by the product
// is still in the first-level cache when the transposed product reads it again.
constexpr std::size_t kSubEntries = 2048;
constexpr std::size_t kMaxSubRows = 512;
// Tasks of a linear mean: at least this many entries each, and at most kMaxTasks of them.
constexpr std::size_t kTaskEntries = 32768;
constexpr std::size_t kMaxTasks = 64;
constexpr std::size_t kNoMatrix = static_cast<std::size_t>(-1);
constexpr std::size_t kNoStats = static_cast<std::size_t>(-1);
constexpr std::size_t kNoTrials = static_cast<std::size_t>(-1);

// A normal likelihood's rows for the fused linear mean: d_i = y_i - mu_i (the step scales by
// 1 / sigma^2 afterwards) and the sum of squares, with four partial sums in a fixed order.
struct NormalRows {
  struct Prepared {};
  static double rows(const Prepared&, const double* __restrict y, const double*,
                     const double* __restrict m, std::size_t n, double* __restrict d, double*) {
    return sqdiff4<true>(y, m, n, d);
  }
};

// Any other family, through its header's scalar log density and partials (with each row's
// trial count for a family that reads them).
template <class F>
struct FamilyRows {
  using Prepared = typename F::Prepared;
  static double rows(const Prepared& prep, const double* __restrict y,
                     const double* __restrict trials, const double* __restrict m, std::size_t n,
                     double* __restrict d, double* d_theta) {
    double acc = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = ReadsTrials<F> ? trials[i] : 0.0;
      acc += family_logp<F>(prep, y[i], t, m[i], d[i], d_theta);
    }
    return acc;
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
    // The gathered entries, added in the order the gathers are built, each as its own step adds.
    for (std::size_t q = 0; q < p.gather_count; ++q) {
      const EvalStep& gs = r.gathers[q];
      const std::uint32_t* __restrict idx = gather_index(*r.graph, gs) + s0;
      const double* __restrict x = gs.transform.kind == TransformKind::Identity
                                       ? r.u + gs.start
                                       : r.scratch + gs.scratch;
      if (gs.weighted) {
        const double* __restrict w = r.graph->data[gs.index].data() + s0;
        for (std::size_t i = 0; i < len; ++i) mu[i] += x[idx[i]] * w[i];
      } else {
        for (std::size_t i = 0; i < len; ++i) mu[i] += x[idx[i]];
      }
    }
    part[0] += Rows::rows(r.prep, r.y + s0, r.trials != nullptr ? r.trials + s0 : nullptr, mu,
                          len, d, part + 1);
    if constexpr (Gradient) {
      part[3] += sum4(d, len);
      if (blk != nullptr && k != 0) r.kt->acc_rows_t(blk, k, len, d, part + 4);
      for (std::size_t q = 0; q < p.term_count; ++q) {
        const LinearTerm& term = r.terms[p.term_start + q];
        part[4 + k + q] += dot4(d, r.graph->data[term.column].data() + s0, len);
      }
      double* gx = part + 4 + k + p.term_count;
      for (std::size_t q = 0; q < p.gather_count; ++q) {
        const EvalStep& gs = r.gathers[q];
        const double* w = gs.weighted ? r.graph->data[gs.index].data() + s0 : nullptr;
        scatter_rows(gs, gather_index(*r.graph, gs) + s0, d, w, len, gx);
        gx += gs.count;
      }
    }
  }
}

// Runs every task of the step, on the pool when `parallel`, and adds their slots in task order
// into `total` (stride doubles).
template <class Rows, bool Gradient>
void run_linear_mean(const LinearMeanRun<Rows>& r, bool parallel, double* total) {
  const LinearMeanPlan& p = *r.plan;
  if (parallel && p.tasks > 1) {
    pool::parallel_for(p.tasks, [q = &r](std::size_t t) { run_linear_task<Rows, Gradient>(*q, t); });
  } else {
    for (std::size_t t = 0; t < p.tasks; ++t) run_linear_task<Rows, Gradient>(r, t);
  }
  std::fill_n(total, p.stride, 0.0);
  for (std::size_t t = 0; t < p.tasks; ++t) {
    const double* part = r.parts + t * p.stride;
    for (std::size_t j = 0; j < p.stride; ++j) total[j] += part[j];
  }
}

// The totals of a normal ObsLinearMean step (see LinearMeanPlan: the sum of squares, the sum of
// residuals, M^T r and one sum per column) from its sufficient statistics, whose coefficients
// are the constrained block, the columns' coefficients and the intercept, in that order.
// `work` holds 3 x width doubles.
void normal_stats_totals(const NormalLinearStats& s, const LinearMeanPlan& p, const double* x,
                         const LinearTerm* terms, const double* values, double icpt,
                         bool intercept, double* work, double* total, const kernels::Table& kt) {
  double* b = work;
  double* ztr = work + s.width;
  double* delta = work + 2 * s.width;
  std::copy_n(x, p.count, b);
  for (std::size_t q = 0; q < p.term_count; ++q) b[p.count + q] = values[terms[p.term_start + q].coef];
  if (intercept) b[p.count + p.term_count] = icpt;
  total[0] = s.evaluate(kt, b, ztr, delta);
  total[1] = total[2] = 0.0;
  total[3] = intercept ? ztr[p.count + p.term_count] : 0.0;
  std::copy_n(ztr, p.count + p.term_count, total + 4);
}

// Operand count of a prior family's scalar density (the variate and its parameters).
template <class F>
inline constexpr std::size_t kPriorOperands =
    std::tuple_size_v<decltype(F::operands(std::declval<typename F::Op>()))>;

constexpr StepCode prior_step_code(PriorFamily family) {
#define VORPEX_PRIOR_STEP_CASE(name, type) \
  case PriorFamily::name: return StepCode::Prior##name;
  switch (family) { VORPEX_PRIOR_FAMILIES(VORPEX_PRIOR_STEP_CASE) }
#undef VORPEX_PRIOR_STEP_CASE
  return StepCode::Param;  // not reached: every enumerator is a case above
}

constexpr StepCode vector_prior_step_code(PriorFamily family) {
#define VORPEX_PRIOR_STEP_CASE(name, type) \
  case PriorFamily::name: return StepCode::VectorPrior##name;
  switch (family) { VORPEX_PRIOR_FAMILIES(VORPEX_PRIOR_STEP_CASE) }
#undef VORPEX_PRIOR_STEP_CASE
  return StepCode::Param;  // not reached: every enumerator is a case above
}

// What a scalar prior step of family F hands its header, read at this call's values.
template <class F>
__attribute__((always_inline)) inline PriorArgs prior_args(const EvalStep& st, const double* val,
                                                           const double* lv, const double* iv) {
  const NodeId ids[4] = {st.a, st.b, st.c, st.d};
  PriorArgs a{};
  for (std::size_t i = 0; i < kPriorOperands<F>; ++i) a.v[i] = val[ids[i]];
  if constexpr (F::kScaleOperand >= 0) {
    a.log_scale = lv[ids[F::kScaleOperand]];
    a.inv_scale = iv[ids[F::kScaleOperand]];
  }
  a.hoisted = st.hoisted;
  a.k0 = st.k0;
  a.k1 = st.k1;
  a.push = st.push;
  return a;
}

// The density of a block prior step (a family without a block form has no such step).
template <class F>
__attribute__((always_inline)) inline double vector_prior_forward(const EvalStep& st,
                                                                  const double* u,
                                                                  const double* fixed, double* p) {
  if constexpr (kHasVectorForm<F>) {
    return F::vector_forward(u + st.start, st.count, fixed + st.index, st.k0, p);
  } else {
    unreachable();
  }
}

// Adds a scalar prior step's derivatives, times its adjoint X, to the operands that take them.
template <class F>
__attribute__((always_inline)) inline void prior_backward(const EvalStep& st, double X,
                                                          const double* val, const double* lv,
                                                          const double* iv, const double* p,
                                                          double* adj) {
  double d[4];
  const unsigned char m =
      static_cast<unsigned char>(F::backward(prior_args<F>(st, val, lv, iv), p, X, d) & st.push);
  const NodeId ids[4] = {st.a, st.b, st.c, st.d};
  for (std::size_t i = 0; i < kPriorOperands<F>; ++i) {
    if (m & operand_bit(i)) adj[ids[i]] += d[i];
  }
}

}  // namespace

// The sum over the observations of the terms of a likelihood that depend on them alone (e.g.
// -ln y! of a count); 0 for the normal, whose steps add their own constants.
double obs_constant_sum(const op::ObsLogp& o, const std::vector<double>& y, const Graph& graph) {
  return visit_likelihood_family(
      o.family,
      [&](auto fam) {
        using F = decltype(fam);
        double c = 0.0;
        for (std::size_t i = 0; i < y.size(); ++i) {
          c += family_obs_constant<F>(y[i], o.trials ? graph.data[*o.trials][i] : 0.0);
        }
        return c;
      },
      []() { return 0.0; });
}

// The code, kind and operands (through `operand`, in order) of an elementwise or sum step.
template <class T, class Operand>
void lower_expression_step(const T& o, EvalStep& st, Operand&& operand) {
  if constexpr (std::is_same_v<T, op::Unary>) {
    st.code = StepCode::Unary;
    st.kind = static_cast<unsigned char>(o.fn);
    operand(o.a);
  } else if constexpr (std::is_same_v<T, op::Binary>) {
    st.code = StepCode::Binary;
    st.kind = static_cast<unsigned char>(o.fn);
    operand(o.a);
    operand(o.b);
  } else if constexpr (std::is_same_v<T, op::Power>) {
    st.code = StepCode::Power;
    st.k0 = o.exponent;
    operand(o.a);
  } else if constexpr (std::is_same_v<T, op::Compare>) {
    st.code = StepCode::Compare;
    st.kind = static_cast<unsigned char>(o.op);
    operand(o.a);
    operand(o.b);
  } else if constexpr (std::is_same_v<T, op::Where>) {
    st.code = StepCode::Where;
    operand(o.cond);
    operand(o.then);
    operand(o.otherwise);
  } else {
    static_assert(std::is_same_v<T, op::SumAll>);
    st.code = StepCode::SumAll;
    operand(o.a);
  }
}

double beta_logp_scalar(double x, double alpha, double beta) {
  return beta_value(beta_log_norm(alpha, beta), x, alpha, beta);
}

double student_t_logp_scalar(double x, double nu, double mu, double sigma) {
  return student_t_value(student_t_log_norm(nu, sigma), x, nu, mu, sigma);
}

Evaluator::Evaluator(const Graph& graph, EvaluatorOptions options) {
  const std::size_t nn = graph.nodes.size();
  n_obs = graph.common_rows();
  const std::vector<Shape> shape = graph.shapes();
  const std::size_t np = graph.n_params;

  node_slots.assign(nn, NodeSlot{});
  values.assign(nn, 0.0);
  log_values.assign(nn, 0.0);
  inv_values.assign(nn, 0.0);
  param_nodes.assign(np, std::nullopt);
  std::vector<std::size_t> step_of(nn, kNoStep);
  std::vector<NodeId> scales;
  std::size_t n_column_entries = 0;
  std::size_t n_scratch = 0;

  // How many operations read each node (operands past the graph are refused below).
  std::vector<std::size_t> reads(nn, 0);
  for (const Node& node : graph.nodes) {
    for_each_operand(node.op, [&](NodeId x) {
      if (x < nn) ++reads[x];
    });
  }
  // Columns that share their storage with a later gather built in place (see IndexGather).
  std::vector<bool> shared(nn, false);

  auto is_constant = [&](NodeId x) {
    return std::holds_alternative<op::Constant>(graph.nodes[x].op);
  };
  for (NodeId id = 0; id < nn; ++id) {
    auto scalar = [&](NodeId x) -> NodeId {
      if (x >= id || node_slots[x].kind != SlotKind::Scalar) unreachable();
      return x;
    };
    auto column = [&](NodeId x) -> ColumnRef {
      if (x >= id || node_slots[x].kind == SlotKind::Scalar) unreachable();
      return ColumnRef{node_slots[x].offset, node_slots[x].kind == SlotKind::Column, x};
    };
    // A data column read beside a column of `rows` entries must have as many.
    auto data_column = [&](std::size_t d, std::size_t rows) {
      if (d >= graph.data.size()) internal_error("data column index out of range");
      if (graph.data[d].size() != rows) {
        internal_error("data column " + std::to_string(d) + " has " +
                       std::to_string(graph.data[d].size()) + " entries, not the " +
                       std::to_string(rows) + " rows it is read with");
      }
    };
    // A column operand of a step over `rows` rows must have as many entries.
    auto rows_match = [&](NodeId x, std::size_t rows) {
      if (node_slots[x].kind != SlotKind::Scalar && node_slots[x].rows != rows) {
        internal_error("a column of " + std::to_string(node_slots[x].rows) +
                       " entries read by a step over " + std::to_string(rows) + " rows");
      }
    };
    // An operand of an expression step, recorded in operand_refs.
    auto operand = [&](NodeId x) {
      if (x >= id) unreachable();
      const NodeSlot& sl = node_slots[x];
      operand_refs.push_back(OperandRef{x, sl.kind != SlotKind::Scalar,
                                        sl.kind == SlotKind::Column, sl.offset});
    };
    auto block = [&](std::size_t start, std::size_t count) {
      if (start > np || count > np - start) {
        internal_error("coordinate block outside the position vector");
      }
    };
    auto push_bits = [&](std::initializer_list<NodeId> operands) {
      unsigned char bits = 0, bit = 1;
      for (NodeId x : operands) {
        if (!is_constant(x)) bits = static_cast<unsigned char>(bits | bit);
        bit = static_cast<unsigned char>(bit << 1);
      }
      return bits;
    };
    auto own_column = [&]() {
      node_slots[id] = NodeSlot{SlotKind::Column, n_column_entries, true, shape[id].rows};
      n_column_entries += shape[id].rows;
      return node_slots[id].offset;
    };
    auto take_scratch = [&](std::size_t k) {
      const std::size_t at = n_scratch;
      n_scratch += k;
      return at;
    };

    EvalStep st;
    st.id = id;
    st.rows = shape[id].rows;
    bool has_step = true;
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, op::Param>) {
            if (o.index >= np) internal_error("parameter coordinate outside the position vector");
            st.code = StepCode::Param;
            st.index = o.index;
            param_reads.emplace_back(o.index, id);
            if (!param_nodes[o.index]) param_nodes[o.index] = id;
          } else if constexpr (std::is_same_v<T, op::Constant>) {
            has_step = false;
            values[id] = o.value;
            log_values[id] = std::log(o.value);
            inv_values[id] = 1.0 / o.value;
          } else if constexpr (std::is_same_v<T, op::Data>) {
            has_step = false;
            node_slots[id] = NodeSlot{SlotKind::Data, o.column, true, graph.data[o.column].size()};
          } else if constexpr (std::is_same_v<T, op::Add> || std::is_same_v<T, op::Mul> ||
                               std::is_same_v<T, op::Sub> || std::is_same_v<T, op::Div>) {
            st.code = std::is_same_v<T, op::Add>   ? StepCode::Add
                      : std::is_same_v<T, op::Mul> ? StepCode::Mul
                      : std::is_same_v<T, op::Sub> ? StepCode::Sub
                                                   : StepCode::Div;
            st.a = scalar(o.a);
            st.b = scalar(o.b);
          } else if constexpr (std::is_same_v<T, op::Neg> || std::is_same_v<T, op::Exp> ||
                               std::is_same_v<T, op::Log> || std::is_same_v<T, op::Sigmoid> ||
                               std::is_same_v<T, op::Square>) {
            st.code = std::is_same_v<T, op::Neg>     ? StepCode::Neg
                      : std::is_same_v<T, op::Exp>   ? StepCode::Exp
                      : std::is_same_v<T, op::Log>   ? StepCode::Log
                      : std::is_same_v<T, op::Sigmoid> ? StepCode::Sigmoid
                                                       : StepCode::Square;
            st.a = scalar(o.a);
          } else if constexpr (std::is_same_v<T, op::ScalarMulData>) {
            st.code = StepCode::ScalarMulData;
            st.a = scalar(o.s);
            st.va = column(o.v);
            st.out = own_column();
          } else if constexpr (std::is_same_v<T, op::VectorAdd>) {
            st.code = StepCode::VectorAdd;
            st.va = column(o.a);
            st.vb = column(o.b);
            st.out = own_column();
          } else if constexpr (std::is_same_v<T, op::ScalarBroadcastAdd>) {
            st.code = StepCode::ScalarBroadcastAdd;
            st.a = scalar(o.s);
            st.va = column(o.v);
            st.out = own_column();
          } else if constexpr (std::is_same_v<T, op::ScalarBroadcast>) {
            st.code = StepCode::ScalarBroadcast;
            st.a = scalar(o.s);
            st.out = own_column();
          } else if constexpr (std::is_same_v<T, op::FusedLinearMu>) {
            if (o.coefs.size() != o.cols.size()) {
              internal_error("fused linear mean with unequal coefficient and column counts");
            }
            st.code = StepCode::FusedLinearMu;
            st.a = o.intercept ? scalar(*o.intercept) : kNoNode;
            st.start = linear_terms.size();
            st.count = o.coefs.size();
            for (std::size_t k = 0; k < o.coefs.size(); ++k) {
              data_column(o.cols[k], st.rows);
              linear_terms.push_back(LinearTerm{scalar(o.coefs[k]), o.cols[k]});
            }
            st.out = own_column();
          } else if constexpr (std::is_same_v<T, op::MatVecMul>) {
            if (o.matrix >= graph.matrices.size()) internal_error("matrix index out of range");
            const MatrixData& m = graph.matrices[o.matrix];
            if (m.nrows != 0 && m.ncols > std::numeric_limits<std::size_t>::max() / m.nrows) {
              internal_error("matrix shape overflows");
            }
            if (m.data.size() != m.nrows * m.ncols || m.ncols != o.count) {
              internal_error("matrix " + std::to_string(o.matrix) + " of shape " +
                             std::to_string(m.nrows) + "x" + std::to_string(m.ncols) + " with " +
                             std::to_string(m.data.size()) + " entries does not fit a product " +
                             "over " + std::to_string(o.count) + " coordinates");
            }
            block(o.start, o.count);
            if (o.transform.kind == TransformKind::Affine) {
              internal_error("a matrix product over a non-centred block reads its raw coordinates");
            }
            st.code = StepCode::MatVecMul;
            st.a = o.intercept ? scalar(*o.intercept) : kNoNode;
            st.index = o.matrix;
            st.start = o.start;
            st.count = o.count;
            st.transform = o.transform;
            // Constrained values, their derivatives, and M^T g before the chain rule.
            if (o.transform.kind != TransformKind::Identity) st.scratch = take_scratch(3 * o.count);
            st.out = own_column();
          } else if constexpr (!std::is_void_v<PriorOfOp<T>>) {
            // A scalar prior density: operands, derivative mask and hoisted terms from its header.
            using F = PriorOfOp<T>;
            const auto operands = F::operands(o);
            NodeId* slots[4] = {&st.a, &st.b, &st.c, &st.d};
            st.code = prior_step_code(prior_family_of<F>());
            bool hoist = F::kHoistMask != 0;
            double v[4] = {0.0, 0.0, 0.0, 0.0};
            for (std::size_t i = 0; i < operands.size(); ++i) {
              *slots[i] = scalar(operands[i]);
              if (!is_constant(operands[i])) {
                st.push = static_cast<unsigned char>(st.push | operand_bit(i));
                if (F::kHoistMask & operand_bit(i)) hoist = false;
              }
              v[i] = values[operands[i]];
            }
            st.push = static_cast<unsigned char>(st.push & ~F::kFlat);
            st.hoisted = hoist;
            if (hoist) F::hoist(v, &st.k0, &st.k1);
            if constexpr (F::kSlots > 0) st.scratch = take_scratch(F::kSlots);
            if constexpr (F::kScaleOperand >= 0) scales.push_back(operands[F::kScaleOperand]);
          } else if constexpr (std::is_same_v<T, op::NormalObsLogp>) {
            if (o.obs >= graph.obs_data.size()) internal_error("observed vector index out of range");
            st.rows = graph.obs_data[o.obs].size();
            rows_match(o.mu, st.rows);
            st.code = StepCode::NormalObsLogp;
            st.k1 = static_cast<double>(graph.obs_data[o.obs].size());
            st.va = column(o.mu);
            st.b = scalar(o.sigma);
            st.index = o.obs;
            st.push = push_bits({o.mu, o.sigma});
            st.scratch = take_scratch(1);
            scales.push_back(o.sigma);
          } else if constexpr (std::is_same_v<T, op::VectorNormalHyperLogp>) {
            block(o.start, o.count);
            st.code = StepCode::VectorNormalHyperLogp;
            st.start = o.start;
            st.count = o.count;
            st.b = scalar(o.mu);
            st.c = scalar(o.sigma);
            unsigned char bits = 0;
            if (!is_constant(o.mu)) bits = static_cast<unsigned char>(bits | kPushB);
            if (!is_constant(o.sigma)) bits = static_cast<unsigned char>(bits | kPushC);
            st.push = bits;
            // One derivative per coordinate, then d/dmu and d/dsigma.
            st.scratch = take_scratch(o.count + 2);
          } else if constexpr (std::is_same_v<T, op::ObsLogp>) {
            if (o.obs >= graph.obs_data.size()) internal_error("observed vector index out of range");
            const std::vector<double>& y = graph.obs_data[o.obs];
            const std::size_t n = y.size();
            st.rows = n;
            rows_match(o.mean, n);
            if (o.params.size() != likelihood_param_count(o.family) || o.params.size() > 2) {
              internal_error("likelihood node with a wrong parameter count");
            }
            if (o.trials.has_value() != likelihood_reads_trials(o.family)) {
              internal_error("likelihood node with trial counts exactly when its family reads them");
            }
            st.family = o.family;
            if (o.trials) {
              data_column(*o.trials, n);
              st.trials = *o.trials;
            }
            st.index = o.obs;
            const bool per_row = std::any_of(o.params.begin(), o.params.end(), [&](NodeId q) {
              return q < id && node_slots[q].kind != SlotKind::Scalar;
            });
            if (per_row || o.family == LikelihoodFamily::Normal) {
              // Parameters per observation: each row prepared with its own (ObsColumnLogp).
              st.code = StepCode::ObsColumnLogp;
              st.start = operand_refs.size();
              operand(o.mean);
              for (NodeId q : o.params) {
                rows_match(q, n);
                operand(q);
              }
              st.count = operand_refs.size() - st.start;
              st.k0 = o.family == LikelihoodFamily::Normal ? 0.0 : obs_constant_sum(o, y, graph);
              st.scratch = take_scratch(n * st.count);
              return;
            }
            st.code = StepCode::ObsLogp;
            st.va = column(o.mean);
            st.b = o.params.size() > 0 ? scalar(o.params[0]) : kNoNode;
            st.c = o.params.size() > 1 ? scalar(o.params[1]) : kNoNode;
            st.index = o.obs;
            unsigned char bits = 0;
            if (st.b != kNoNode && !is_constant(st.b)) bits = static_cast<unsigned char>(bits | kPushB);
            if (st.c != kNoNode && !is_constant(st.c)) bits = static_cast<unsigned char>(bits | kPushC);
            st.push = bits;
            // The terms that depend on the observations alone (e.g. -ln y! of a count), once.
            st.k0 = obs_constant_sum(o, y, graph);
            // d/d(mean) per row, then the two parameter derivatives.
            st.scratch = take_scratch(n + 2);
          } else if constexpr (std::is_same_v<T, op::IndexGather>) {
            block(o.start, o.count);
            const std::size_t n = o.index.size();
            std::size_t runs = n == 0 ? 0 : 1;
            for (std::size_t i = 0; i < n; ++i) {
              if (o.index[i] >= o.count) internal_error("gather index outside its block");
              if (i > 0 && o.index[i] != o.index[i - 1]) ++runs;
            }
            // The mean length of the runs of rows in one group, which picks the scatter.
            st.k0 = runs == 0 ? 0.0 : static_cast<double>(n) / static_cast<double>(runs);
            st.code = StepCode::IndexGather;
            st.start = o.start;
            st.count = o.count;
            st.transform = o.transform;
            if ((o.transform.kind == TransformKind::Affine) != (o.loc && o.scale)) {
              internal_error("a gather has a location and scale exactly over a non-centred block");
            }
            if (o.loc && o.scale) {
              st.b = scalar(*o.loc);
              st.c = scalar(*o.scale);
              if (!is_constant(st.b)) st.push = static_cast<unsigned char>(st.push | kPushB);
              if (!is_constant(st.c)) st.push = static_cast<unsigned char>(st.push | kPushC);
            }
            if (o.column) {
              data_column(*o.column, n);
              st.weighted = true;
              st.index = *o.column;
            }
            // Constrained values and their derivatives (read_block), then the gathered
            // adjoints per entry; an Identity block scatters straight into the gradient.
            if (o.transform.kind != TransformKind::Identity) st.scratch = take_scratch(3 * o.count);
            st.a = kNoNode;
            if (o.base) {
              rows_match(*o.base, n);
              st.a = *o.base;
              st.va = column(*o.base);
              if (st.va.computed && reads[*o.base] == 1) {
                // A computed base that nothing else reads: the sum is built in the base's own
                // column, whose adjoint is then the sum's, so neither is copied.
                node_slots[id] = NodeSlot{SlotKind::Column, st.va.index, true, n};
                st.out = st.va.index;
                shared[*o.base] = true;
                return;
              }
              if (st.va.computed) st.push = static_cast<unsigned char>(st.push | kPushA);
            }
            st.out = own_column();
          } else if constexpr (!std::is_void_v<PriorOfVectorOp<T>>) {
            // A prior density over a coordinate block with fixed parameters: one derivative slot
            // per coordinate; the parameters are kept in fixed_params, their terms hoisted.
            using F = PriorOfVectorOp<T>;
            block(o.start, o.count);
            st.code = vector_prior_step_code(prior_family_of<F>());
            st.start = o.start;
            st.count = o.count;
            st.scratch = take_scratch(o.count);
            const auto q = F::vector_params(o);
            st.index = fixed_params.size();
            fixed_params.insert(fixed_params.end(), q.begin(), q.end());
            st.k0 = F::vector_norm(q.data());
          } else if constexpr (std::is_same_v<T, op::Block>) {
            block(o.start, o.count);
            if ((o.transform.kind == TransformKind::Affine) != (o.loc && o.scale)) {
              internal_error("a block has a location and scale exactly when it is non-centred");
            }
            st.code = StepCode::Block;
            st.start = o.start;
            st.count = o.count;
            st.transform = o.transform;
            if (o.loc && o.scale) {
              st.b = scalar(*o.loc);
              st.c = scalar(*o.scale);
              if (!is_constant(st.b)) st.push = static_cast<unsigned char>(st.push | kPushB);
              if (!is_constant(st.c)) st.push = static_cast<unsigned char>(st.push | kPushC);
            }
            // Constrained values and dx/du (read_block).
            if (o.transform.kind != TransformKind::Identity) st.scratch = take_scratch(2 * o.count);
            st.out = own_column();
          } else if constexpr (std::is_same_v<T, op::Unary> || std::is_same_v<T, op::Binary> ||
                               std::is_same_v<T, op::Power> || std::is_same_v<T, op::Compare> ||
                               std::is_same_v<T, op::Where> || std::is_same_v<T, op::SumAll>) {
            st.start = operand_refs.size();
            lower_expression_step(o, st, operand);
            st.count = operand_refs.size() - st.start;
            if constexpr (std::is_same_v<T, op::SumAll>) {
              st.rows = node_slots[o.a].rows;
            } else if (shape[id].column) {
              st.col_out = true;
              st.out = own_column();
            }
          } else if constexpr (std::is_same_v<T, op::ColumnPriorLogp>) {
            st.code = StepCode::ColumnPrior;
            st.kind = static_cast<unsigned char>(o.family);
            st.start = operand_refs.size();
            const Shape rows = shape[o.x];
            st.rows = rows.rows;
            operand(o.x);
            for (NodeId q : o.params) {
              operand(q);
              if (node_slots[q].kind != SlotKind::Scalar) {
                if (rows.column) rows_match(q, st.rows);
                st.rows = node_slots[q].rows;
              }
            }
            st.count = operand_refs.size() - st.start;
            if (st.count > 4) internal_error("a prior density with more than three parameters");
            st.scratch = take_scratch(st.rows * st.count);
          } else {
            static_assert(sizeof(T) == 0, "lowering: an operation without its case");
          }
        },
        graph.nodes[id].op);
    if (has_step) {
      step_of[id] = steps.size();
      steps.push_back(st);
    }
  }

  // A scale read by normal densities has its logarithm and reciprocal taken once per call, right
  // after its value (a constant's were taken above), so the densities divide by nothing.
  for (NodeId s : scales) {
    if (step_of[s] != kNoStep) steps[step_of[s]].scale = true;
  }

  // Fuse each normal likelihood with a mean column that nothing else reads. The mean's operands
  // all precede it, so computing it at the likelihood's position changes no value.
  std::vector<std::size_t> readers(nn, 0);
  for (const EvalStep& st : steps) {
    for (const ColumnRef* r : {&st.va, &st.vb}) {
      if (r->computed) ++readers[r->node];
    }
  }
  for (const OperandRef& r : operand_refs) {
    if (r.computed) ++readers[r.node];
  }
  std::vector<bool> assigned(nn, false);  // columns whose adjoint is written by their reader
  std::vector<bool> removed(steps.size(), false);
  // Coordinates are copied into their Param nodes before the forward pass and collected after
  // the reverse pass, so a Param node needs no step.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].code == StepCode::Param) removed[i] = true;
  }
  // Terms that no node reads (differentiated during the forward pass, see compute); `reads` was
  // counted before the lowering.
  std::vector<bool> is_term(nn, false);
  for (NodeId t : graph.logp_terms) {
    if (t >= nn || node_slots[t].kind != SlotKind::Scalar) unreachable();
    is_term[t] = true;
  }

  // A likelihood term that no node reads, over a linear mean whose columns only it reads: one
  // blocked pass (LinearMeanPlan), or for the normal family sufficient statistics where they pay.
  // The mean is a sum, through VectorAdd and ScalarBroadcastAdd nodes, of at most one matrix
  // product, at most one fused linear mean of columns and at most one intercept (as `w @ "X" +
  // b * "x" + a` compiles). A normal likelihood over columns alone without statistics keeps its
  // own step below. Gathers built in place over such a mean (of any family), over a broadcast
  // scalar or over nothing join the pass. Only the likelihood's own mean column is written.
  struct LinearParts {
    std::size_t prod = kNoStep, cols = kNoStep;
    NodeId icpt = kNoNode;
    std::vector<std::size_t> inner;  // the steps the plan replaces, but for the mean's own
  };
  auto linear_parts = [&](auto& self, std::size_t at, LinearParts& parts) -> bool {
    const EvalStep& s = steps[at];
    auto intercept = [&](NodeId a) {
      if (a == kNoNode) return true;
      if (parts.icpt != kNoNode) return false;
      parts.icpt = a;
      return true;
    };
    auto operand = [&](const ColumnRef& c) {
      if (!c.computed || readers[c.node] != 1) return false;
      parts.inner.push_back(step_of[c.node]);
      return self(self, step_of[c.node], parts);
    };
    switch (s.code) {
      case StepCode::MatVecMul:
        if (parts.prod != kNoStep) return false;
        parts.prod = at;
        return intercept(s.a);
      case StepCode::FusedLinearMu:
        if (parts.cols != kNoStep) return false;
        parts.cols = at;
        return intercept(s.a);
      case StepCode::ScalarBroadcastAdd:
        return intercept(s.a) && operand(s.va);
      case StepCode::VectorAdd:
        return operand(s.va) && operand(s.vb);
      default:
        return false;
    }
  };
  std::vector<std::size_t> chain;
  for (EvalStep& st : steps) {
    const bool normal = st.code == StepCode::NormalObsLogp;
    if ((!normal && st.code != StepCode::ObsLogp) || !st.va.computed ||
        readers[st.va.node] != 1 || !is_term[st.id] || reads[st.id] != 0) {
      continue;
    }
    // The gathers over the mean, outermost first, each adding to its base in place (a base that
    // nothing else reads) or starting the mean; `at` is then the step of the innermost base.
    chain.clear();
    std::size_t at = step_of[st.va.node];
    bool in_place = true;
    while (at != kNoStep && steps[at].code == StepCode::IndexGather) {
      const EvalStep& gs = steps[at];
      chain.push_back(at);
      if (gs.a == kNoNode) {
        at = kNoStep;
      } else if (gs.va.computed && gs.out == gs.va.index) {
        at = step_of[gs.a];
      } else {
        in_place = false;
        break;
      }
    }
    if (!in_place) continue;
    const bool gathered = !chain.empty();
    LinearParts parts;
    if (at != kNoStep) {
      if (gathered && steps[at].code == StepCode::ScalarBroadcast) {
        parts.icpt = steps[at].a;  // the gathers add to a broadcast scalar
      } else if (!linear_parts(linear_parts, at, parts) ||
                 (parts.prod == kNoStep && parts.cols == kNoStep)) {
        continue;
      }
    }
    LinearMeanPlan plan;
    const std::size_t n = st.rows;
    plan.rows = n;
    plan.obs = st.index;
    plan.trials = st.trials;
    const NodeId icpt = parts.icpt;
    if (parts.prod != kNoStep) {
      const EvalStep& prod = steps[parts.prod];
      plan.matrix = prod.index;
      plan.start = prod.start;
      plan.count = prod.count;
      plan.transform = prod.transform;
      plan.coefs = prod.scratch;
    }
    if (parts.cols != kNoStep) {
      plan.term_start = steps[parts.cols].start;
      plan.term_count = steps[parts.cols].count;
    }
    // Sufficient statistics cover a mean without gathers.
    const bool stats = normal && !gathered && options.sufficient_statistics &&
                       normal_linear_stats_pay(n, plan.count + plan.term_count + 1);
    if (normal && !stats && !gathered && parts.prod == kNoStep) continue;
    plan.gather_start = linear_gathers.size();
    plan.gather_count = chain.size();
    for (std::size_t c = chain.size(); c-- > 0;) {
      linear_gathers.push_back(steps[chain[c]]);
      plan.gather_entries += steps[chain[c]].count;
    }
    const std::size_t width = plan.count + plan.term_count + plan.gather_count + 1;
    plan.sub_rows = std::clamp<std::size_t>(kSubEntries / width, 16, kMaxSubRows) / 4 * 4;
    const std::size_t by_entries = (kTaskEntries + width - 1) / width;
    const std::size_t by_count = (n + kMaxTasks - 1) / kMaxTasks;
    // A task zeroes and the total adds its sums per gathered entry: a task has at least as many
    // rows as those, so that work stays below a pass over the rows.
    const std::size_t rows = std::max({by_entries, by_count, plan.gather_entries});
    plan.task_rows = (rows + plan.sub_rows - 1) / plan.sub_rows * plan.sub_rows;
    plan.tasks = (n + plan.task_rows - 1) / plan.task_rows;
    plan.stride = 4 + plan.count + plan.term_count + plan.gather_entries;
    if (stats) {
      // No row tasks: the totals come from the statistics (see normal_stats.hpp).
      std::vector<const double*> columns;
      for (std::size_t q = 0; q < plan.term_count; ++q) {
        columns.push_back(graph.data[linear_terms[plan.term_start + q].column].data());
      }
      const double* mat =
          plan.matrix == kNoMatrix ? nullptr : graph.matrices[plan.matrix].data.data();
      NormalLinearStats built = normal_linear_stats(graph.obs_data[plan.obs].data(), n, mat,
                                                    plan.count, columns, icpt != kNoNode);
      if (built.usable) {
        plan.tasks = 0;
        plan.stats = normal_stats.size();
        plan.stats_scratch = n_scratch;
        n_scratch += 3 * built.width;
        normal_stats.push_back(std::move(built));
        node_slots[st.va.node].formed = false;
      } else if (parts.prod == kNoStep) {
        continue;  // the normal's fused columns keep their own step
      }
    }
    // One slot per task and one for their total.
    plan.parts = n_scratch;
    n_scratch += (plan.tasks + 1) * plan.stride;
    st.code = StepCode::ObsLinearMean;
    st.a = icpt;
    st.out = gathered ? steps[chain.front()].out : steps[at].out;
    st.index = linear_means.size();
    linear_means.push_back(plan);
    assigned[st.va.node] = true;
    for (std::size_t c : chain) {
      assigned[steps[c].id] = true;
      removed[c] = true;
    }
    if (at != kNoStep) {
      assigned[steps[at].id] = true;
      removed[at] = true;
    }
    for (std::size_t i : parts.inner) {
      assigned[steps[i].id] = true;
      removed[i] = true;
    }
  }
  for (EvalStep& st : steps) {
    if (st.code != StepCode::NormalObsLogp || !st.va.computed || readers[st.va.node] != 1) continue;
    assigned[st.va.node] = true;
    const std::size_t at = step_of[st.va.node];
    const EvalStep& mean = steps[at];
    if (mean.code == StepCode::ScalarBroadcast) {
      st.code = StepCode::NormalObsScalarMean;
      st.a = mean.a;
      st.out = mean.out;
      removed[at] = true;
    } else if (mean.code == StepCode::FusedLinearMu) {
      st.code = StepCode::NormalObsLinearMean;
      st.a = mean.a;
      st.start = mean.start;
      st.count = mean.count;
      st.out = mean.out;
      // Half the sum of squares, the intercept's sum, one sum per coefficient.
      st.scratch = n_scratch;
      n_scratch += 2 + mean.count;
      removed[at] = true;
    } else {
      st.assign = true;
    }
  }
  std::vector<EvalStep> program;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!removed[i]) program.push_back(steps[i]);
    if (steps[i].scale) {
      EvalStep sc;
      sc.code = StepCode::Scale;
      sc.id = steps[i].id;
      program.push_back(sc);
    }
  }
  steps = std::move(program);

  // Terms that no node reads are differentiated during the forward pass (see compute).
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EvalStep& st = steps[i];
    st.eager = st.code != StepCode::Scale && is_term[st.id] && reads[st.id] == 0;
    if (!st.eager) reverse_order.push_back(i);
  }
  for (NodeId id = 0; id < nn; ++id) {
    const std::size_t rows = node_slots[id].rows;
    if (node_slots[id].kind != SlotKind::Column || assigned[id] || shared[id] || rows == 0) continue;
    const std::size_t off = node_slots[id].offset;
    if (!col_resets.empty() && col_resets.back().second == off) {
      col_resets.back().second = off + rows;
    } else {
      col_resets.emplace_back(off, off + rows);
    }
  }
  terms = graph.logp_terms;
  for (const DiscreteCoordinate& c : graph.discrete_coords) {
    if (c.index >= np) internal_error("discrete coordinate outside the position vector");
    discrete_coords.push_back(c.index);
  }

  col_values.assign(n_column_entries, 0.0);
  col_adjoints.assign(n_column_entries, 0.0);
  adjoints.assign(nn, 0.0);
  adjoint_seed.assign(nn, 0.0);
  for (NodeId t : terms) adjoint_seed[t] = 1.0;
  grad.assign(np, 0.0);
  scratch.assign(n_scratch, 0.0);
}

void Evaluator::compute(const Graph& graph, const double* u) {
  logp = evaluate<true>(graph, u);
  // A discrete coordinate is no direction of motion: its derivative is 0, so a trajectory's
  // momentum there stays 0 whatever the density's formula would give.
  for (std::size_t j : discrete_coords) grad[j] = 0.0;
}

double Evaluator::log_density(const Graph& graph, const double* u) {
  return evaluate<false>(graph, u);
}

// The forward pass, and with Gradient the reverse pass. Without it, nothing is written to
// adjoints or grad, and the value has the same bits as the gradient pass's.
template <bool Gradient>
double Evaluator::evaluate(const Graph& graph, const double* u) {
  if (graph.nodes.size() != values.size() || graph.n_params != grad.size()) {
    internal_error("evaluator used with a graph of another shape");
  }
  double* __restrict val = values.data();
  double* __restrict lv = log_values.data();
  double* __restrict iv = inv_values.data();
  double* __restrict col = col_values.data();
  double* __restrict scr = scratch.data();
  double* __restrict cadj = col_adjoints.data();
  double* __restrict adj = adjoints.data();
  double* __restrict gr = grad.data();
  const LinearTerm* lin = linear_terms.data();
  const double* fixed = fixed_params.data();
  auto column = [&](const ColumnRef& r) -> const double* {
    return r.computed ? col + r.index : graph.data[r.index].data();
  };
  // The operands of an expression step, as the routines of ops/column_steps read them.
  auto views = [&](const EvalStep& st, OperandView* out) {
    for (std::size_t k = 0; k < st.count; ++k) {
      const OperandRef& r = operand_refs[st.start + k];
      if (!r.column) {
        out[k] = OperandView{val + r.node, adj + r.node, 0};
      } else if (r.computed) {
        out[k] = OperandView{col + r.index, cadj + r.index, 1};
      } else {
        out[k] = OperandView{graph.data[r.index].data(), nullptr, 1};
      }
    }
  };
  // sigma of a normal likelihood receives sum (y - mu)^2 / sigma^3 - L / sigma, the derivative
  // of its value, with half the sum of squares saved by the forward pass.
  // (k1 holds L, the length of the observed vector.)
  auto push_obs_sigma = [&](const EvalStep& st, double X, double half_ss) {
    if (!(st.push & kPushB)) return;
    const double inv_sigma = iv[st.b];
    adj[st.b] += X * ((2.0 * half_ss * inv_sigma * inv_sigma - st.k1) * inv_sigma);
  };
  // L (-c0 - ln sigma) - S / sigma^2 with S half the sum of squares.
  auto obs_value = [&](const EvalStep& st, double half_ss) {
    return st.k1 * (-kHalfLog2Pi - lv[st.b]) - half_ss * iv[st.b] * iv[st.b];
  };

  // Reset and seed in one copy: zero adjoints with 1.0 at every term.
  if constexpr (Gradient) {
    std::copy(adjoint_seed.begin(), adjoint_seed.end(), adjoints.begin());
    for (const auto& [begin, end] : col_resets) std::fill(cadj + begin, cadj + end, 0.0);
    std::fill(grad.begin(), grad.end(), 0.0);
  }

  // A fused linear mean over rows [c0, c0 + len): writes the mean, in passes of up to four
  // terms, and returns the sum of squared residuals.
  auto linear_chunk = [&](const EvalStep& st, std::size_t c0, std::size_t len) {
    const double* y = graph.obs_data[st.index].data() + c0;
    double* m = col + st.out + c0;
    const double icpt = st.a == kNoNode ? 0.0 : val[st.a];
    double c[4];
    const double* x[4];
    double ss = 0.0;
    std::size_t k = 0;
    do {
      const std::size_t g = std::min<std::size_t>(4, st.count - k);
      for (std::size_t t = 0; t < g; ++t) {
        c[t] = val[lin[st.start + k + t].coef];
        x[t] = graph.data[lin[st.start + k + t].column].data() + c0;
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
  };
  // Adds the chunk's sums of r_i = y_i - mu_i (sums[0]) and r_i x_k,i (sums[1 + k]).
  auto residual_chunk = [&](const EvalStep& st, std::size_t c0, std::size_t len, double* sums) {
    const double* y = graph.obs_data[st.index].data() + c0;
    const double* m = col + st.out + c0;
    const double* x[4];
    std::size_t k = 0;
    do {
      const std::size_t g = std::min<std::size_t>(4, st.count - k);
      for (std::size_t t = 0; t < g; ++t) {
        x[t] = graph.data[lin[st.start + k + t].column].data() + c0;
      }
      if (k == 0) {
        residual_pass_of<true>(static_cast<int>(g), y, m, len, x, sums);
      } else {
        residual_pass_of<false>(static_cast<int>(g), y, m, len, x, sums + k);
      }
      k += g;
    } while (k < st.count);
  };
  // The mean column's adjoint is f r_i with f = X / sigma^2: the coefficients receive
  // f sum r_i x_k,i and the intercept f sum r_i, without storing the column adjoint.
  auto push_linear_mean = [&](const EvalStep& st, double X, const double* sums) {
    const double f = X * iv[st.b] * iv[st.b];
    for (std::size_t k = 0; k < st.count; ++k) adj[lin[st.start + k].coef] += f * sums[1 + k];
    if (st.a != kNoNode) adj[st.a] += f * sums[0];
    push_obs_sigma(st, X, scr[st.scratch]);
  };

  // The reverse routine of an expression step (ops/column_steps.hpp). A scalar result's adjoint
  // is X; a column result's is its column adjoint.
  auto expression_backward = [&](const EvalStep& st, double X) {
    OperandView v[4];
    views(st, v);
    const std::size_t n = st.rows;
    const double* gy = st.col_out ? cadj + st.out : &X;
    const double* y = st.col_out ? col + st.out : val + st.id;
    switch (st.code) {
      case StepCode::Unary:
        column_steps::unary_backward(static_cast<UnaryFn>(st.kind), v[0], y, gy, n);
        break;
      case StepCode::Binary:
        column_steps::binary_backward(static_cast<BinaryFn>(st.kind), v[0], v[1], gy, n);
        break;
      case StepCode::Power:
        column_steps::power_backward(st.k0, v[0], gy, n);
        break;
      case StepCode::Where:
        column_steps::where_backward(v[0], v[1], v[2], gy, n);
        break;
      case StepCode::SumAll:
        if (v[0].g != nullptr) {
          for (std::size_t i = 0; i < n; ++i) v[0].g[i * v[0].stride] += X;
        }
        break;
      case StepCode::ColumnPrior:
      case StepCode::ObsColumnLogp:
        column_steps::rows_backward(v, st.count, n, scr + st.scratch, X);
        break;
      default:
        break;  // Compare: no derivative
    }
  };

  // Pushes the derivatives of one step, whose adjoint is X, to its operands (step 5 of the
  // evaluation; the operands' values are those of this call's forward pass).
  auto backward = [&](const EvalStep& st, double X) __attribute__((always_inline)) {
    const double* p = scr + st.scratch;
    const std::size_t n = st.rows;
      switch (st.code) {
        case StepCode::Param:
        case StepCode::Scale:
          break;
        case StepCode::Add:
          adj[st.a] += X;
          adj[st.b] += X;
          break;
        case StepCode::Sub:
          adj[st.a] += X;
          adj[st.b] -= X;
          break;
        case StepCode::Mul: {
          const double a = val[st.a], b = val[st.b];
          adj[st.a] += X * b;
          adj[st.b] += X * a;
          break;
        }
        case StepCode::Div: {
          const double a = val[st.a], b = val[st.b];
          adj[st.a] += X / b;
          adj[st.b] -= X * a / (b * b);
          break;
        }
        case StepCode::Neg:
          adj[st.a] -= X;
          break;
        case StepCode::Exp:
          adj[st.a] += X * val[st.id];  // the node's value is exp(a)
          break;
        case StepCode::Log:
          adj[st.a] += X / val[st.a];
          break;
        case StepCode::Sigmoid: {
          const double s = val[st.id];  // stays finite where exp(-a) overflows
          adj[st.a] += X * s * (1.0 - s);
          break;
        }
        case StepCode::Square:
          adj[st.a] += 2.0 * X * val[st.a];
          break;
        case StepCode::ScalarMulData: {
          const double* g = cadj + st.out;
          const double* v = column(st.va);
          adj[st.a] += dot4(g, v, n);
          if (st.va.computed) {
            const double s = val[st.a];
            double* gv = cadj + st.va.index;
            for (std::size_t i = 0; i < n; ++i) gv[i] += s * g[i];
          }
          break;
        }
        case StepCode::VectorAdd: {
          const double* g = cadj + st.out;
          for (const ColumnRef* r : {&st.va, &st.vb}) {
            if (!r->computed) continue;
            double* ga = cadj + r->index;
            for (std::size_t i = 0; i < n; ++i) ga[i] += g[i];
          }
          break;
        }
        case StepCode::ScalarBroadcastAdd: {
          const double* g = cadj + st.out;
          adj[st.a] += sum4(g, n);
          if (st.va.computed) {
            double* gv = cadj + st.va.index;
            for (std::size_t i = 0; i < n; ++i) gv[i] += g[i];
          }
          break;
        }
        case StepCode::ScalarBroadcast:
          adj[st.a] += sum4(cadj + st.out, n);
          break;
        case StepCode::FusedLinearMu: {
          const double* g = cadj + st.out;
          for (std::size_t k = st.start; k < st.start + st.count; ++k) {
            adj[lin[k].coef] += dot4(g, graph.data[lin[k].column].data(), n);
          }
          if (st.a != kNoNode) adj[st.a] += sum4(g, n);
          break;
        }
        case StepCode::MatVecMul: {
          const double* g = cadj + st.out;
          if (n != 0 && st.count != 0) {
            const double* m = graph.matrices[st.index].data.data();
            if (st.transform.kind == TransformKind::Identity) {
              linalg::gemv_t_acc(m, n, st.count, g, gr + st.start);
            } else {
              // d/du_j = (M^T g)_j * dx_j/du_j.
              const double* ds = p + st.count;
              double* mt = scr + st.scratch + 2 * st.count;
              std::fill_n(mt, st.count, 0.0);
              linalg::gemv_t_acc(m, n, st.count, g, mt);
              push_block(st, u, mt, ds, gr, adj);
            }
          }
          if (st.a != kNoNode) adj[st.a] += sum4(g, n);
          break;
        }
        case StepCode::IndexGather: {
          // Scatter-add of the column's adjoint, row by row in a fixed order.
          const double* __restrict g = cadj + st.out;
          const bool identity = st.transform.kind == TransformKind::Identity;
          double* __restrict gx = identity ? gr + st.start : scr + st.scratch + 2 * st.count;
          if (!identity) std::fill_n(gx, st.count, 0.0);
          const double* w = st.weighted ? graph.data[st.index].data() : nullptr;
          scatter_rows(st, gather_index(graph, st), g, w, n, gx);
          if (!identity) push_block(st, u, gx, p + st.count, gr, adj);
          if (st.push & kPushA) {
            double* gb = cadj + st.va.index;
            for (std::size_t i = 0; i < n; ++i) gb[i] += g[i];
          }
          break;
        }
        case StepCode::NormalObsLogp: {
          if (st.va.computed) {
            const double f = X * iv[st.b] * iv[st.b];
            const double* y = graph.obs_data[st.index].data();
            const double* mu = col + st.va.index;
            double* gm = cadj + st.va.index;
            if (st.assign) {
              for (std::size_t i = 0; i < n; ++i) gm[i] = f * (y[i] - mu[i]);
            } else {
              for (std::size_t i = 0; i < n; ++i) gm[i] += f * (y[i] - mu[i]);
            }
          }
          push_obs_sigma(st, X, p[0]);
          break;
        }
        case StepCode::NormalObsScalarMean: {
          // The mean column's adjoint f (y_i - m) is summed straight into the scalar.
          const double* y = graph.obs_data[st.index].data();
          const double m = val[st.a];
          double acc = 0.0;
          for (std::size_t i = 0; i < n; ++i) acc += y[i] - m;
          adj[st.a] += X * iv[st.b] * iv[st.b] * acc;
          push_obs_sigma(st, X, p[0]);
          break;
        }
        case StepCode::NormalObsLinearMean: {
          double* sums = scr + st.scratch + 1;
          std::fill_n(sums, st.count + 1, 0.0);
          for (std::size_t c0 = 0; c0 < n; c0 += kChunk) {
            residual_chunk(st, c0, std::min(kChunk, n - c0), sums);
          }
          push_linear_mean(st, X, sums);
          break;
        }
#define VORPEX_PRIOR_BACKWARD(name, type)                                  \
  case StepCode::Prior##name:                                              \
    prior_backward<type>(st, X, val, lv, iv, p, adj);                      \
    break;                                                                 \
  case StepCode::VectorPrior##name:                                        \
    for (std::size_t j = 0; j < st.count; ++j) gr[st.start + j] += X * p[j]; \
    break;
        VORPEX_PRIOR_FAMILIES(VORPEX_PRIOR_BACKWARD)
#undef VORPEX_PRIOR_BACKWARD
        case StepCode::VectorNormalHyperLogp:
          for (std::size_t j = 0; j < st.count; ++j) gr[st.start + j] += X * p[j];
          if (st.push & kPushB) adj[st.b] += X * p[st.count];
          if (st.push & kPushC) adj[st.c] += X * p[st.count + 1];
          break;
        case StepCode::ObsLinearMean:
          break;  // only ever a term no node reads: differentiated in the forward pass
        case StepCode::ObsLogp:
          if (st.va.computed) {
            double* __restrict g = cadj + st.va.index;
            for (std::size_t i = 0; i < n; ++i) g[i] += X * p[i];
          }
          if (st.push & kPushB) adj[st.b] += X * p[n];
          if (st.push & kPushC) adj[st.c] += X * p[n + 1];
          break;
        case StepCode::Block:
          push_block(st, u, cadj + st.out, p + st.count, gr, adj);
          break;
        case StepCode::Unary:
        case StepCode::Binary:
        case StepCode::Power:
        case StepCode::Compare:
        case StepCode::Where:
        case StepCode::SumAll:
        case StepCode::ColumnPrior:
        case StepCode::ObsColumnLogp:
          expression_backward(st, X);
          break;
      }
  };

  // The forward routine of an expression step (ops/column_steps.hpp).
  auto expression_forward = [&](const EvalStep& st) {
    OperandView v[4];
    views(st, v);
    const std::size_t n = st.rows;
    double* y = st.col_out ? col + st.out : val + st.id;
    double* p = scr + st.scratch;
    switch (st.code) {
      case StepCode::Unary:
        column_steps::unary_forward(static_cast<UnaryFn>(st.kind), v[0], y, n);
        break;
      case StepCode::Binary:
        column_steps::binary_forward(static_cast<BinaryFn>(st.kind), v[0], v[1], y, n);
        break;
      case StepCode::Power:
        column_steps::power_forward(st.k0, v[0], y, n);
        break;
      case StepCode::Compare:
        column_steps::compare_forward(static_cast<CompareOp>(st.kind), v[0], v[1], y, n);
        break;
      case StepCode::Where:
        column_steps::where_forward(v[0], v[1], v[2], y, n);
        break;
      case StepCode::SumAll: {
        double acc = 0.0;
        for (std::size_t i = 0; i < n; ++i) acc += v[0].x[i * v[0].stride];
        val[st.id] = acc;
        break;
      }
      case StepCode::ColumnPrior:
        val[st.id] = visit_prior_family(static_cast<PriorFamily>(st.kind), [&](auto fam) {
          return column_steps::prior_rows_forward<decltype(fam)>(v, st.count, n, p);
        });
        break;
      case StepCode::ObsColumnLogp: {
        const double* obs = graph.obs_data[st.index].data();
        const double* trials = st.trials == kNoTrials ? nullptr : graph.data[st.trials].data();
        val[st.id] = st.k0 + visit_likelihood_family(
                                 st.family,
                                 [&](auto fam) {
                                   return column_steps::obs_rows_forward<decltype(fam)>(
                                       obs, trials, v, st.count, n, p);
                                 },
                                 [&]() {
                                   return column_steps::obs_rows_forward<
                                       column_steps::NormalRowsLikelihood>(obs, nullptr, v,
                                                                           st.count, n, p);
                                 });
        break;
      }
      default:
        break;
    }
  };

  // Forward pass. A term that no node reads keeps its seed 1.0 as its adjoint, so it pushes its
  // derivatives as soon as its value is known, and the reverse pass skips it.
  for (const auto& [coord, node] : param_reads) val[node] = u[coord];
  for (const EvalStep& st : steps) {
    double* p = scr + st.scratch;
    const std::size_t n = st.rows;
    switch (st.code) {
      case StepCode::Param:
        val[st.id] = u[st.index];
        break;
      case StepCode::Scale:
        lv[st.id] = std::log(val[st.id]);
        iv[st.id] = 1.0 / val[st.id];
        break;
      case StepCode::Add:
        val[st.id] = val[st.a] + val[st.b];
        break;
      case StepCode::Mul:
        val[st.id] = val[st.a] * val[st.b];
        break;
      case StepCode::Sub:
        val[st.id] = val[st.a] - val[st.b];
        break;
      case StepCode::Div:
        val[st.id] = val[st.a] / val[st.b];
        break;
      case StepCode::Neg:
        val[st.id] = -val[st.a];
        break;
      case StepCode::Exp:
        val[st.id] = std::exp(val[st.a]);
        break;
      case StepCode::Log:
        val[st.id] = std::log(val[st.a]);
        break;
      case StepCode::Sigmoid:
        val[st.id] = 1.0 / (std::exp(-val[st.a]) + 1.0);
        break;
      case StepCode::Square:
        val[st.id] = val[st.a] * val[st.a];
        break;
      case StepCode::ScalarMulData: {
        const double s = val[st.a];
        const double* v = column(st.va);
        double* y = col + st.out;
        for (std::size_t i = 0; i < n; ++i) y[i] = v[i] * s;
        break;
      }
      case StepCode::VectorAdd: {
        const double* a = column(st.va);
        const double* b = column(st.vb);
        double* y = col + st.out;
        for (std::size_t i = 0; i < n; ++i) y[i] = a[i] + b[i];
        break;
      }
      case StepCode::ScalarBroadcastAdd: {
        const double s = val[st.a];
        const double* v = column(st.va);
        double* y = col + st.out;
        for (std::size_t i = 0; i < n; ++i) y[i] = v[i] + s;
        break;
      }
      case StepCode::ScalarBroadcast:
        std::fill_n(col + st.out, n, val[st.a]);
        break;
      case StepCode::FusedLinearMu: {
        double* __restrict y = col + st.out;
        std::fill_n(y, n, st.a == kNoNode ? 0.0 : val[st.a]);
        for (std::size_t k = st.start; k < st.start + st.count; ++k) {
          const double c = val[lin[k].coef];
          const double* __restrict x = graph.data[lin[k].column].data();
          for (std::size_t i = 0; i < n; ++i) y[i] += c * x[i];
        }
        break;
      }
      case StepCode::MatVecMul: {
        double* y = col + st.out;
        std::fill_n(y, n, st.a == kNoNode ? 0.0 : val[st.a]);
        const double* x = u + st.start;
        if (st.transform.kind != TransformKind::Identity) {
          // Constrained values, and dx/du for the reverse pass.
          constrain_block(st.transform, u + st.start, st.count, p, p + st.count);
          x = p;
        }
        if (n != 0 && st.count != 0) {
          linalg::gemv_acc(graph.matrices[st.index].data.data(), n, st.count, x, y);
        }
        break;
      }
      case StepCode::IndexGather: {
        const std::uint32_t* __restrict idx = gather_index(graph, st);
        const double* __restrict x = read_block(st, u, val, p, p + st.count);
        // y may be the base column itself (built in place): row i reads b[i] before writing y[i].
        double* y = col + st.out;
        const double* w = st.weighted ? graph.data[st.index].data() : nullptr;
        if (st.a == kNoNode) {
          if (w) {
            for (std::size_t i = 0; i < n; ++i) y[i] = x[idx[i]] * w[i];
          } else {
            for (std::size_t i = 0; i < n; ++i) y[i] = x[idx[i]];
          }
        } else {
          const double* b = column(st.va);
          if (w) {
            for (std::size_t i = 0; i < n; ++i) y[i] = b[i] + x[idx[i]] * w[i];
          } else {
            for (std::size_t i = 0; i < n; ++i) y[i] = b[i] + x[idx[i]];
          }
        }
        break;
      }
#define VORPEX_PRIOR_FORWARD(name, type)                                             \
  case StepCode::Prior##name:                                                       \
    val[st.id] = type::forward(prior_args<type>(st, val, lv, iv), p);               \
    break;                                                                          \
  case StepCode::VectorPrior##name:                                                 \
    val[st.id] = vector_prior_forward<type>(st, u, fixed, p);                       \
    break;
      VORPEX_PRIOR_FAMILIES(VORPEX_PRIOR_FORWARD)
#undef VORPEX_PRIOR_FORWARD
      case StepCode::NormalObsLogp: {
        const double* y = graph.obs_data[st.index].data();
        if (st.eager && st.va.computed) {
          // Residuals, their squares and the mean's adjoint (y_i - mu_i) / sigma^2 in one pass.
          const double f = iv[st.b] * iv[st.b];
          double* g = cadj + st.va.index;
          double ss;
          if constexpr (!Gradient) {
            ss = residual_grad<ResidualStore::None>(y, col + st.va.index, g, f, n);
          } else if (st.assign) {
            ss = residual_grad<ResidualStore::Assign>(y, col + st.va.index, g, f, n);
          } else {
            ss = residual_grad<ResidualStore::Add>(y, col + st.va.index, g, f, n);
          }
          p[0] = 0.5 * ss;
          val[st.id] = obs_value(st, p[0]);
          if constexpr (Gradient) push_obs_sigma(st, 1.0, p[0]);
          continue;  // differentiated above
        }
        p[0] = 0.5 * sqdiff4<false>(y, column(st.va), n);
        val[st.id] = obs_value(st, p[0]);
        break;
      }
      case StepCode::NormalObsScalarMean: {
        const double* y = graph.obs_data[st.index].data();
        const double m = val[st.a];
        double* mc = col + st.out;
        double acc = 0.0, sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          mc[i] = m;
          const double r = y[i] - m;
          acc += r * r;
          sum += r;
        }
        p[0] = 0.5 * acc;
        val[st.id] = obs_value(st, p[0]);
        if (st.eager) {
          // The mean column's adjoint (y_i - m) / sigma^2, summed straight into the scalar.
          if constexpr (Gradient) {
            adj[st.a] += iv[st.b] * iv[st.b] * sum;
            push_obs_sigma(st, 1.0, p[0]);
          }
          continue;  // differentiated above
        }
        break;
      }
      case StepCode::NormalObsLinearMean: {
        // In L1-sized chunks, so that an eager step's residual pass finds the chunk in cache.
        double* sums = p + 1;
        std::fill_n(sums, st.count + 1, 0.0);
        double ss = 0.0;
        for (std::size_t c0 = 0; c0 < n; c0 += kChunk) {
          const std::size_t len = std::min(kChunk, n - c0);
          ss += linear_chunk(st, c0, len);
          if (Gradient && st.eager) residual_chunk(st, c0, len, sums);
        }
        p[0] = 0.5 * ss;
        val[st.id] = obs_value(st, p[0]);
        if (st.eager) {
          if constexpr (Gradient) push_linear_mean(st, 1.0, sums);
          continue;  // differentiated above
        }
        break;
      }
      case StepCode::VectorNormalHyperLogp:
        // sum_j ln N(x_j | mu, sigma) with mu and sigma read from nodes.
        val[st.id] = NormalPrior::vector_hyper_forward(u + st.start, st.count, val[st.b],
                                                       val[st.c], p);
        break;
      case StepCode::ObsLinearMean: {
        const LinearMeanPlan& plan = linear_means[st.index];
        const double* x = u + plan.start;
        const double* ds = scr + plan.coefs + plan.count;
        if (plan.transform.kind != TransformKind::Identity) {
          constrain_block(plan.transform, x, plan.count, scr + plan.coefs, scr + plan.coefs + plan.count);
          x = scr + plan.coefs;
        }
        const EvalStep* gathers = linear_gathers.data() + plan.gather_start;
        for (std::size_t q = 0; q < plan.gather_count; ++q) {
          const EvalStep& gs = gathers[q];
          read_block(gs, u, val, scr + gs.scratch, scr + gs.scratch + gs.count);
        }
        const double* y = graph.obs_data[plan.obs].data();
        const double icpt = st.a == kNoNode ? 0.0 : val[st.a];
        const bool parallel =
            plan.rows * (plan.count + plan.term_count + plan.gather_count) >= parallel_entries;
        double* parts = scr + plan.parts;
        double* total = parts + plan.tasks * plan.stride;
        double f = 1.0;  // d loglik / d mean is f times what the rows gave
        if (st.family == LikelihoodFamily::Normal) {
          if (plan.stats != kNoStats) {
            normal_stats_totals(normal_stats[plan.stats], plan, x, lin, val, icpt,
                                st.a != kNoNode, scr + plan.stats_scratch, total, *kernel_table);
          } else {
            const LinearMeanRun<NormalRows> run{&graph, &plan, kernel_table, lin, val, x, gathers,
                                                u, scr, y, nullptr, col + st.out, parts, icpt, n,
                                                {}};
            run_linear_mean<NormalRows, Gradient>(run, parallel, total);
          }
          const double half_ss = 0.5 * total[0];
          val[st.id] = obs_value(st, half_ss);
          f = iv[st.b] * iv[st.b];
          if constexpr (Gradient) push_obs_sigma(st, 1.0, half_ss);
        } else {
          const double theta[2] = {st.b == kNoNode ? 0.0 : val[st.b],
                                   st.c == kNoNode ? 0.0 : val[st.c]};
          visit_likelihood_family(
              st.family,
              [&](auto fam) {
                using F = decltype(fam);
                const double* trials =
                    plan.trials == kNoTrials ? nullptr : graph.data[plan.trials].data();
                const LinearMeanRun<FamilyRows<F>> run{&graph,   &plan, kernel_table, lin, val,
                                                       x,        gathers, u, scr, y, trials,
                                                       col + st.out, parts, icpt, n,
                                                       F::prepare(theta)};
                run_linear_mean<FamilyRows<F>, Gradient>(run, parallel, total);
              },
              []() { unreachable(); });
          val[st.id] = st.k0 + total[0];
          if constexpr (Gradient) {
            if (st.push & kPushB) adj[st.b] += total[1];
            if (st.push & kPushC) adj[st.c] += total[2];
          }
        }
        if constexpr (Gradient) {
          const double* g = total + 4;
          if (plan.transform.kind == TransformKind::Identity) {
            for (std::size_t j = 0; j < plan.count; ++j) gr[plan.start + j] += f * g[j];
          } else {
            for (std::size_t j = 0; j < plan.count; ++j) gr[plan.start + j] += f * g[j] * ds[j];
          }
          for (std::size_t q = 0; q < plan.term_count; ++q) {
            adj[lin[plan.term_start + q].coef] += f * g[plan.count + q];
          }
          // Each gather's sums per entry, scaled in place, through its block's transform.
          double* gx = total + 4 + plan.count + plan.term_count;
          for (std::size_t q = 0; q < plan.gather_count; ++q) {
            const EvalStep& gs = gathers[q];
            for (std::size_t j = 0; j < gs.count; ++j) gx[j] *= f;
            push_block(gs, u, gx, scr + gs.scratch + gs.count, gr, adj);
            gx += gs.count;
          }
          if (st.a != kNoNode) adj[st.a] += f * total[3];
        }
        continue;  // a term no node reads: differentiated above
      }
      case StepCode::ObsLogp: {
        const double* y = graph.obs_data[st.index].data();
        const double* trials = st.trials == kNoTrials ? nullptr : graph.data[st.trials].data();
        const double* m = column(st.va);
        const double theta[2] = {st.b == kNoNode ? 0.0 : val[st.b],
                                 st.c == kNoNode ? 0.0 : val[st.c]};
        p[n] = 0.0;
        p[n + 1] = 0.0;
        val[st.id] = st.k0 + visit_likelihood_family(
                                 st.family,
                                 [&](auto fam) {
                                   return obs_forward<decltype(fam)>(y, trials, m, n, theta, p,
                                                                     p + n);
                                 },
                                 []() -> double { unreachable(); });
        break;
      }
      case StepCode::Block:
        std::copy_n(read_block(st, u, val, p, p + st.count), st.count, col + st.out);
        break;
      case StepCode::Unary:
      case StepCode::Binary:
      case StepCode::Power:
      case StepCode::Compare:
      case StepCode::Where:
      case StepCode::SumAll:
      case StepCode::ColumnPrior:
      case StepCode::ObsColumnLogp:
        expression_forward(st);
        break;
    }
    if constexpr (Gradient) {
      if (st.eager) backward(st, 1.0);
    }
  }

  double total = -0.0;
  for (NodeId t : terms) total += val[t];
  if constexpr (!Gradient) return total;

  // Reverse pass: every consumer of a node comes after it, so its adjoint is complete here.
  for (std::size_t k = reverse_order.size(); k-- > 0;) {
    const EvalStep& st = steps[reverse_order[k]];
    backward(st, adj[st.id]);
  }

  // Coordinates read through Param nodes; a coordinate read by several gets all their adjoints.
  for (const auto& [coord, node] : param_reads) gr[coord] += adj[node];
  return total;
}

template double Evaluator::evaluate<true>(const Graph&, const double*);
template double Evaluator::evaluate<false>(const Graph&, const double*);

double Evaluator::value_at(NodeId node, std::size_t i, const Graph& graph) const {
  if (node >= node_slots.size()) internal_error("value_at of a node outside the graph");
  if (node_slots[node].kind == SlotKind::Scalar) return values[node];
  return vec_elem(node, i, graph);
}

double Evaluator::vec_elem(NodeId node, std::size_t i, const Graph& graph) const {
  if (node >= node_slots.size()) internal_error("vec_elem of a node outside the graph");
  const NodeSlot& slot = node_slots[node];
  if (i >= slot.rows) internal_error("vec_elem past the column's length");
  if (!slot.formed) internal_error("vec_elem of a mean column that sufficient statistics replace");
  switch (slot.kind) {
    case SlotKind::Data:
      return graph.data[slot.offset][i];
    case SlotKind::Column:
      return col_values[slot.offset + i];
    case SlotKind::Scalar:
      break;
  }
  unreachable();
}

}  // namespace vorpex
