// The compiled model: an append-only list of operation nodes over one unconstrained position vector.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "families/likelihood_family.hpp"
#include "ops/elementwise.hpp"

namespace vorpex {

using NodeId = std::size_t;

// The prior families (families/registry.hpp lists them).
enum class PriorFamily : unsigned char;

enum class TransformKind { Identity, Log, Logit, Interval, Affine };

// Marks an Affine transform's location or scale as the fixed number in lo or hi.
inline constexpr std::size_t kNoCoord = static_cast<std::size_t>(-1);

// How a coordinate u maps to a parameter value x. lo/hi are the bounds of Interval. Affine is
// the non-centred form of a normal prior, x = loc + scale * u: loc is the value of coordinate
// loc_coord (an earlier one) or, when that is kNoCoord, the number lo; scale likewise from
// scale_coord or hi. The graph computes that x with ordinary nodes, so the evaluator sees u as an
// unconstrained coordinate with no Jacobian; the transform is what maps draws to the scale the
// user declared and back.
struct Transform {
  TransformKind kind = TransformKind::Identity;
  double lo = 0.0;
  double hi = 0.0;
  std::size_t loc_coord = kNoCoord;
  std::size_t scale_coord = kNoCoord;

  static Transform identity() { return {}; }
  static Transform log() { return {TransformKind::Log, 0.0, 0.0}; }
  static Transform logit() { return {TransformKind::Logit, 0.0, 0.0}; }
  static Transform interval(double lo, double hi) { return {TransformKind::Interval, lo, hi}; }
  static Transform affine(std::size_t loc_coord, double loc, std::size_t scale_coord,
                          double scale) {
    return {TransformKind::Affine, loc, scale, loc_coord, scale_coord};
  }
};

// x = transform(u) for a transform that reads no other coordinate (InternalError for Affine).
double constrain(const Transform& t, double u);

// Whether transform t of coordinate j reads only coordinates before j (true unless Affine).
bool reads_only_earlier(const Transform& t, std::size_t j);

// The location and scale of coordinate j's Affine transform, read from the constrained values x
// of earlier coordinates or taken from the transform's fixed numbers.
std::pair<double, double> affine_loc_scale(const Transform& t, std::size_t j, const double* x);

// x_j = transforms[j](u_j), where an Affine transform reads its location and scale from the
// entries of x before j (already constrained).
double constrain_at(const std::vector<Transform>& transforms, std::size_t j, double u,
                    const double* x);

// Maps a whole position to the constrained scale, coordinate by coordinate in order; x may be u.
void constrain_position(const std::vector<Transform>& transforms, const double* u, double* x);

// Support of a discrete coordinate: {0, 1} (a Bernoulli parameter) or {0, 1, 2, ...} (Poisson).
enum class DiscreteKind { Binary, Count };

// A coordinate that takes integer values only. The samplers never move it along a trajectory;
// it is updated by its own Gibbs or Metropolis step (see discrete.hpp).
struct DiscreteCoordinate {
  std::size_t index = 0;
  DiscreteKind kind = DiscreteKind::Binary;
};

struct MatrixData {
  std::vector<double> data;  // row-major, entry (i, j) at i * ncols + j
  std::size_t nrows = 0;
  std::size_t ncols = 0;
};

// Operation kinds. Operands are node ids unless stated otherwise.
namespace op {
struct Param { std::size_t index; };
struct Constant { double value; };
struct Data { std::size_t column; };
struct Add { NodeId a, b; };
struct Mul { NodeId a, b; };
struct Sub { NodeId a, b; };
struct Div { NodeId a, b; };
struct Neg { NodeId a; };
struct Exp { NodeId a; };
struct Log { NodeId a; };
struct Sigmoid { NodeId a; };
struct Square { NodeId a; };
struct ScalarMulData { NodeId s, v; };
struct VectorAdd { NodeId a, b; };
struct ScalarBroadcastAdd { NodeId s, v; };
struct ScalarBroadcast { NodeId s; std::size_t rows = 0; };
struct NormalLogp { NodeId x, mu, sigma; };
struct NormalObsLogp { NodeId mu, sigma; std::size_t obs; };
struct HalfNormalLogp { NodeId x, sigma; };
struct StudentTLogp { NodeId x, nu, mu, sigma; };
struct UniformLogp { NodeId x, lo, hi; };
struct BernoulliLogp { NodeId x, p; };
struct PoissonLogp { NodeId k, lambda; };
struct GammaLogp { NodeId x, alpha, beta; };
struct BetaLogp { NodeId x, alpha, beta; };
struct FusedLinearMu {
  std::optional<NodeId> intercept;
  std::vector<NodeId> coefs;
  std::vector<std::size_t> cols;
};
// intercept + M * constrain(u[start .. start+count)). The transform is the block's own, so a
// positive or bounded parameter vector enters the product on its constrained scale.
struct MatVecMul {
  std::size_t matrix;
  std::size_t start;
  std::size_t count;
  std::optional<NodeId> intercept;
  Transform transform;
};
// Row i reads entry index[i] of constrain(u[start .. start+count)), times data[column][i] when
// a column is given, plus row i of column node `base` when one is given: a group effect (or a
// varying slope) indexed by each row's group number, added to the rest of a mean. Every index
// entry is below count; the transform is the block's own, as for MatVecMul. A non-centred
// (Affine) block's entries are loc + scale * u with loc and scale the values of those nodes.
struct IndexGather {
  std::vector<std::uint32_t> index;
  std::size_t start;
  std::size_t count;
  std::optional<std::size_t> column;
  Transform transform;
  std::optional<NodeId> base;
  std::optional<NodeId> loc;
  std::optional<NodeId> scale;
};
struct VectorNormalLogp { std::size_t start, count; double mu, sigma; };
// A normal density over a coordinate block whose mu and sigma are nodes (a hierarchical vector).
struct VectorNormalHyperLogp { std::size_t start, count; NodeId mu, sigma; };
struct VectorHalfNormalLogp { std::size_t start, count; double sigma; };
struct VectorStudentTLogp { std::size_t start, count; double nu, mu, sigma; };
struct VectorGammaLogp { std::size_t start, count; double alpha, beta; };
struct VectorBetaLogp { std::size_t start, count; double alpha, beta; };
struct VectorUniformLogp { std::size_t start, count; double lo, hi; };
struct FlatLogp { NodeId x; };
struct HalfFlatLogp { NodeId x; };
struct HalfCauchyLogp { NodeId x, sigma; };
struct HalfStudentTLogp { NodeId x, nu, sigma; };
struct VectorFlatLogp { std::size_t start, count; };
struct VectorHalfFlatLogp { std::size_t start, count; };
struct VectorHalfCauchyLogp { std::size_t start, count; double sigma; };
struct VectorHalfStudentTLogp { std::size_t start, count; double nu, sigma; };
struct CauchyLogp { NodeId x, mu, sigma; };
struct ExponentialLogp { NodeId x, rate; };
struct LognormalLogp { NodeId x, mu, sigma; };
struct InverseGammaLogp { NodeId x, alpha, beta; };
struct LaplaceLogp { NodeId x, mu, scale; };
struct VectorCauchyLogp { std::size_t start, count; double mu, sigma; };
struct VectorExponentialLogp { std::size_t start, count; double rate; };
struct VectorLognormalLogp { std::size_t start, count; double mu, sigma; };
struct VectorInverseGammaLogp { std::size_t start, count; double alpha, beta; };
struct VectorLaplaceLogp { std::size_t start, count; double mu, scale; };
// A coordinate block as a column: constrain(u[start .. start + count)) with the block's own
// transform; a non-centred (Affine) block's entries are loc + scale * u.
struct Block {
  std::size_t start;
  std::size_t count;
  Transform transform;
  std::optional<NodeId> loc;
  std::optional<NodeId> scale;
};
// Elementwise operations over scalars and columns; a column result has the length of its column
// operands (all equal), a scalar operand is broadcast.
struct Unary { UnaryFn fn; NodeId a; };
struct Binary { BinaryFn fn; NodeId a, b; };
struct Power { NodeId a; double exponent; };
struct Compare { CompareOp op; NodeId a, b; };  // 1.0 where it holds, else 0.0
struct Where { NodeId cond, then, otherwise; };
struct SumAll { NodeId a; };  // the sum of a column's entries: a scalar
// Row i is entry index[i] of column src (every entry below src's length).
struct Gather { NodeId src; std::vector<std::uint32_t> index; };
// The density of prior family `family` at x, given its parameters in header order, summed over
// rows; x and any parameter may be columns (of one length) or scalars. A row whose scale
// parameter is not positive gives -inf.
struct ColumnPriorLogp {
  PriorFamily family;
  NodeId x;
  std::vector<NodeId> params;
};
// A likelihood over observed vector `obs`: the mean column (eta for the log- and logit-link
// families) and the family's parameters, in the order its header gives (families/registry.hpp;
// the normal's one parameter is sigma). A family that reads trial counts (ReadsTrials) reads them
// from data column `trials`; the others have none. Parameters may be columns of the observed
// vector's length (per-observation scales); the normal family with scalar parameters has its
// own node (NormalObsLogp).
struct ObsLogp {
  LikelihoodFamily family;
  NodeId mean;
  std::vector<NodeId> params;
  std::size_t obs;
  std::optional<std::size_t> trials = std::nullopt;
};
}  // namespace op

using Op = std::variant<op::Param, op::Constant, op::Data, op::Add, op::Mul, op::Sub, op::Div,
                        op::Neg, op::Exp, op::Log, op::Sigmoid, op::Square, op::ScalarMulData,
                        op::VectorAdd, op::ScalarBroadcastAdd, op::ScalarBroadcast,
                        op::NormalLogp, op::NormalObsLogp, op::HalfNormalLogp, op::StudentTLogp,
                        op::UniformLogp, op::BernoulliLogp, op::PoissonLogp, op::GammaLogp,
                        op::BetaLogp, op::FusedLinearMu, op::MatVecMul, op::VectorNormalLogp,
                        op::VectorHalfNormalLogp, op::VectorStudentTLogp, op::VectorGammaLogp,
                        op::VectorBetaLogp, op::VectorUniformLogp, op::ObsLogp,
                        op::VectorNormalHyperLogp, op::IndexGather,
                        op::FlatLogp, op::HalfFlatLogp, op::HalfCauchyLogp, op::HalfStudentTLogp,
                        op::VectorFlatLogp, op::VectorHalfFlatLogp, op::VectorHalfCauchyLogp,
                        op::VectorHalfStudentTLogp, op::CauchyLogp, op::ExponentialLogp,
                        op::LognormalLogp, op::InverseGammaLogp, op::LaplaceLogp,
                        op::VectorCauchyLogp, op::VectorExponentialLogp, op::VectorLognormalLogp,
                        op::VectorInverseGammaLogp, op::VectorLaplaceLogp, op::Block,
                        op::Unary, op::Binary, op::Power, op::Compare, op::Where, op::SumAll,
                        op::ColumnPriorLogp, op::Gather>;

// A node's shape: a scalar, or a column of `rows` entries.
struct Shape {
  bool column = false;
  std::size_t rows = 1;
  friend bool operator==(const Shape&, const Shape&) = default;
};

struct Node {
  Op op;
  std::optional<std::string> name;
  NodeId id;
};

// One likelihood node: its mean column, its scale (the normal's sigma; the first parameter of
// other families, or the mean when they have none), the length of its observed vector, its
// family, all its scalar parameters and the observed vector's index.
struct ObsPredictor {
  NodeId mu;
  NodeId sigma;
  std::size_t n_obs;
  LikelihoodFamily family = LikelihoodFamily::Normal;
  std::vector<NodeId> params;
  std::size_t obs = 0;
  std::optional<std::size_t> trials = std::nullopt;  // data column of the trial counts
};

struct Graph {
  std::vector<Node> nodes;
  std::vector<std::vector<double>> data;
  std::vector<std::vector<double>> obs_data;
  std::vector<MatrixData> matrices;
  std::vector<std::string> param_names;
  std::vector<Transform> transforms;
  std::vector<NodeId> logp_terms;
  std::unordered_map<std::string, NodeId> name_index;
  std::size_t n_params = 0;
  // The discrete coordinates in declaration order; every other coordinate is continuous.
  std::vector<DiscreteCoordinate> discrete_coords;

