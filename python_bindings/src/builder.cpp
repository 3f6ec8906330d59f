// The ModelBuilder and ModelSpec classes: argument conversion and delegation to the model records.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>

#include "convert.hpp"
#include "methods.hpp"
#include "numpy_data.hpp"
#include "objects.hpp"

namespace vorpex {

// Imports vorpex._labels on every call; after the first import, Python returns the module cached
// in sys.modules. It supplies the Python-side checks for coords and dims.
py::module_ labels_module() { return py::module_::import("vorpex._labels"); }

// Creates the label layout that the rest of this file indexes by key: empty dims, coords and
// columns dicts.
py::dict new_labels() {
  py::dict d;
  d["dims"] = py::dict();
  d["coords"] = py::dict();
  d["columns"] = py::dict();
  return d;
}

// Copies one level deeper than dict.copy(). Each dict value, such as dims, gets its own shallow
// copy, and any other value is shared. A built spec therefore keeps its own dims even if the
// builder records more later.
py::dict copy_labels(const py::dict& labels) {
  py::dict out;
  for (const auto& [k, v] : labels) {
    out[k] = PyDict_Check(v.ptr()) ? py::object(py::reinterpret_borrow<py::dict>(v).attr("copy")())
                                   : py::reinterpret_borrow<py::object>(v);
  }
  return out;
}

namespace {

// A number by the interpreter's float conversion, else a ParamRef's name, else an expression
// (an Expr that is a single parameter counts as that parameter's name), else nullopt. A failed
// float conversion is not reported: the caller's error explains every option.
std::optional<Hyper> hyper_or_none(py::handle value) {
  // Both kinds go through handle_expr. A tree that is just one ParamTerm becomes FromParam, so an
  // Expr wrapping a lone parameter is treated exactly like that parameter's ParamRef.
  if (py::isinstance<PyExpr>(value) || py::isinstance<PyVectorParamRef>(value)) {
    MuExpr e = *handle_expr(value);
    if (const auto* t = std::get_if<mu::ParamTerm>(&e.node)) return Hyper{hyper::FromParam{t->param}};
    return Hyper{hyper::FromExpr{Box<MuExpr>(std::move(e))}};
  }
  if (py::isinstance<PyParamRef>(value)) {
    auto& ref = value.cast<PyParamRef&>();
    // The borrow is held only while the name is read.
    SharedBorrow b(ref.borrow);
    return Hyper{hyper::FromParam{ref.name}};
  }
  // A str is turned away before the float conversion is tried, so text is never read as a number.
  // hyper_error then adds the b.data hint.
  if (PyUnicode_Check(value.ptr())) return std::nullopt;
  if (const auto v = try_float(value)) return Hyper{hyper::Fixed{*v}};
  return std::nullopt;
}

// The refusal of a distribution parameter that is none of those; a str gets the hint that data
// columns are spelt b.data(key) here (a bare str could as well be meant as a parameter's name).
[[noreturn]] void hyper_error(py::handle value, const std::string& what) {
  // Every refusal starts with the same list of accepted forms. The suffix below depends on what
  // kind of value was passed.
  std::string message = what + " must be a float, a ParamRef or an Expr (e.g. from normal_prior, "
                               "2.0 * tau, or b.data('key') for a data column)";
  // For a str, the hint is built from its Python repr: passing 'x' gives "write b.data('x')".
  // Lists, tuples and objects with __array__ get the hint to bind them as data instead. Any other
  // value gets no suffix.
  if (PyUnicode_Check(value.ptr())) {
    message += "; a str is not read as a data column here: write b.data(" +
               py::repr(value).cast<std::string>() + ")";
  } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) ||
             py::hasattr(value, "__array__")) {
    message += "; bind the values as data (ModelBuilder(data={'key': values})) and use "
               "b.data('key')";
  }
  // py::value_error surfaces in Python as ValueError.
  throw py::value_error(message);
}

// Wraps the argument name in quotes for the message, for example "'mu' must be ...". hyper_error
// never returns, so no value needs to follow it.
Hyper extract_hyper(py::handle value, const char* arg) {
  if (auto h = hyper_or_none(value)) return std::move(*h);
  hyper_error(value, "'" + std::string(arg) + "'");
}

// The name is read before the prior is moved into the builder. If add_prior refuses it, for
// example because the name is taken, the exception leaves before any ParamRef is created.
py::object declare_scalar(PyModelBuilder& self, PriorSpec prior) {
  std::string name = prior_name(prior);
  self.builder.add_prior(std::move(prior));
  return py::cast(PyParamRef{std::move(name), {}});
}

// The exclusive borrow covers the whole declaration. Arguments are converted in the order name,
// mu, sigma, noncentered, so the first bad one is reported, and nothing is declared until all of
// them convert.
py::object normal_prior(PyModelBuilder& self, py::handle name, py::handle mu, py::handle sigma,
                        py::handle noncentered) {
  ExclusiveBorrow b(self.borrow);
  std::string n = arg_string(name, "name");
  Hyper m = extract_hyper(mu, "mu");
  Hyper s = extract_hyper(sigma, "sigma");
  const bool nc = arg_bool(noncentered, "noncentered");
  return declare_scalar(self, prior::Normal{std::move(n), std::move(m), std::move(s), nc});
}

py::object half_normal_prior(PyModelBuilder& self, py::handle name, py::handle sigma) {
  ExclusiveBorrow b(self.borrow);
  std::string n = arg_string(name, "name");
  Hyper s = extract_hyper(sigma, "sigma");
  return declare_scalar(self, prior::HalfNormal{std::move(n), std::move(s)});
}

