// Runs the evaluator's compiled program: one flat forward pass over the steps, then one reverse
// pass, each step dispatched by its code to its op routine (ops/). The program is built by the
// lowering (lower.cpp).
#include <algorithm>
#include <cstddef>

#include "autodiff.hpp"
#include "errors.hpp"
#include "families/registry.hpp"
#include "ops/buffers.hpp"
#include "ops/columns.hpp"
#include "ops/expressions.hpp"
#include "ops/likelihoods.hpp"
#include "ops/priors.hpp"
#include "ops/scalar.hpp"

namespace vorpex {

namespace {

using ops::EvalBuffers;

// Pushes the derivatives of one step, whose adjoint is X, to its operands (the operands' values
// are those of this call's forward pass).
VORPEX_STEP_INLINE void backward_step(const EvalBuffers& b, const EvalStep& st, double X) {
  switch (st.code) {
    case StepCode::Param:
    case StepCode::Scale:
      break;
#define VORPEX_SCALAR_BACKWARD(code) \
  case StepCode::code:               \
    ops::scalar_backward<StepCode::code>(b, st, X); \
    break;
      VORPEX_SCALAR_BACKWARD(Add)
      VORPEX_SCALAR_BACKWARD(Mul)
      VORPEX_SCALAR_BACKWARD(Sub)
      VORPEX_SCALAR_BACKWARD(Div)
      VORPEX_SCALAR_BACKWARD(Neg)
      VORPEX_SCALAR_BACKWARD(Exp)
      VORPEX_SCALAR_BACKWARD(Log)
      VORPEX_SCALAR_BACKWARD(Sigmoid)
      VORPEX_SCALAR_BACKWARD(Square)
#undef VORPEX_SCALAR_BACKWARD
    case StepCode::ScalarMulData:
      ops::scalar_mul_data_backward(b, st);
      break;
    case StepCode::VectorAdd:
      ops::vector_add_backward(b, st);
      break;
    case StepCode::ScalarBroadcastAdd:
      ops::broadcast_add_backward(b, st);
      break;
    case StepCode::ScalarBroadcast:
      ops::broadcast_backward(b, st);
      break;
    case StepCode::FusedLinearMu:
      ops::fused_linear_backward(b, st);
      break;
    case StepCode::MatVecMul:
      ops::matvec_backward(b, st);
      break;
    case StepCode::IndexGather:
      ops::gather_backward(b, st);
      break;
    case StepCode::NormalObsLogp:
      ops::normal_obs_backward(b, st, X);
      break;
    case StepCode::NormalObsScalarMean:
      ops::normal_obs_scalar_mean_backward(b, st, X);
      break;
    case StepCode::NormalObsLinearMean:
      ops::normal_obs_linear_mean_backward(b, st, X);
      break;
#define VORPEX_PRIOR_BACKWARD(name, type)           \
  case StepCode::Prior##name:                       \
    ops::prior_backward<type>(b, st, X);            \
    break;                                          \
  case StepCode::VectorPrior##name:                 \
    ops::block_density_backward(b, st, X);          \
    break;
      VORPEX_PRIOR_FAMILIES(VORPEX_PRIOR_BACKWARD)
#undef VORPEX_PRIOR_BACKWARD
    case StepCode::VectorNormalHyperLogp:
      ops::vector_normal_hyper_backward(b, st, X);
      break;
    case StepCode::ObsLinearMean:
      break;  // only ever a term no node reads: differentiated in the forward pass
    case StepCode::ObsLogp:
      ops::obs_logp_backward(b, st, X);
      break;
    case StepCode::Block:
      ops::block_backward(b, st);
      break;
    case StepCode::Unary:
    case StepCode::Binary:
    case StepCode::Power:
    case StepCode::Compare:
    case StepCode::Where:
    case StepCode::SumAll:
    case StepCode::ColumnPrior:
    case StepCode::ObsColumnLogp:
    case StepCode::Gather:
      ops::expression_backward(b, st, X);
      break;
  }
}

// The value of one step; true when the step has also pushed its derivatives (a term no node
// reads whose routine differentiates it in the same pass).
template <bool Gradient>
VORPEX_STEP_INLINE bool forward_step(const EvalBuffers& b, const Evaluator& e,
                                     const EvalStep& st) {
  switch (st.code) {
    case StepCode::Param:
      b.val[st.id] = b.u[st.index];
      break;
    case StepCode::Scale:
      ops::scale_forward(b, st);
      break;
#define VORPEX_SCALAR_FORWARD(code) \
  case StepCode::code:              \
    ops::scalar_forward<StepCode::code>(b, st); \
    break;
      VORPEX_SCALAR_FORWARD(Add)
      VORPEX_SCALAR_FORWARD(Mul)
      VORPEX_SCALAR_FORWARD(Sub)
      VORPEX_SCALAR_FORWARD(Div)
      VORPEX_SCALAR_FORWARD(Neg)
      VORPEX_SCALAR_FORWARD(Exp)
      VORPEX_SCALAR_FORWARD(Log)
      VORPEX_SCALAR_FORWARD(Sigmoid)
      VORPEX_SCALAR_FORWARD(Square)
#undef VORPEX_SCALAR_FORWARD
    case StepCode::ScalarMulData:
      ops::scalar_mul_data_forward(b, st);
      break;
    case StepCode::VectorAdd:
      ops::vector_add_forward(b, st);
      break;
    case StepCode::ScalarBroadcastAdd:
      ops::broadcast_add_forward(b, st);
      break;
    case StepCode::ScalarBroadcast:
      ops::broadcast_forward(b, st);
      break;
    case StepCode::FusedLinearMu:
      ops::fused_linear_forward(b, st);
      break;
    case StepCode::MatVecMul:
      ops::matvec_forward(b, st);
      break;
    case StepCode::IndexGather:
      ops::gather_forward(b, st);
      break;
#define VORPEX_PRIOR_FORWARD(name, type)      \
  case StepCode::Prior##name:                 \
    ops::prior_forward<type>(b, st);          \
    break;                                    \
  case StepCode::VectorPrior##name:           \
    ops::vector_prior_forward<type>(b, st);   \
    break;
      VORPEX_PRIOR_FAMILIES(VORPEX_PRIOR_FORWARD)
#undef VORPEX_PRIOR_FORWARD
    case StepCode::NormalObsLogp:
      return ops::normal_obs_forward<Gradient>(b, st);
    case StepCode::NormalObsScalarMean:
      return ops::normal_obs_scalar_mean_forward<Gradient>(b, st);
    case StepCode::NormalObsLinearMean:
      return ops::normal_obs_linear_mean_forward<Gradient>(b, st);
    case StepCode::VectorNormalHyperLogp:
      ops::vector_normal_hyper_forward(b, st);
      break;
    case StepCode::ObsLinearMean:
      ops::obs_linear_mean_forward<Gradient>(b, e, st);
      return true;  // a term no node reads: differentiated in its routine
    case StepCode::ObsLogp:
      ops::obs_logp_forward(b, st);
      break;
    case StepCode::Block:
      ops::block_forward(b, st);
      break;
    case StepCode::Unary:
    case StepCode::Binary:
    case StepCode::Power:
    case StepCode::Compare:
    case StepCode::Where:
    case StepCode::SumAll:
    case StepCode::ColumnPrior:
    case StepCode::ObsColumnLogp:
    case StepCode::Gather:
      ops::expression_forward(b, st);
      break;
  }
  return false;
}

}  // namespace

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
  const EvalBuffers b{graph,
                      u,
                      values.data(),
                      log_values.data(),
                      inv_values.data(),
                      col_values.data(),
                      scratch.data(),
                      col_adjoints.data(),
                      adjoints.data(),
                      grad.data(),
                      linear_terms.data(),
                      fixed_params.data(),
                      operand_refs.data(),
                      *kernel_table};
  double* __restrict val = b.val;

