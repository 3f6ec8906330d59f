// Mean-expression constructors, prior names and the builder's likelihood declaration.
#include "spec.hpp"

#include <algorithm>
#include <string>

#include "compile.hpp"
#include "errors.hpp"

namespace vorpex {

MuExpr param_times_data(std::string param, std::string data_key) {
  return MuExpr{mu::ParamTimesData{std::move(param), std::move(data_key)}};
}

MuExpr param_term(std::string param) { return MuExpr{mu::ParamTerm{std::move(param)}}; }

MuExpr matrix_times_param(std::string param, std::string matrix_key) {
  return MuExpr{mu::MatrixTimesParam{std::move(param), std::move(matrix_key)}};
}

MuExpr indexed_term(std::string param, std::string index_key,
                    std::optional<std::string> data_key) {
  return MuExpr{mu::IndexedTerm{std::move(param), std::move(index_key), std::move(data_key)}};
}

MuExpr sum(MuExpr left, MuExpr right) {
  const std::size_t depth = 1 + std::max(left.depth, right.depth);
  if (depth > kMaxMuExprDepth) {
    throw UserError("mean expression is nested more than " + std::to_string(kMaxMuExprDepth) +
                    " levels deep; use a design matrix (w @ 'X') for many terms");
  }
  return MuExpr{mu::Sum{Box<MuExpr>(std::move(left)), Box<MuExpr>(std::move(right))}, depth};
}

namespace {

std::size_t deeper(std::initializer_list<const MuExpr*> parts) {
  std::size_t depth = 0;
  for (const MuExpr* p : parts) depth = std::max(depth, p->depth);
  if (depth + 1 > kMaxMuExprDepth) {
    throw UserError("expression is nested more than " + std::to_string(kMaxMuExprDepth) +
                    " levels deep");
  }
  return depth + 1;
}

}  // namespace

MuExpr constant(double value) { return MuExpr{mu::Constant{value}}; }
MuExpr data_column(std::string key) { return MuExpr{mu::DataColumn{std::move(key)}}; }
MuExpr vector_term(std::string param) { return MuExpr{mu::VectorTerm{std::move(param)}}; }

MuExpr unary(UnaryFn fn, MuExpr a) {
  const std::size_t depth = deeper({&a});
  return MuExpr{mu::Unary{fn, Box<MuExpr>(std::move(a))}, depth};
}

MuExpr binary(BinaryFn fn, MuExpr a, MuExpr b) {
  if (fn == BinaryFn::Add) return sum(std::move(a), std::move(b));
  const std::size_t depth = deeper({&a, &b});
  return MuExpr{mu::Binary{fn, Box<MuExpr>(std::move(a)), Box<MuExpr>(std::move(b))}, depth};
}

MuExpr power(MuExpr a, double exponent) {
  const std::size_t depth = deeper({&a});
  return MuExpr{mu::Power{Box<MuExpr>(std::move(a)), exponent}, depth};
}

MuExpr compare(CompareOp op, MuExpr lhs, MuExpr rhs) {
  const std::size_t depth = deeper({&lhs, &rhs});
  return MuExpr{mu::Compare{op, Box<MuExpr>(std::move(lhs)), Box<MuExpr>(std::move(rhs))}, depth};
}

MuExpr where(MuExpr cond, MuExpr then, MuExpr otherwise) {
  const std::size_t depth = deeper({&cond, &then, &otherwise});
  return MuExpr{mu::Where{Box<MuExpr>(std::move(cond)), Box<MuExpr>(std::move(then)),
                          Box<MuExpr>(std::move(otherwise))},
                depth};
}

MuExpr sum_all(MuExpr a) {
  const std::size_t depth = deeper({&a});
  return MuExpr{mu::SumAll{Box<MuExpr>(std::move(a))}, depth};
}

bool is_linear_form(const MuExpr& expr) {
  if (const auto* s = std::get_if<mu::Sum>(&expr.node)) {
    return is_linear_form(*s->left) && is_linear_form(*s->right);
  }
  return expr.node.index() < 5;
}

const char* unary_fn_name(UnaryFn fn) {
  switch (fn) {
    case UnaryFn::Neg: return "neg";
    case UnaryFn::Exp: return "exp";
    case UnaryFn::Log: return "log";
    case UnaryFn::Log1p: return "log1p";
    case UnaryFn::Expm1: return "expm1";
    case UnaryFn::Logistic: return "logistic";
    case UnaryFn::Logit: return "logit";
    case UnaryFn::Softplus: return "softplus";
    case UnaryFn::Sqrt: return "sqrt";
    case UnaryFn::Square: return "square";
    case UnaryFn::Abs: return "abs";
    case UnaryFn::Tanh: return "tanh";
  }
  return "";
}

const char* compare_op_text(CompareOp op) {
  switch (op) {
    case CompareOp::Lt: return "<";
    case CompareOp::Le: return "<=";
    case CompareOp::Gt: return ">";
    case CompareOp::Ge: return ">=";
  }
  return "";
}

bool is_scalar(const MuExpr& expr) {
  if (const auto* s = std::get_if<mu::Sum>(&expr.node)) {
    return is_scalar(*s->left) && is_scalar(*s->right);
  }
  return std::holds_alternative<mu::ParamTerm>(expr.node);
}

const std::string& prior_name(const PriorSpec& prior) {
  return std::visit([](const auto& p) -> const std::string& { return p.name; }, prior);
}

namespace {

// The entry count of a vector declaration; nullopt for a scalar one.
std::optional<std::size_t> vector_length(const PriorSpec& prior) {
  return std::visit(
      [](const auto& p) -> std::optional<std::size_t> {
        if constexpr (requires { p.n; }) {
          return p.n;
        } else {
          return std::nullopt;
        }
      },
      prior);
}

// Whether `name` is "<vector>[i]" with i < n written as the graph writes it (no sign, no
// leading zero).
bool is_entry_name(const std::string& name, const std::string& vector, std::size_t n) {
  if (name.size() < vector.size() + 3 || name.compare(0, vector.size(), vector) != 0 ||
      name[vector.size()] != '[' || name.back() != ']') {
    return false;
  }
  const std::string digits = name.substr(vector.size() + 1, name.size() - vector.size() - 2);
  if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0')) return false;
  std::size_t i = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    i = i * 10 + static_cast<std::size_t>(c - '0');
  }
  return i < n;
}

}  // namespace