// Unlike normal_prior, every distribution argument here must convert with arg_float. A ParamRef or
// Expr for nu, mu or sigma is refused.
py::object student_t_prior(PyModelBuilder& self, py::handle name, py::handle nu, py::handle mu,
                           py::handle sigma) {
  ExclusiveBorrow b(self.borrow);
  std::string n = arg_string(name, "name");
  const double nu_v = arg_float(nu, "nu");
  const double mu_v = arg_float(mu, "mu");
  const double sigma_v = arg_float(sigma, "sigma");
  return declare_scalar(self, prior::StudentT{std::move(n), nu_v, mu_v, sigma_v});
}

// Both bounds are plain floats, passed to the prior record exactly as converted.
py::object uniform_prior(PyModelBuilder& self, py::handle name, py::handle lower,
                         py::handle upper) {
  ExclusiveBorrow b(self.borrow);
  std::string n = arg_string(name, "name");
  const double lo = arg_float(lower, "lower");
  const double hi = arg_float(upper, "upper");
  return declare_scalar(self, prior::Uniform{std::move(n), lo, hi});
}

// p is a plain float; any range rule for it belongs to the prior record or the compiled model, not
// this conversion.
py::object bernoulli_prior(PyModelBuilder& self, py::handle name, py::handle p) {
  ExclusiveBorrow b(self.borrow);
  std::string n = arg_string(name, "name");
  const double p_v = arg_float(p, "p");
  return declare_scalar(self, prior::Bernoulli{std::move(n), p_v});
}

// lam is a plain float, so it cannot reference another parameter.
py::object poisson_prior(PyModelBuilder& self, py::handle name, py::handle lam) {
  ExclusiveBorrow b(self.borrow);
  std::string n = arg_string(name, "name");
  const double lam_v = arg_float(lam, "lam");
  return declare_scalar(self, prior::Poisson{std::move(n), lam_v});
}

// beta is stored as the second argument of the Gamma record; the docstring registered below
// describes it as a rate.
py::object gamma_prior(PyModelBuilder& self, py::handle name, py::handle alpha, py::handle beta) {
  ExclusiveBorrow b(self.borrow);
  std::string n = arg_string(name, "name");
  const double a = arg_float(alpha, "alpha");
  const double r = arg_float(beta, "beta");
  return declare_scalar(self, prior::Gamma{std::move(n), a, r});
}

py::object beta_prior(PyModelBuilder& self, py::handle name, py::handle alpha, py::handle beta) {
  ExclusiveBorrow b(self.borrow);
  std::string n = arg_string(name, "name");
  const double a = arg_float(alpha, "alpha");
  const double c = arg_float(beta, "beta");
  return declare_scalar(self, prior::Beta{std::move(n), a, c});
}

// Takes only a name; the record carries no distribution arguments.
py::object flat_prior(PyModelBuilder& self, py::handle name) {
  ExclusiveBorrow b(self.borrow);
  return declare_scalar(self, prior::Flat{arg_string(name, "name")});
}

py::object half_flat_prior(PyModelBuilder& self, py::handle name) {
  ExclusiveBorrow b(self.borrow);
  return declare_scalar(self, prior::HalfFlat{arg_string(name, "name")});
}

// sigma may be a float, a ParamRef or an Expr, as for the normal prior.
py::object half_cauchy_prior(PyModelBuilder& self, py::handle name, py::handle sigma) {
  ExclusiveBorrow b(self.borrow);
  std::string n = arg_string(name, "name");
  Hyper s = extract_hyper(sigma, "sigma");
  return declare_scalar(self, prior::HalfCauchy{std::move(n), std::move(s)});
}

// Unlike student_t_prior, both nu and sigma here go through extract_hyper, so either may reference
// other parameters.
py::object half_student_t_prior(PyModelBuilder& self, py::handle name, py::handle nu,
                                py::handle sigma) {
  ExclusiveBorrow b(self.borrow);
  std::string n = arg_string(name, "name");
  Hyper v = extract_hyper(nu, "nu");
  Hyper s = extract_hyper(sigma, "sigma");
  return declare_scalar(self, prior::HalfStudentT{std::move(n), std::move(v), std::move(s)});
}

py::object cauchy_prior(PyModelBuilder& self, py::handle name, py::handle mu, py::handle sigma) {
  ExclusiveBorrow b(self.borrow);
  std::string n = arg_string(name, "name");
  Hyper m = extract_hyper(mu, "mu");
  Hyper s = extract_hyper(sigma, "sigma");
  return declare_scalar(self, prior::Cauchy{std::move(n), std::move(m), std::move(s)});
}

// The rate is a plain float and cannot reference a parameter.
py::object exponential_prior(PyModelBuilder& self, py::handle name, py::handle rate) {
  ExclusiveBorrow b(self.borrow);
  std::string n = arg_string(name, "name");
  const double r = arg_float(rate, "rate");
  return declare_scalar(self, prior::Exponential{std::move(n), r});
}

py::object lognormal_prior(PyModelBuilder& self, py::handle name, py::handle mu,
                           py::handle sigma) {
  ExclusiveBorrow b(self.borrow);
  std::string n = arg_string(name, "name");
  Hyper m = extract_hyper(mu, "mu");
  Hyper s = extract_hyper(sigma, "sigma");
  return declare_scalar(self, prior::Lognormal{std::move(n), std::move(m), std::move(s)});
}

// alpha and beta are plain floats, just like gamma_prior's.
py::object inverse_gamma_prior(PyModelBuilder& self, py::handle name, py::handle alpha,
                               py::handle beta) {
  ExclusiveBorrow b(self.borrow);
  std::string n = arg_string(name, "name");
  const double a = arg_float(alpha, "alpha");
  const double c = arg_float(beta, "beta");
  return declare_scalar(self, prior::InverseGamma{std::move(n), a, c});
}

// The location and scale both go through extract_hyper.
py::object laplace_prior(PyModelBuilder& self, py::handle name, py::handle mu,
                         py::handle scale) {
  ExclusiveBorrow b(self.borrow);
  std::string n = arg_string(name, "name");
  Hyper m = extract_hyper(mu, "mu");
  Hyper s = extract_hyper(scale, "scale");
  return declare_scalar(self, prior::Laplace{std::move(n), std::move(m), std::move(s)});
}

