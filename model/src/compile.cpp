// Compilation of priors, likelihoods and bound data into a Graph: coordinate layout, widening of
// scalar priors used with @, fused linear means, and every user-facing compilation check.
#include "compile.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <tuple>
#include <string>
#include <unordered_map>
#include <utility>

#include "errors.hpp"

namespace vorpex {

std::string format_value(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

void require_data(const ModelSpec& spec, const BoundData& effective) {
  if (!spec.likelihoods.empty() && effective.empty()) {
    throw UserError(
        "No data provided. Pass data= to sample() or bind it via ModelBuilder(data=...).");
  }
}

namespace {

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A key the data lacks: build() lets it pass (the data may come with sample()), every other
// problem it reports.
struct MissingKey : UserError {
  using UserError::UserError;
};

// A scalar parameter as mean expressions, hyperparameters and sigmas see it: its constrained
// value node, and whether its prior keeps it strictly positive (so it may serve as a scale).
struct ScalarParam {
  NodeId node;
  bool positive;
  std::string prior_text;  // e.g. "normal prior", for the message when it may not be a scale
  std::size_t coord;       // the coordinate whose constrained value the node holds
};

// A hyperparameter as a non-centred transform reads it: a coordinate, or a fixed number.
struct HyperSource {
  NodeId node;
  std::size_t coord = kNoCoord;
  double fixed = 0.0;
  bool expr = false;  // an expression: neither a coordinate nor a fixed number
};

// A compiled expression: its node and shape, and for a column what it comes from, as messages
// name it ("Data key 'x' has length 5").
struct Lowered {
  NodeId node;
  Shape shape;
  std::string what;
};

// A non-centred vector: its coordinates are z, its value mu + sigma * z.
struct NoncenteredVector {
  NodeId mu;
  NodeId sigma;
};

enum class UseKind { Column, Observed, Matrix, Index };

// One column, observed vector or matrix placed in the graph, for the final length check.
struct DataUse {
  UseKind kind;
  std::string key;
  std::size_t length;  // entries of a column, index or observed vector, rows of a matrix
};

[[noreturn]] void bad_value(const std::string& owner, const std::string& name, const char* arg,
                            const char* need, double v) {
  throw UserError(owner + " " + quoted(name) + ": '" + arg + "' must be " + need + ", got " +
                  format_value(v));
}

void check_finite(const std::string& prior, const char* arg, double v) {
  if (!std::isfinite(v)) bad_value("Prior", prior, arg, "finite", v);
}

void check_scale(const std::string& owner, const std::string& name, const char* arg, double v) {
  if (!(v > 0.0) || !std::isfinite(v)) bad_value(owner, name, arg, "positive and finite", v);
}

// The transform of a coordinate of family F, from its support.
template <class F, std::size_t N>
Transform support_transform(const std::array<double, N>& q) {
  switch (F::kSupport) {
    case PriorSupport::Real:
    case PriorSupport::Binary:
    case PriorSupport::Count:
      return Transform::identity();
    case PriorSupport::Positive:
      return Transform::log();
    case PriorSupport::Unit:
      return Transform::logit();
    case PriorSupport::Bounded:
      if constexpr (N >= 2) return Transform::interval(q[0], q[1]);
      break;
  }
  internal_error("a bounded prior without its two bounds");
}

// Whether every value of a family-F prior with parameters q is strictly positive (so the
// parameter may serve as a scale), and how a message names that prior.
template <class F, std::size_t N>
bool keeps_positive(const std::array<double, N>& q) {
  if constexpr (F::kSupport == PriorSupport::Positive || F::kSupport == PriorSupport::Unit) {
    return true;
  } else if constexpr (F::kSupport == PriorSupport::Bounded) {
    return q[0] >= 0.0;
  } else {
    return false;
  }
}
template <class F, std::size_t N>
std::string prior_text(const std::array<double, N>& q) {
  if constexpr (F::kSupport == PriorSupport::Bounded) {
    return std::string(F::kText) + " with " + F::kParamNames[0] + " " + format_value(q[0]);
  } else {
    return F::kText;
  }
}

// What to do about a missing or infinite value in the data a model reads.
constexpr const char* kNonFiniteAdvice =
    "; drop or impute the rows with missing values first (e.g. df.dropna())";

// First non-finite entry of a column, reported by key and index.
void check_finite_column(const std::string& key, const std::vector<double>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      throw UserError("Data key " + quoted(key) + " holds a non-finite value (" +
                      format_value(values[i]) + ") at index " + std::to_string(i) +
                      kNonFiniteAdvice);
    }
  }
}

void check_finite_matrix(const std::string& key, const BoundMatrix& m) {
  for (std::size_t k = 0; k < m.values.size(); ++k) {
    if (!std::isfinite(m.values[k])) {
      throw UserError("Matrix key " + quoted(key) + " holds a non-finite value (" +
                      format_value(m.values[k]) + ") at index [" +
                      std::to_string(k / m.ncols) + ", " + std::to_string(k % m.ncols) + "]" +
                      kNonFiniteAdvice);
    }
  }
}

bool has_indexed_term(const MuExpr& expr) {
  if (const auto* s = std::get_if<mu::Sum>(&expr.node)) {
    return has_indexed_term(*s->left) || has_indexed_term(*s->right);
  }
  return std::holds_alternative<mu::IndexedTerm>(expr.node);
}

// The indexed terms of a sum, left to right, and the sum of its other terms (nullopt when
// there are none), with the tree's shape otherwise kept.
std::optional<MuExpr> split_indexed(const MuExpr& expr, std::vector<const mu::IndexedTerm*>& out) {
  if (const auto* s = std::get_if<mu::Sum>(&expr.node)) {
    std::optional<MuExpr> left = split_indexed(*s->left, out);
    std::optional<MuExpr> right = split_indexed(*s->right, out);
    if (!left) return right;
    if (!right) return left;
    return sum(std::move(*left), std::move(*right));
  }
  if (const auto* g = std::get_if<mu::IndexedTerm>(&expr.node)) {
    out.push_back(g);
    return std::nullopt;
  }
  return expr;
}

bool try_extract_linear(const MuExpr& expr, std::vector<std::pair<std::string, std::string>>& terms,
                        std::optional<std::string>& intercept) {
  return std::visit(
      [&](const auto& e) -> bool {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, mu::Sum>) {
          return try_extract_linear(*e.left, terms, intercept) &&
                 try_extract_linear(*e.right, terms, intercept);
        } else if constexpr (std::is_same_v<T, mu::ParamTimesData>) {
          terms.emplace_back(e.param, e.data_key);
          return true;
        } else if constexpr (std::is_same_v<T, mu::ParamTerm>) {
          if (intercept) return false;
          intercept = e.param;
          return true;
        } else {
          return false;
        }
      },
      expr.node);
}

