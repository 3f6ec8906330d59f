// Pickling: ModelSpec, FitResult and BatchResult reduce to (vorpex._unpickle, (payload,)), with
// the compact binary payload of model/serialize; the builder and the handles refuse, since they
// only make sense next to the builder that declared them. vorpex._unpickle is a plain Python
// function of the package that calls _restore here: pickle records a Python function as
// "module name", whereas a pybind11 function would pickle through an eval() of an import.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "batch_record.hpp"
#include "errors.hpp"
#include "fit_record.hpp"
#include "methods.hpp"
#include "objects.hpp"
#include "serialize.hpp"

namespace vorpex {

namespace {

// The reconstructor is looked up on the package, the name pickle records for it.
// The Python-side labels travel as a second argument beside the native payload.
py::tuple reduce_to(std::string payload, std::optional<py::dict> labels = std::nullopt) {
  const py::object reconstructor = py::module_::import("vorpex").attr("_unpickle");
  if (!labels) return py::make_tuple(reconstructor, py::make_tuple(py::bytes(payload)));
  return py::make_tuple(reconstructor, py::make_tuple(py::bytes(payload), copy_labels(*labels)));
}

py::tuple reduce_model_spec(PyModelSpec& self) {
  SharedBorrow b(self.borrow);
  return reduce_to(encode_model_spec(self.spec), self.labels);
}

py::tuple reduce_fit_result(PyFitResult& self) {
  SharedBorrow b(self.borrow);
  return reduce_to(encode_fit(self.result, self.graph, self.likelihood_names, self.sampler),
                   self.labels);
}

py::tuple reduce_batch_result(PyBatchResult& self) {
  SharedBorrow b(self.borrow);
  return reduce_to(encode_batch_result(self.result));
}

// _restore(data, labels=None): the object whose payload `data` is, with its Python-side labels
// (a dict) when given. A payload of another format or kind, or a damaged one, raises ValueError.
py::object restore(py::handle data, py::handle labels) {
  if (!labels.is_none() && !PyDict_Check(labels.ptr())) {
    throw py::type_error("argument 'labels': '" + std::string(Py_TYPE(labels.ptr())->tp_name) +
                         "' object is not an instance of 'dict'");
  }
  if (!PyBytes_Check(data.ptr())) {
    throw py::type_error("argument 'data': '" + std::string(Py_TYPE(data.ptr())->tp_name) +
                         "' object is not an instance of 'bytes'");
  }
  char* ptr = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &ptr, &size) != 0) throw py::error_already_set();
  const std::string_view bytes(ptr, static_cast<std::size_t>(size));
  switch (serial_kind(bytes)) {
    case SerialKind::ModelSpec:
    {
      PyModelSpec spec{decode_model_spec(bytes), {}};
      if (!labels.is_none()) spec.labels = copy_labels(py::reinterpret_borrow<py::dict>(labels));
      return py::cast(std::move(spec));
    }
    case SerialKind::FitResult: {
      FitRecord rec = decode_fit(bytes);
      PyFitResult fit;
      fit.result = std::move(rec.result);
      fit.graph = std::move(rec.graph);
      fit.likelihood_names = std::move(rec.likelihood_names);
      fit.sampler = rec.sampler;
      if (!labels.is_none()) fit.labels = copy_labels(py::reinterpret_borrow<py::dict>(labels));
      return py::cast(std::move(fit));
    }
    case SerialKind::BatchResult:
      return make_batch_result(decode_batch_result(bytes));
  }
  internal_error("unknown payload kind");
}

template <class T>
void refuse_pickling(py::module_& m, const char* name, const char* advice) {
  auto cls = py::reinterpret_borrow<py::class_<T>>(m.attr(name));
  const std::string message = std::string("cannot pickle '") + name + "' object: " + advice;
  def_method(
      cls, "__reduce_ex__",
      [message](T&, py::handle) -> py::object { throw py::type_error(message); },
      py::arg("protocol"), "__reduce_ex__($self, protocol)\n--\n\n");
}

}  // namespace

void register_pickling(py::module_& m) {
  m.def("_restore", &restore, py::arg("data"), py::arg("labels") = py::none(),
        "_restore(data, labels=None)\n--\n\nRebuild a pickled ModelSpec, FitResult or "
        "BatchResult.");

  auto spec = py::reinterpret_borrow<py::class_<PyModelSpec>>(m.attr("ModelSpec"));
  def_method(spec, "__reduce__", &reduce_model_spec, "__reduce__($self)\n--\n\n");
  auto fit = py::reinterpret_borrow<py::class_<PyFitResult>>(m.attr("FitResult"));
  def_method(fit, "__reduce__", &reduce_fit_result, "__reduce__($self)\n--\n\n");
  auto batch = py::reinterpret_borrow<py::class_<PyBatchResult>>(m.attr("BatchResult"));
  def_method(batch, "__reduce__", &reduce_batch_result, "__reduce__($self)\n--\n\n");

  refuse_pickling<PyModelBuilder>(m, "ModelBuilder",
                                  "pickle the ModelSpec that build() returns instead");
  refuse_pickling<PyParamRef>(m, "ParamRef", "a handle belongs to the builder that made it");
  refuse_pickling<PyVectorParamRef>(m, "VectorParamRef",
                                    "a handle belongs to the builder that made it");
  refuse_pickling<PyExpr>(m, "Expr", "an expression belongs to the builder that made it");
}

}  // namespace vorpex