// The dimension name of a vector declaration's dims= (None, a str or a one-element sequence of
// str), checked against the builder's coords before anything is declared.
std::optional<std::string> vector_dim(const PyModelBuilder& self, py::handle dims,
                                      const std::string& name, std::size_t len) {
  // No dims argument means no recorded dimension. Otherwise the Python helper checks dims against
  // the name, the length and the builder's coords, and its result must cast to str.
  if (dims.is_none()) return std::nullopt;
  const py::object dim = labels_module().attr("vector_dim")(dims, py::str(name), len,
                                                            self.labels["coords"]);
  return dim.cast<std::string>();
}

// Writes labels["dims"][name] = dim, replacing any earlier entry for that name. Nothing is written
// when there is no dim.
void record_dim(PyModelBuilder& self, const std::string& name,
                const std::optional<std::string>& dim) {
  if (dim) self.labels["dims"].cast<py::dict>()[py::str(name)] = py::str(*dim);
}

// dims is checked before add_prior and recorded after it. A bad dims therefore declares nothing,
// and a refused prior records no dimension.
py::object vector_normal_prior(PyModelBuilder& self, py::handle name, py::handle n,
                               py::handle mu, py::handle sigma, py::handle noncentered,
                               py::handle dims) {
  ExclusiveBorrow b(self.borrow);
  std::string nm = arg_string(name, "name");
  const std::size_t len = arg_size(n, "n");
  Hyper m = extract_hyper(mu, "mu");
  Hyper s = extract_hyper(sigma, "sigma");
  const bool nc = arg_bool(noncentered, "noncentered");
  const std::optional<std::string> dim = vector_dim(self, dims, nm, len);
  self.builder.add_prior(prior::VectorNormal{nm, len, std::move(m), std::move(s), nc});
  record_dim(self, nm, dim);
  // The returned reference carries the entry count. Indexing and matrix products built from it
  // depend on that count.
  return py::cast(PyVectorParamRef{std::move(nm), len, {}});
}

// The mean of a likelihood: an Expr, a ParamRef (one mean for every observation), a
// VectorParamRef (a column of its entries) or a number.
MuExpr extract_mean(py::handle mu_expr, const char* arg) {
  // handle_expr is tried first. A number is accepted only if the value is not a str, so 3 becomes
  // constant(3.0) while "x" falls through to the error with the b.data hint.
  if (auto e = handle_expr(mu_expr)) return std::move(*e);
  if (!PyUnicode_Check(mu_expr.ptr())) {
    if (const auto v = number_operand(mu_expr)) return constant(*v);
  }
  std::string message = std::string(arg) +
                        " must be an Expr (e.g. beta * 'x'), a ParamRef, a VectorParamRef or a "
                        "number";
  if (PyUnicode_Check(mu_expr.ptr())) {
    message += "; a str is not read as a data column here: write b.data(" +
               py::repr(mu_expr).cast<std::string>() + ")";
  }
  throw py::value_error(message);
}

// Arguments convert in the order name, observed_key, mu_expr, sigma. The sigma value goes into the
// record's sigma slot. add_likelihood checks the keys against any bound data and records nothing
// if that check fails.
void normal_likelihood(PyModelBuilder& self, py::handle name, py::handle mu_expr,
                       py::handle sigma, py::handle observed_key) {
  ExclusiveBorrow b(self.borrow);
  std::string n = arg_string(name, "name");
  std::string key = arg_string(observed_key, "observed_key");
  MuExpr mean = extract_mean(mu_expr, "mu_expr");
  // This does the same as extract_hyper, but the message names sigma without quotes.
  std::optional<Hyper> s = hyper_or_none(sigma);
  if (!s) hyper_error(sigma, "sigma");
  self.builder.add_likelihood(
      LikelihoodSpec{std::move(n), std::move(mean), std::move(*s), std::move(key)});
}

// A likelihood of another family: the same conversions, then the family's parameters (each a
// float, a ParamRef or an Expr; their values are checked when the model is compiled).
// A family that reads trial counts takes their data key as `trials_key` (converted after the
// observed key).
template <class F>
void family_likelihood(PyModelBuilder& self, py::handle name, py::handle mean_expr,
                       const char* mean_arg, std::initializer_list<py::handle> params,
                       py::handle observed_key, py::handle trials_key = py::handle()) {
  // The trials key is converted only for families that satisfy ReadsTrials. Otherwise the default
  // empty handle is never touched, and trials stays nullopt.
  ExclusiveBorrow b(self.borrow);
  std::string n = arg_string(name, "name");
  std::string key = arg_string(observed_key, "observed_key");
  std::optional<std::string> trials;
  if constexpr (ReadsTrials<F>) trials = arg_string(trials_key, "trials_key");
  MuExpr mean = extract_mean(mean_expr, mean_arg);
  std::vector<Hyper> hypers;
  std::size_t k = 0;
  // Each parameter is converted in the family's order. k picks its name from F::kParamNames, so
  // with StudentT's {nu, sigma} a bad second value is reported as sigma.
  for (py::handle p : params) {
    std::optional<Hyper> h = hyper_or_none(p);
    if (!h) hyper_error(p, F::kParamNames[k]);
    hypers.push_back(std::move(*h));
    ++k;
  }
  // The sigma slot is filled with a fixed 1.0. The family's own parameters are stored in hypers,
  // in the order they were given.
  self.builder.add_likelihood(LikelihoodSpec{std::move(n), std::move(mean),
                                             Hyper{hyper::Fixed{1.0}}, std::move(key),
                                             F::kFamily, std::move(hypers), std::move(trials)});
}

