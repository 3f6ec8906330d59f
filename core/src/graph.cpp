// Builders of the model graph: nodes, data tables, coordinates and their transforms.
#include "graph.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "errors.hpp"
#include "families/registry.hpp"

namespace vorpex {

// Maps an unconstrained value u to the coordinate's constrained value. Log gives exp(u), which is
// always positive. Logit gives a sigmoid in (0, 1). Interval scales that sigmoid onto (lo, hi):
// with lo = 2, hi = 6 and u = 0, the sigmoid is 0.5, so the result is 2 + 4 * 0.5 = 4. Affine
// cannot be handled here because it needs other coordinates' values, so it must go through
// constrain_at.
double constrain(const Transform& t, double u) {
  switch (t.kind) {
    case TransformKind::Identity:
      return u;
    case TransformKind::Log:
      return std::exp(u);
    case TransformKind::Logit:
      return 1.0 / (1.0 + std::exp(-u));
    case TransformKind::Interval:
      return t.lo + (t.hi - t.lo) * (1.0 / (1.0 + std::exp(-u)));
    case TransformKind::Affine:
      internal_error("an affine coordinate constrained without the position it reads");
  }
  // Reached only when kind is outside the enumerators above, since every listed case returns or
  // raises an error.
  internal_error("unknown transform kind");
}

// An affine coordinate may only read coordinates with a smaller index, or none at all (kNoCoord).
// Because of this, constraining coordinates in increasing order always finds its inputs already
// written. Every non-affine transform passes.
bool reads_only_earlier(const Transform& t, std::size_t j) {
  if (t.kind != TransformKind::Affine) return true;
  return (t.loc_coord == kNoCoord || t.loc_coord < j) &&
         (t.scale_coord == kNoCoord || t.scale_coord < j);
}

// Returns (loc, scale) for affine coordinate j. When no coordinate is named, the fixed values come
// from the transform's lo and hi fields. Example: with loc_coord = kNoCoord, lo = 0, scale_coord =
// 2 and j = 5, the result is (0, x[2]).
std::pair<double, double> affine_loc_scale(const Transform& t, std::size_t j, const double* x) {
  if (!reads_only_earlier(t, j)) {
    internal_error("an affine coordinate reads a coordinate that is not before it");
  }
  // x must already hold the constrained values of the coordinates before j. Those are the only
  // entries this reads.
  return {t.loc_coord == kNoCoord ? t.lo : x[t.loc_coord],
          t.scale_coord == kNoCoord ? t.hi : x[t.scale_coord]};
}

// Gives the constrained value of coordinate j. Non-affine kinds depend only on u. Affine kinds
// compute loc + scale * u, taking loc and scale from earlier entries of x.
double constrain_at(const std::vector<Transform>& transforms, std::size_t j, double u,
                    const double* x) {
  const Transform& t = transforms[j];
  if (t.kind != TransformKind::Affine) return constrain(t, u);
  const auto [loc, scale] = affine_loc_scale(t, j, x);
  // The same operations, in the same order, as the graph's loc + scale * z.
  return loc + scale * u;
}

// Runs forward from j = 0, so each x[j] is written before any later affine coordinate reads it.
// Running in any other order would read unset entries.
void constrain_position(const std::vector<Transform>& transforms, const double* u, double* x) {
  for (std::size_t j = 0; j < transforms.size(); ++j) x[j] = constrain_at(transforms, j, u[j], x);
}

// A node's id is its position in nodes. A repeated name overwrites the earlier index entry, so
// node_by_name finds the most recent node with that name.
NodeId Graph::add_node(Op op, std::optional<std::string> name) {
  const NodeId id = nodes.size();
  if (name) name_index.insert_or_assign(*name, id);
  nodes.push_back(Node{std::move(op), std::move(name), id});
  return id;
}

NodeId Graph::add_constant(double c) { return add_node(op::Constant{c}); }

NodeId Graph::add(NodeId a, NodeId b) { return add_node(op::Add{a, b}); }

// Stores the column first, then adds a Data node that refers to the column by its index.
NodeId Graph::add_data(const std::string& name, std::vector<double> values) {
  const std::size_t column = store_data_vec(std::move(values));
  return add_node(op::Data{column}, name);
}

// Tables are only appended to, so each returned index stays valid while the graph exists.
std::size_t Graph::store_data_vec(std::vector<double> values) {
  data.push_back(std::move(values));
  return data.size() - 1;
}

std::size_t Graph::add_obs_data(std::vector<double> values) {
  obs_data.push_back(std::move(values));
  return obs_data.size() - 1;
}

std::size_t Graph::store_matrix(std::vector<double> values, std::size_t nrows, std::size_t ncols) {
  matrices.push_back(MatrixData{std::move(values), nrows, ncols});
  return matrices.size() - 1;
}

// The new coordinate's index is n_params before the increment. param_names and transforms are
// indexed by coordinate, and they stay the same length as n_params.
NodeId Graph::add_param_with_transform(const std::string& name, Transform transform) {
  const std::size_t p = n_params++;
  param_names.push_back(name);
  transforms.push_back(transform);
  return add_node(op::Param{p}, name);
}

// Records n_params before calling add_param_with_transform, which is exactly the index that call
// assigns. Swapping the two calls would record the wrong coordinate.
NodeId Graph::add_discrete_param(const std::string& name, DiscreteKind kind) {
  discrete_coords.push_back(DiscreteCoordinate{n_params, kind});
  return add_param_with_transform(name, Transform::identity());
}

// Adds count coordinates named name[0], name[1], and so on, all with the same transform. No node
// is added. The return value is the block's first coordinate index.
std::size_t Graph::add_vector_params_with_transform(const std::string& name, std::size_t count,
                                                    Transform transform) {
  // Room for the whole block first: a length no memory can hold fails here at once, instead of
  // after naming coordinates one by one until memory runs out.
  if (count > param_names.max_size() - param_names.size() ||
      count > transforms.max_size() - transforms.size()) {
    throw std::bad_alloc();
  }
  // Reserves at least the needed size. Growth is also at least doubling, capped at max_size, so
  // adding many blocks in a row stays amortized linear.
  const auto make_room = [count](auto& v) {
    const std::size_t need = v.size() + count;
    if (need > v.capacity()) v.reserve(std::max(need, std::min(2 * v.capacity(), v.max_size())));
  };
  make_room(param_names);
  make_room(transforms);
  const std::size_t start = n_params;
  // After the size check and the reserve, these push_backs do not reallocate partway through the
  // block.
  for (std::size_t i = 0; i < count; ++i) {
    param_names.push_back(name + "[" + std::to_string(i) + "]");
    transforms.push_back(transform);
  }
  n_params += count;
  return start;
}

std::size_t Graph::add_vector_params(const std::string& name, std::size_t count) {
  return add_vector_params_with_transform(name, count, Transform::identity());
}

// Returns empty for a name that was never given. For a repeated name, it returns the last node
// added with it.
std::optional<NodeId> Graph::node_by_name(const std::string& name) const {
  const auto it = name_index.find(name);
  if (it == name_index.end()) return std::nullopt;
  return it->second;
}

NodeId Graph::vector_add(NodeId a, NodeId b) { return add_node(op::VectorAdd{a, b}); }

NodeId Graph::scalar_mul_data(NodeId s, NodeId v) { return add_node(op::ScalarMulData{s, v}); }

NodeId Graph::scalar_broadcast(NodeId s, std::size_t rows) {
  return add_node(op::ScalarBroadcast{s, rows});
}

// Picks the row count from the first data column, then the first observed column, then the first
// matrix. With none of these, the count is 0.
std::size_t Graph::common_rows() const {
  if (!data.empty()) return data.front().size();
  if (!obs_data.empty()) return obs_data.front().size();
  if (!matrices.empty()) return matrices.front().nrows;
  return 0;
}

// Computes one shape per node, in node order. The of lambda only accepts operands that already
// have a shape, which requires every operand to be an earlier node.
std::vector<Shape> Graph::shapes() const {
  std::vector<Shape> out;
  out.reserve(nodes.size());
  const std::size_t common = common_rows();
  const Shape scalar{};
  auto column = [](std::size_t rows) { return Shape{true, rows}; };
  auto of = [&](NodeId x) -> const Shape& {
    if (x >= out.size()) internal_error("an operand that is not an earlier node");
    return out[x];
  };
  // The shape of an elementwise result: the columns' common length, scalars broadcast.
  auto broadcast = [&](std::initializer_list<NodeId> operands) {
    Shape r = scalar;
    for (NodeId x : operands) {
      const Shape& s = of(x);
      if (!s.column) continue;
      if (r.column && r.rows != s.rows) {
        internal_error("an elementwise node over columns of " + std::to_string(r.rows) + " and " +
                       std::to_string(s.rows) + " entries");
      }
      r = s;
    }
    return r;
  };
  for (const Node& node : nodes) {
    out.push_back(std::visit(
        [&](const auto& o) -> Shape {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, op::Data>) {
            if (o.column >= data.size()) internal_error("data column index out of range");
            return column(data[o.column].size());
          } else if constexpr (std::is_same_v<T, op::ScalarMulData> ||
                               std::is_same_v<T, op::ScalarBroadcastAdd>) {
            return broadcast({o.s, o.v});
          } else if constexpr (std::is_same_v<T, op::VectorAdd>) {
            return broadcast({o.a, o.b});
          } else if constexpr (std::is_same_v<T, op::ScalarBroadcast>) {
            // A row count of 0 means the broadcast takes the graph's common row count.
            return column(o.rows != 0 ? o.rows : common);
          } else if constexpr (std::is_same_v<T, op::FusedLinearMu>) {
            // The length comes from the first data column. It falls back to the common row count
            // when there is no column or the index is out of range.
            if (o.cols.empty() || o.cols.front() >= data.size()) return column(common);
            return column(data[o.cols.front()].size());
          } else if constexpr (std::is_same_v<T, op::MatVecMul>) {
            if (o.matrix >= matrices.size()) internal_error("matrix index out of range");
            return column(matrices[o.matrix].nrows);
          } else if constexpr (std::is_same_v<T, op::IndexGather>) {
            return column(o.index.size());
          } else if constexpr (std::is_same_v<T, op::Block>) {
            return column(o.count);
          } else if constexpr (std::is_same_v<T, op::Gather>) {
            // Only checks that the source is an earlier node. The result's length follows the
            // index list, not the source.
            of(o.src);
            return column(o.index.size());
          } else if constexpr (std::is_same_v<T, op::Unary> || std::is_same_v<T, op::Power>) {
            return of(o.a);
          } else if constexpr (std::is_same_v<T, op::Binary> || std::is_same_v<T, op::Compare>) {
            return broadcast({o.a, o.b});
          } else if constexpr (std::is_same_v<T, op::Where>) {
            return broadcast({o.cond, o.then, o.otherwise});
          } else {
            return scalar;  // coordinates, constants, scalar arithmetic, densities, sums
          }
        },
        node.op));
  }
  return out;
}

