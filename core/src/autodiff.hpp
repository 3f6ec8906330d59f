// Log density and gradient of a Graph by one forward and one reverse-mode pass.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "families/registry.hpp"
#include "graph.hpp"
#include "kernels.hpp"
#include "normal_stats.hpp"
#include "special.hpp"

namespace vorpex {

double beta_logp_scalar(double x, double alpha, double beta);
double student_t_logp_scalar(double x, double nu, double mu, double sigma);

enum class SlotKind { Scalar, Data, Column };

// Marks an absent operand (an optional intercept) in an EvalStep.
inline constexpr NodeId kNoNode = static_cast<NodeId>(-1);

// Operation of one step of the evaluator's compiled program (see EvalStep).
// Each prior family has two: Prior<Family>, its scalar density, and VectorPrior<Family>, its
// density over a coordinate block (unused by the discrete families), in registry order.
#define VORPEX_PRIOR_STEP_CODES(name, type) Prior##name, VectorPrior##name,
enum class StepCode : unsigned char {
  Param, Scale, Add, Mul, Sub, Div, Neg, Exp, Log, Sigmoid, Square,
  ScalarMulData, VectorAdd, ScalarBroadcastAdd, ScalarBroadcast, FusedLinearMu, MatVecMul,
  NormalObsLogp, NormalObsScalarMean, NormalObsLinearMean,
  VORPEX_PRIOR_FAMILIES(VORPEX_PRIOR_STEP_CODES)
  ObsLogp, VectorNormalHyperLogp, ObsLinearMean, IndexGather,
  // Expression steps (ops/column_steps.hpp): their operands are EvalStep::count entries of
  // Evaluator::operand_refs from EvalStep::start.
  Block, Unary, Binary, Power, Compare, Where, SumAll, ColumnPrior, ObsColumnLogp, Gather,
};
#undef VORPEX_PRIOR_STEP_CODES

// A column operand: a graph data column (computed = false, index into Graph::data) or a computed
// column (computed = true, offset into Evaluator::col_values).
struct ColumnRef {
  std::size_t index = 0;
  bool computed = false;
  NodeId node = 0;
};

// One node of the graph with its operands resolved and its constant work done once, when the
// evaluator is created. Constant, Data and Param nodes have no step (coordinates are copied in
// before the forward pass and collected after the reverse pass). A normal likelihood whose mean
// column is read by nothing else takes over that column's step (NormalObsScalarMean for a
// broadcast scalar, NormalObsLinearMean for a fused linear mean), so the column is computed,
// read and differentiated in one place (that column's adjoint is not stored); with any other
// sole-reader mean it writes the column's adjoint instead of adding to it (assign). A likelihood
// of any family that no node reads, over a sole-reader matrix product (with an intercept added
// by the product or by a broadcast add over it), or a generic family over a fused linear mean,
// becomes one ObsLinearMean step: one blocked pass over the rows (see LinearMeanPlan). So does a
// likelihood of any family over a chain of gathers built in place over one of those means, a
// broadcast scalar or nothing: the gathered entries are added to the mean in the same pass.
struct EvalStep {
  StepCode code = StepCode::Param;
  bool scale = false;       // a Scale step follows: the node is a scale read by normal densities
  bool hoisted = false;     // the hyperparameters are constants: k0 (and k1) hold their terms
  bool assign = false;      // NormalObsLogp: the mean's column adjoint is written, not added to
  bool eager = false;       // a term no node reads: differentiated in the forward pass
  bool weighted = false;    // IndexGather: data column `index` multiplies each gathered entry
  unsigned char push = 0;   // bit i set: operand i (a, b, c, d) receives a derivative
  LikelihoodFamily family = LikelihoodFamily::Normal;  // ObsLogp: the observation family
  // What a scalar step reads comes first, within one cache line.
  NodeId id = 0;
  NodeId a = 0, b = 0, c = 0, d = 0;  // scalar operands; kNoNode where absent
  std::size_t scratch = 0;            // offset of this step's slots in Evaluator::scratch
  double k0 = 0.0, k1 = 0.0;
  ColumnRef va, vb;                   // column operands
  std::size_t out = 0;                // own column's offset in col_values
  std::size_t index = 0;              // Param coordinate, data/obs/matrix index, fixed_params offset
  std::size_t start = 0, count = 0;   // coordinate block; linear terms [start, start + count)
  Transform transform;
  // ObsLogp of a family that reads trial counts: their graph.data column (kNoTrials: none).
  std::size_t trials = static_cast<std::size_t>(-1);
  std::size_t rows = 1;   // the rows the step runs over: its column's or its observations' count
  bool col_out = false;   // an expression step whose value is a column (at out), not a scalar
  unsigned char kind = 0;  // an expression step's function, operator or prior family
};

// An operand of an expression step: a scalar node, or a column (computed at offset `index` of
// col_values, or graph data column `index`).
struct OperandRef {
  NodeId node = 0;
  bool column = false;
  bool computed = false;
  std::size_t index = 0;
};

// One term coef * data[column] of a fused linear mean.
struct LinearTerm {
  NodeId coef;
  std::size_t column;
};

// The linear mean of an ObsLinearMean step: intercept (the step's operand a) + M constrain(u
// block) + the linear terms + the gathered entries, over observed vector `obs`. The rows are cut into tasks of
// task_rows rows, fixed by the shape alone, each worked through in sub-blocks of sub_rows rows
// that stay in the first-level cache while the mean, the family's d loglik / d mean and the
// transposed product over the block are formed. Each task sums into its own slot of `stride`
// doubles at scratch offset `parts` (loglik, the family's two parameter derivatives, the sum of
// d/dmean, M^T d, one sum per linear term, then for each gather the sums of d (times its weight)
// per entry of its block); the slots are added in task order, so the result has the same bits
// whichever threads run the tasks.
struct LinearMeanPlan {
  std::size_t obs = 0;
  std::size_t rows = 0;  // the observed vector's length
  std::size_t trials = static_cast<std::size_t>(-1);  // graph.data column of trial counts, or -1
  std::size_t matrix = static_cast<std::size_t>(-1);  // graph.matrices index; -1: no product
  std::size_t start = 0, count = 0;                    // the product's coordinate block
  Transform transform;
  std::size_t term_start = 0, term_count = 0;          // Evaluator::linear_terms range
  std::size_t gather_start = 0, gather_count = 0;      // Evaluator::linear_gathers range
  std::size_t gather_entries = 0;                      // the gathers' block lengths summed
  // Bit q (q < 64): gather q reads the same row indices as gather q - 1 (e.g. a["g"] and
  // b["g"] * "x"), so the two are added, and their adjoints scattered, in one pass over the rows.
  std::uint64_t index_shared = 0;
  std::size_t task_rows = 0, tasks = 0, sub_rows = 0;
  std::size_t parts = 0, stride = 0;
  std::size_t coefs = 0;  // scratch offset of the constrained block and its dx/du (transformed)
  // A normal likelihood whose sum of squares comes from sufficient statistics instead of a pass
  // over the rows: Evaluator::normal_stats index (-1: none), and the scratch offset of its
  // coefficients, their differences from the reference and Z^T r (3 x width doubles).
  std::size_t stats = static_cast<std::size_t>(-1);
  std::size_t stats_scratch = 0;
};

struct NodeSlot {
  SlotKind kind = SlotKind::Scalar;
  std::size_t offset = 0;  // Data: column index in graph.data; Column: offset in col_values
  bool formed = true;      // false: a mean column that sufficient statistics stand in for
  std::size_t rows = 1;    // a column's entries
};

// How an evaluator is compiled.
struct EvaluatorOptions {
  // A normal likelihood with a linear mean over fixed data (matrix product, columns, intercept)
  // that no other node reads takes its sum of squares and gradient from sufficient statistics
  // where they pay (normal_linear_stats_pay); its mean column is then not formed. Callers that
  // read mean columns (predictive draws, pointwise log-likelihood) turn this off.
  bool sufficient_statistics = true;
};

// Working storage for evaluating one graph. Sized once in the constructor; compute() allocates
// nothing. One evaluator per thread.
struct Evaluator {
  std::vector<NodeSlot> node_slots;
  std::vector<double> values;
  std::vector<double> col_values;
  std::vector<double> adjoints;
  std::vector<double> col_adjoints;
  std::vector<double> grad;
  std::vector<std::optional<NodeId>> param_nodes;
  std::size_t n_obs = 0;
  double logp = 0.0;