class Compiler {
 public:
  Compiler(const BoundData& data, EntryPoint entry) : data_(data), entry_(entry) {}

  CompiledModel run(const std::vector<PriorSpec>& priors,
                    const std::vector<LikelihoodSpec>& likelihoods,
                    const std::vector<DeterministicSpec>& deterministics, CompileOptions options) {
    for (const auto& lik : likelihoods) {
      collect_matvec_params(lik.mu_expr);
      collect_matvec_params(lik.sigma);
      for (const Hyper& h : lik.params) collect_matvec_params(h);
    }
    for (const auto& d : deterministics) collect_matvec_params(d.expr);
    blocks_.reserve(priors.size());
    for (const auto& p : priors) build_prior(p);
    for (const auto& lik : likelihoods) build_likelihood(lik);
    // Lengths last, so a missing key or an unknown name anywhere is reported first.
    for (const auto& [lik, first_use, last_use] : length_checks_) {
      check_uses(*lik, first_use, last_use);
    }
    for (const auto& [lik, param, arg] : column_checks_) check_columns(*lik, param, arg);
    std::vector<DeterministicNode> dets;
    if (options.deterministics) {
      for (const auto& d : deterministics) {
        const std::size_t first_use = uses_.size();
        const std::string where = "Deterministic " + quoted(d.name);
        const Lowered l = lower(d.expr, where);
        check_uses_agree(first_use, where);
        dets.push_back(DeterministicNode{d.name, l.node, l.shape});
      }
    }
    return CompiledModel{std::move(graph_), std::move(blocks_), std::move(dets)};
  }

 private:
  const BoundData& data_;
  EntryPoint entry_;
  Graph graph_;
  std::unordered_map<std::string, ScalarParam> node_map_;
  std::unordered_map<std::string, std::size_t> matvec_cols_;
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> vector_params_;
  std::unordered_map<std::string, NoncenteredVector> noncentered_;
  std::vector<DataUse> uses_;
  std::vector<PriorBlock> blocks_;
  std::unordered_map<std::string, NodeId> block_nodes_;  // vector parameters as columns
  // Length checks of each likelihood, made once all are built: its uses [first, last).
  std::vector<std::tuple<const LikelihoodSpec*, std::size_t, std::size_t>> length_checks_;
  // Parameters given per observation, checked against their likelihood's length likewise.
  std::vector<std::tuple<const LikelihoodSpec*, Lowered, const char*>> column_checks_;

  void collect_matvec_params(const Hyper& h) {
    if (const auto* e = std::get_if<hyper::FromExpr>(&h)) collect_matvec_params(*e->expr);
  }

  void collect_matvec_params(const MuExpr& expr) {
    for_each_child(expr, [&](const MuExpr& child) { collect_matvec_params(child); });
    if (const auto* m = std::get_if<mu::MatrixTimesParam>(&expr.node)) {
      const BoundMatrix* mat = data_.matrices.find(m->matrix_key);
      if (!mat) throw MissingKey("Missing matrix key " + quoted(m->matrix_key) + " in data dict");
      matvec_cols_[m->param] = mat->ncols;
    }
  }

  // ---- priors ----

  void add_vector_block(const std::string& name, std::size_t start, std::size_t n) {
    vector_params_[name] = {start, n};
    blocks_.push_back(PriorBlock{start, n, true});
  }

  void add_scalar(const std::string& name, std::size_t start, NodeId node, bool positive,
                  std::string prior_text) {
    node_map_[name] = ScalarParam{node, positive, std::move(prior_text), start};
    blocks_.push_back(PriorBlock{start, 1, false});
  }

  // The transform of a non-centred coordinate whose mu and sigma are `m` and `s`.
  static Transform affine(const HyperSource& m, const HyperSource& s) {
    return Transform::affine(m.coord, m.fixed, s.coord, s.fixed);
  }

  // A normal vector prior of n coordinates whose mu and sigma are given by hyperparameters. With
  // both fixed it is the plain vector density; otherwise the density reads the two nodes
  // (centred) or the coordinates are z ~ N(0, 1) and the value is mu + sigma * z (non-centred).
  std::size_t build_vector_normal(const std::string& name, std::size_t n, const Hyper& mu,
                                  const Hyper& sigma, bool noncentered) {
    if (std::holds_alternative<hyper::FromExpr>(mu) ||
        std::holds_alternative<hyper::FromExpr>(sigma)) {
      return build_vector_normal_of_expressions(name, n, mu, sigma, noncentered);
    }
    const auto* mu_fixed = std::get_if<hyper::Fixed>(&mu);
    const auto* sigma_fixed = std::get_if<hyper::Fixed>(&sigma);
    if (mu_fixed && sigma_fixed) {
      check_finite(name, "mu", mu_fixed->value);
      check_scale("Prior", name, "sigma", sigma_fixed->value);
      const std::size_t s = graph_.add_vector_params(name, n);
      graph_.vector_normal_logp(s, n, mu_fixed->value, sigma_fixed->value);
      return s;
    }
    const HyperSource m = hyper_source(mu, name, "mu", false);
    const HyperSource sd = hyper_source(sigma, name, "sigma", true);
    if (!noncentered) {
      const std::size_t s = graph_.add_vector_params(name, n);
      graph_.vector_normal_hyper_logp(s, n, m.node, sd.node);
      return s;
    }
    const std::size_t s = graph_.add_vector_params_with_transform(name, n, affine(m, sd));
    graph_.vector_normal_logp(s, n, 0.0, 1.0);
    noncentered_[name] = NoncenteredVector{m.node, sd.node};
    return s;
  }

  // A normal vector prior whose mu or sigma is an expression: a scalar, or a column of the
  // vector's length (a group-level predictor in the mean). The density reads them per entry; the
  // non-centred form needs mu and sigma as numbers or parameters.
  std::size_t build_vector_normal_of_expressions(const std::string& name, std::size_t n,
                                                 const Hyper& mu, const Hyper& sigma,
                                                 bool noncentered) {
    if (noncentered) {
      throw UserError("Prior " + quoted(name) + ": noncentered=True needs mu and sigma given as "
                      "numbers or parameters; with an expression, declare the prior centred, or "
                      "write the non-centred form yourself (z ~ normal(0, 1), value mu + sigma * z)");
    }
    const Lowered m = vector_hyper(mu, name, "mu", n, false);
    const Lowered sd = vector_hyper(sigma, name, "sigma", n, true);
    const std::size_t s = graph_.add_vector_params(name, n);
    if (!m.shape.column && !sd.shape.column) {
      graph_.vector_normal_hyper_logp(s, n, m.node, sd.node);
    } else {
      const NodeId x = graph_.add_node(op::Block{s, n, Transform::identity(), {}, {}});
      block_nodes_[name] = x;
      graph_.logp_terms.push_back(
          graph_.add_node(op::ColumnPriorLogp{PriorFamily::Normal, x, {m.node, sd.node}}));
    }
    return s;
  }

