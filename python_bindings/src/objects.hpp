// The native records behind the model-declaration classes, and the registration functions that
// module.cpp calls in the module's registration order.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>

#include "borrow.hpp"
#include "compile.hpp"
#include "spec.hpp"

namespace vorpex {

namespace py = pybind11;

// The Python-side labels of a model, kept beside the native records and pickled with them:
// "dims" maps a vector parameter to its dimension's name (dims=), "coords" a dimension to its
// entries (coords=), "columns" the key of a matrix that came from a DataFrame to (dimension name,
// column labels). A FitResult's labels also hold "seed", "observed", "constant" and the
// per-chain "warmup_divergences" (see fit_record.hpp).
py::dict new_labels();

struct PyModelBuilder {
  ModelBuilder builder;
  BorrowFlag borrow;
  py::dict labels = new_labels();
};

struct PyModelSpec {
  ModelSpec spec;
  BorrowFlag borrow;
  py::dict labels = new_labels();
};

// A deep enough copy of a labels dict: the inner dicts are copied, so a builder's later
// declarations never change a spec it built.
py::dict copy_labels(const py::dict& labels);

struct PyParamRef {
  std::string name;
  BorrowFlag borrow;
};

struct PyVectorParamRef {
  std::string name;
  std::size_t n = 0;
  BorrowFlag borrow;
};

struct PyExpr {
  MuExpr expr;
  BorrowFlag borrow;
};

// Operand conversions of expressions (handles.cpp).
// The tree of one of the handle classes (an Expr's own tree, a ParamRef as a ParamTerm, a
// VectorParamRef as a VectorTerm); nullopt for any other object.
std::optional<MuExpr> handle_expr(py::handle h);
// Whether h is a NumPy scalar that converts to a float (not an array, not complex).
bool is_numpy_scalar(py::handle h);
// The value of an int, float or NumPy scalar; nullopt for other objects. A bool is a TypeError,
// and so are lists, tuples and arrays (with a hint to bind them as data).
std::optional<double> number_operand(py::handle h);
// An operand of arithmetic as a tree: a handle, a str as a data column, a number as a constant
// (number_operand's TypeErrors pass through); nullopt for any other object.
std::optional<MuExpr> operand_expr(py::handle h);

// The package module with the label checks (python/vorpex/_labels.py).
py::module_ labels_module();

// ModelSpec's repr: its parameters, likelihoods and bound data.
std::string describe_spec(const ModelSpec& spec, const py::dict& labels);

// Registration, one call per file, in the module's order.
void register_model_builder(py::module_& m);          // ModelBuilder, ModelSpec (builder.cpp)
void register_handles(py::module_& m);                // ParamRef, VectorParamRef, Expr (handles.cpp)
void register_fit_result(py::module_& m);             // FitResult (fit_result.cpp)
void register_batch_result(py::module_& m);           // BatchResult (batch_result.cpp)
void register_sample(py::module_& m);                 // sample (sample.cpp)
void register_batch_sample(py::module_& m);           // batch_sample (batch_sample.cpp)
void register_sample_prior_predictive(py::module_& m);  // (prior_predictive.cpp)
void register_errors(py::module_& m);                 // InternalError, translators (exception_translation.cpp)
void register_pickling(py::module_& m);               // _restore, __reduce__ (pickling.cpp)

}  // namespace vorpex
