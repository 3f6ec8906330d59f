// Mean-expression constructors, prior names and the builder's likelihood declaration.
#include "spec.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "compile.hpp"
#include "errors.hpp"

namespace vorpex {

// Leaf constructors such as this one give no depth, so the MuExpr keeps its default depth; only
// the combining constructors below compute one.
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

// Depth is one more than the deeper operand. For example, with left depth 3 and right depth 7 the
// result has depth 8. It is checked before any node is built, so an overlong chain throws
// UserError and no partial expression is left behind.
MuExpr sum(MuExpr left, MuExpr right) {
  const std::size_t depth = 1 + std::max(left.depth, right.depth);
  if (depth > kMaxMuExprDepth) {
    throw UserError("mean expression is nested more than " + std::to_string(kMaxMuExprDepth) +
                    " levels deep; use a design matrix (w @ 'X') for many terms");
  }
  return MuExpr{mu::Sum{Box<MuExpr>(std::move(left)), Box<MuExpr>(std::move(right))}, depth};
}

namespace {

// Shared depth rule for every combining form except Sum: take the deepest part and add one. For
// example, parts of depth 2 and 5 give 6. It throws when that exceeds kMaxMuExprDepth, so
// expression trees stay bounded in depth.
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

// Addition is routed to sum(), so an Add becomes a Sum node with Sum's depth check and message,
// not a Binary node.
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

MuExpr gather(MuExpr src, std::string index_key) {
  const std::size_t depth = deeper({&src});
  return MuExpr{mu::Gather{Box<MuExpr>(std::move(src)), std::move(index_key)}, depth};
}

// Walks through Sum nodes and accepts any other node whose variant index is below five, so this
// depends on the order of alternatives in the node variant.
bool is_linear_form(const MuExpr& expr) {
  if (const auto* s = std::get_if<mu::Sum>(&expr.node)) {
    return is_linear_form(*s->left) && is_linear_form(*s->right);
  }
  return expr.node.index() < 5;
}

// An enumerator not listed in the switch falls through to the empty string after it.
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

// As with unary_fn_name, a value not listed in the switch yields the empty string.
const char* compare_op_text(CompareOp op) {
  switch (op) {
    case CompareOp::Lt: return "<";
    case CompareOp::Le: return "<=";
    case CompareOp::Gt: return ">";
    case CompareOp::Ge: return ">=";
  }
  return "";
}

namespace {

// Binding strength of each form as Python's grammar ranks its operator; an operand binding
// less tightly than its slot allows is parenthesised.
enum Precedence : int {
  // Larger numbers bind tighter. The printer compares these ranks to decide where parentheses go,
  // so their relative order matters more than their values.
  kCompare = 1, kAdditive = 2, kMultiplicative = 3, kUnaryMinus = 4, kPower = 5, kAtom = 6,
};

// Some forms rank by content. An IndexedTerm with a data key prints as a product. A Constant with
// its sign bit set, which includes -0.0, ranks as unary minus, so as the base of a power it is
// parenthesised, e.g. (-2) ** 2.
int precedence(const MuExpr& expr) {
  return std::visit(
      [](const auto& e) -> int {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, mu::Sum>) {
          return kAdditive;
        } else if constexpr (std::is_same_v<T, mu::Binary>) {
          return e.fn == BinaryFn::Add || e.fn == BinaryFn::Sub ? kAdditive : kMultiplicative;
        } else if constexpr (std::is_same_v<T, mu::ParamTimesData> ||
                             std::is_same_v<T, mu::MatrixTimesParam>) {
          return kMultiplicative;
        } else if constexpr (std::is_same_v<T, mu::IndexedTerm>) {
          return e.data_key ? kMultiplicative : kAtom;
        } else if constexpr (std::is_same_v<T, mu::Unary>) {
          return e.fn == UnaryFn::Neg ? kUnaryMinus : kAtom;
        } else if constexpr (std::is_same_v<T, mu::Constant>) {
          return std::signbit(e.value) ? kUnaryMinus : kAtom;
        } else if constexpr (std::is_same_v<T, mu::Power>) {
          return kPower;
        } else if constexpr (std::is_same_v<T, mu::Compare>) {
          return kCompare;
        } else {
          return kAtom;
        }
      },
      expr.node);
}

void write_expr(const MuExpr& expr, std::string& out);

// An operand, parenthesised when it binds less tightly than `min_precedence`.
void write_operand(const MuExpr& expr, int min_precedence, std::string& out) {
  // The comparison is strict: an operand whose rank equals min_precedence is written bare.
  const bool parens = precedence(expr) < min_precedence;
  if (parens) out += '(';
  write_expr(expr, out);
  if (parens) out += ')';
}

// A left-associative infix form: the right operand needs a tighter binding than the operator.
void write_infix(const MuExpr& a, const char* op, const MuExpr& b, int prec, std::string& out) {
  // For a - (b - c), the right Sub ranks kAdditive, below kAdditive + 1, so it is parenthesised.
  // In (a - b) - c the left operand meets kAdditive and is written bare, which keeps left
  // associativity.
  write_operand(a, prec, out);
  out += op;
  write_operand(b, prec + 1, out);
}

// Anything other than the four listed functions prints as " ? ".
const char* binary_op_text(BinaryFn fn) {
  switch (fn) {
    case BinaryFn::Add: return " + ";
    case BinaryFn::Sub: return " - ";
    case BinaryFn::Mul: return " * ";
    case BinaryFn::Div: return " / ";
  }
  return " ? ";
}

// Recursion follows the tree, so its depth is bounded by the depth limits applied in the
// constructors.
void write_expr(const MuExpr& expr, std::string& out) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, mu::ParamTimesData>) {
          // The key is written as given, with no quotes or escaping; the same holds for the other
          // keys and names below.
          out += e.param + " * " + e.data_key;
        } else if constexpr (std::is_same_v<T, mu::Sum>) {
          write_infix(*e.left, " + ", *e.right, kAdditive, out);
        } else if constexpr (std::is_same_v<T, mu::ParamTerm>) {
          out += e.param;
        } else if constexpr (std::is_same_v<T, mu::MatrixTimesParam>) {
          out += e.param + " @ " + e.matrix_key;
        } else if constexpr (std::is_same_v<T, mu::IndexedTerm>) {
          out += e.param + "[" + e.index_key + "]";
          if (e.data_key) out += " * " + *e.data_key;
        } else if constexpr (std::is_same_v<T, mu::Constant>) {
          out += format_value(e.value);
        } else if constexpr (std::is_same_v<T, mu::DataColumn>) {
          out += e.key;
        } else if constexpr (std::is_same_v<T, mu::VectorTerm>) {
          out += e.param;
        } else if constexpr (std::is_same_v<T, mu::Unary>) {
          // Negation needs an operand ranked above kUnaryMinus, so -(-x) and -(a + b) get
          // parentheses. A power does not, since -x ** 2 already means -(x ** 2) in Python.
          if (e.fn == UnaryFn::Neg) {
            out += '-';
            write_operand(*e.a, kUnaryMinus + 1, out);
          } else {
            // Function calls delimit their argument with their own parentheses, so the argument is
            // written with no rank check.
            out += std::string(unary_fn_name(e.fn)) + "(";
            write_expr(*e.a, out);
            out += ')';
          }
        } else if constexpr (std::is_same_v<T, mu::Binary>) {
          // The operator's own rank (additive for Sub, multiplicative for Mul and Div) is the
          // threshold, so x * (y + z) keeps its parentheses.
          const int prec = precedence(expr);
          write_infix(*e.a, binary_op_text(e.fn), *e.b, prec, out);
        } else if constexpr (std::is_same_v<T, mu::Power>) {
          // ** binds to the right, so a power as its base needs parentheses.
          write_operand(*e.a, kPower + 1, out);
          out += " ** " + format_value(e.exponent);
        } else if constexpr (std::is_same_v<T, mu::Compare>) {
          // Comparisons chain in Python, so a comparison operand is always parenthesised.
          write_operand(*e.lhs, kCompare + 1, out);
          out += std::string(" ") + compare_op_text(e.op) + " ";
          write_operand(*e.rhs, kCompare + 1, out);
        } else if constexpr (std::is_same_v<T, mu::Where>) {
          out += "where(";
          write_expr(*e.cond, out);
          out += ", ";
          write_expr(*e.then, out);
          out += ", ";
          write_expr(*e.otherwise, out);
          out += ')';
        } else if constexpr (std::is_same_v<T, mu::SumAll>) {
          out += "sum(";
          write_expr(*e.a, out);
          out += ')';
        } else if constexpr (std::is_same_v<T, mu::Gather>) {
          // Indexing needs an atom, so a composite source prints as (a + b)[idx].
          write_operand(*e.src, kAtom, out);
          out += "[" + e.index_key + "]";
        } else {
          // The condition depends on T, so the assertion only fires when the visitor meets an
          // alternative that no branch above handles; a new expression form therefore fails to
          // compile until it gets a branch.
          static_assert(sizeof(T) == 0, "expr_text misses an expression form");
        }
      },
      expr.node);
}

}  // namespace