  // A parameter of a vector prior of n entries: a scalar, or a column of n entries.
  Lowered vector_hyper(const Hyper& h, const std::string& prior, const char* arg, std::size_t n,
                       bool scale) {
    if (const auto* e = std::get_if<hyper::FromExpr>(&h)) {
      Lowered l = hyper_expr(*e->expr, "Prior", prior, arg, scale);
      if (l.shape.column && l.shape.rows != n) {
        throw UserError("Prior " + quoted(prior) + ": '" + arg + "' is a column of " +
                        std::to_string(l.shape.rows) + " entries (" + l.what +
                        ") but the vector has " + std::to_string(n) + " entries");
      }
      return l;
    }
    return Lowered{hyper_source(h, prior, arg, scale).node, Shape{}, ""};
  }

  // A scalar normal prior in the non-centred form: z ~ N(0, 1) and the parameter's node is
  // mu + sigma * z.
  NodeId build_noncentered_normal(const std::string& name, const HyperSource& m,
                                  const HyperSource& s) {
    const NodeId z = graph_.add_param_with_transform(name, affine(m, s));
    const NodeId zero = graph_.add_constant(0.0);
    const NodeId one = graph_.add_constant(1.0);
    graph_.logp_terms.push_back(graph_.add_node(op::NormalLogp{z, zero, one}));
    const NodeId scaled = graph_.add_node(op::Mul{s.node, z});
    return graph_.add_node(op::Add{m.node, scaled}, name);
  }

  void build_prior(const PriorSpec& p) {
    const std::string& name = prior_name(p);
    const auto widen = matvec_cols_.find(name);
    if (widen != matvec_cols_.end() && !std::holds_alternative<prior::VectorNormal>(p)) {
      build_widened(p, widen->second);
      return;
    }
    const std::size_t start = graph_.n_params;
    std::visit(
        [&](const auto& q) {
          using T = std::decay_t<decltype(q)>;
          if constexpr (std::is_same_v<T, prior::VectorNormal>) {
            const std::size_t s = build_vector_normal(q.name, q.n, q.mu, q.sigma, q.noncentered);
            add_vector_block(q.name, s, q.n);
          } else if constexpr (std::is_same_v<T, prior::Normal>) {
            const HyperSource m = hyper_source(q.mu, q.name, "mu", false);
            const HyperSource s = hyper_source(q.sigma, q.name, "sigma", true);
            const bool hierarchical = m.coord != kNoCoord || s.coord != kNoCoord;
            if (q.noncentered && (m.expr || s.expr)) {
              throw UserError("Prior " + quoted(q.name) + ": noncentered=True needs mu and sigma "
                              "given as numbers or parameters");
            }
            const NodeId x = q.noncentered && hierarchical
                                 ? build_noncentered_normal(q.name, m, s)
                                 : NormalPrior::add_prior(graph_, q.name, {m.node, s.node});
            add_scalar(q.name, start, x, false, NormalPrior::kText);
          } else if constexpr (T::Family::kHierarchical) {
            // Parameters that may be other parameters (a fixed one is a constant node).
            using F = typename T::Family;
            const auto h = q.params();
            std::array<NodeId, std::tuple_size_v<decltype(h)>> nodes;
            for (std::size_t k = 0; k < h.size(); ++k) {
              nodes[k] = resolve_hyper(h[k], q.name, F::kParamNames[k],
                                       F::kRules[k] == ParamRule::Positive);
            }
            const std::array<double, 0> none{};
            add_scalar(q.name, start, F::add_prior(graph_, q.name, nodes), keeps_positive<F>(none),
                       prior_text<F>(none));
          } else {
            using F = typename T::Family;
            const auto v = q.params();
            check_prior_values<F>(q.name, v, F::kRules);
            add_scalar(q.name, start, F::add_prior(graph_, q.name, v), keeps_positive<F>(v),
                       prior_text<F>(v));
          }
        },
        p);
  }

  // A scalar prior whose parameter multiplies a matrix becomes a block of n coordinates.
  void build_widened(const PriorSpec& p, std::size_t n) {
    std::visit(
        [&](const auto& q) {
          using T = std::decay_t<decltype(q)>;
          const std::string prefix = "Parameter " + quoted(q.name);
          std::size_t start = 0;
          if constexpr (std::is_same_v<T, prior::VectorNormal>) {
            internal_error("build_widened called for a vector prior");
          } else if constexpr (std::is_same_v<T, prior::Normal>) {
            start = build_vector_normal(q.name, n, q.mu, q.sigma, q.noncentered);
          } else if constexpr (!kHasVectorForm<typename T::Family>) {
            throw UserError(prefix + " is used with @ but has a " + T::Family::kText +
                            ". Discrete distributions cannot be auto-promoted to vector params.");
          } else {
            using F = typename T::Family;
            std::array<double, F::kParamNames.size()> v{};
            if constexpr (F::kHierarchical) {
              const auto h = q.params();
              for (std::size_t k = 0; k < h.size(); ++k) {
                const auto* fixed = std::get_if<hyper::Fixed>(&h[k]);
                if (!fixed) {
                  throw UserError(prefix + " is used in a matrix multiply (@) but has a "
                                  "hierarchical " + F::kParamNames[k] +
                                  ". Hierarchical vector params are not yet supported.");
                }
                v[k] = fixed->value;
              }
            } else {
              v = q.params();
            }
            check_prior_values<F>(q.name, v, F::kRules);
            start = graph_.add_vector_params_with_transform(q.name, n, support_transform<F>(v));
            add_prior_block<F>(graph_, start, n, v);
          }
          add_vector_block(q.name, start, n);
        },
        p);
  }