void ModelBuilder::add_prior(PriorSpec prior) {
  const std::string& name = prior_name(prior);
  const std::optional<std::size_t> n = vector_length(prior);
  for (const PriorSpec& other : priors) {
    const std::string& existing = prior_name(other);
    const std::optional<std::size_t> m = vector_length(other);
    if (existing == name) {
      throw UserError("Parameter '" + name + "' is declared twice; the second declaration (" +
                      (n ? "a vector" : "a scalar") + ") needs another name");
    }
    if (m && is_entry_name(name, existing, *m)) {
      throw UserError("Parameter name '" + name + "' is the name of an entry of vector parameter '" +
                      existing + "' (" + std::to_string(*m) + " entries); choose another name");
    }
    if (n && is_entry_name(existing, name, *n)) {
      throw UserError("Vector parameter '" + name + "' (" + std::to_string(*n) +
                      " entries) would name an entry '" + existing +
                      "', which is already a parameter; choose another name");
    }
  }
  priors.push_back(std::move(prior));
}

void ModelBuilder::add_likelihood(LikelihoodSpec likelihood) {
  check_likelihood_keys(likelihood.observed_key, likelihood.mu_expr, data);
  auto check_hyper = [&](const Hyper& h) {
    if (const auto* e = std::get_if<hyper::FromExpr>(&h)) validate_expr_keys(*e->expr, data);
  };
  check_hyper(likelihood.sigma);
  for (const Hyper& h : likelihood.params) check_hyper(h);
  if (likelihood.trials_key && !data.empty() && !data.vectors.contains(*likelihood.trials_key)) {
    throw UserError("trials key '" + *likelihood.trials_key +
                    "' not found in bound data. Available 1-D keys: [" +
                    data.vectors.joined_keys() + "]");
  }
  likelihoods.push_back(std::move(likelihood));
}

ModelSpec ModelBuilder::build() const {
  ModelSpec spec{priors, likelihoods, data, deterministics};
  validate_model(spec);
  return spec;
}

void ModelBuilder::add_deterministic(DeterministicSpec det) {
  for (const PriorSpec& p : priors) {
    if (prior_name(p) == det.name) {
      throw UserError("Deterministic '" + det.name + "' has the name of a parameter; choose another name");
    }
  }
  for (const DeterministicSpec& d : deterministics) {
    if (d.name == det.name) {
      throw UserError("Deterministic '" + det.name + "' is declared twice; the second needs another name");
    }
  }
  validate_expr_keys(det.expr, data);
  deterministics.push_back(std::move(det));
}

}  // namespace vorpex