  // Compiled program and its working storage, built by the constructor and only overwritten by
  // compute(). Adjoints of Constant nodes and of fused mean columns are never read and stay 0.
  std::vector<EvalStep> steps;
  std::vector<LinearTerm> linear_terms;
  std::vector<double> scratch;      // per-step partial derivatives, transformed blocks
  std::vector<double> fixed_params; // the fixed parameters of block prior steps (at st.index)
  std::vector<double> log_values;   // ln of the nodes used as a normal scale, per node
  std::vector<double> inv_values;   // 1/value of the same nodes
  std::vector<NodeId> terms;        // copy of the graph's logp_terms
  std::vector<double> adjoint_seed; // what a call's adjoints start from: 1.0 at each term
  std::vector<std::pair<std::size_t, NodeId>> param_reads;  // (coordinate, Param node)
  std::vector<std::pair<std::size_t, std::size_t>> col_resets;  // col_adjoints ranges to zero
  std::vector<std::size_t> reverse_order;  // steps the reverse pass visits (all but eager ones)
  std::vector<std::size_t> discrete_coords;  // coordinates whose gradient entry is set to 0
  std::vector<LinearMeanPlan> linear_means;  // of the ObsLinearMean steps (EvalStep::index)
  std::vector<NormalLinearStats> normal_stats;  // of the plans with sufficient statistics
  // The IndexGather steps folded into the linear means, in the order each mean adds them; their
  // scratch holds the constrained block values and dx/du (read_block).
  std::vector<EvalStep> linear_gathers;
  std::vector<OperandRef> operand_refs;  // the operands of the expression steps
  // An ObsLinearMean step over at least this many entries (rows times terms, weighted) runs its
  // tasks on the worker pool (the calling thread helps; with every worker busy on other chains
  // it runs them all); below, on the calling thread. Either way the bits are the same. The default is
  // measured (gradient_cost, 2 cores): up to 2M entries, whose matrix stays in a cache, a second
  // thread gained nothing (speedups 0.77 to 1.24, median below 1); at 10M entries it gained
  // 1.1 to 1.4. The rows of the other families (an exp or a log each) count four times, so they
  // go to the pool from 1M entries: there, with both cores free, a split gradient of a logistic
  // or Poisson regression ran 1.4 to 2 times faster (gradient_cost's thread sweep), and below
  // 100k entries it lost up to 3 times. With as many chains as cores or more the pool's workers
  // are busy and a chain runs its row tasks itself, at the same cost.
  static constexpr std::size_t kDefaultParallelEntries = 4000000;
  std::size_t parallel_entries = kDefaultParallelEntries;
  // The data kernels' instruction set, taken when the evaluator is created.
  const kernels::Table* kernel_table = &kernels::active();

  // Throws InternalError when a column, observed vector or matrix is shorter than n_obs, a
  // matrix's shape does not match its node, an operand is not an earlier node of the right kind
  // (scalar or column), or a coordinate lies outside the position vector.
  explicit Evaluator(const Graph& graph, EvaluatorOptions options = {});

  // Afterwards `logp` holds the log density at u and `grad` its gradient, which is 0 at every
  // discrete coordinate of the graph. u has n_params entries.
  void compute(const Graph& graph, const double* u);
  void compute(const Graph& graph, const std::vector<double>& u) { compute(graph, u.data()); }
  // The log density at u alone (the forward pass; the same value as compute gives). Leaves `logp`
  // and `grad` as they were; for the discrete updates, which need no gradient.
  double log_density(const Graph& graph, const double* u);

  template <bool Gradient>
  double evaluate(const Graph& graph, const double* u);

  // Entry i of a column node after compute (Data or Column slot); InternalError for a scalar node
  // and for a mean column that is not formed (see EvaluatorOptions).
  double vec_elem(NodeId node, std::size_t i, const Graph& graph) const;
  // Entry i of a column node, or the value of a scalar node (the same at every i).
  double value_at(NodeId node, std::size_t i, const Graph& graph) const;
};

}  // namespace vorpex