  // A scale given as a parameter must name one whose prior keeps it strictly positive.
  static void require_positive(const std::string& owner, const std::string& name,
                               const std::string& ref, const ScalarParam& param,
                               const char* arg = "sigma") {
    if (param.positive) return;
    throw UserError(owner + " " + quoted(name) + ": '" + arg + "' names parameter " + quoted(ref) +
                    ", whose " + param.prior_text +
                    " does not keep it positive; a scale parameter needs a half_normal_prior, "
                    "half_cauchy_prior, half_student_t_prior, half_flat_prior, exponential_prior, "
                    "lognormal_prior, inverse_gamma_prior, gamma_prior, beta_prior or "
                    "uniform_prior with lower >= 0");
  }

  HyperSource hyper_source(const Hyper& h, const std::string& prior, const char* arg,
                           bool scale) {
    if (const auto* e = std::get_if<hyper::FromExpr>(&h)) {
      const Lowered l = hyper_expr(*e->expr, "Prior", prior, arg, scale);
      require_scalar(l, "Prior", prior, arg);
      return HyperSource{l.node, kNoCoord, 0.0, true};
    }
    if (const auto* f = std::get_if<hyper::Fixed>(&h)) {
      if (scale) {
        check_scale("Prior", prior, arg, f->value);
      } else {
        check_finite(prior, arg, f->value);
      }
      return HyperSource{graph_.add_constant(f->value), kNoCoord, f->value};
    }
    const std::string& ref = std::get<hyper::FromParam>(h).name;
    const auto it = node_map_.find(ref);
    if (it == node_map_.end()) {
      throw UserError("Hyperparameter " + quoted(ref) +
                      " not found. Declare it before the prior that references it.");
    }
    if (scale) require_positive("Prior", prior, ref, it->second);
    return HyperSource{it->second.node, it->second.coord, 0.0};
  }

  NodeId resolve_hyper(const Hyper& h, const std::string& prior, const char* arg, bool scale) {
    return hyper_source(h, prior, arg, scale).node;
  }

  Lowered resolve_sigma(const LikelihoodSpec& lik) {
    if (const auto* e = std::get_if<hyper::FromExpr>(&lik.sigma)) {
      return hyper_expr(*e->expr, "Likelihood", lik.name, "sigma", true);
    }
    if (const auto* f = std::get_if<hyper::Fixed>(&lik.sigma)) {
      check_scale("Likelihood", lik.name, "sigma", f->value);
      return Lowered{graph_.add_constant(f->value), Shape{}, ""};
    }
    const std::string& ref = std::get<hyper::FromParam>(lik.sigma).name;
    const auto it = node_map_.find(ref);
    if (it == node_map_.end()) {
      throw UserError("sigma parameter " + quoted(ref) +
                      " not found. Did you declare it as a prior?");
    }
    require_positive("Likelihood", lik.name, ref, it->second);
    return Lowered{it->second.node, Shape{}, ""};
  }

  // A positive parameter of a likelihood family (nu, sigma, phi): a positive finite number or a
  // parameter whose prior keeps it positive.
  Lowered resolve_positive(const Hyper& h, const std::string& lik, const char* arg) {
    if (const auto* e = std::get_if<hyper::FromExpr>(&h)) {
      return hyper_expr(*e->expr, "Likelihood", lik, arg, true);
    }
    if (const auto* f = std::get_if<hyper::Fixed>(&h)) {
      check_scale("Likelihood", lik, arg, f->value);
      return Lowered{graph_.add_constant(f->value), Shape{}, ""};
    }
    const std::string& ref = std::get<hyper::FromParam>(h).name;
    const auto it = node_map_.find(ref);
    if (it == node_map_.end()) {
      throw UserError(std::string(arg) + " parameter " + quoted(ref) +
                      " not found. Did you declare it as a prior?");
    }
    require_positive("Likelihood", lik, ref, it->second, arg);
    return Lowered{it->second.node, Shape{}, ""};
  }

  // ---- expressions ----

  // A distribution parameter given as an expression; a constant that breaks a scale's rule is
  // refused as the same fixed number is.
  Lowered hyper_expr(const MuExpr& e, const char* owner, const std::string& name, const char* arg,
                     bool scale) {
    const std::size_t first_use = uses_.size();
    Lowered l = lower(e, std::string(owner) + " " + quoted(name));
    check_uses_agree(first_use, std::string(owner) + " " + quoted(name));
    if (scale) {
      if (const auto* c = std::get_if<op::Constant>(&graph_.nodes[l.node].op)) {
        check_scale(owner, name, arg, c->value);
      }
    }
    return l;
  }

  static void require_scalar(const Lowered& l, const char* owner, const std::string& name,
                             const char* arg) {
    if (!l.shape.column) return;
    throw UserError(std::string(owner) + " " + quoted(name) + ": '" + arg +
                    "' must be a scalar, got a column (" + l.what + ")");
  }

  // The shape of an elementwise result: the columns' one length, scalars broadcast.
  static Lowered combine(NodeId node, const std::string& where,
                         std::initializer_list<const Lowered*> parts) {
    const Lowered* first = nullptr;
    for (const Lowered* p : parts) {
      if (!p->shape.column) continue;
      if (first != nullptr && first->shape.rows != p->shape.rows) {
        throw UserError(where + ": " + first->what + " but " + p->what +
                        "; columns combined elementwise need one length");
      }
      if (first == nullptr) first = p;
    }
    return first == nullptr ? Lowered{node, Shape{}, ""}
                            : Lowered{node, first->shape, first->what};
  }

  // Vector parameter `name` as a column of its entries (the values the draws report), one node
  // per vector.
  Lowered vector_column(const std::string& name) {
    const auto [start, count] = vector_param(name);
    auto it = block_nodes_.find(name);
    if (it == block_nodes_.end()) {
      op::Block b{start, count, count == 0 ? Transform::identity() : graph_.transforms[start],
                  std::nullopt, std::nullopt};
      if (const auto nc = noncentered_.find(name); nc != noncentered_.end()) {
        b.loc = nc->second.mu;
        b.scale = nc->second.sigma;
      }
      it = block_nodes_.emplace(name, graph_.add_node(b)).first;
    }
    return Lowered{it->second, Shape{true, count},
                   "vector parameter " + quoted(name) + " has " + std::to_string(count) +
                       " entries"};
  }

  Lowered data_column_node(const std::string& key) {
    const std::vector<double>& values = data_column_values(key);
    return Lowered{graph_.add_data(key, values), Shape{true, values.size()},
                   "data key " + quoted(key) + " has length " + std::to_string(values.size())};
  }

