// Lowering of a Graph into the evaluator's program (the work of Evaluator's constructor): each
// node becomes a step with its operands resolved and its constant work done once, then fusion
// passes pick the one-pass paths by pattern (linear means of any family, the normal's
// sufficient statistics, gathers in the one-pass kernel, a normal likelihood with its mean),
// order the program and size the buffers.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "autodiff.hpp"
#include "errors.hpp"
#include "families/registry.hpp"
#include "ops/buffers.hpp"
#include "ops/likelihoods.hpp"
#include "ops/linear_mean.hpp"
#include "ops/priors.hpp"

namespace vorpex {

namespace {

using ops::kNoMatrix;
using ops::kPushA;
using ops::kPushB;
using ops::kPushC;
using ops::unreachable;

constexpr std::size_t kNoStep = static_cast<std::size_t>(-1);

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
        } else if constexpr (std::is_same_v<T, op::Gather>) {
          f(o.src);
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

// The parts of a linear mean found under a likelihood (see Lowering::linear_parts).
struct LinearParts {
  std::size_t prod = kNoStep, cols = kNoStep;
  NodeId icpt = kNoNode;
  std::vector<std::size_t> inner;  // the steps the plan replaces, but for the mean's own
};

// The state of one lowering: the evaluator being built, what is known of each node, and the
// step being built for the node `id`.
struct Lowering {
  Evaluator& e;
  const Graph& graph;
  const EvaluatorOptions options;
  const std::size_t nn;
  const std::size_t np;
  const std::vector<Shape> shape;
  std::vector<std::size_t> step_of;  // each node's step in e.steps (kNoStep: none)
  std::vector<NodeId> scales;        // nodes read as a normal scale
  std::size_t n_column_entries = 0;
  std::size_t n_scratch = 0;
  std::vector<std::size_t> reads;  // how many operations read each node
  // Columns that share their storage with a later gather built in place (see IndexGather).
  std::vector<bool> shared;

  // The node being lowered and its step.
  NodeId id = 0;
  EvalStep st;
  bool has_step = true;

  // State of the fusion passes.
  std::vector<std::size_t> readers;  // steps and expression operands reading each column
  std::vector<bool> assigned;        // columns whose adjoint is written by their reader
  std::vector<bool> removed;         // steps the fusion passes replaced
  std::vector<bool> is_term;         // nodes that are terms of the log density

  Lowering(Evaluator& ev, const Graph& g, EvaluatorOptions opts)
      : e(ev), graph(g), options(opts), nn(g.nodes.size()), np(g.n_params), shape(g.shapes()) {}

  // ---- Operand checks and storage, for the node being lowered ----

  bool is_constant(NodeId x) const {
    return std::holds_alternative<op::Constant>(graph.nodes[x].op);
  }
  NodeId scalar(NodeId x) const {
    if (x >= id || e.node_slots[x].kind != SlotKind::Scalar) unreachable();
    return x;
  }
  ColumnRef column(NodeId x) const {
    if (x >= id || e.node_slots[x].kind == SlotKind::Scalar) unreachable();
    return ColumnRef{e.node_slots[x].offset, e.node_slots[x].kind == SlotKind::Column, x};
  }
  // A data column read beside a column of `rows` entries must have as many.
  void data_column(std::size_t d, std::size_t rows) const {
    if (d >= graph.data.size()) internal_error("data column index out of range");
    if (graph.data[d].size() != rows) {
      internal_error("data column " + std::to_string(d) + " has " +
                     std::to_string(graph.data[d].size()) + " entries, not the " +
                     std::to_string(rows) + " rows it is read with");
    }
  }
  // A column operand of a step over `rows` rows must have as many entries. Checked before the
  // operand is resolved, so it refuses an operand that is not an earlier node itself (a corrupt
  // graph) rather than read past the nodes.
  void rows_match(NodeId x, std::size_t rows) const {
    if (x >= id) unreachable();
    if (e.node_slots[x].kind != SlotKind::Scalar && e.node_slots[x].rows != rows) {
      internal_error("a column of " + std::to_string(e.node_slots[x].rows) +
                     " entries read by a step over " + std::to_string(rows) + " rows");
    }
  }
  // An operand of an expression step, recorded in operand_refs.
  void operand(NodeId x) {
    if (x >= id) unreachable();
    const NodeSlot& sl = e.node_slots[x];
    e.operand_refs.push_back(
        OperandRef{x, sl.kind != SlotKind::Scalar, sl.kind == SlotKind::Column, sl.offset});
  }
  void block(std::size_t start, std::size_t count) const {
    if (start > np || count > np - start) {
      internal_error("coordinate block outside the position vector");
    }
  }
  unsigned char push_bits(std::initializer_list<NodeId> operands) const {
    unsigned char bits = 0, bit = 1;
    for (NodeId x : operands) {
      if (!is_constant(x)) bits = static_cast<unsigned char>(bits | bit);
      bit = static_cast<unsigned char>(bit << 1);
    }
    return bits;
  }
  // The node's own column in col_values.
  std::size_t own_column() {
    e.node_slots[id] = NodeSlot{SlotKind::Column, n_column_entries, true, shape[id].rows};
    n_column_entries += shape[id].rows;
    return e.node_slots[id].offset;
  }
  std::size_t take_scratch(std::size_t k) {
    const std::size_t at = n_scratch;
    n_scratch += k;
    return at;
  }
  // The location and scale of a non-centred block, and which of them take a derivative.
  template <class T>
  void affine_operands(const T& o) {
    if (o.loc && o.scale) {
      st.b = scalar(*o.loc);
      st.c = scalar(*o.scale);
      if (!is_constant(st.b)) st.push = static_cast<unsigned char>(st.push | kPushB);
      if (!is_constant(st.c)) st.push = static_cast<unsigned char>(st.push | kPushC);
    }
  }

  // ---- One step per node ----

  void count_reads() {
    // How many operations read each node (operands past the graph are refused below).
    reads.assign(nn, 0);
    for (const Node& node : graph.nodes) {
      for_each_operand(node.op, [&](NodeId x) {
        if (x < nn) ++reads[x];
      });
    }
    shared.assign(nn, false);
  }

  // Lowers every node in order; operands always precede their readers.
  void lower_nodes() {
    e.node_slots.assign(nn, NodeSlot{});
    e.values.assign(nn, 0.0);
    e.log_values.assign(nn, 0.0);
    e.inv_values.assign(nn, 0.0);
    e.param_nodes.assign(np, std::nullopt);
    step_of.assign(nn, kNoStep);
    for (id = 0; id < nn; ++id) {
      st = EvalStep{};
      st.id = id;
      st.rows = shape[id].rows;
      has_step = true;
      std::visit([&](const auto& o) { lower_op(o); }, graph.nodes[id].op);
      if (has_step) {
        step_of[id] = e.steps.size();
        e.steps.push_back(st);
      }
    }
  }

  template <class T>
  void lower_op(const T& o) {
    if constexpr (std::is_same_v<T, op::Param> || std::is_same_v<T, op::Constant> ||
                  std::is_same_v<T, op::Data>) {
      lower_leaf(o);
    } else if constexpr (std::is_same_v<T, op::Add> || std::is_same_v<T, op::Mul> ||
                         std::is_same_v<T, op::Sub> || std::is_same_v<T, op::Div> ||
                         std::is_same_v<T, op::Neg> || std::is_same_v<T, op::Exp> ||
                         std::is_same_v<T, op::Log> || std::is_same_v<T, op::Sigmoid> ||
                         std::is_same_v<T, op::Square>) {
      lower_arithmetic(o);
    } else if constexpr (std::is_same_v<T, op::ScalarMulData> ||
                         std::is_same_v<T, op::VectorAdd> ||
                         std::is_same_v<T, op::ScalarBroadcastAdd> ||
                         std::is_same_v<T, op::ScalarBroadcast>) {
      lower_column_op(o);
    } else if constexpr (std::is_same_v<T, op::FusedLinearMu>) {
      lower_fused_linear(o);
    } else if constexpr (std::is_same_v<T, op::MatVecMul>) {
      lower_matvec(o);
    } else if constexpr (!std::is_void_v<PriorOfOp<T>>) {
      lower_scalar_prior(o);
    } else if constexpr (std::is_same_v<T, op::NormalObsLogp>) {
      lower_normal_obs(o);
    } else if constexpr (std::is_same_v<T, op::VectorNormalHyperLogp>) {
      lower_vector_normal_hyper(o);
    } else if constexpr (std::is_same_v<T, op::ObsLogp>) {
      lower_obs(o);
    } else if constexpr (std::is_same_v<T, op::IndexGather>) {
      lower_gather(o);
    } else if constexpr (!std::is_void_v<PriorOfVectorOp<T>>) {
      lower_block_prior(o);
    } else if constexpr (std::is_same_v<T, op::Block>) {
      lower_block(o);
    } else if constexpr (std::is_same_v<T, op::Unary> || std::is_same_v<T, op::Binary> ||
                         std::is_same_v<T, op::Power> || std::is_same_v<T, op::Compare> ||
                         std::is_same_v<T, op::Where> || std::is_same_v<T, op::SumAll>) {
      lower_expression(o);
    } else if constexpr (std::is_same_v<T, op::ColumnPriorLogp>) {
      lower_column_prior(o);
    } else if constexpr (std::is_same_v<T, op::Gather>) {
      lower_column_gather(o);
    } else {
      static_assert(sizeof(T) == 0, "lowering: an operation without its case");
    }
  }

  // A coordinate (its value copied in before each forward pass), a constant (its value, log and
  // reciprocal set once) or a data column (read where it lies): no work per call but the copy.
  template <class T>
  void lower_leaf(const T& o) {
    if constexpr (std::is_same_v<T, op::Param>) {
      if (o.index >= np) internal_error("parameter coordinate outside the position vector");
      st.code = StepCode::Param;
      st.index = o.index;
      e.param_reads.emplace_back(o.index, id);
      if (!e.param_nodes[o.index]) e.param_nodes[o.index] = id;
    } else if constexpr (std::is_same_v<T, op::Constant>) {
      has_step = false;
      e.values[id] = o.value;
      e.log_values[id] = std::log(o.value);
      e.inv_values[id] = 1.0 / o.value;
    } else {
      has_step = false;
      e.node_slots[id] = NodeSlot{SlotKind::Data, o.column, true, graph.data[o.column].size()};
    }
  }

  // Scalar arithmetic: one or two scalar operands.
  template <class T>
  void lower_arithmetic(const T& o) {
    if constexpr (std::is_same_v<T, op::Add> || std::is_same_v<T, op::Mul> ||
                  std::is_same_v<T, op::Sub> || std::is_same_v<T, op::Div>) {
      st.code = std::is_same_v<T, op::Add>   ? StepCode::Add
                : std::is_same_v<T, op::Mul> ? StepCode::Mul
                : std::is_same_v<T, op::Sub> ? StepCode::Sub
                                             : StepCode::Div;
      st.a = scalar(o.a);
      st.b = scalar(o.b);
    } else {
      st.code = std::is_same_v<T, op::Neg>       ? StepCode::Neg
                : std::is_same_v<T, op::Exp>     ? StepCode::Exp
                : std::is_same_v<T, op::Log>     ? StepCode::Log
                : std::is_same_v<T, op::Sigmoid> ? StepCode::Sigmoid
                                                 : StepCode::Square;
      st.a = scalar(o.a);
    }
  }

  // Columns from a scalar and a column, two columns, or a scalar alone: each its own column.
  template <class T>
  void lower_column_op(const T& o) {
    if constexpr (std::is_same_v<T, op::ScalarMulData>) {
      st.code = StepCode::ScalarMulData;
      st.a = scalar(o.s);
      st.va = column(o.v);
    } else if constexpr (std::is_same_v<T, op::VectorAdd>) {
      st.code = StepCode::VectorAdd;
      st.va = column(o.a);
      st.vb = column(o.b);
    } else if constexpr (std::is_same_v<T, op::ScalarBroadcastAdd>) {
      st.code = StepCode::ScalarBroadcastAdd;
      st.a = scalar(o.s);
      st.va = column(o.v);
    } else {
      st.code = StepCode::ScalarBroadcast;
      st.a = scalar(o.s);
    }
    st.out = own_column();
  }

  // intercept + sum of coefficient times data column: the terms go to linear_terms.
  void lower_fused_linear(const op::FusedLinearMu& o) {
    if (o.coefs.size() != o.cols.size()) {
      internal_error("fused linear mean with unequal coefficient and column counts");
    }
    st.code = StepCode::FusedLinearMu;
    st.a = o.intercept ? scalar(*o.intercept) : kNoNode;
    st.start = e.linear_terms.size();
    st.count = o.coefs.size();
    for (std::size_t k = 0; k < o.coefs.size(); ++k) {
      data_column(o.cols[k], st.rows);
      e.linear_terms.push_back(LinearTerm{scalar(o.coefs[k]), o.cols[k]});
    }
    st.out = own_column();
  }

  // A matrix times a coordinate block (plus an intercept), its shape checked once here.
  void lower_matvec(const op::MatVecMul& o) {
    if (o.matrix >= graph.matrices.size()) internal_error("matrix index out of range");
    const MatrixData& m = graph.matrices[o.matrix];
    if (m.nrows != 0 && m.ncols > std::numeric_limits<std::size_t>::max() / m.nrows) {
      internal_error("matrix shape overflows");
    }
    if (m.data.size() != m.nrows * m.ncols || m.ncols != o.count) {
      internal_error("matrix " + std::to_string(o.matrix) + " of shape " +
                     std::to_string(m.nrows) + "x" + std::to_string(m.ncols) + " with " +
                     std::to_string(m.data.size()) + " entries does not fit a product " + "over " +
                     std::to_string(o.count) + " coordinates");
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
  }

  // A scalar prior density: operands, derivative mask and hoisted terms from its header. Terms
  // that depend on constant operands alone are computed here once (F::hoist).
  template <class T>
  void lower_scalar_prior(const T& o) {
    using F = PriorOfOp<T>;
    const auto operands = F::operands(o);
    NodeId* slots[4] = {&st.a, &st.b, &st.c, &st.d};
    st.code = ops::prior_step_code(prior_family_of<F>());
    bool hoist = F::kHoistMask != 0;
    double v[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < operands.size(); ++i) {
      *slots[i] = scalar(operands[i]);
      if (!is_constant(operands[i])) {
        st.push = static_cast<unsigned char>(st.push | operand_bit(i));
        if (F::kHoistMask & operand_bit(i)) hoist = false;
      }
      v[i] = e.values[operands[i]];
    }
    st.push = static_cast<unsigned char>(st.push & ~F::kFlat);
    st.hoisted = hoist;
    if (hoist) F::hoist(v, &st.k0, &st.k1);
    if constexpr (F::kSlots > 0) st.scratch = take_scratch(F::kSlots);
    if constexpr (F::kScaleOperand >= 0) scales.push_back(operands[F::kScaleOperand]);
  }

  // A normal likelihood over a mean column with a scalar sigma; the fusion passes may give it
  // its mean's work (fuse_normal_means) or turn it into an ObsLinearMean step.
  void lower_normal_obs(const op::NormalObsLogp& o) {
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
  }

  void lower_vector_normal_hyper(const op::VectorNormalHyperLogp& o) {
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
  }

  // A likelihood of any family: ObsLogp with scalar parameters, ObsColumnLogp where a parameter
  // is a column (or for the normal, whose scalar-parameter form is NormalObsLogp).
  void lower_obs(const op::ObsLogp& o) {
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
      return q < id && e.node_slots[q].kind != SlotKind::Scalar;
    });
    if (per_row || o.family == LikelihoodFamily::Normal) {
      // Parameters per observation: each row prepared with its own (ObsColumnLogp).
      st.code = StepCode::ObsColumnLogp;
      st.start = e.operand_refs.size();
      operand(o.mean);
      for (NodeId q : o.params) {
        rows_match(q, n);
        operand(q);
      }
      st.count = e.operand_refs.size() - st.start;
      st.k0 = o.family == LikelihoodFamily::Normal ? 0.0 : ops::obs_constant_sum(o, y, graph);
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
    st.k0 = ops::obs_constant_sum(o, y, graph);
    // d/d(mean) per row, then the two parameter derivatives.
    st.scratch = take_scratch(n + 2);
  }

  // A gather of a coordinate block by a row index, optionally weighted by a data column and
  // added to a base column. The mean run length of the index picks the reverse pass's scatter;
  // a computed base that nothing else reads is summed into in place.
  void lower_gather(const op::IndexGather& o) {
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
    affine_operands(o);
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
        e.node_slots[id] = NodeSlot{SlotKind::Column, st.va.index, true, n};
        st.out = st.va.index;
        shared[*o.base] = true;
        return;
      }
      if (st.va.computed) st.push = static_cast<unsigned char>(st.push | kPushA);
    }
    st.out = own_column();
  }