// nu and sigma are passed in this order because it is the order F::kParamNames uses when naming a
// bad value.
void student_t_likelihood(PyModelBuilder& self, py::handle name, py::handle mu_expr,
                          py::handle nu, py::handle sigma, py::handle observed_key) {
  family_likelihood<StudentTLikelihood>(self, name, mu_expr, "mu_expr", {nu, sigma},
                                        observed_key);
}

// The family takes no parameters, so the list is empty and only the mean is converted.
void bernoulli_logit_likelihood(PyModelBuilder& self, py::handle name, py::handle eta_expr,
                                py::handle observed_key) {
  family_likelihood<BernoulliLogitLikelihood>(self, name, eta_expr, "eta_expr", {}, observed_key);
}

void poisson_log_likelihood(PyModelBuilder& self, py::handle name, py::handle eta_expr,
                            py::handle observed_key) {
  family_likelihood<PoissonLogLikelihood>(self, name, eta_expr, "eta_expr", {}, observed_key);
}

void negative_binomial_log_likelihood(PyModelBuilder& self, py::handle name, py::handle eta_expr,
                                      py::handle phi, py::handle observed_key) {
  family_likelihood<NegativeBinomialLogLikelihood>(self, name, eta_expr, "eta_expr", {phi},
                                                   observed_key);
}

// trials_key comes before observed_key in the Python signature, but family_likelihood converts it
// after observed_key. With both keys bad, observed_key is the one reported.
void binomial_logit_likelihood(PyModelBuilder& self, py::handle name, py::handle eta_expr,
                               py::handle trials_key, py::handle observed_key) {
  family_likelihood<BinomialLogitLikelihood>(self, name, eta_expr, "eta_expr", {}, observed_key,
                                             trials_key);
}

void gamma_log_likelihood(PyModelBuilder& self, py::handle name, py::handle eta_expr,
                          py::handle shape, py::handle observed_key) {
  family_likelihood<GammaLogLikelihood>(self, name, eta_expr, "eta_expr", {shape}, observed_key);
}

void lognormal_likelihood(PyModelBuilder& self, py::handle name, py::handle mu_expr,
                          py::handle sigma, py::handle observed_key) {
  family_likelihood<LognormalLikelihood>(self, name, mu_expr, "mu_expr", {sigma}, observed_key);
}

void beta_logit_likelihood(PyModelBuilder& self, py::handle name, py::handle eta_expr,
                           py::handle phi, py::handle observed_key) {
  family_likelihood<BetaLogitLikelihood>(self, name, eta_expr, "eta_expr", {phi}, observed_key);
}

// b.data(key): the bound column (or matrix, for `w @ b.data("X")`) as an expression. With data
// bound, the key must be one of its keys.
py::object data_expr(PyModelBuilder& self, py::handle key) {
  // Only reads the builder, so a shared borrow is enough. With no data bound, any key is accepted,
  // and missing keys surface later in the key checks. A key found in either map gives the same
  // data_column expression.
  SharedBorrow b(self.borrow);
  std::string k = arg_string(key, "key");
  const BoundData& data = self.builder.data;
  if (!data.empty() && !data.vectors.contains(k) && !data.matrices.contains(k)) {
    throw py::value_error("data key '" + k + "' not found in bound data. Available 1-D keys: [" +
                          data.vectors.joined_keys() + "], 2-D keys: [" +
                          data.matrices.joined_keys() + "]");
  }
  // The same expression node serves a 1-D column and a matrix. How it is used (arithmetic or w @
  // ...) decides which kind is needed.
  return py::cast(PyExpr{data_column(std::move(k)), {}});
}

// Accepts the same values as a likelihood mean, but raises TypeError instead of ValueError, and
// the message names the type that was received.
void deterministic(PyModelBuilder& self, py::handle name, py::handle expr) {
  ExclusiveBorrow b(self.borrow);
  std::string n = arg_string(name, "name");
  std::optional<MuExpr> e = handle_expr(expr);
  if (!e && !PyUnicode_Check(expr.ptr())) {
    if (const auto v = number_operand(expr)) e = constant(*v);
  }
  if (!e) {
    std::string message = "expr must be an Expr, a ParamRef, a VectorParamRef or a number, got '" +
                          type_name(expr) + "'";
    if (PyUnicode_Check(expr.ptr())) {
      message += "; a data column is b.data(" + py::repr(expr).cast<std::string>() + ")";
    }
    throw py::type_error(message);
  }
  // add_deterministic enforces the shared namespace with parameters and their vector entries.
  self.builder.add_deterministic(DeterministicSpec{std::move(n), std::move(*e)});
}

// Reads the builder under a shared borrow. builder.build() may throw a UserError, for example for
// an undeclared parameter. The labels are copied so the new spec does not follow later changes to
// the builder.
py::object build(PyModelBuilder& self) {
  SharedBorrow b(self.borrow);
  return py::cast(PyModelSpec{self.builder.build(), {}, copy_labels(self.labels)});
}

// Shows only counts: priors as "parameters", and likelihoods.
py::object builder_repr(PyModelBuilder& self) {
  SharedBorrow b(self.borrow);
  return py::str("<vorpex.ModelBuilder: " + std::to_string(self.builder.priors.size()) +
                 " parameters, " + std::to_string(self.builder.likelihoods.size()) +
                 " likelihoods>");
}

// Delegates the layout to describe_spec, using this spec's own labels.
py::object spec_repr(PyModelSpec& self) {
  SharedBorrow b(self.borrow);
  return py::str(describe_spec(self.spec, self.labels));
}

// A hyperparameter as the repr shows it: its number, the parameter's name or the expression.
std::string hyper_text(const Hyper& h) {
  // After Fixed and FromParam, the value is taken as FromExpr; std::get throws
  // std::bad_variant_access if it is any other alternative.
  if (const auto* f = std::get_if<hyper::Fixed>(&h)) return format_value(f->value);
  if (const auto* p = std::get_if<hyper::FromParam>(&h)) return p->name;
  return expr_text(*std::get<hyper::FromExpr>(h).expr);
}

