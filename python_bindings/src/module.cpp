// Entry point of the extension module `vorpex._core`: registers the classes and functions in order.
// The package `vorpex` (python/vorpex/__init__.py) re-exports them.
#include <pybind11/pybind11.h>

#include "methods.hpp"
#include "objects.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_core, m) {
  // Every callable carries its own "name(params)\n--\n\n" docstring, so CPython reports a real
  // __text_signature__ and inspect.signature works; pybind11's generated signatures would
  // replace it.
  py::options opts;
  opts.disable_function_signatures();
  m.doc() = "Compiled core of vorpex: model declaration, samplers and results.";

  // pybind11 names classes, functions and the exception type after the module they are created
  // in. Users meet them as members of the package, so they are created under the package's
  // name: `__module__` reads "vorpex", type names read "vorpex.ModelSpec", and pickle finds
  // the classes as `vorpex.<name>`.
  const py::object own_name = m.attr("__name__");
  m.attr("__name__") = "vorpex";

  vorpex::register_model_builder(m);            // ModelBuilder, ModelSpec
  vorpex::register_handles(m);                  // ParamRef, VectorParamRef, Expr
  vorpex::register_fit_result(m);               // FitResult
  vorpex::register_batch_result(m);             // BatchResult
  vorpex::register_sample(m);                   // sample
  vorpex::register_batch_sample(m);             // batch_sample
  vorpex::register_sample_prior_predictive(m);  // sample_prior_predictive
  vorpex::register_errors(m);                   // InternalError and the error translators
  vorpex::register_pickling(m);                 // _restore and the classes' __reduce__

  // Instances of these classes come only from the module's own functions.
  for (const char* name :
       {"ModelSpec", "ParamRef", "VectorParamRef", "Expr", "FitResult", "BatchResult"}) {
    vorpex::forbid_python_construction(m.attr(name));
  }

  m.attr("__name__") = own_name;
}