  // A prior density over a coordinate block with fixed parameters: one derivative slot per
  // coordinate; the parameters are kept in fixed_params, their terms hoisted.
  template <class T>
  void lower_block_prior(const T& o) {
    using F = PriorOfVectorOp<T>;
    block(o.start, o.count);
    st.code = ops::vector_prior_step_code(prior_family_of<F>());
    st.start = o.start;
    st.count = o.count;
    st.scratch = take_scratch(o.count);
    const auto q = F::vector_params(o);
    st.index = e.fixed_params.size();
    e.fixed_params.insert(e.fixed_params.end(), q.begin(), q.end());
    st.k0 = F::vector_norm(q.data());
  }

  // A coordinate block as a column of its (constrained or non-centred) values.
  void lower_block(const op::Block& o) {
    block(o.start, o.count);
    if ((o.transform.kind == TransformKind::Affine) != (o.loc && o.scale)) {
      internal_error("a block has a location and scale exactly when it is non-centred");
    }
    st.code = StepCode::Block;
    st.start = o.start;
    st.count = o.count;
    st.transform = o.transform;
    affine_operands(o);
    // Constrained values and dx/du (read_block).
    if (o.transform.kind != TransformKind::Identity) st.scratch = take_scratch(2 * o.count);
    st.out = own_column();
  }

