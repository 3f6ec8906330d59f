// What the evaluator's op routines read and write: the evaluator's buffers for one call, the
// column reductions they share, and the constants of the compiled program.
#pragma once

#include <cstddef>
#include <cstring>

#include "autodiff.hpp"
#include "errors.hpp"
#include "graph.hpp"

// Small routines of the hot path are inlined into the evaluator's dispatch loop: a step costs a
// few instructions, so a call per step would show.
#define VORPEX_STEP_INLINE __attribute__((always_inline)) inline

namespace vorpex::ops {

inline constexpr double kHalfLog2Pi = 0.9189385332046727;  // ln(2 pi) / 2

// Bits of EvalStep::push: operands a, b and c.
inline constexpr unsigned char kPushA = 1, kPushB = 2, kPushC = 4;

inline constexpr std::size_t kNoMatrix = static_cast<std::size_t>(-1);
inline constexpr std::size_t kNoStats = static_cast<std::size_t>(-1);
inline constexpr std::size_t kNoTrials = static_cast<std::size_t>(-1);

[[noreturn]] inline void unreachable() { internal_error("entered unreachable code"); }

// The evaluator's storage as one call of evaluate reads it: u the position, val the node values,
// lv and iv the logarithm and reciprocal of each normal scale, col the computed columns, scr the
// steps' scratch, cadj and adj the column and scalar adjoints, gr the gradient.
struct EvalBuffers {
  const Graph& graph;
  const double* u;
  double* val;
  double* lv;
  double* iv;
  double* col;
  double* scr;
  double* cadj;
  double* adj;
  double* gr;
  const LinearTerm* lin;
  const double* fixed;
  const OperandRef* operand_refs;
  const kernels::Table& kt;  // the evaluator's kernels (its instruction set)

  // A column operand's entries: a computed column or a graph data column.
  VORPEX_STEP_INLINE const double* column(const ColumnRef& r) const {
    return r.computed ? col + r.index : graph.data[r.index].data();
  }
};

// Column reductions with four partial sums: the adds no longer wait on one another, so a long
// column runs at throughput. The order is fixed by the code, so results are reproducible.
inline double sum4(const double* __restrict a, std::size_t n) {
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

inline double dot4(const double* __restrict a, const double* __restrict b, std::size_t n) {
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

}  // namespace vorpex::ops
