// Column steps: a scalar times a data column, sums of columns, broadcasts of a scalar, a fused
// linear mean of data columns, a matrix product over a coordinate block, gathers of a block by
// an index, and a block as a column. Forward and reverse routine of each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "linalg.hpp"
#include "ops/blocks.hpp"
#include "ops/buffers.hpp"

namespace vorpex::ops {

VORPEX_STEP_INLINE void scalar_mul_data_forward(const EvalBuffers& b, const EvalStep& st) {
  const double s = b.val[st.a];
  const double* v = b.column(st.va);
  double* y = b.col + st.out;
  for (std::size_t i = 0; i < st.rows; ++i) y[i] = v[i] * s;
}

VORPEX_STEP_INLINE void scalar_mul_data_backward(const EvalBuffers& b, const EvalStep& st) {
  const std::size_t n = st.rows;
  const double* g = b.cadj + st.out;
  const double* v = b.column(st.va);
  b.adj[st.a] += dot4(g, v, n);
  if (st.va.computed) {
    const double s = b.val[st.a];
    double* gv = b.cadj + st.va.index;
    for (std::size_t i = 0; i < n; ++i) gv[i] += s * g[i];
  }
}

VORPEX_STEP_INLINE void vector_add_forward(const EvalBuffers& b, const EvalStep& st) {
  const double* x = b.column(st.va);
  const double* z = b.column(st.vb);
  double* y = b.col + st.out;
  for (std::size_t i = 0; i < st.rows; ++i) y[i] = x[i] + z[i];
}

VORPEX_STEP_INLINE void vector_add_backward(const EvalBuffers& b, const EvalStep& st) {
  const double* g = b.cadj + st.out;
  for (const ColumnRef* r : {&st.va, &st.vb}) {
    if (!r->computed) continue;
    double* ga = b.cadj + r->index;
    for (std::size_t i = 0; i < st.rows; ++i) ga[i] += g[i];
  }
}

VORPEX_STEP_INLINE void broadcast_add_forward(const EvalBuffers& b, const EvalStep& st) {
  const double s = b.val[st.a];
  const double* v = b.column(st.va);
  double* y = b.col + st.out;
  for (std::size_t i = 0; i < st.rows; ++i) y[i] = v[i] + s;
}

VORPEX_STEP_INLINE void broadcast_add_backward(const EvalBuffers& b, const EvalStep& st) {
  const std::size_t n = st.rows;
  const double* g = b.cadj + st.out;
  b.adj[st.a] += sum4(g, n);
  if (st.va.computed) {
    double* gv = b.cadj + st.va.index;
    for (std::size_t i = 0; i < n; ++i) gv[i] += g[i];
  }
}

VORPEX_STEP_INLINE void broadcast_forward(const EvalBuffers& b, const EvalStep& st) {
  std::fill_n(b.col + st.out, st.rows, b.val[st.a]);
}

VORPEX_STEP_INLINE void broadcast_backward(const EvalBuffers& b, const EvalStep& st) {
  b.adj[st.a] += sum4(b.cadj + st.out, st.rows);
}

// intercept + sum_k c_k x_k over data columns x_k, term by term.
VORPEX_STEP_INLINE void fused_linear_forward(const EvalBuffers& b, const EvalStep& st) {
  const std::size_t n = st.rows;
  double* __restrict y = b.col + st.out;
  std::fill_n(y, n, st.a == kNoNode ? 0.0 : b.val[st.a]);
  for (std::size_t k = st.start; k < st.start + st.count; ++k) {
    const double c = b.val[b.lin[k].coef];
    const double* __restrict x = b.graph.data[b.lin[k].column].data();
    for (std::size_t i = 0; i < n; ++i) y[i] += c * x[i];
  }
}

VORPEX_STEP_INLINE void fused_linear_backward(const EvalBuffers& b, const EvalStep& st) {
  const std::size_t n = st.rows;
  const double* g = b.cadj + st.out;
  for (std::size_t k = st.start; k < st.start + st.count; ++k) {
    b.adj[b.lin[k].coef] += dot4(g, b.graph.data[b.lin[k].column].data(), n);
  }
  if (st.a != kNoNode) b.adj[st.a] += sum4(g, n);
}

// intercept + M x with x the (constrained) coordinate block; dx/du kept for the reverse pass.
VORPEX_STEP_INLINE void matvec_forward(const EvalBuffers& b, const EvalStep& st) {
  const std::size_t n = st.rows;
  double* p = b.scr + st.scratch;
  double* y = b.col + st.out;
  std::fill_n(y, n, st.a == kNoNode ? 0.0 : b.val[st.a]);
  const double* x = b.u + st.start;
  if (st.transform.kind != TransformKind::Identity) {
    // Constrained values, and dx/du for the reverse pass.
    constrain_block(st.transform, b.u + st.start, st.count, p, p + st.count);
    x = p;
  }
  if (n != 0 && st.count != 0) {
    linalg::gemv_acc(b.graph.matrices[st.index].data.data(), n, st.count, x, y);
  }
}

VORPEX_STEP_INLINE void matvec_backward(const EvalBuffers& b, const EvalStep& st) {
  const std::size_t n = st.rows;
  const double* p = b.scr + st.scratch;
  const double* g = b.cadj + st.out;
  if (n != 0 && st.count != 0) {
    const double* m = b.graph.matrices[st.index].data.data();
    if (st.transform.kind == TransformKind::Identity) {
      linalg::gemv_t_acc(m, n, st.count, g, b.gr + st.start);
    } else {
      // d/du_j = (M^T g)_j * dx_j/du_j.
      const double* ds = p + st.count;
      double* mt = b.scr + st.scratch + 2 * st.count;
      std::fill_n(mt, st.count, 0.0);
      linalg::gemv_t_acc(m, n, st.count, g, mt);
      push_block(st, b.u, mt, ds, b.gr, b.adj);
    }
  }
  if (st.a != kNoNode) b.adj[st.a] += sum4(g, n);
}

// y_i = base_i + x[idx_i] (times w_i when weighted), or without a base x[idx_i] alone.
VORPEX_STEP_INLINE void gather_forward(const EvalBuffers& b, const EvalStep& st) {
  const std::size_t n = st.rows;
  double* p = b.scr + st.scratch;
  const std::uint32_t* __restrict idx = gather_index(b.graph, st);
  const double* __restrict x = read_block(st, b.u, b.val, p, p + st.count);
  // y may be the base column itself (built in place): row i reads b[i] before writing y[i].
  double* y = b.col + st.out;
  const double* w = st.weighted ? b.graph.data[st.index].data() : nullptr;
  if (st.a == kNoNode) {
    if (w) {
      for (std::size_t i = 0; i < n; ++i) y[i] = x[idx[i]] * w[i];
    } else {
      for (std::size_t i = 0; i < n; ++i) y[i] = x[idx[i]];
    }
  } else {
    const double* base = b.column(st.va);
    if (w) {
      for (std::size_t i = 0; i < n; ++i) y[i] = base[i] + x[idx[i]] * w[i];
    } else {
      for (std::size_t i = 0; i < n; ++i) y[i] = base[i] + x[idx[i]];
    }
  }
}

// Scatter-add of the column's adjoint, row by row in a fixed order.
VORPEX_STEP_INLINE void gather_backward(const EvalBuffers& b, const EvalStep& st) {
  const std::size_t n = st.rows;
  const double* p = b.scr + st.scratch;
  const double* __restrict g = b.cadj + st.out;
  const bool identity = st.transform.kind == TransformKind::Identity;
  double* __restrict gx = identity ? b.gr + st.start : b.scr + st.scratch + 2 * st.count;
  if (!identity) std::fill_n(gx, st.count, 0.0);
  const double* w = st.weighted ? b.graph.data[st.index].data() : nullptr;
  scatter_rows(st, gather_index(b.graph, st), g, w, n, gx);
  if (!identity) push_block(st, b.u, gx, p + st.count, b.gr, b.adj);
  if (st.push & kPushA) {
    double* gb = b.cadj + st.va.index;
    for (std::size_t i = 0; i < n; ++i) gb[i] += g[i];
  }
}

// A coordinate block as a column: its (constrained) values.
VORPEX_STEP_INLINE void block_forward(const EvalBuffers& b, const EvalStep& st) {
  double* p = b.scr + st.scratch;
  std::copy_n(read_block(st, b.u, b.val, p, p + st.count), st.count, b.col + st.out);
}

VORPEX_STEP_INLINE void block_backward(const EvalBuffers& b, const EvalStep& st) {
  const double* p = b.scr + st.scratch;
  push_block(st, b.u, b.cadj + st.out, p + st.count, b.gr, b.adj);
}

}  // namespace vorpex::ops
