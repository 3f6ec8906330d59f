// Combining bound data and the key checks made when a likelihood is declared.
#include "data.hpp"

#include "errors.hpp"
#include "spec.hpp"

namespace vorpex {

// Copies base, then writes each of top's entries over it. A key already in base keeps its place
// with top's value, and new keys follow in top's order. For example, vectors {x, y} overlaid with
// {y, z} give x, y (top's column), z.
BoundData overlay(const BoundData& base, const BoundData& top) {
  BoundData out = base;
  for (const auto& [key, column] : top.vectors) out.vectors.insert_or_assign(key, column);
  for (const auto& [key, matrix] : top.matrices) out.matrices.insert_or_assign(key, matrix);
  return out;
}

namespace {

// Looks only in the 1-D table, so a matrix bound under the same key does not satisfy it. The
// message lists the 1-D keys in binding order.
void require_vector_key(const std::string& key, const BoundData& data) {
  if (!data.vectors.contains(key)) {
    throw UserError("data key '" + key + "' not found in bound data. Available 1-D keys: [" +
                    data.vectors.joined_keys() + "]");
  }
}

}  // namespace

void validate_expr_keys(const MuExpr& expr, const BoundData& data) {
  // With nothing bound at all, no key is checked. Keys then stay unchecked until data arrives with
  // the call and compilation reads them.
  if (data.empty()) return;
  // Children are checked before the node itself, so a missing key deeper in the expression is
  // reported before this node's own key.
  for_each_child(expr, [&](const MuExpr& child) { validate_expr_keys(child, data); });
  if (const auto* c = std::get_if<mu::DataColumn>(&expr.node)) {
    require_vector_key(c->key, data);
  } else if (const auto* gt = std::get_if<mu::Gather>(&expr.node)) {
    require_vector_key(gt->index_key, data);
  } else if (const auto* t = std::get_if<mu::ParamTimesData>(&expr.node)) {
    require_vector_key(t->data_key, data);
  } else if (const auto* g = std::get_if<mu::IndexedTerm>(&expr.node)) {
    require_vector_key(g->index_key, data);
    // Only some indexed terms carry a data column. Their index key is checked first, then the
    // column.
    if (g->data_key) require_vector_key(*g->data_key, data);
  } else if (const auto* m = std::get_if<mu::MatrixTimesParam>(&expr.node)) {
    if (!data.matrices.contains(m->matrix_key)) {
      throw UserError("matrix key '" + m->matrix_key +
                      "' not found in bound data. Available 2-D keys: [" +
                      data.matrices.joined_keys() + "]");
    }
  }
}

void check_likelihood_keys(const std::string& observed_key, const MuExpr& expr,
                           const BoundData& data) {
  if (data.empty()) return;
  // The observed key is checked before any key of the mean, so when both are missing the message
  // names the observed one.
  if (!data.vectors.contains(observed_key)) {
    throw UserError("observed key '" + observed_key +
                    "' not found in bound data. Available 1-D keys: [" +
                    data.vectors.joined_keys() + "]");
  }
  validate_expr_keys(expr, data);
}

}  // namespace vorpex
