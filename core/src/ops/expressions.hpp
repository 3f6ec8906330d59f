// Expression steps (elementwise operations, comparisons, where, sums, densities with column
// arguments): their operands as the routines of ops/column_steps read them, and the dispatch of
// each step to its forward and reverse routine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>

#include "families/registry.hpp"
#include "ops/buffers.hpp"
#include "ops/column_steps.hpp"

namespace vorpex::ops {

// The operands of an expression step: EvalStep::count entries of the operand list from
// EvalStep::start, as scalar values (stride 0) or columns with their adjoints.
inline void expression_views(const EvalBuffers& b, const EvalStep& st, OperandView* out) {
  for (std::size_t k = 0; k < st.count; ++k) {
    const OperandRef& r = b.operand_refs[st.start + k];
    if (!r.column) {
      out[k] = OperandView{b.val + r.node, b.adj + r.node, 0};
    } else if (r.computed) {
      out[k] = OperandView{b.col + r.index, b.cadj + r.index, 1};
    } else {
      out[k] = OperandView{b.graph.data[r.index].data(), nullptr, 1};
    }
  }
}

// The forward routine of an expression step. A scalar result goes to the node's value, a column
// result to its column.
inline void expression_forward(const EvalBuffers& b, const EvalStep& st) {
  OperandView v[4];
  expression_views(b, st, v);
  const std::size_t n = st.rows;
  double* y = st.col_out ? b.col + st.out : b.val + st.id;
  double* p = b.scr + st.scratch;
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
    case StepCode::Gather: {
      const std::uint32_t* idx = std::get<op::Gather>(b.graph.nodes[st.id].op).index.data();
      for (std::size_t i = 0; i < n; ++i) y[i] = v[0].x[idx[i] * v[0].stride];
      break;
    }
    case StepCode::SumAll: {
      double acc = 0.0;
      for (std::size_t i = 0; i < n; ++i) acc += v[0].x[i * v[0].stride];
      b.val[st.id] = acc;
      break;
    }
    case StepCode::ColumnPrior:
      b.val[st.id] = visit_prior_family(static_cast<PriorFamily>(st.kind), [&](auto fam) {
        return column_steps::prior_rows_forward<decltype(fam)>(v, st.count, n, p);
      });
      break;
    case StepCode::ObsColumnLogp: {
      const double* obs = b.graph.obs_data[st.index].data();
      const double* trials = st.trials == kNoTrials ? nullptr : b.graph.data[st.trials].data();
      b.val[st.id] = st.k0 + visit_likelihood_family(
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
}

// The reverse routine of an expression step. A scalar result's adjoint is X; a column result's
// is its column adjoint.
inline void expression_backward(const EvalBuffers& b, const EvalStep& st, double X) {
  OperandView v[4];
  expression_views(b, st, v);
  const std::size_t n = st.rows;
  const double* gy = st.col_out ? b.cadj + st.out : &X;
  const double* y = st.col_out ? b.col + st.out : b.val + st.id;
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
    case StepCode::Gather:
      if (v[0].g != nullptr) {
        const std::uint32_t* idx = std::get<op::Gather>(b.graph.nodes[st.id].op).index.data();
        for (std::size_t i = 0; i < n; ++i) v[0].g[idx[i] * v[0].stride] += gy[i];
      }
      break;
    case StepCode::SumAll:
      if (v[0].g != nullptr) {
        for (std::size_t i = 0; i < n; ++i) v[0].g[i * v[0].stride] += X;
      }
      break;
    case StepCode::ColumnPrior:
    case StepCode::ObsColumnLogp:
      column_steps::rows_backward(v, st.count, n, b.scr + st.scratch, X);
      break;
    default:
      break;  // Compare: no derivative
  }
}

}  // namespace vorpex::ops