std::string expr_text(const MuExpr& expr) {
  std::string out;
  write_expr(expr, out);
  return out;
}

// True only for a lone ParamTerm or a tree of Sums whose leaves are all ParamTerms; every other
// form, including constants, returns false.
bool is_scalar(const MuExpr& expr) {
  if (const auto* s = std::get_if<mu::Sum>(&expr.node)) {
    return is_scalar(*s->left) && is_scalar(*s->right);
  }
  return std::holds_alternative<mu::ParamTerm>(expr.node);
}

const std::string& prior_name(const PriorSpec& prior) {
  // Every prior alternative must have a `name` member for this visitor to compile.
  return std::visit([](const auto& p) -> const std::string& { return p.name; }, prior);
}

namespace {

// The entry count of a vector declaration; nullopt for a scalar one.
std::optional<std::size_t> vector_length(const PriorSpec& prior) {
  // A prior counts as a vector exactly when its type has a member `n`, detected at compile time.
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
  // Needs at least the vector name, '[' , one digit and ']'. For example, with name "w[3]", vector
  // "w" and n 4, the digits are "3" and 3 < 4 gives true. "w[03]", "w[-1]" and "w[]" are all
  // rejected.
  if (name.size() < vector.size() + 3 || name.compare(0, vector.size(), vector) != 0 ||
      name[vector.size()] != '[' || name.back() != ']') {
    return false;
  }
  const std::string digits = name.substr(vector.size() + 1, name.size() - vector.size() - 2);
  // At most 19 digits keeps the accumulation below from overflowing a 64-bit size_t, whose largest
  // value has 20 digits.
  if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0')) return false;
  std::size_t i = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    i = i * 10 + static_cast<std::size_t>(c - '0');
  }
  return i < n;
}

}  // namespace

