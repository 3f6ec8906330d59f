// Argument conversions with the module's error form.
#include "convert.hpp"

#include <cstring>
#include <random>

#include "compile.hpp"
#include "errors.hpp"

namespace vorpex {

// The interpreter's tp_name string for the object's type, copied into a std::string.
std::string type_name(py::handle h) { return Py_TYPE(h.ptr())->tp_name; }

void argument_error(const char* name, const std::string& inner) {
  // pybind11 turns the thrown type_error into a Python TypeError carrying this text.
  throw py::type_error("argument '" + std::string(name) + "': " + inner);
}

namespace {

// Turns a pending TypeError into the argument error; other pending errors pass through.
[[noreturn]] void rethrow_as_argument_error(const char* name) {
  // Takes the pending Python error. matches() also accepts TypeError subclasses.
  py::error_already_set err;
  if (err.matches(PyExc_TypeError)) {
    // Keeps the interpreter's own message and puts the argument name in front of it.
    argument_error(name, py::str(err.value()).cast<std::string>());
  }
  // Errors of any other kind, such as OverflowError, propagate unchanged.
  throw err;
}

}  // namespace

std::string arg_string(py::handle h, const char* name) {
  if (!PyUnicode_Check(h.ptr())) {
    argument_error(name, "'" + type_name(h) + "' object is not an instance of 'str'");
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
  // A string that cannot be encoded as UTF-8 leaves a Python error pending, and that error is
  // raised.
  if (!data) throw py::error_already_set();
  // The explicit size keeps any embedded NUL characters.
  return std::string(data, static_cast<std::size_t>(size));
}

double arg_float(py::handle h, const char* name) {
  const double v = PyFloat_AsDouble(h.ptr());
  // -1.0 is also a valid result, so only a pending error marks a failure.
  if (v == -1.0 && PyErr_Occurred()) rethrow_as_argument_error(name);
  return v;
}

void check_target_accept(double value) {
  // The comparison is negated so that NaN, which fails both comparisons, is rejected as well.
  if (!(value > 0.0 && value < 1.0)) {
    throw UserError("target_accept must be between 0 and 1 (exclusive), got " +
                    format_value(value));
  }
}

std::optional<double> try_float(py::handle h) {
  const double v = PyFloat_AsDouble(h.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

namespace {

py::object as_index(py::handle h, const char* name) {
  // Accepts int or __index__ objects. A float is refused with a TypeError, which then becomes an
  // argument error.
  PyObject* index = PyNumber_Index(h.ptr());
  if (!index) rethrow_as_argument_error(name);
  // The new reference is stolen, so it is released when the returned object goes out of scope.
  return py::reinterpret_steal<py::object>(index);
}

}  // namespace

std::size_t arg_size(py::handle h, const char* name) {
  const py::object index = as_index(h, name);
  const std::size_t v = PyLong_AsSize_t(index.ptr());
  // (size_t)-1 is also a valid value; only a pending error, such as OverflowError for a negative
  // value, marks a failure.
  if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

std::uint64_t arg_u64(py::handle h, const char* name) {
  const py::object index = as_index(h, name);
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<std::uint64_t>(v);
}

std::uint64_t arg_seed(py::handle h, const char* name) {
  if (!h.is_none()) return arg_u64(h, name);
  // random_device yields unsigned int. When that type is 32 bits wide, shifting the first result
  // up by 32 and XOR-ing in a second fills all 64 bits.
  std::random_device entropy;
  std::uint64_t seed = entropy();
  seed = (seed << 32) ^ entropy();
  return seed;
}

bool arg_bool(py::handle h, const char* name) {
  // Identity checks against the singletons: the ints 0 and 1 are not accepted as bools.
  if (h.ptr() == Py_True) return true;
  if (h.ptr() == Py_False) return false;
  const char* tp = Py_TYPE(h.ptr())->tp_name;
  // NumPy booleans are recognised by type name, so NumPy is not imported here.
  if (std::strcmp(tp, "numpy.bool") == 0 || std::strcmp(tp, "numpy.bool_") == 0) {
    const int truth = PyObject_IsTrue(h.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
  }
  argument_error(name, "'" + type_name(h) + "' object is not an instance of 'bool'");
}

std::optional<py::dict> arg_dict_or_none(py::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  if (!PyDict_Check(h.ptr())) {
    argument_error(name, "'" + type_name(h) + "' object is not an instance of 'dict'");
  }
  // A new reference to the caller's dict itself; no copy is made.
  return py::reinterpret_borrow<py::dict>(h);
}

}  // namespace vorpex
