// ParamRef, VectorParamRef and Expr: the operators that build expressions, the operand conversion
// shared with the builder, and the functions behind vorpex.math. Each operator copies the trees it
// includes, so later use of an operand never changes a result.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "convert.hpp"
#include "objects.hpp"

namespace vorpex {

namespace {

py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

py::object make_expr(MuExpr e) { return py::cast(PyExpr{std::move(e), {}}); }

bool type_name_is(py::handle h, const char* name) {
  return std::strcmp(Py_TYPE(h.ptr())->tp_name, name) == 0;
}

bool is_numpy_type(py::handle h) {
  return std::strncmp(Py_TYPE(h.ptr())->tp_name, "numpy.", 6) == 0;
}

// Sequences and arrays of numbers: the values belong in the bound data, not in the tree.
bool is_array_like(py::handle h) {
  return PyList_Check(h.ptr()) || PyTuple_Check(h.ptr()) || type_name_is(h, "numpy.ndarray") ||
         py::hasattr(h, "__array__");
}

}  // namespace

std::optional<MuExpr> handle_expr(py::handle h) {
  if (py::isinstance<PyExpr>(h)) {
    auto& e = h.cast<PyExpr&>();
    SharedBorrow b(e.borrow);
    return e.expr;
  }
  if (py::isinstance<PyParamRef>(h)) {
    auto& r = h.cast<PyParamRef&>();
    SharedBorrow b(r.borrow);
    return param_term(r.name);
  }
  if (py::isinstance<PyVectorParamRef>(h)) {
    auto& r = h.cast<PyVectorParamRef&>();
    SharedBorrow b(r.borrow);
    return vector_term(r.name);
  }
  return std::nullopt;
}

std::optional<double> number_operand(py::handle h) {
  const char* bool_message =
      "a bool is not a number in an expression; write 1.0 or 0.0 (a condition is a comparison "
      "such as x > 0)";
  if (PyBool_Check(h.ptr()) || type_name_is(h, "numpy.bool") || type_name_is(h, "numpy.bool_")) {
    throw py::type_error(bool_message);
  }
  // A 0-d array holds one value, as a NumPy scalar does.
  if (type_name_is(h, "numpy.ndarray") && py::getattr(h, "ndim").cast<long>() == 0) {
    const std::string kind = py::str(h.attr("dtype").attr("kind"));
    if (kind == "b") throw py::type_error(bool_message);
    if (kind == "i" || kind == "u" || kind == "f") return try_float(h);
  }
  if (is_array_like(h) && !is_numpy_scalar(h)) {
    throw py::type_error("a '" + type_name(h) +
                         "' cannot be an operand of an expression: bind the values as data "
                         "(ModelBuilder(data={'key': values})) and use b.data('key')");
  }
  if (PyFloat_Check(h.ptr()) || PyLong_Check(h.ptr())) {
    const double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();  // an int too large
    return v;
  }
  if (is_numpy_scalar(h)) return try_float(h);
  return std::nullopt;
}

bool is_numpy_scalar(py::handle h) {
  // NumPy's scalar types (numpy.float32, numpy.int64, ...) are named under "numpy."; its
  // complex scalars convert to float only by dropping the imaginary part, so they are not
  // numbers here.
  return is_numpy_type(h) && !type_name_is(h, "numpy.ndarray") &&
         std::strstr(Py_TYPE(h.ptr())->tp_name, "complex") == nullptr;
}

std::optional<MuExpr> operand_expr(py::handle h) {
  if (auto e = handle_expr(h)) return e;
  if (PyUnicode_Check(h.ptr())) return data_column(arg_string(h, "data_key"));
  if (const auto v = number_operand(h)) return constant(*v);
  return std::nullopt;
}

namespace {

// The data key of a str operand or of an Expr that is exactly a data column (b.data("x")).
std::optional<std::string> key_of(py::handle h) {
  if (PyUnicode_Check(h.ptr())) return arg_string(h, "data_key");
  if (py::isinstance<PyExpr>(h)) {
    auto& e = h.cast<PyExpr&>();
    SharedBorrow b(e.borrow);
    if (const auto* c = std::get_if<mu::DataColumn>(&e.expr.node)) return c->key;
  }
  return std::nullopt;
}

// a * b, keeping the forms the compiler fuses: a scalar parameter times a data column
// (either order) is a ParamTimesData, and an indexed term times a data column a varying slope.
MuExpr product(MuExpr a, MuExpr b) {
  for (int flip = 0; flip < 2; ++flip) {
    const MuExpr& p = flip ? b : a;
    const MuExpr& d = flip ? a : b;
    const auto* col = std::get_if<mu::DataColumn>(&d.node);
    if (!col) continue;
    if (const auto* t = std::get_if<mu::ParamTerm>(&p.node)) {
      return param_times_data(t->param, col->key);
    }
    if (const auto* g = std::get_if<mu::IndexedTerm>(&p.node); g && !g->data_key) {
      return indexed_term(g->param, g->index_key, col->key);
    }
  }
  return binary(BinaryFn::Mul, std::move(a), std::move(b));
}

enum class Arith : unsigned char { Add, Sub, Mul, Div };

// self op other (reflected: other op self). Operands that are neither one of our handles, a
// number nor a data key give NotImplemented, so Python raises its own TypeError.
py::object arith(py::handle self, py::handle other, Arith op, bool reflected) {
  // sum() starts from the integer 0: adding it leaves the expression as it is, so
  // sum(terms) builds the same tree as terms[0] + terms[1] + ...
  if (op == Arith::Add && PyLong_CheckExact(other.ptr())) {
    int overflow = 0;
    if (PyLong_AsLongAndOverflow(other.ptr(), &overflow) == 0 && overflow == 0) {
      return make_expr(*handle_expr(self));
    }
  }
  std::optional<MuExpr> o = operand_expr(other);
  if (!o) return not_implemented();
  MuExpr s = *handle_expr(self);
  MuExpr lhs = reflected ? std::move(*o) : std::move(s);
  MuExpr rhs = reflected ? std::move(s) : std::move(*o);
  switch (op) {
    case Arith::Add: return make_expr(sum(std::move(lhs), std::move(rhs)));
    case Arith::Sub: return make_expr(binary(BinaryFn::Sub, std::move(lhs), std::move(rhs)));
    case Arith::Mul: return make_expr(product(std::move(lhs), std::move(rhs)));
    case Arith::Div: return make_expr(binary(BinaryFn::Div, std::move(lhs), std::move(rhs)));
  }
  return not_implemented();
}

template <Arith Op, bool Reflected>
py::object arith_method(py::handle self, py::handle other) {
  return arith(self, other, Op, Reflected);
}

template <CompareOp Op>
py::object compare_method(py::handle self, py::handle other) {
  std::optional<MuExpr> o = operand_expr(other);
  if (!o) return not_implemented();
  return make_expr(compare(Op, *handle_expr(self), std::move(*o)));
}

py::object neg_method(py::handle self) { return make_expr(unary(UnaryFn::Neg, *handle_expr(self))); }
py::object abs_method(py::handle self) { return make_expr(unary(UnaryFn::Abs, *handle_expr(self))); }

py::object pow_method(py::handle self, py::handle exponent) {
  const std::optional<double> e = number_operand(exponent);
  if (!e) {
    throw py::type_error("the exponent of ** must be a number, got '" + type_name(exponent) +
                         "'; for a parameter exponent write exp(b * log(a)) with vorpex.math");
  }
  return make_expr(power(*handle_expr(self), *e));
}

// An Expr used as a condition (`if p < 1:`, `0 < p < 1`) would silently be true.
bool expr_bool(py::handle) {
  throw py::type_error("an Expr has no truth value; a condition inside a model is "
                       "vorpex.math.where(cond, a, b), and a chained comparison (a < b < c) "
                       "is not supported");
}

template <class Ref>
py::object ref_matmul(Ref& self, py::handle other) {
  SharedBorrow b(self.borrow);
  auto key = key_of(other);
  if (!key) return not_implemented();
  return make_expr(matrix_times_param(self.name, std::move(*key)));
}

// vec[key]: the vector's entry at each observation's group number, read from data column `key`.
py::object vector_getitem(PyVectorParamRef& self, py::handle key) {
  SharedBorrow b(self.borrow);
  auto k = key_of(key);
  if (!k) {
    throw py::type_error("VectorParamRef index must be a data key (str or b.data(key)) naming a "
                         "column of group numbers, got '" + type_name(key) + "'");
  }
  return make_expr(indexed_term(self.name, std::move(*k)));
}

// expr[key]: the expression's entry at each row's position, read from data column `key` (a
// group-level column read at each observation's group).
py::object expr_getitem(PyExpr& self, py::handle key) {
  SharedBorrow b(self.borrow);
  auto k = key_of(key);
  if (!k) {
    throw py::type_error("Expr index must be a data key (str or b.data(key)) naming a column of "
                         "positions, got '" + type_name(key) + "'");
  }
  return make_expr(gather(self.expr, std::move(*k)));
}

// The operators every handle class shares.
template <class T>
void def_arithmetic(py::class_<T>& cls) {
  cls.def("__add__", &arith_method<Arith::Add, false>, py::is_operator())
      .def("__radd__", &arith_method<Arith::Add, true>, py::is_operator())
      .def("__sub__", &arith_method<Arith::Sub, false>, py::is_operator())
      .def("__rsub__", &arith_method<Arith::Sub, true>, py::is_operator())
      .def("__mul__", &arith_method<Arith::Mul, false>, py::is_operator())
      .def("__rmul__", &arith_method<Arith::Mul, true>, py::is_operator())
      .def("__truediv__", &arith_method<Arith::Div, false>, py::is_operator())
      .def("__rtruediv__", &arith_method<Arith::Div, true>, py::is_operator())
      .def("__lt__", &compare_method<CompareOp::Lt>, py::is_operator())
      .def("__le__", &compare_method<CompareOp::Le>, py::is_operator())
      .def("__gt__", &compare_method<CompareOp::Gt>, py::is_operator())
      .def("__ge__", &compare_method<CompareOp::Ge>, py::is_operator())
      .def("__neg__", &neg_method, py::is_operator())
      .def("__abs__", &abs_method, py::is_operator())
      .def("__pow__", &pow_method, py::is_operator());
  // NumPy defers to the reflected operators of a type that sets __array_ufunc__ to None, so
  // `np.float64(2.0) * b` builds an expression and `array * b` reaches the TypeError above
  // instead of an object array of expressions.
  cls.attr("__array_ufunc__") = py::none();
}

// ---- vorpex.math ----

// The functions vorpex.math reaches by name (unary_fn_name spells them).
constexpr UnaryFn kUnaryFns[] = {
    UnaryFn::Neg,  UnaryFn::Exp,      UnaryFn::Log,   UnaryFn::Log1p,
    UnaryFn::Expm1, UnaryFn::Logistic, UnaryFn::Logit, UnaryFn::Softplus,
    UnaryFn::Sqrt, UnaryFn::Square,   UnaryFn::Abs,   UnaryFn::Tanh,
};

// An argument of a vorpex.math function as an expression; anything else is a TypeError
// naming the function.
MuExpr math_operand(py::handle h, const std::string& fn) {
  if (auto e = operand_expr(h)) return std::move(*e);
  throw py::type_error("vorpex.math." + fn +
                       "(): arguments must be Exprs, ParamRefs, VectorParamRefs, numbers or data "
                       "keys (str), got '" + type_name(h) + "'");
}

py::object math_unary(py::handle name, py::handle x) {
  const std::string n = arg_string(name, "name");
  for (const UnaryFn fn : kUnaryFns) {
    if (n != unary_fn_name(fn)) continue;
    if (!PyUnicode_Check(x.ptr())) {
      if (const auto v = number_operand(x)) {
        const double out = elementwise::unary_value(fn, *v);  // as the engine computes it
        if (std::isnan(out) && !std::isnan(*v)) {
          throw py::value_error("vorpex.math." + n + "(" + py::repr(x).cast<std::string>() +
                                ") is undefined: the argument is outside the function's domain");
        }
        return py::float_(out);
      }
    }
    return make_expr(unary(fn, math_operand(x, n)));
  }
  throw py::value_error("unknown function '" + n + "'");
}

py::object math_sum(py::handle a) {
  if (!PyUnicode_Check(a.ptr())) {
    if (const auto v = number_operand(a)) return py::float_(*v);
  }
  return make_expr(sum_all(math_operand(a, "sum")));
}

py::object math_dot(py::handle a, py::handle b) {
  if (!PyUnicode_Check(a.ptr()) && !PyUnicode_Check(b.ptr())) {
    const auto x = number_operand(a);
    const auto y = number_operand(b);
    if (x && y) return py::float_(*x * *y);
  }
  MuExpr lhs = math_operand(a, "dot");
  return make_expr(sum_all(binary(BinaryFn::Mul, std::move(lhs), math_operand(b, "dot"))));
}

py::object math_where(py::handle cond, py::handle then, py::handle otherwise) {
  std::optional<MuExpr> c;
  if (py::isinstance<PyExpr>(cond)) c = handle_expr(cond);
  if (!c || !std::holds_alternative<mu::Compare>(c->node)) {
    throw py::type_error("vorpex.math.where(): cond must be a comparison of expressions, such as "
                         "t < s, got " +
                         (c ? "an Expr that is not a comparison (" + expr_text(*c) + ")"
                            : "'" + type_name(cond) + "'"));
  }
  MuExpr t = math_operand(then, "where");
  MuExpr o = math_operand(otherwise, "where");
  return make_expr(where(std::move(*c), std::move(t), std::move(o)));
}

}  // namespace

void register_handles(py::module_& m) {
  py::class_<PyParamRef> param(
      m, "ParamRef", py::is_final(),
      "A scalar parameter declared on a ModelBuilder. Use it as a distribution parameter of\n"
      "another declaration, or in an expression: beta * \"x\" (times a data column),\n"
      "a + b, a - 1.0, 2.0 * a, a / b, -a, a ** 2, abs(a), comparisons (a < b), functions of\n"
      "vorpex.math, and beta @ \"X\" (a one-column matrix product). A str operand is a bound\n"
      "data column.");
  def_arithmetic(param);
  param.def("__matmul__", &ref_matmul<PyParamRef>, py::is_operator());

  py::class_<PyVectorParamRef> vec(
      m, "VectorParamRef", py::is_final(),
      "A vector parameter declared by vector_normal_prior. w @ \"X\" is a design matrix\n"
      "times the vector; w[\"g\"] is, for each observation, the entry its group number in\n"
      "column g selects (w[\"g\"] * \"x\" a varying slope). In arithmetic (+ - * / ** and\n"
      "vorpex.math) it is the column of its entries.");
  def_arithmetic(vec);
  vec.def("__matmul__", &ref_matmul<PyVectorParamRef>, py::is_operator())
      .def("__getitem__", &vector_getitem);

  py::class_<PyExpr> expr(
      m, "Expr", py::is_final(),
      "An expression of parameters, data and numbers, built with + - * / **, unary -,\n"
      "abs(), comparisons, @ and indexing of vector parameters, and the functions of\n"
      "vorpex.math. Any distribution parameter (a likelihood's mean, a scale, a prior's\n"
      "location) takes one. A str operand is a bound data column; b.data(key) gives one\n"
      "as an Expr.");
  def_arithmetic(expr);
  expr.def("__getitem__", &expr_getitem);
  expr.def("__bool__", &expr_bool);
  expr.def("__repr__", [](PyExpr& self) {
    SharedBorrow b(self.borrow);
    return "<vorpex.Expr: " + expr_text(self.expr) + ">";
  });

  m.def("_unary", &math_unary, py::arg("name"), py::arg("x"),
        "_unary(name, x)\n--\n\n"
        "The function `name` (exp, log, log1p, expm1, logistic, logit, softplus, sqrt,\n"
        "square, abs, tanh, neg) of x: a float for a number, else an Expr.");
  m.def("_sum", &math_sum, py::arg("a"),
        "_sum(a)\n--\n\n"
        "The sum of a column's entries (a scalar's is itself): a float for a number, else an Expr.");
  m.def("_dot", &math_dot, py::arg("a"), py::arg("b"),
        "_dot(a, b)\n--\n\n"
        "sum(a * b): a float for two numbers, else an Expr.");
  m.def("_where", &math_where, py::arg("cond"), py::arg("then"), py::arg("otherwise"),
        "_where(cond, then, otherwise)\n--\n\n"
        "then where the comparison cond holds, else otherwise, elementwise (an Expr).");
}

}  // namespace vorpex