  // An elementwise operation or a sum: its operands in operand_refs; a column result gets its
  // own column.
  template <class T>
  void lower_expression(const T& o) {
    st.start = e.operand_refs.size();
    lower_expression_step(o, st, [this](NodeId x) { operand(x); });
    st.count = e.operand_refs.size() - st.start;
    if constexpr (std::is_same_v<T, op::SumAll>) {
      st.rows = e.node_slots[o.a].rows;
    } else if (shape[id].column) {
      st.col_out = true;
      st.out = own_column();
    }
  }

  // Entries of a column picked by a fixed index (a group-level column read at each row's group);
  // the reverse routine scatters the adjoints back in row order.
  void lower_column_gather(const op::Gather& o) {
    st.code = StepCode::Gather;
    st.start = e.operand_refs.size();
    operand(o.src);  // refuses a source that is not an earlier node before reading its slot
    st.count = 1;
    const std::size_t src_rows = e.node_slots[o.src].rows;
    if (e.node_slots[o.src].kind == SlotKind::Scalar) internal_error("a gather from a scalar");
    for (std::uint32_t i : o.index) {
      if (i >= src_rows) internal_error("gather index outside its column");
    }
    st.rows = o.index.size();
    st.col_out = true;
    st.out = own_column();
  }

  // A prior density whose variate or parameters are columns: it runs over their rows.
  void lower_column_prior(const op::ColumnPriorLogp& o) {
    st.code = StepCode::ColumnPrior;
    st.kind = static_cast<unsigned char>(o.family);
    st.start = e.operand_refs.size();
    operand(o.x);  // refuses a variate that is not an earlier node before its shape is read
    const Shape rows = shape[o.x];
    st.rows = rows.rows;
    for (NodeId q : o.params) {
      operand(q);
      if (e.node_slots[q].kind != SlotKind::Scalar) {
        if (rows.column) rows_match(q, st.rows);
        st.rows = e.node_slots[q].rows;
      }
    }
    st.count = e.operand_refs.size() - st.start;
    if (st.count > 4) internal_error("a prior density with more than three parameters");
    st.scratch = take_scratch(st.rows * st.count);
  }