NodeId Graph::scalar_broadcast_add(NodeId s, NodeId v) {
  return add_node(op::ScalarBroadcastAdd{s, v});
}

NodeId Graph::fused_linear_mu(std::vector<NodeId> coefs, std::vector<std::size_t> cols,
                              std::optional<NodeId> intercept) {
  return add_node(op::FusedLinearMu{intercept, std::move(coefs), std::move(cols)});
}

// The block's transform is taken from its first coordinate, and an empty block gets the identity
// transform. Affine blocks are rejected, so the product only sees transforms that need no other
// coordinate.
NodeId Graph::mat_vec_mul(std::size_t matrix, std::size_t start, std::size_t count,
                          std::optional<NodeId> intercept) {
  Transform transform = Transform::identity();
  if (count > 0) {
    if (start >= transforms.size()) internal_error("matrix product over a missing coordinate block");
    transform = transforms[start];
    if (transform.kind == TransformKind::Affine) {
      internal_error("a matrix product over a non-centred block must read its raw coordinates");
    }
  }
  return add_node(op::MatVecMul{matrix, start, count, intercept, transform});
}

// Always records the identity transform, so the product reads the block's raw coordinates whatever
// their transforms.
NodeId Graph::mat_vec_mul_raw(std::size_t matrix, std::size_t start, std::size_t count) {
  if (count > 0 && start >= transforms.size()) {
    internal_error("matrix product over a missing coordinate block");
  }
  return add_node(op::MatVecMul{matrix, start, count, std::nullopt, Transform::identity()});
}