  // Reset and seed in one copy: zero adjoints with 1.0 at every term.
  if constexpr (Gradient) {
    std::copy(adjoint_seed.begin(), adjoint_seed.end(), adjoints.begin());
    for (const auto& [begin, end] : col_resets) std::fill(b.cadj + begin, b.cadj + end, 0.0);
    std::fill(grad.begin(), grad.end(), 0.0);
  }

  // Forward pass. A term that no node reads keeps its seed 1.0 as its adjoint, so it pushes its
  // derivatives as soon as its value is known, and the reverse pass skips it.
  for (const auto& [coord, node] : param_reads) val[node] = u[coord];
  for (const EvalStep& st : steps) {
    if (forward_step<Gradient>(b, *this, st)) continue;  // differentiated by its routine
    if constexpr (Gradient) {
      if (st.eager) backward_step(b, st, 1.0);
    }
  }

  double total = -0.0;
  for (NodeId t : terms) total += val[t];
  if constexpr (!Gradient) return total;

  // Reverse pass: every consumer of a node comes after it, so its adjoint is complete here.
  double* __restrict adj = b.adj;
  for (std::size_t k = reverse_order.size(); k-- > 0;) {
    const EvalStep& st = steps[reverse_order[k]];
    backward_step(b, st, adj[st.id]);
  }

  // Coordinates read through Param nodes; a coordinate read by several gets all their adjoints.
  double* __restrict gr = b.gr;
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
  ops::unreachable();
}

}  // namespace vorpex