  // Whether expr is a sum whose terms are the linear building blocks and bound columns (an
  // offset such as "log_exposure"), with at least one column: it compiles to one linear mean.
  bool offset_sum(const MuExpr& expr) const {
    bool column = false;
    auto leaves_ok = [&](auto& self, const MuExpr& e) -> bool {
      if (const auto* sm = std::get_if<mu::Sum>(&e.node)) {
        return self(self, *sm->left) && self(self, *sm->right);
      }
      if (std::holds_alternative<mu::DataColumn>(e.node)) {
        column = true;
        return true;
      }
      if (const auto* t = std::get_if<mu::ParamTerm>(&e.node)) return node_map_.count(t->param) != 0;
      return e.node.index() < 5;
    };
    return leaves_ok(leaves_ok, expr) && column;
  }

  static void sum_leaves(const MuExpr& e, std::vector<const MuExpr*>& out) {
    if (const auto* sm = std::get_if<mu::Sum>(&e.node)) {
      sum_leaves(*sm->left, out);
      sum_leaves(*sm->right, out);
    } else {
      out.push_back(&e);
    }
  }

  // An offset sum (see offset_sum) as one linear mean: the columns, each times its coefficient
  // (1 for an offset), and the first scalar as intercept in one fused node; a matrix product
  // added to it; then the gathers built in place over that, so the likelihood's one-pass kernel
  // takes the whole mean.
  NodeId build_offset_sum(const MuExpr& expr) {
    std::vector<const MuExpr*> leaves;
    sum_leaves(expr, leaves);
    std::vector<NodeId> coefs;
    std::vector<std::size_t> cols;
    std::optional<NodeId> icpt, product;
    std::optional<NodeId> one;
    for (const MuExpr* leaf : leaves) {
      if (const auto* t = std::get_if<mu::ParamTerm>(&leaf->node)) {
        const NodeId v = scalar_param(t->param);
        icpt = icpt ? graph_.add(*icpt, v) : v;
      } else if (const auto* d = std::get_if<mu::ParamTimesData>(&leaf->node)) {
        coefs.push_back(scalar_param(d->param));
        cols.push_back(graph_.store_data_vec(column(d->data_key)));
      } else if (const auto* c = std::get_if<mu::DataColumn>(&leaf->node)) {
        if (!one) one = graph_.add_constant(1.0);
        coefs.push_back(*one);
        cols.push_back(graph_.store_data_vec(data_column_values(c->key)));
      } else if (std::holds_alternative<mu::MatrixTimesParam>(leaf->node)) {
        const NodeId m = build_mu_expr(*leaf);
        product = product ? graph_.vector_add(*product, m) : m;
      }
    }
    NodeId base = graph_.fused_linear_mu(std::move(coefs), std::move(cols), icpt);
    if (product) base = graph_.vector_add(*product, base);
    for (const MuExpr* leaf : leaves) {
      if (const auto* g = std::get_if<mu::IndexedTerm>(&leaf->node)) base = build_gather(*g, base);
    }
    return base;
  }

  const std::vector<double>& data_column_values(const std::string& key) {
    if (!data_.vectors.contains(key) && data_.matrices.contains(key)) {
      throw UserError("Data key " + quoted(key) + " is a matrix; use it in a product (w @ " +
                      quoted(key) + "), not elementwise");
    }
    return column(key);
  }

  // The columns an expression outside a likelihood read since `first_use` must have one length
  // (a likelihood's are checked against its observations instead).
  void check_uses_agree(std::size_t first_use, const std::string& where) const {
    for (std::size_t k = first_use + 1; k < uses_.size(); ++k) {
      const DataUse& a = uses_[first_use];
      const DataUse& b = uses_[k];
      if (a.length == b.length) continue;
      throw UserError(where + ": " + use_text(b) + " but " + use_text(a) +
                      "; columns combined elementwise need one length");
    }
  }

  static std::string use_text(const DataUse& u) {
    switch (u.kind) {
      case UseKind::Column:
        return "data key " + quoted(u.key) + " has length " + std::to_string(u.length);
      case UseKind::Observed:
        return "observed data key " + quoted(u.key) + " has length " + std::to_string(u.length);
      case UseKind::Matrix:
        return "matrix key " + quoted(u.key) + " has " + std::to_string(u.length) + " rows";
      case UseKind::Index:
        return "index key " + quoted(u.key) + " has length " + std::to_string(u.length);
    }
    return "";
  }

  // The shape of a mean made of the linear building blocks (keys already checked). Columns of
  // different lengths are refused by the length checks of its user, which name the reference.
  Lowered linear_shape(NodeId node, const MuExpr& e) const {
    auto col = [&](const char* kind, const std::string& key, std::size_t rows) {
      return Lowered{node, Shape{true, rows},
                     std::string(kind) + quoted(key) + " has length " + std::to_string(rows)};
    };
    if (const auto* sm = std::get_if<mu::Sum>(&e.node)) {
      const Lowered l = linear_shape(node, *sm->left);
      return l.shape.column ? l : linear_shape(node, *sm->right);
    }
    if (const auto* d = std::get_if<mu::ParamTimesData>(&e.node)) {
      return col("data key ", d->data_key, data_.vectors.find(d->data_key)->size());
    }
    if (const auto* d = std::get_if<mu::DataColumn>(&e.node)) {
      return col("data key ", d->key, data_.vectors.find(d->key)->size());
    }
    if (const auto* g = std::get_if<mu::IndexedTerm>(&e.node)) {
      return col("index key ", g->index_key, data_.vectors.find(g->index_key)->size());
    }
    if (const auto* m = std::get_if<mu::MatrixTimesParam>(&e.node)) {
      const std::size_t rows = data_.matrices.find(m->matrix_key)->nrows;
      return Lowered{node, Shape{true, rows},
                     "matrix key " + quoted(m->matrix_key) + " has " + std::to_string(rows) + " rows"};
    }
    return Lowered{node, Shape{}, ""};
  }