  // ---- Fusion passes ----

  // A scale read by normal densities has its logarithm and reciprocal taken once per call, right
  // after its value (a constant's were taken when it was lowered), so the densities divide by
  // nothing.
  void mark_scales() {
    for (NodeId s : scales) {
      if (step_of[s] != kNoStep) e.steps[step_of[s]].scale = true;
    }
  }

  // What the fusion passes need: the readers of each computed column, the Param steps (which
  // are dropped: coordinates are copied into their nodes before the forward pass and collected
  // after the reverse pass), and the terms.
  void prepare_fusion() {
    readers.assign(nn, 0);
    for (const EvalStep& s : e.steps) {
      for (const ColumnRef* r : {&s.va, &s.vb}) {
        if (r->computed) ++readers[r->node];
      }
    }
    for (const OperandRef& r : e.operand_refs) {
      if (r.computed) ++readers[r.node];
    }
    assigned.assign(nn, false);
    removed.assign(e.steps.size(), false);
    for (std::size_t i = 0; i < e.steps.size(); ++i) {
      if (e.steps[i].code == StepCode::Param) removed[i] = true;
    }
    // Terms that no node reads are differentiated during the forward pass (see evaluate);
    // `reads` was counted before the lowering.
    is_term.assign(nn, false);
    for (NodeId t : graph.logp_terms) {
      if (t >= nn || e.node_slots[t].kind != SlotKind::Scalar) unreachable();
      is_term[t] = true;
    }
  }