// The name the likelihood methods give the mean argument (mu_expr or eta_expr), without "_expr".
const char* likelihood_mean_name(LikelihoodFamily family) {
  // Groups the families by mean argument: three take mu_expr, and the rest take an eta_expr on a
  // link scale.
  switch (family) {
    case LikelihoodFamily::Normal:
    case LikelihoodFamily::StudentT:
    case LikelihoodFamily::Lognormal:
      return "mu";
    case LikelihoodFamily::BernoulliLogit:
    case LikelihoodFamily::PoissonLog:
    case LikelihoodFamily::NegativeBinomialLog:
    case LikelihoodFamily::BinomialLogit:
    case LikelihoodFamily::GammaLog:
    case LikelihoodFamily::BetaLogit:
      return "eta";
  }
  // Reached only for a value outside the listed enumerators.
  return "mu";
}

// "(mu=..., sigma=...)" of a likelihood: its mean and parameters in the family's order.
std::string likelihood_args_text(const LikelihoodSpec& lik) {
  // Begins with the mean under the name its method uses, for example "(eta=" followed by the
  // expression text. The family's parameters and any trials key are then appended.
  std::string text = std::string("(") + likelihood_mean_name(lik.family) + "=" +
                     expr_text(lik.mu_expr);
  visit_likelihood_family(
      lik.family,
      [&](auto fam) {
        using F = decltype(fam);
        // Bounded by both the stored parameter count and F::kParams, so a params list of the wrong
        // length never indexes past either one.
        for (std::size_t k = 0; k < lik.params.size() && k < F::kParams; ++k) {
          text += std::string(", ") + F::kParamNames[k] + "=" + hyper_text(lik.params[k]);
        }
      },
      [&] { text += ", sigma=" + hyper_text(lik.sigma); });
  // For example, a trials key n adds ", trials=n" before the closing parenthesis.
  if (lik.trials_key) text += ", trials=" + *lik.trials_key;
  return text + ")";
}
// This overload lets describe_spec print prior parameters that are plain doubles as well as Hyper
// ones.
std::string hyper_text(double v) { return format_value(v); }

// The family names as the repr prints them. "?" is reached only for a value outside the
// enumerators.
const char* likelihood_family_text(LikelihoodFamily family) {
  switch (family) {
    case LikelihoodFamily::Normal: return "normal";
    case LikelihoodFamily::StudentT: return "Student-t";
    case LikelihoodFamily::BernoulliLogit: return "Bernoulli-logit";
    case LikelihoodFamily::PoissonLog: return "Poisson-log";
    case LikelihoodFamily::NegativeBinomialLog: return "negative-binomial-log";
    case LikelihoodFamily::BinomialLogit: return "binomial-logit";
    case LikelihoodFamily::GammaLog: return "gamma-log";
    case LikelihoodFamily::Lognormal: return "lognormal";
    case LikelihoodFamily::BetaLogit: return "beta-logit";
  }
  return "?";
}

}  // namespace

// Lays out one line per prior, then one per likelihood, then the deterministics if there are any,
// then the number of bound data keys. Each list sits under its heading with a fixed indent.
std::string describe_spec(const ModelSpec& spec, const py::dict& labels) {
  // labels["dims"] must be a dict; the cast throws otherwise.
  const py::dict dims = labels["dims"].cast<py::dict>();
  std::string text = "vorpex.ModelSpec\n  parameters:";
  if (spec.priors.empty()) text += " none";
  for (const PriorSpec& prior : spec.priors) {
    text += "\n    ";
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          text += p.name;
          // The branches are chosen by which members the prior type has. Vector priors show their
          // length, as in "w[3]". A params() list is printed by kParamNames. A type with mu and
          // sigma prints both. Any other type prints only its family text.
          if constexpr (requires { p.n; }) text += "[" + std::to_string(p.n) + "]";
          if constexpr (requires { p.params(); }) {
            text += std::string(" ~ ") + P::Family::kText + " (";
            const auto params = p.params();
            for (std::size_t k = 0; k < params.size(); ++k) {
              if (k) text += ", ";
              text += std::string(P::Family::kParamNames[k]) + "=" + hyper_text(params[k]);
            }
            text += ")";
          } else if constexpr (requires { p.mu; p.sigma; }) {
            text += std::string(" ~ ") + P::Family::kText + " (mu=" + hyper_text(p.mu) +
                    ", sigma=" + hyper_text(p.sigma) + ")";
          } else {
            text += std::string(" ~ ") + P::Family::kText;
          }
          // The noncentered flag is shown only when set.
          if constexpr (requires { p.noncentered; }) {
            if (p.noncentered) text += ", noncentered";
          }
          // The dimension recorded under this prior's name is converted to text with Python's
          // str().
          if (dims.contains(p.name)) text += ", dims=" + py::str(dims[py::str(p.name)]).cast<std::string>();
        },
        prior);
  }
  text += "\n  likelihoods:";
  if (spec.likelihoods.empty()) text += " none";
  for (const LikelihoodSpec& lik : spec.likelihoods) {
    text += "\n    " + lik.name + " ~ " + likelihood_family_text(lik.family) + " likelihood " +
            likelihood_args_text(lik) + ", observed '" + lik.observed_key + "'";
  }
  if (!spec.deterministics.empty()) {
    text += "\n  deterministics:";
    for (const DeterministicSpec& det : spec.deterministics) {
      text += "\n    " + det.name + " = " + expr_text(det.expr);
    }
  }
  // Keys from both maps are counted, so a 1-D and a 2-D key with the same name count as two.
  // Exactly one key prints the singular form.
  const std::size_t keys = spec.data.vectors.size() + spec.data.matrices.size();
  text += "\n  bound data: " + std::to_string(keys) + (keys == 1 ? " key" : " keys");
  return text;
}