  NodeId add_node(Op op, std::optional<std::string> name = std::nullopt);
  NodeId add_constant(double c);
  NodeId add(NodeId a, NodeId b);
  NodeId add_data(const std::string& name, std::vector<double> values);
  std::size_t store_data_vec(std::vector<double> values);
  std::size_t add_obs_data(std::vector<double> values);
  std::size_t store_matrix(std::vector<double> values, std::size_t nrows, std::size_t ncols);
  NodeId add_param_with_transform(const std::string& name, Transform transform);
  // A scalar parameter with integer values: Identity transform, recorded in discrete_coords.
  NodeId add_discrete_param(const std::string& name, DiscreteKind kind);
  std::size_t add_vector_params_with_transform(const std::string& name, std::size_t count,
                                               Transform transform);
  std::size_t add_vector_params(const std::string& name, std::size_t count);
  std::optional<NodeId> node_by_name(const std::string& name) const;
  NodeId vector_add(NodeId a, NodeId b);
  NodeId scalar_mul_data(NodeId s, NodeId v);
  // rows 0: the graph's common length (common_rows()).
  NodeId scalar_broadcast(NodeId s, std::size_t rows = 0);
  NodeId scalar_broadcast_add(NodeId s, NodeId v);
  NodeId fused_linear_mu(std::vector<NodeId> coefs, std::vector<std::size_t> cols,
                         std::optional<NodeId> intercept);
  // The block's transform is read from `transforms[start]` (Identity for an empty block).
  NodeId mat_vec_mul(std::size_t matrix, std::size_t start, std::size_t count,
                     std::optional<NodeId> intercept);
  // The same product reading the block's raw coordinates (the non-centred z of an Affine block).
  NodeId mat_vec_mul_raw(std::size_t matrix, std::size_t start, std::size_t count);
  // Gathers entry index[i] of the block [start, start + count) for row i, times data column
  // `column` when given, plus column node `base` when given. The block's transform is read as
  // for mat_vec_mul; a non-centred block needs `loc_scale`, the nodes of its mu and sigma.
  NodeId index_gather(std::vector<std::uint32_t> index, std::size_t start, std::size_t count,
                      std::optional<std::size_t> column, std::optional<NodeId> base = std::nullopt,
                      std::optional<std::pair<NodeId, NodeId>> loc_scale = std::nullopt);
  NodeId normal_obs_logp(NodeId mu, NodeId sigma, std::size_t obs);
  NodeId vector_normal_logp(std::size_t start, std::size_t count, double mu, double sigma);
  NodeId vector_normal_hyper_logp(std::size_t start, std::size_t count, NodeId mu, NodeId sigma);
  NodeId vector_half_normal_logp(std::size_t start, std::size_t count, double sigma);
  NodeId vector_student_t_logp(std::size_t start, std::size_t count, double nu, double mu,
                               double sigma);
  NodeId vector_gamma_logp(std::size_t start, std::size_t count, double alpha, double beta);
  NodeId vector_beta_logp(std::size_t start, std::size_t count, double alpha, double beta);
  NodeId vector_uniform_logp(std::size_t start, std::size_t count, double lo, double hi);
  // `trials`: the data column of the trial counts, for a family that reads them.
  NodeId obs_logp(LikelihoodFamily family, NodeId mean, std::vector<NodeId> params,
                  std::size_t obs, std::optional<std::size_t> trials = std::nullopt);
  // The length of the first data column, else of the first observed vector, else the first
  // matrix's row count (0 for none): the length of a broadcast made without its own.
  std::size_t common_rows() const;
  // The shape of every node's value, from its operation and its operands' shapes. Throws
  // InternalError for an operand that is not an earlier node, and for columns of different
  // lengths that one node combines.
  std::vector<Shape> shapes() const;
  // The normal likelihoods, in node order.
  std::vector<ObsPredictor> normal_obs_predictors() const;
  // Every likelihood of any family, in node order.
  std::vector<ObsPredictor> obs_predictors() const;
};

// A parameter of a density's node: a node as it is, a fixed value as a new constant node.
inline NodeId param_node(Graph&, NodeId id) { return id; }
inline NodeId param_node(Graph& g, double value) { return g.add_constant(value); }

// A positive parameter sampled on the log scale: x = exp(u), the density node Op{x, q...} (fixed
// values of q become constant nodes, in order) and the log-Jacobian u of x = exp(u) as terms.
// Returns x.
template <class Op, class T, std::size_t N>
NodeId add_log_scale_prior(Graph& g, const std::string& name, const std::array<T, N>& q) {
  const NodeId u = g.add_param_with_transform(name, Transform::log());
  const NodeId x = g.add_node(op::Exp{u});
  const NodeId density =
      std::apply([&](const auto&... v) { return g.add_node(Op{x, param_node(g, v)...}); }, q);
  g.logp_terms.push_back(density);
  g.logp_terms.push_back(u);
  return x;
}

}  // namespace vorpex