// Like mat_vec_mul, this takes the block's transform from its first coordinate. The location/scale
// pair must be given exactly when that transform is affine.
NodeId Graph::index_gather(std::vector<std::uint32_t> index, std::size_t start,
                           std::size_t count, std::optional<std::size_t> column,
                           std::optional<NodeId> base,
                           std::optional<std::pair<NodeId, NodeId>> loc_scale) {
  Transform transform = Transform::identity();
  if (count > 0) {
    if (start >= transforms.size()) internal_error("gather from a missing coordinate block");
    transform = transforms[start];
  }
  if ((transform.kind == TransformKind::Affine) != loc_scale.has_value()) {
    internal_error("a gather has a location and scale exactly over a non-centred block");
  }
  std::optional<NodeId> loc, scale;
  if (loc_scale) {
    loc = loc_scale->first;
    scale = loc_scale->second;
  }
  return add_node(
      op::IndexGather{std::move(index), start, count, column, transform, base, loc, scale});
}

// Each density builder here also appends its node to logp_terms, which is how the term enters the
// total log density.
NodeId Graph::normal_obs_logp(NodeId mu, NodeId sigma, std::size_t obs) {
  const NodeId id = add_node(op::NormalObsLogp{mu, sigma, obs});
  logp_terms.push_back(id);
  return id;
}