  // An expression as graph nodes. Means made of the linear building blocks compile as they
  // always have (fused linear means, products and gathers); with offsets they still compile to
  // one linear mean; everything else is elementwise nodes over scalars and columns.
  Lowered lower(const MuExpr& e, const std::string& where) {
    if (const auto* t = std::get_if<mu::ParamTerm>(&e.node)) {
      if (node_map_.count(t->param) == 0 && vector_params_.count(t->param) != 0) {
        return vector_column(t->param);
      }
      return Lowered{scalar_param(t->param), Shape{}, ""};
    }
    if (is_linear_form(e)) {
      const NodeId node = build_mu_expr(e);
      return linear_shape(node, e);
    }
    if (offset_sum(e)) {
      const NodeId node = build_offset_sum(e);
      return linear_shape(node, e);
    }
    return std::visit(
        [&](const auto& x) -> Lowered {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, mu::Constant>) {
            return Lowered{graph_.add_constant(x.value), Shape{}, ""};
          } else if constexpr (std::is_same_v<T, mu::DataColumn>) {
            return data_column_node(x.key);
          } else if constexpr (std::is_same_v<T, mu::VectorTerm>) {
            return vector_column(x.param);
          } else if constexpr (std::is_same_v<T, mu::Unary>) {
            const Lowered a = lower(*x.a, where);
            return Lowered{graph_.add_node(op::Unary{x.fn, a.node}), a.shape, a.what};
          } else if constexpr (std::is_same_v<T, mu::Power>) {
            const Lowered a = lower(*x.a, where);
            return Lowered{graph_.add_node(op::Power{a.node, x.exponent}), a.shape, a.what};
          } else if constexpr (std::is_same_v<T, mu::Sum>) {
            const Lowered a = lower(*x.left, where);
            const Lowered b = lower(*x.right, where);
            return combine(graph_.add_node(op::Binary{BinaryFn::Add, a.node, b.node}), where,
                           {&a, &b});
          } else if constexpr (std::is_same_v<T, mu::Binary>) {
            const Lowered a = lower(*x.a, where);
            const Lowered b = lower(*x.b, where);
            return combine(graph_.add_node(op::Binary{x.fn, a.node, b.node}), where, {&a, &b});
          } else if constexpr (std::is_same_v<T, mu::Compare>) {
            const Lowered a = lower(*x.lhs, where);
            const Lowered b = lower(*x.rhs, where);
            return combine(graph_.add_node(op::Compare{x.op, a.node, b.node}), where, {&a, &b});
          } else if constexpr (std::is_same_v<T, mu::Where>) {
            const Lowered c = lower(*x.cond, where);
            const Lowered t = lower(*x.then, where);
            const Lowered f = lower(*x.otherwise, where);
            return combine(graph_.add_node(op::Where{c.node, t.node, f.node}), where,
                           {&c, &t, &f});
          } else if constexpr (std::is_same_v<T, mu::SumAll>) {
            const Lowered a = lower(*x.a, where);
            return Lowered{graph_.add_node(op::SumAll{a.node}), Shape{}, ""};
          } else if constexpr (std::is_same_v<T, mu::Gather>) {
            return lower_gather(x, where);
          } else {
            internal_error("a linear building block outside the linear path");
          }
        },
        e.node);
  }

  // src[index_key]: the source must be a column; every index entry an integer position in it.
  Lowered lower_gather(const mu::Gather& g, const std::string& where) {
    // The source is a group-level column: what it reads must agree with itself, not with the
    // rows of its user, so its uses are checked here and not passed on.
    const std::size_t first_use = uses_.size();
    const Lowered src = lower(*g.src, where);
    check_uses_agree(first_use, where);
    uses_.resize(first_use);
    if (!src.shape.column) {
      throw UserError(where + ": only a column can be indexed by " + quoted(g.index_key) +
                      ", got a scalar");
    }
    const std::vector<double>* col = data_.vectors.find(g.index_key);
    if (!col) throw MissingKey("Missing data key: " + g.index_key);
    const std::size_t count = src.shape.rows;
    std::vector<std::uint32_t> index(col->size());
    for (std::size_t i = 0; i < col->size(); ++i) {
      const double v = (*col)[i];
      if (!(v >= 0.0 && v < static_cast<double>(count) && v == std::floor(v))) {
        throw UserError("Index key " + quoted(g.index_key) + " holds " + format_value(v) +
                        " at index " + std::to_string(i) + "; each value must be an integer in [0, " +
                        std::to_string(count) + "), a position in a column of " +
                        std::to_string(count) + " entries (" + src.what + ")");
      }
      index[i] = static_cast<std::uint32_t>(v);
    }
    uses_.push_back(DataUse{UseKind::Index, g.index_key, col->size()});
    const std::size_t rows = index.size();
    return Lowered{graph_.add_node(op::Gather{src.node, std::move(index)}), Shape{true, rows},
                   "index key " + quoted(g.index_key) + " has length " + std::to_string(rows)};
  }

  // ---- likelihoods ----

  // A scalar parameter's constrained value, so a mean uses the value the draws report.
  NodeId scalar_param(const std::string& name) const {
    const auto it = node_map_.find(name);
    if (it == node_map_.end()) throw UserError("Unknown param: " + name);
    return it->second.node;
  }

  const std::vector<double>& column(const std::string& key) {
    const std::vector<double>* col = data_.vectors.find(key);
    if (!col) throw MissingKey("Missing data key: " + key);
    check_finite_column(key, *col);
    uses_.push_back(DataUse{UseKind::Column, key, col->size()});
    return *col;
  }

  std::pair<std::size_t, std::size_t> vector_param(const std::string& name) const {
    const auto vp = vector_params_.find(name);
    if (vp == vector_params_.end()) {
      throw UserError("Unknown vector param " + quoted(name) +
                      " \u2014 did you call vector_normal_prior?");
    }
    return vp->second;
  }

  // The group numbers of an indexed term, decoded once: every entry of the index column must be
  // an integer in [0, count), count being the vector's length.
  std::vector<std::uint32_t> group_index(const mu::IndexedTerm& e, std::size_t count) {
    const std::vector<double>* col = data_.vectors.find(e.index_key);
    if (!col) throw MissingKey("Missing data key: " + e.index_key);
    if (count > std::size_t{UINT32_MAX} + 1) {
      throw UserError("Vector param " + quoted(e.param) + " has " + std::to_string(count) +
                      " entries; an index key addresses at most 2^32");
    }
    const auto limit = static_cast<double>(count);
    std::vector<std::uint32_t> index(col->size());
    for (std::size_t i = 0; i < col->size(); ++i) {
      const double v = (*col)[i];
      if (!(v >= 0.0 && v < limit && v == std::floor(v))) {
        throw UserError("Index key " + quoted(e.index_key) + " of " + e.param + "[" +
                        quoted(e.index_key) + "] holds " + format_value(v) + " at index " +
                        std::to_string(i) + "; each value must be an integer in [0, " +
                        std::to_string(count) + "), a position in vector param " +
                        quoted(e.param));
      }
      index[i] = static_cast<std::uint32_t>(v);
    }
    uses_.push_back(DataUse{UseKind::Index, e.index_key, col->size()});
    return index;
  }

  NodeId build_gather(const mu::IndexedTerm& e, std::optional<NodeId> base) {
    const auto [start, count] = vector_param(e.param);
    std::vector<std::uint32_t> index = group_index(e, count);
    std::optional<std::size_t> weights;
    if (e.data_key) {
      const std::vector<double>& w = column(*e.data_key);
      if (w.size() != index.size()) {
        throw UserError("Data key " + quoted(*e.data_key) + " has length " +
                        std::to_string(w.size()) + " but index key " + quoted(e.index_key) +
                        " of " + e.param + "[" + quoted(e.index_key) + "] has length " +
                        std::to_string(index.size()));
      }
      weights = graph_.store_data_vec(w);
    }
    std::optional<std::pair<NodeId, NodeId>> loc_scale;
    if (const auto nc = noncentered_.find(e.param); nc != noncentered_.end()) {
      loc_scale.emplace(nc->second.mu, nc->second.sigma);  // entries mu + sigma z
    }
    return graph_.index_gather(std::move(index), start, count, weights, base, loc_scale);
  }

  // A sum with indexed terms: the other terms first (fused where they are linear), then each
  // gather adds its entries to that column, so the mean is built in one column with no
  // column-by-column additions.
  NodeId build_indexed_sum(const MuExpr& expr) {
    std::vector<const mu::IndexedTerm*> gathers;
    const std::optional<MuExpr> rest = split_indexed(expr, gathers);
    std::optional<NodeId> base;
    if (rest) {
      base = build_mu_expr(*rest);
      if (is_scalar(*rest)) base = graph_.scalar_broadcast(*base);
    }
    for (const mu::IndexedTerm* g : gathers) base = build_gather(*g, base);
    return *base;
  }

  NodeId build_mu_expr(const MuExpr& expr) {
    if (std::holds_alternative<mu::Sum>(expr.node) && has_indexed_term(expr)) {
      return build_indexed_sum(expr);
    }
    std::vector<std::pair<std::string, std::string>> terms;
    std::optional<std::string> intercept;
    if (try_extract_linear(expr, terms, intercept) && !terms.empty()) {
      std::vector<NodeId> coefs;
      std::vector<std::size_t> cols;
      coefs.reserve(terms.size());
      cols.reserve(terms.size());
      for (const auto& [param, key] : terms) {
        coefs.push_back(scalar_param(param));
        cols.push_back(graph_.store_data_vec(column(key)));
      }
      std::optional<NodeId> icpt;
      if (intercept) icpt = scalar_param(*intercept);
      return graph_.fused_linear_mu(std::move(coefs), std::move(cols), icpt);
    }
    return std::visit(
        [&](const auto& e) -> NodeId {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, mu::ParamTerm>) {
            return scalar_param(e.param);
          } else if constexpr (std::is_same_v<T, mu::ParamTimesData>) {
            const NodeId c = scalar_param(e.param);
            const NodeId d = graph_.add_data(e.data_key, column(e.data_key));
            return graph_.scalar_mul_data(c, d);
          } else if constexpr (std::is_same_v<T, mu::Sum>) {
            const NodeId a = build_mu_expr(*e.left);
            const NodeId b = build_mu_expr(*e.right);
            const bool ls = is_scalar(*e.left);
            const bool rs = is_scalar(*e.right);
            if (ls && rs) return graph_.add(a, b);
            if (ls) return graph_.scalar_broadcast_add(a, b);
            if (rs) return graph_.scalar_broadcast_add(b, a);
            return graph_.vector_add(a, b);
          } else if constexpr (std::is_same_v<T, mu::IndexedTerm>) {
            return build_gather(e, std::nullopt);
          } else if constexpr (!std::is_same_v<T, mu::MatrixTimesParam>) {
            throw UserError("general expressions are not compiled yet");
          } else {
            const auto vp = vector_params_.find(e.param);
            if (vp == vector_params_.end()) {
              throw UserError("Unknown vector param " + quoted(e.param) +
                              " \u2014 did you call vector_normal_prior?");
            }
            const BoundMatrix* mat = data_.matrices.find(e.matrix_key);
            if (!mat) {
              throw MissingKey("Missing matrix key " + quoted(e.matrix_key) + " in data dict");
            }
            const auto [start, count] = vp->second;
            if (count != mat->ncols) {
              throw UserError("Vector param " + quoted(e.param) + " has length " +
                              std::to_string(count) + " but matrix " + quoted(e.matrix_key) +
                              " has " + std::to_string(mat->ncols) + " columns");
            }
            check_finite_matrix(e.matrix_key, *mat);
            uses_.push_back(DataUse{UseKind::Matrix, e.matrix_key, mat->nrows});
            const std::size_t m = graph_.store_matrix(mat->values, mat->nrows, mat->ncols);
            const auto nc = noncentered_.find(e.param);
            if (nc == noncentered_.end()) return graph_.mat_vec_mul(m, start, count, std::nullopt);
            // M (mu + sigma z) = sigma (M z) + mu (M 1): the product reads z, and mu multiplies
            // the row sums of M.
            std::vector<double> row_sums(mat->nrows, 0.0);
            for (std::size_t i = 0; i < mat->nrows; ++i) {
              for (std::size_t j = 0; j < mat->ncols; ++j) {
                row_sums[i] += mat->values[i * mat->ncols + j];
              }
            }
            const NodeId mz = graph_.mat_vec_mul_raw(m, start, count);
            const NodeId scaled = graph_.scalar_mul_data(nc->second.sigma, mz);
            const NodeId sums = graph_.add_node(op::Data{graph_.store_data_vec(std::move(row_sums))});
            return graph_.vector_add(scaled, graph_.scalar_mul_data(nc->second.mu, sums));
          }
        },
        expr.node);
  }

  void build_likelihood(const LikelihoodSpec& lik) {
    if (lik.family != LikelihoodFamily::Normal) {
      visit_likelihood_family(
          lik.family, [&](auto fam) { build_family_likelihood<decltype(fam)>(lik); },
          [] { internal_error("normal likelihood in the generic path"); });
      return;
    }
    const std::size_t first_use = uses_.size();
    const NodeId mean = likelihood_mean(lik);
    const Lowered sigma = resolve_sigma(lik);
    const std::size_t obs = observed(lik, first_use);
    column_checks_.emplace_back(&lik, sigma, "sigma");
    if (sigma.shape.column) {
      graph_.obs_logp(LikelihoodFamily::Normal, mean, {sigma.node}, obs);
    } else {
      graph_.normal_obs_logp(mean, sigma.node, obs);
    }
  }

  // The mean of a likelihood: a scalar mean is broadcast to the observations' length.
  NodeId likelihood_mean(const LikelihoodSpec& lik) {
    const Lowered mean = lower(lik.mu_expr, "Likelihood " + quoted(lik.name));
    if (mean.shape.column) {
      column_checks_.emplace_back(&lik, mean, "mean");
      return mean.node;
    }
    const std::vector<double>* obs = data_.vectors.find(lik.observed_key);
    return graph_.scalar_broadcast(mean.node, obs ? obs->size() : 0);
  }

  // The observed vector of a likelihood, checked (present, finite; the family's support is
  // checked by its caller), and every column the likelihood read since `first_use` against its
  // length. Returns the vector's index in the graph.
  std::size_t observed(const LikelihoodSpec& lik, std::size_t first_use) {
    const std::vector<double>* obs = &observed_column(lik);
    uses_.push_back(DataUse{UseKind::Observed, lik.observed_key, obs->size()});
    length_checks_.emplace_back(&lik, first_use, uses_.size());
    return graph_.add_obs_data(*obs);
  }

  // A likelihood's observed column: present and finite.
  const std::vector<double>& observed_column(const LikelihoodSpec& lik) const {
    const std::vector<double>* obs = data_.vectors.find(lik.observed_key);
    if (!obs) {
      throw MissingKey((entry_ == EntryPoint::Sample ? "Missing observed data key: "
                                                     : "Missing data key: ") +
                       lik.observed_key);
    }
    check_finite_column(lik.observed_key, *obs);
    return *obs;
  }

  // Each likelihood has its own observation count, the length of its observed vector: every
  // column, index and matrix its mean, parameters and trial counts read must have as many rows.
  void check_uses(const LikelihoodSpec& lik, std::size_t first_use, std::size_t last_use) const {
    const std::size_t n = data_.vectors.find(lik.observed_key)->size();
    for (std::size_t k = first_use; k < last_use; ++k) {
      const DataUse& u = uses_[k];
      if (u.length == n) continue;
      std::string what = use_text(u);
      what[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])));
      throw UserError(what + " but likelihood " + quoted(lik.name) + " has " + std::to_string(n) +
                      " observations (the length of observed data key " +
                      quoted(lik.observed_key) + ")");
    }
  }

  // Parameters given per observation (columns not read from data keys, such as a vector
  // parameter) must have the likelihood's length too.
  void check_columns(const LikelihoodSpec& lik, const Lowered& p, const char* arg) const {
    const std::size_t n = data_.vectors.find(lik.observed_key)->size();
    if (!p.shape.column || p.shape.rows == n) return;
    throw UserError("Likelihood " + quoted(lik.name) + ": '" + arg + "' is a column of " +
                    std::to_string(p.shape.rows) + " entries (" + p.what + ") but the " +
                    "likelihood has " + std::to_string(n) + " observations (the length of " +
                    "observed data key " + quoted(lik.observed_key) + ")");
  }

  template <class F>
  void build_family_likelihood(const LikelihoodSpec& lik) {
    const std::size_t first_use = uses_.size();
    const NodeId mean = likelihood_mean(lik);
    if (lik.params.size() != F::kParams) internal_error("likelihood with a wrong parameter count");
    std::vector<Lowered> lowered;
    for (std::size_t k = 0; k < F::kParams; ++k) {
      lowered.push_back(resolve_positive(lik.params[k], lik.name, F::kParamNames[k]));
    }
    const std::vector<double>* obs = &observed_column(lik);
    for (std::size_t i = 0; i < obs->size(); ++i) {
      const double y = (*obs)[i];
      bool ok = false;
      if constexpr (ReadsTrials<F>) {
        ok = y >= 0.0 && y == std::floor(y);  // a count; its bound is checked with the trials
      } else {
        ok = F::in_support(y);
      }
      if (!ok) {
        throw UserError("Observed data key " + quoted(lik.observed_key) + " of " + F::kMethod +
                        " " + quoted(lik.name) + " holds " + format_value(y) + " at index " +
                        std::to_string(i) + "; each value must be " + F::kSupportText);
      }
    }
    std::optional<std::size_t> trials;
    if constexpr (ReadsTrials<F>) trials = graph_.store_data_vec(trial_counts<F>(lik, *obs));
    const std::size_t obs_index = observed(lik, first_use);
    std::vector<NodeId> params;
    for (std::size_t k = 0; k < F::kParams; ++k) {
      column_checks_.emplace_back(&lik, lowered[k], F::kParamNames[k]);
      params.push_back(lowered[k].node);
    }
    graph_.obs_logp(F::kFamily, mean, std::move(params), obs_index, trials);
  }

  // The trial counts of a family that reads them: every entry must be a non-negative integer,
  // and each observation at most its count (checked over the rows both have; a length that
  // differs is refused with the other lengths, by check_uses).
  template <class F>
  const std::vector<double>& trial_counts(const LikelihoodSpec& lik,
                                          const std::vector<double>& obs) {
    if (!lik.trials_key) internal_error("a binomial likelihood without its trials key");
    const std::string& key = *lik.trials_key;
    const std::vector<double>& n = column(key);
    for (std::size_t i = 0; i < n.size(); ++i) {
      if (!F::trials_in_support(n[i])) {
        throw UserError("Trials key " + quoted(key) + " of " + F::kMethod + " " +
                        quoted(lik.name) + " holds " + format_value(n[i]) + " at index " +
                        std::to_string(i) + "; each value must be " + F::kTrialsText);
      }
    }
    for (std::size_t i = 0; i < obs.size() && i < n.size(); ++i) {
      if (!F::in_support(obs[i], n[i])) {
        throw UserError("Observed data key " + quoted(lik.observed_key) + " of " + F::kMethod +
                        " " + quoted(lik.name) + " holds " + format_value(obs[i]) +
                        " at index " + std::to_string(i) + "; each value must be " +
                        F::kSupportText + " (" + format_value(n[i]) + " in " + quoted(key) + ")");
      }
    }
    return n;
  }

};

}  // namespace

CompiledModel compile_model(const std::vector<PriorSpec>& priors,
                            const std::vector<LikelihoodSpec>& likelihoods,
                            const BoundData& data, EntryPoint entry,
                            const std::vector<DeterministicSpec>& deterministics,
                            CompileOptions options) {
  return Compiler(data, entry).run(priors, likelihoods, deterministics, options);
}

void validate_model(const ModelSpec& spec) {
  try {
    compile_model(spec, spec.data, EntryPoint::Sample, CompileOptions{.deterministics = true});
  } catch (const MissingKey&) {
    // The rest of the data comes with sample(), which compiles again.
  }
}

}  // namespace vorpex