namespace {

// The prior declarations, in the order help() and the stubs list them.
void register_prior_methods(py::class_<PyModelBuilder>& builder) {
  // Each docstring opens with "name($self, ...)\n--\n\n", the form CPython reads as the method's
  // text signature. The rest of the text is the help body.
  def_method(builder, "normal_prior", &normal_prior, py::arg("name"), py::arg("mu"),
             py::arg("sigma"), py::kw_only(), py::arg("noncentered") = false,
             "normal_prior($self, name, mu, sigma, *, noncentered=False)\n--\n\n"
             "Declare a scalar parameter `name` ~ Normal(mu, sigma).\n\n"
             "mu and sigma are floats, ParamRefs of other parameters (a hierarchical\n"
             "prior) or Exprs of them. With noncentered=True and a parameter in mu or sigma,\n"
             "the sampler moves\n"
             "z ~ N(0, 1) and the parameter is mu + sigma * z, which removes the funnel\n"
             "that makes hierarchical models diverge. Returns a ParamRef.");
  def_method(builder, "half_normal_prior", &half_normal_prior, py::arg("name"), py::arg("sigma"),
             "half_normal_prior($self, name, sigma)\n--\n\n"
             "Declare a positive scalar parameter `name` ~ HalfNormal(sigma) (a float, a\n"
             "ParamRef or an Expr). Sampled on the log scale. Returns a ParamRef.");
  // mu and sigma default to a standard Student-t location and scale.
  def_method(builder, "student_t_prior", &student_t_prior, py::arg("name"), py::arg("nu"),
             py::arg("mu") = 0.0, py::arg("sigma") = 1.0,
             "student_t_prior($self, name, nu, mu=0.0, sigma=1.0)\n--\n\n"
             "Declare a scalar parameter `name` ~ StudentT(nu, mu, sigma) with float\n"
             "arguments. Returns a ParamRef.");
  def_method(builder, "uniform_prior", &uniform_prior, py::arg("name"), py::arg("lower") = 0.0,
             py::arg("upper") = 1.0,
             "uniform_prior($self, name, lower=0.0, upper=1.0)\n--\n\n"
             "Declare a scalar parameter `name` ~ Uniform(lower, upper), sampled through a\n"
             "logistic transform of the interval. The width upper - lower must be finite and\n"
             "small enough for the transform to resolve the parameter (see the error\n"
             "message for the usable range); for an unbounded flat prior use\n"
             "flat_prior (or half_flat_prior on (0, inf)) instead. Returns a ParamRef.");
  def_method(builder, "bernoulli_prior", &bernoulli_prior, py::arg("name"), py::arg("p") = 0.5,
             "bernoulli_prior($self, name, p=0.5)\n--\n\n"
             "Declare a discrete 0/1 parameter `name` ~ Bernoulli(p), updated by its own\n"
             "Metropolis step beside NUTS. Returns a ParamRef.");
  def_method(builder, "poisson_prior", &poisson_prior, py::arg("name"), py::arg("lam"),
             "poisson_prior($self, name, lam)\n--\n\n"
             "Declare a discrete count parameter `name` ~ Poisson(lam), updated by its own\n"
             "Metropolis step beside NUTS. Returns a ParamRef.");
  def_method(builder, "gamma_prior", &gamma_prior, py::arg("name"), py::arg("alpha"),
             py::arg("beta"),
             "gamma_prior($self, name, alpha, beta)\n--\n\n"
             "Declare a positive scalar parameter `name` ~ Gamma(alpha, rate=beta), sampled\n"
             "on the log scale. Returns a ParamRef.");
  def_method(builder, "beta_prior", &beta_prior, py::arg("name"), py::arg("alpha"),
             py::arg("beta"),
             "beta_prior($self, name, alpha, beta)\n--\n\n"
             "Declare a parameter `name` ~ Beta(alpha, beta) on (0, 1), sampled on the logit\n"
             "scale. Returns a ParamRef.");
  def_method(builder, "flat_prior", &flat_prior, py::arg("name"),
             "flat_prior($self, name)\n--\n\n"
             "Improper uniform prior on the real line: log density 0, no transform. Whether the "
             "posterior is proper is for the model's likelihood to ensure.");
  def_method(builder, "half_flat_prior", &half_flat_prior, py::arg("name"),
             "half_flat_prior($self, name)\n--\n\n"
             "Improper uniform prior on (0, inf): log density 0 there, sampled on the log scale "
             "with its Jacobian; usable as a scale.");
  def_method(builder, "half_cauchy_prior", &half_cauchy_prior, py::arg("name"), py::arg("sigma"),
             "half_cauchy_prior($self, name, sigma)\n--\n\n"
             "Half-Cauchy prior on x >= 0, density 2 / (pi sigma (1 + (x / sigma)^2)); sigma is "
             "a scale (a float, a positive parameter or an Expr) and the result is usable as a scale.");
  def_method(builder, "half_student_t_prior", &half_student_t_prior, py::arg("name"),
             py::arg("nu"), py::arg("sigma"),
             "half_student_t_prior($self, name, nu, sigma)\n--\n\n"
             "Half-Student-t prior on x >= 0: twice the Student-t density with nu degrees of "
             "freedom, location 0 and scale sigma (each a float, a positive parameter or an Expr); the "
             "result is usable as a scale.");
  def_method(builder, "cauchy_prior", &cauchy_prior, py::arg("name"), py::arg("mu"),
             py::arg("sigma"),
             "cauchy_prior($self, name, mu, sigma)\n--\n\n"
             "Cauchy prior on the real line, density 1 / (pi sigma (1 + ((x - mu) / sigma)^2)); "
             "mu is a location and sigma a scale, each a float, a parameter or an Expr "
             "(sigma a positive one).");
  def_method(builder, "exponential_prior", &exponential_prior, py::arg("name"), py::arg("rate"),
             "exponential_prior($self, name, rate)\n--\n\n"
             "Exponential prior on x >= 0, density rate * exp(-rate * x): rate is a rate (the "
             "mean is 1 / rate), a positive float; the result is usable as a scale.");
  def_method(builder, "lognormal_prior", &lognormal_prior, py::arg("name"), py::arg("mu"),
             py::arg("sigma"),
             "lognormal_prior($self, name, mu, sigma)\n--\n\n"
             "Lognormal prior on x > 0: log(x) ~ normal(mu, sigma), each a float, a parameter or an "
             "Expr (sigma a positive one); the result is usable as a scale.");
  def_method(builder, "inverse_gamma_prior", &inverse_gamma_prior, py::arg("name"),
             py::arg("alpha"), py::arg("beta"),
             "inverse_gamma_prior($self, name, alpha, beta)\n--\n\n"
             "Inverse-gamma prior on x > 0, density beta^alpha / Gamma(alpha) * x^(-alpha - 1) * "
             "exp(-beta / x): alpha is a shape and beta a scale, positive floats; the result is "
             "usable as a scale.");
  def_method(builder, "laplace_prior", &laplace_prior, py::arg("name"), py::arg("mu"),
             py::arg("scale"),
             "laplace_prior($self, name, mu, scale)\n--\n\n"
             "Laplace (double-exponential) prior on the real line, density "
             "exp(-|x - mu| / scale) / (2 * scale); mu is a location and scale a scale, each a "
             "float, a parameter or an Expr (scale a positive one).");
  // dims defaults to None, which vector_dim turns into no recorded dimension. noncentered and dims
  // are keyword-only.
  def_method(builder, "vector_normal_prior", &vector_normal_prior, py::arg("name"), py::arg("n"),
             py::arg("mu") = 0.0, py::arg("sigma") = 1.0, py::kw_only(),
             py::arg("noncentered") = false, py::arg("dims") = py::none(),
             "vector_normal_prior($self, name, n, mu=0.0, sigma=1.0, *, noncentered=False, "
             "dims=None)\n--\n\n"
             "Declare a vector parameter of n entries, each ~ Normal(mu, sigma).\n\n"
             "mu and sigma are floats, ParamRefs or Exprs (a hierarchical prior; mu may be a\n"
             "column of n entries, e.g. g0 + g1 * b.data(\"u\"): group-level predictors;\n"
             "noncentered=True\n"
             "samples the standardised entries instead). dims names the entries' dimension\n"
             "(e.g. dims=\"county\"); with coords={\"county\": names} on the builder, the ArviZ\n"
             "export labels each entry. The result indexes a data column of group numbers\n"
             "(a[\"county_idx\"]) or multiplies a matrix (w @ \"X\"). Returns a VectorParamRef.");
}

// The likelihood declarations.
void register_likelihood_methods(py::class_<PyModelBuilder>& builder) {
  // The py::arg lists follow the parameter order of the C++ functions above. Changing one without
  // the other would bind Python arguments to the wrong slots.
  def_method(builder, "normal_likelihood", &normal_likelihood, py::arg("name"),
             py::arg("mu_expr"), py::arg("sigma"), py::arg("observed_key"),
             "normal_likelihood($self, name, mu_expr, sigma, observed_key)\n--\n\n"
             "Declare data[observed_key] ~ Normal(mu_expr, sigma).\n\n"
             "mu_expr is an Expr (e.g. beta * \"x\" + a, w @ \"X\", a[\"group\"]), a ParamRef,\n"
             "a VectorParamRef or a number; sigma a float, a ParamRef or an Expr (e.g.\n"
             "b.data(\"sigma_j\") for known per-observation scales). `name` names the likelihood in the predictive\n"
             "draws and the ArviZ export.");
  def_method(builder, "student_t_likelihood", &student_t_likelihood, py::arg("name"),
             py::arg("mu_expr"), py::arg("nu"), py::arg("sigma"), py::arg("observed_key"),
             "student_t_likelihood($self, name, mu_expr, nu, sigma, observed_key)\n--\n\n"
             "Declare data[observed_key] ~ StudentT(nu, mu_expr, sigma) (robust regression);\n"
             "nu and sigma are floats, ParamRefs or Exprs.");
  def_method(builder, "bernoulli_logit_likelihood", &bernoulli_logit_likelihood, py::arg("name"),
             py::arg("eta_expr"), py::arg("observed_key"),
             "bernoulli_logit_likelihood($self, name, eta_expr, observed_key)\n--\n\n"
             "Declare 0/1 data[observed_key] ~ Bernoulli(sigmoid(eta_expr)) (logistic\n"
             "regression).");
  def_method(builder, "poisson_log_likelihood", &poisson_log_likelihood, py::arg("name"),
             py::arg("eta_expr"), py::arg("observed_key"),
             "poisson_log_likelihood($self, name, eta_expr, observed_key)\n--\n\n"
             "Declare counts data[observed_key] ~ Poisson(exp(eta_expr)).");
  def_method(builder, "negative_binomial_log_likelihood", &negative_binomial_log_likelihood,
             py::arg("name"), py::arg("eta_expr"), py::arg("phi"), py::arg("observed_key"),
             "negative_binomial_log_likelihood($self, name, eta_expr, phi, observed_key)\n--\n\n"
             "Declare counts data[observed_key] ~ NegativeBinomial(mean exp(eta_expr),\n"
             "dispersion phi); phi is a float, a ParamRef or an Expr.");
  // trials_key comes before observed_key here, matching binomial_logit_likelihood's parameters.
  def_method(builder, "binomial_logit_likelihood", &binomial_logit_likelihood, py::arg("name"),
             py::arg("eta_expr"), py::arg("trials_key"), py::arg("observed_key"),
             "binomial_logit_likelihood($self, name, eta_expr, trials_key, observed_key)\n--\n\n"
             "y[i] successes of n[i] trials (n the non-negative integer column trials_key), "
             "C(n, y) p^y (1 - p)^(n - y) with p = logistic(eta[i]).");
  def_method(builder, "gamma_log_likelihood", &gamma_log_likelihood, py::arg("name"),
             py::arg("eta_expr"), py::arg("shape"), py::arg("observed_key"),
             "gamma_log_likelihood($self, name, eta_expr, shape, observed_key)\n--\n\n"
             "y[i] > 0 gamma distributed with mean mu = exp(eta[i]) and shape alpha (rate "
             "alpha / mu, variance mu^2 / alpha); shape is a positive float, a parameter with a "
             "positive prior or an Expr.");
  def_method(builder, "lognormal_likelihood", &lognormal_likelihood, py::arg("name"),
             py::arg("mu_expr"), py::arg("sigma"), py::arg("observed_key"),
             "lognormal_likelihood($self, name, mu_expr, sigma, observed_key)\n--\n\n"
             "y[i] > 0 with log y[i] ~ normal(mu[i], sigma); the density of y includes -log y. "
             "sigma is a positive float, a parameter with a positive prior or an Expr.");
  def_method(builder, "beta_logit_likelihood", &beta_logit_likelihood, py::arg("name"),
             py::arg("eta_expr"), py::arg("phi"), py::arg("observed_key"),
             "beta_logit_likelihood($self, name, eta_expr, phi, observed_key)\n--\n\n"
             "y[i] in (0, 1) distributed Beta(m phi, (1 - m) phi) with mean m = logistic(eta[i]) "
             "and precision phi (variance m (1 - m) / (1 + phi)); phi is a positive float, a "
             "parameter with a positive prior or an Expr.");
}

}  // namespace

