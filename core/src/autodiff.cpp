// Lowering of a Graph into the evaluator's compiled program (Evaluator's constructor). The
// program runs in evaluator.cpp; the op routines live in ops/.
#include "autodiff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>

#include "errors.hpp"
#include "families/registry.hpp"
#include "ops/buffers.hpp"
#include "ops/likelihoods.hpp"
#include "ops/linear_mean.hpp"
#include "ops/priors.hpp"

namespace vorpex {

namespace {

using namespace ops;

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

}  // namespace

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

}  // namespace vorpex