  // Collects the parts of a linear mean from step `at` down: a sum, through VectorAdd and
  // ScalarBroadcastAdd nodes whose columns only it reads, of at most one matrix product, at most
  // one fused linear mean of columns and at most one intercept (as `w @ "X" + b * "x" + a`
  // compiles). False when the mean has any other form.
  bool linear_parts(std::size_t at, LinearParts& parts) const {
    const EvalStep& s = e.steps[at];
    auto intercept = [&](NodeId a) {
      if (a == kNoNode) return true;
      if (parts.icpt != kNoNode) return false;
      parts.icpt = a;
      return true;
    };
    auto operand_parts = [&](const ColumnRef& c) {
      if (!c.computed || readers[c.node] != 1) return false;
      parts.inner.push_back(step_of[c.node]);
      return linear_parts(step_of[c.node], parts);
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
        return intercept(s.a) && operand_parts(s.va);
      case StepCode::VectorAdd:
        return operand_parts(s.va) && operand_parts(s.vb);
      default:
        return false;
    }
  }

  // The gathers over a likelihood's mean column, outermost first, each adding to its base in
  // place (a base that nothing else reads) or starting the mean. Returns the step of the
  // innermost base (kNoStep: the gathers start the mean), or false when a gather is not built
  // in place.
  bool gather_chain(const EvalStep& lik, std::vector<std::size_t>& chain, std::size_t& at) const {
    chain.clear();
    at = step_of[lik.va.node];
    while (at != kNoStep && e.steps[at].code == StepCode::IndexGather) {
      const EvalStep& gs = e.steps[at];
      chain.push_back(at);
      if (gs.a == kNoNode) {
        at = kNoStep;
      } else if (gs.va.computed && gs.out == gs.va.index) {
        at = step_of[gs.a];
      } else {
        return false;
      }
    }
    return true;
  }