NodeId Graph::vector_normal_logp(std::size_t start, std::size_t count, double mu, double sigma) {
  const NodeId id = add_node(op::VectorNormalLogp{start, count, mu, sigma});
  logp_terms.push_back(id);
  return id;
}

NodeId Graph::vector_normal_hyper_logp(std::size_t start, std::size_t count, NodeId mu,
                                       NodeId sigma) {
  const NodeId id = add_node(op::VectorNormalHyperLogp{start, count, mu, sigma});
  logp_terms.push_back(id);
  return id;
}

NodeId Graph::vector_half_normal_logp(std::size_t start, std::size_t count, double sigma) {
  const NodeId id = add_node(op::VectorHalfNormalLogp{start, count, sigma});
  logp_terms.push_back(id);
  return id;
}

NodeId Graph::vector_student_t_logp(std::size_t start, std::size_t count, double nu, double mu,
                                    double sigma) {
  const NodeId id = add_node(op::VectorStudentTLogp{start, count, nu, mu, sigma});
  logp_terms.push_back(id);
  return id;
}

NodeId Graph::vector_gamma_logp(std::size_t start, std::size_t count, double alpha, double beta) {
  const NodeId id = add_node(op::VectorGammaLogp{start, count, alpha, beta});
  logp_terms.push_back(id);
  return id;
}

NodeId Graph::vector_beta_logp(std::size_t start, std::size_t count, double alpha, double beta) {
  const NodeId id = add_node(op::VectorBetaLogp{start, count, alpha, beta});
  logp_terms.push_back(id);
  return id;
}

NodeId Graph::vector_uniform_logp(std::size_t start, std::size_t count, double lo, double hi) {
  const NodeId id = add_node(op::VectorUniformLogp{start, count, lo, hi});
  logp_terms.push_back(id);
  return id;
}

// Builds the full predictor list, then keeps only the Normal family.
std::vector<ObsPredictor> Graph::normal_obs_predictors() const {
  std::vector<ObsPredictor> out = obs_predictors();
  std::erase_if(out, [](const ObsPredictor& p) { return p.family != LikelihoodFamily::Normal; });
  return out;
}

NodeId Graph::obs_logp(LikelihoodFamily family, NodeId mean, std::vector<NodeId> params,
                       std::size_t obs, std::optional<std::size_t> trials) {
  const NodeId id = add_node(op::ObsLogp{family, mean, std::move(params), obs, trials});
  logp_terms.push_back(id);
  return id;
}

// Walks the nodes in order, producing one predictor per observation node. For the generic
// likelihood, the parameter count must match its family. The second field is the first parameter,
// or the mean when the family has none.
std::vector<ObsPredictor> Graph::obs_predictors() const {
  std::vector<ObsPredictor> out;
  for (const Node& node : nodes) {
    if (const auto* obs = std::get_if<op::NormalObsLogp>(&node.op)) {
      if (obs->obs >= obs_data.size()) internal_error("observation node without observed data");
      out.push_back(ObsPredictor{obs->mu, obs->sigma, obs_data[obs->obs].size(),
                                 LikelihoodFamily::Normal, {obs->sigma}, obs->obs});
    } else if (const auto* g = std::get_if<op::ObsLogp>(&node.op)) {
      if (g->obs >= obs_data.size()) internal_error("observation node without observed data");
      if (g->params.size() != likelihood_param_count(g->family)) {
        internal_error("likelihood node with a wrong parameter count");
      }
      // Normal observation nodes above pass sigma both there and as the only parameter, so both
      // kinds of node fill that field the same way.
      out.push_back(ObsPredictor{g->mean, g->params.empty() ? g->mean : g->params[0],
                                 obs_data[g->obs].size(), g->family, g->params, g->obs,
                                 g->trials});
    }
  }
  return out;
}

}  // namespace vorpex