void register_model_builder(py::module_& m) {
  // final: Python code cannot subclass the builder.
  py::class_<PyModelBuilder> builder(m, "ModelBuilder", py::is_final(),
                                     "ModelBuilder(data=None, coords=None)\n--\n\n"
                                     "Declares a model: priors, then likelihoods over the data.\n\n"
                                     "Parameters\n----------\n"
                                     "data : dict or pandas.DataFrame, optional\n"
                                     "    Data bound to the model: each key a 1-D column or a 2-D\n"
                                     "    matrix (NumPy arrays, lists, pandas Series or DataFrames;\n"
                                     "    numbers are converted to float64 where that is exact).\n"
                                     "    A DataFrame's columns become keys. A matrix given as a\n"
                                     "    DataFrame names the coefficients of `w @ key` after its\n"
                                     "    columns in the ArviZ export.\n"
                                     "coords : dict, optional\n"
                                     "    Entries of each named dimension, e.g. {\"county\": names},\n"
                                     "    used by vector declarations with dims=.\n\n"
                                     "Example\n-------\n"
                                     "    b = vorpex.ModelBuilder(df, coords={\"county\": names})\n"
                                     "    a = b.vector_normal_prior(\"a\", len(names), dims=\"county\")\n"
                                     "    s = b.half_normal_prior(\"sigma\", 1.0)\n"
                                     "    b.normal_likelihood(\"y\", a[\"county_idx\"], s, \"log_radon\")\n"
                                     "    fit = vorpex.sample(b.build())");
  // data is converted before coords is checked, so a bad data argument is reported first. Each of
  // the two is applied only when it is given.
  builder.def(py::init([](py::handle data, py::handle coords) {
                const std::optional<DataArg> d = arg_data(data, "data");
                PyModelBuilder out;
                if (!coords.is_none()) {
                  out.labels["coords"] = labels_module().attr("check_coords")(coords);
                }
                if (d) {
                  // The converted arrays become the builder's bound data. The DataArg's columns go
                  // into labels, for naming matrix coefficients in the ArviZ export.
                  out.builder.data = parse_data_dict(d->arrays);
                  out.labels["columns"] = d->columns;
                }
                return out;
              }),
              py::arg("data") = py::none(), py::arg("coords") = py::none(),
              "__init__($self, data=None, coords=None)\n--\n\n"
              "Initialise the builder (see the class docstring).");
  init_as_method_descriptor(builder);
  register_prior_methods(builder);
  register_likelihood_methods(builder);
  // b.data is registered after the declaration methods. It is the only builder method here that
  // only reads.
  def_method(builder, "data", &data_expr, py::arg("key"),
             "data($self, key)\n--\n\n"
             "The bound data column `key` as an Expr, for arithmetic and as any distribution\n"
             "parameter: b.data(\"sigma_j\") as a likelihood's known scales, eta +\n"
             "b.data(\"log_exposure\") as an offset, w @ b.data(\"X\") for a matrix. With data\n"
             "bound, `key` must be one of its keys (ValueError otherwise). In arithmetic a\n"
             "str operand means the same: eta + \"log_exposure\".");
  def_method(builder, "deterministic", &deterministic, py::arg("name"), py::arg("expr"),
             "deterministic($self, name, expr)\n--\n\n"
             "Record the value of `expr` (an Expr, a ParamRef, a VectorParamRef or a number)\n"
             "under `name` at every kept draw: a derived quantity, computed outside the\n"
             "gradient. `name` must differ from every parameter's and deterministic's name.");
  // The builder stays usable after build() because build() reads it under a shared borrow and
  // copies what it returns.
  def_method(builder, "build", &build,
             "build($self)\n--\n\n"
             "Freeze the declarations into a ModelSpec (the builder stays usable).");
  def_method(builder, "__repr__", &builder_repr, "__repr__($self)\n--\n\n");

  // Also final. Its only method registered here is __repr__, which shows the spec through
  // describe_spec.
  py::class_<PyModelSpec> spec(m, "ModelSpec", py::is_final(),
                               "A frozen model made by ModelBuilder.build(): priors, likelihoods,\n"
                               "bound data and labels. Pass it to sample(), batch_sample() or\n"
                               "sample_prior_predictive(); it pickles.");
  def_method(spec, "__repr__", &spec_repr, "__repr__($self)\n--\n\n");
}

}  // namespace vorpex