  // The blocking of a plan's rows: sub-blocks that stay in L1, tasks of enough entries (and at
  // most kMaxTasks), and each task's slot of sums.
  static void block_plan(LinearMeanPlan& plan) {
    const std::size_t n = plan.rows;
    const std::size_t width = plan.count + plan.term_count + plan.gather_count + 1;
    plan.sub_rows =
        std::clamp<std::size_t>(ops::kSubEntries / width, 16, ops::kMaxSubRows) / 4 * 4;
    const std::size_t by_entries = (ops::kTaskEntries + width - 1) / width;
    const std::size_t by_count = (n + ops::kMaxTasks - 1) / ops::kMaxTasks;
    // A task zeroes and the total adds its sums per gathered entry: a task has at least as many
    // rows as those, so that work stays below a pass over the rows.
    const std::size_t rows = std::max({by_entries, by_count, plan.gather_entries});
    plan.task_rows = (rows + plan.sub_rows - 1) / plan.sub_rows * plan.sub_rows;
    plan.tasks = (n + plan.task_rows - 1) / plan.task_rows;
    plan.stride = 4 + plan.count + plan.term_count + plan.gather_entries;
  }

  // Sufficient statistics of a normal plan without gathers (see normal_stats.hpp); false where
  // they are not usable. The plan then has no row tasks and its mean column is not formed.
  bool attach_stats(LinearMeanPlan& plan, NodeId icpt, NodeId mean) {
    std::vector<const double*> columns;
    for (std::size_t q = 0; q < plan.term_count; ++q) {
      columns.push_back(graph.data[e.linear_terms[plan.term_start + q].column].data());
    }
    const double* mat =
        plan.matrix == kNoMatrix ? nullptr : graph.matrices[plan.matrix].data.data();
    NormalLinearStats built = normal_linear_stats(graph.obs_data[plan.obs].data(), plan.rows, mat,
                                                  plan.count, columns, icpt != kNoNode);
    if (!built.usable) return false;
    plan.tasks = 0;
    plan.stats = e.normal_stats.size();
    plan.stats_scratch = n_scratch;
    n_scratch += 3 * built.width;
    e.normal_stats.push_back(std::move(built));
    e.node_slots[mean].formed = false;
    return true;
  }