// Every check runs before push_back, so a rejected declaration leaves the builder unchanged.
void ModelBuilder::add_prior(PriorSpec prior) {
  const std::string& name = prior_name(prior);
  const std::optional<std::size_t> n = vector_length(prior);
  for (const PriorSpec& other : priors) {
    const std::string& existing = prior_name(other);
    const std::optional<std::size_t> m = vector_length(other);
    // Each existing prior is checked three ways: same name, the new name is an entry of an
    // existing vector, or an entry of the new vector is already a parameter name.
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
  // Expressions among the prior's parameters name data keys: checked now, as a likelihood's are.
  std::visit(
      [&](const auto& p) {
        auto check = [&](const Hyper& h) {
          if (const auto* e = std::get_if<hyper::FromExpr>(&h)) validate_expr_keys(*e->expr, data);
        };
        // Only elements of params() whose type is exactly Hyper are checked. Alternatives without
        // params() but with mu and sigma have those two checked instead, and any other alternative
        // gets no key check.
        if constexpr (requires { p.params(); }) {
          for (const auto& h : p.params()) {
            if constexpr (std::is_same_v<std::decay_t<decltype(h)>, Hyper>) check(h);
          }
        } else if constexpr (requires { p.mu; p.sigma; }) {
          check(p.mu);
          check(p.sigma);
        }
      },
      prior);
  // Deterministics are checked too, so a parameter cannot share a name with one, or with an entry
  // of it if the parameter is a vector. This mirrors the checks in add_deterministic from the
  // other side.
  for (const DeterministicSpec& d : deterministics) {
    if (d.name == name) {
      throw UserError("Parameter '" + name + "' has the name of a deterministic quantity; choose "
                      "another name");
    }
    if (n && is_entry_name(d.name, name, *n)) {
      throw UserError("Vector parameter '" + name + "' (" + std::to_string(*n) +
                      " entries) would name an entry '" + d.name +
                      "', which is already a deterministic quantity; choose another name");
    }
  }
  priors.push_back(std::move(prior));
}

void ModelBuilder::add_likelihood(LikelihoodSpec likelihood) {
  // The observed key, the mean expression and every expression-valued hyperparameter are validated
  // against the data bound at this moment.
  check_likelihood_keys(likelihood.observed_key, likelihood.mu_expr, data);
  auto check_hyper = [&](const Hyper& h) {
    if (const auto* e = std::get_if<hyper::FromExpr>(&h)) validate_expr_keys(*e->expr, data);
  };
  check_hyper(likelihood.sigma);
  for (const Hyper& h : likelihood.params) check_hyper(h);
  // The trials key is only looked up when some data is bound; with empty data any key is accepted
  // here.
  if (likelihood.trials_key && !data.empty() && !data.vectors.contains(*likelihood.trials_key)) {
    throw UserError("trials key '" + *likelihood.trials_key +
                    "' not found in bound data. Available 1-D keys: [" +
                    data.vectors.joined_keys() + "]");
  }
  // Like add_prior, this appends only after every check has passed.
  likelihoods.push_back(std::move(likelihood));
}

ModelSpec ModelBuilder::build() const {
  // The spec is built from copies of the builder's members, so the builder stays usable after
  // build(). validate_model may throw, in which case no spec is returned.
  ModelSpec spec{priors, likelihoods, data, deterministics};
  validate_model(spec);
  return spec;
}

void ModelBuilder::add_deterministic(DeterministicSpec det) {
  // The name is checked against each parameter and each vector entry, then against earlier
  // deterministics, and its expression keys are checked last, all before the append.
  for (const PriorSpec& p : priors) {
    if (prior_name(p) == det.name) {
      throw UserError("Deterministic '" + det.name + "' has the name of a parameter; choose another name");
    }
    if (const std::optional<std::size_t> m = vector_length(p);
        m && is_entry_name(det.name, prior_name(p), *m)) {
      throw UserError("Deterministic '" + det.name + "' is the name of an entry of vector parameter '" +
                      prior_name(p) + "' (" + std::to_string(*m) + " entries); choose another name");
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
