// Coordinate blocks as products, gathers and block columns read them (constrained values and
// their chain rule), and the scatter-add of a gather's reverse pass.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "ops/buffers.hpp"

namespace vorpex::ops {

// Rows per run of one group from which a gather's reverse pass sums runs in a register.
inline constexpr double kMinMeanRun = 2.0;

// x_j = constrain(u_j) and dx_j/du_j over a coordinate block with a transform other than Identity.
inline void constrain_block(const Transform& tr, const double* u, std::size_t count, double* xs,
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
inline const std::vector<std::uint32_t>& gather_rows(const Graph& graph, const EvalStep& st) {
  return std::get<op::IndexGather>(graph.nodes[st.id].op).index;
}
inline const std::uint32_t* gather_index(const Graph& graph, const EvalStep& st) {
  return gather_rows(graph, st).data();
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

}  // namespace vorpex::ops