  // A likelihood term that no node reads, over a linear mean whose columns only it reads: one
  // blocked pass (LinearMeanPlan), or for the normal family sufficient statistics where they
  // pay. A normal likelihood over columns alone without statistics keeps its own step (see
  // fuse_normal_means). Gathers built in place over such a mean (of any family), over a
  // broadcast scalar or over nothing join the pass. Only the likelihood's own mean column is
  // written.
  void plan_linear_means() {
    std::vector<std::size_t> chain;
    for (EvalStep& s : e.steps) {
      const bool normal = s.code == StepCode::NormalObsLogp;
      if ((!normal && s.code != StepCode::ObsLogp) || !s.va.computed ||
          readers[s.va.node] != 1 || !is_term[s.id] || reads[s.id] != 0) {
        continue;
      }
      std::size_t at = kNoStep;
      if (!gather_chain(s, chain, at)) continue;
      const bool gathered = !chain.empty();
      LinearParts parts;
      if (at != kNoStep) {
        if (gathered && e.steps[at].code == StepCode::ScalarBroadcast) {
          parts.icpt = e.steps[at].a;  // the gathers add to a broadcast scalar
        } else if (!linear_parts(at, parts) ||
                   (parts.prod == kNoStep && parts.cols == kNoStep)) {
          continue;
        }
      }
      fuse_linear_mean(s, normal, chain, at, parts);
    }
  }

  // Builds the plan of likelihood step `s` over the parts found, and turns the step into
  // ObsLinearMean; the steps it replaces are removed and their columns' adjoints left unread.
  void fuse_linear_mean(EvalStep& s, bool normal, const std::vector<std::size_t>& chain,
                        std::size_t at, const LinearParts& parts) {
    const bool gathered = !chain.empty();
    LinearMeanPlan plan;
    const std::size_t n = s.rows;
    plan.rows = n;
    plan.obs = s.index;
    plan.trials = s.trials;
    const NodeId icpt = parts.icpt;
    if (parts.prod != kNoStep) {
      const EvalStep& prod = e.steps[parts.prod];
      plan.matrix = prod.index;
      plan.start = prod.start;
      plan.count = prod.count;
      plan.transform = prod.transform;
      plan.coefs = prod.scratch;
    }
    if (parts.cols != kNoStep) {
      plan.term_start = e.steps[parts.cols].start;
      plan.term_count = e.steps[parts.cols].count;
    }
    // Sufficient statistics cover a mean without gathers.
    const bool stats = normal && !gathered && options.sufficient_statistics &&
                       normal_linear_stats_pay(n, plan.count + plan.term_count + 1);
    if (normal && !stats && !gathered && parts.prod == kNoStep) return;
    plan.gather_start = e.linear_gathers.size();
    plan.gather_count = chain.size();
    for (std::size_t c = chain.size(); c-- > 0;) {
      const std::size_t q = e.linear_gathers.size() - plan.gather_start;
      if (q != 0 && q < 64 &&
          ops::gather_rows(graph, e.linear_gathers.back()) ==
              ops::gather_rows(graph, e.steps[chain[c]])) {
        plan.index_shared |= std::uint64_t{1} << q;
      }
      e.linear_gathers.push_back(e.steps[chain[c]]);
      plan.gather_entries += e.steps[chain[c]].count;
    }
    block_plan(plan);
    if (stats && !attach_stats(plan, icpt, s.va.node) && parts.prod == kNoStep) {
      return;  // the normal's fused columns keep their own step
    }
    // One slot per task and one for their total.
    plan.parts = n_scratch;
    n_scratch += (plan.tasks + 1) * plan.stride;
    s.code = StepCode::ObsLinearMean;
    s.a = icpt;
    s.out = gathered ? e.steps[chain.front()].out : e.steps[at].out;
    s.index = e.linear_means.size();
    e.linear_means.push_back(plan);
    assigned[s.va.node] = true;
    for (std::size_t c : chain) {
      assigned[e.steps[c].id] = true;
      removed[c] = true;
    }
    if (at != kNoStep) {
      assigned[e.steps[at].id] = true;
      removed[at] = true;
    }
    for (std::size_t i : parts.inner) {
      assigned[e.steps[i].id] = true;
      removed[i] = true;
    }
  }

  // Fuses each normal likelihood with a mean column that nothing else reads: a broadcast scalar
  // (NormalObsScalarMean) or a fused linear mean (NormalObsLinearMean) is computed, read and
  // differentiated at the likelihood's step, its column adjoint never stored; with any other
  // such mean the likelihood writes the column's adjoint instead of adding to it. The mean's
  // operands all precede it, so computing it at the likelihood's position changes no value.
  void fuse_normal_means() {
    for (EvalStep& s : e.steps) {
      if (s.code != StepCode::NormalObsLogp || !s.va.computed || readers[s.va.node] != 1) continue;
      assigned[s.va.node] = true;
      const std::size_t at = step_of[s.va.node];
      const EvalStep& mean = e.steps[at];
      if (mean.code == StepCode::ScalarBroadcast) {
        s.code = StepCode::NormalObsScalarMean;
        s.a = mean.a;
        s.out = mean.out;
        removed[at] = true;
      } else if (mean.code == StepCode::FusedLinearMu) {
        s.code = StepCode::NormalObsLinearMean;
        s.a = mean.a;
        s.start = mean.start;
        s.count = mean.count;
        s.out = mean.out;
        // Half the sum of squares, the intercept's sum, one sum per coefficient.
        s.scratch = n_scratch;
        n_scratch += 2 + mean.count;
        removed[at] = true;
      } else {
        s.assign = true;
      }
    }
  }

  // The program: the steps the fusion passes kept, in graph order, each scale followed by its
  // Scale step.
  void order_program() {
    std::vector<EvalStep> program;
    for (std::size_t i = 0; i < e.steps.size(); ++i) {
      if (!removed[i]) program.push_back(e.steps[i]);
      if (e.steps[i].scale) {
        EvalStep sc;
        sc.code = StepCode::Scale;
        sc.id = e.steps[i].id;
        program.push_back(sc);
      }
    }
    e.steps = std::move(program);
    // Terms that no node reads are differentiated during the forward pass (see evaluate); the
    // reverse pass visits the others.
    for (std::size_t i = 0; i < e.steps.size(); ++i) {
      EvalStep& s = e.steps[i];
      s.eager = s.code != StepCode::Scale && is_term[s.id] && reads[s.id] == 0;
      if (!s.eager) e.reverse_order.push_back(i);
    }
  }

  // The column adjoints each call zeroes: every column whose adjoint is added to, merged into
  // contiguous ranges. Columns whose reader writes their adjoint (assigned) and columns shared
  // with an in-place gather (zeroed through the gather's column) are left out.
  void plan_column_resets() {
    for (NodeId n = 0; n < nn; ++n) {
      const std::size_t rows = e.node_slots[n].rows;
      if (e.node_slots[n].kind != SlotKind::Column || assigned[n] || shared[n] || rows == 0) {
        continue;
      }
      const std::size_t off = e.node_slots[n].offset;
      if (!e.col_resets.empty() && e.col_resets.back().second == off) {
        e.col_resets.back().second = off + rows;
      } else {
        e.col_resets.emplace_back(off, off + rows);
      }
    }
  }

  // The terms, the discrete coordinates, and the working storage, sized once.
  void size_buffers() {
    e.terms = graph.logp_terms;
    for (const DiscreteCoordinate& c : graph.discrete_coords) {
      if (c.index >= np) internal_error("discrete coordinate outside the position vector");
      e.discrete_coords.push_back(c.index);
    }
    e.col_values.assign(n_column_entries, 0.0);
    e.col_adjoints.assign(n_column_entries, 0.0);
    e.adjoints.assign(nn, 0.0);
    e.adjoint_seed.assign(nn, 0.0);
    for (NodeId t : e.terms) e.adjoint_seed[t] = 1.0;
    e.grad.assign(np, 0.0);
    e.scratch.assign(n_scratch, 0.0);
  }
};

}  // namespace

Evaluator::Evaluator(const Graph& graph, EvaluatorOptions options) {
  n_obs = graph.common_rows();
  Lowering low(*this, graph, options);
  low.count_reads();
  low.lower_nodes();
  low.mark_scales();
  low.prepare_fusion();
  low.plan_linear_means();
  low.fuse_normal_means();
  low.order_program();
  low.plan_column_resets();
  low.size_buffers();
}

}  // namespace vorpex
