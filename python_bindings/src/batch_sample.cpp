// The batch_sample() entry point: converts the (ModelSpec, dict) pairs, compiles every model under
// the interpreter lock, then runs one NUTS chain per model on the worker pool without it; Ctrl-C
// stops every model and raises KeyboardInterrupt.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch_record.hpp"
#include "convert.hpp"
#include "deterministics.hpp"
#include "init_metric.hpp"
#include "interrupt.hpp"
#include "methods.hpp"
#include "numpy_data.hpp"
#include "objects.hpp"
#include "sampler.hpp"

namespace vorpex {

namespace {

constexpr const char* kPair = "a (ModelSpec, dict) pair";

// One converted entry of `models`; the objects are held so that nothing the call reads can be
// freed while it runs, whatever the sequence does.
struct ModelArg {
  py::object spec;
  py::dict data;
};

bool is_text(py::handle h) {
  return PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || PyByteArray_Check(h.ptr());
}

py::object sequence_item(py::handle seq, Py_ssize_t i) {
  PyObject* item = PySequence_GetItem(seq.ptr(), i);
  if (!item) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(item);
}

// `models` as a sequence of (ModelSpec, dict) pairs. A str is a sequence too, but never one of
// pairs, so text is refused up front like any other non-sequence; each pair may be any sequence
// of length two (a tuple or a list).
std::vector<ModelArg> convert_models(py::handle models) {
  const char* name = "models";
  if (is_text(models) || !PySequence_Check(models.ptr())) {
    argument_error(name, "expected a sequence of (ModelSpec, dict) pairs, got '" +
                             type_name(models) + "'");
  }
  const Py_ssize_t n = PySequence_Size(models.ptr());
  if (n < 0) throw py::error_already_set();
  std::vector<ModelArg> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    const py::object item = sequence_item(models, k);
    const std::string where = "item " + std::to_string(k) + ": ";
    if (is_text(item) || !PySequence_Check(item.ptr())) {
      argument_error(name, where + "expected " + kPair + ", got '" + type_name(item) + "'");
    }
    const Py_ssize_t len = PySequence_Size(item.ptr());
    if (len < 0) throw py::error_already_set();
    if (len != 2) {
      argument_error(name, where + "expected " + kPair + ", got a sequence of length " +
                               std::to_string(len));
    }
    py::object spec = sequence_item(item, 0);
    py::object data = sequence_item(item, 1);
    if (!py::isinstance<PyModelSpec>(spec)) {
      argument_error(name,
                     where + "'" + type_name(spec) + "' object is not an instance of 'ModelSpec'");
    }
    // The same data forms as sample() (dicts of array-likes, DataFrames), converted here.
    const std::optional<DataArg> converted = arg_data(data, "models");
    if (!converted) {
      argument_error(name, where + "'" + type_name(data) + "' object is not an instance of 'dict'");
    }
    out.push_back(ModelArg{std::move(spec), converted->arrays});
  }
  return out;
}

py::list batch_sample_py(py::handle models, py::handle draws, py::handle warmup, py::handle seed,
                         py::handle show_progress, py::handle target_accept, py::handle init,
                         py::handle metric) {
  const std::vector<ModelArg> args = convert_models(models);
  const std::uint64_t n_draws = arg_u64(draws, "draws");
  const std::uint64_t n_warmup = arg_u64(warmup, "warmup");
  const std::uint64_t base_seed = arg_seed(seed, "seed");
  const bool progress = arg_bool(show_progress, "show_progress");
  const double target = arg_float(target_accept, "target_accept");

  // Every model compiles before any samples: the first failure ends the call. A model with
  // derived quantities is compiled with them too, for their draws afterwards.
  std::vector<Graph> graphs;
  std::vector<std::optional<CompiledModel>> derived(args.size());
  graphs.reserve(args.size());
  for (std::size_t k = 0; k < args.size(); ++k) {
    const ModelArg& a = args[k];
    PyModelSpec& spec = a.spec.cast<PyModelSpec&>();
    SharedBorrow b(spec.borrow);
    const std::optional<py::dict> data(a.data);
    graphs.push_back(compile_spec(spec.spec, data, EntryPoint::BatchSample).graph);
    if (!spec.spec.deterministics.empty()) {
      derived[k] = compile_spec(spec.spec, data, EntryPoint::BatchSample,
                                CompileOptions{.deterministics = true});
    }
  }

  check_target_accept(target);
  BatchOptions batch;
  batch.metric = convert_metric(metric);
  {
    std::vector<const Graph*> each;
    for (const Graph& g : graphs) each.push_back(&g);
    InitArg start = convert_init(init, each, graphs.size(), "model");
    batch.init = start.kind;
    batch.init_values = std::move(start.values);
  }

  SignalWatch watch;
  std::vector<BatchModelResult> results;
  {
    py::gil_scoped_release release;
    results = batch_sample(std::move(graphs), n_draws, n_warmup, base_seed, progress, target,
                           watch.check(), batch);
  }
  // An interrupted batch is incomplete: the interrupt is raised and the results dropped.
  if (watch.raised()) watch.rethrow();
  for (std::size_t k = 0; k < results.size(); ++k) {
    if (!derived[k]) continue;
    std::vector<std::vector<std::vector<double>>> one_chain{std::move(results[k].samples)};
    const std::vector<std::string> names = append_deterministics(*derived[k], one_chain);
    results[k].samples = std::move(one_chain.front());
    results[k].param_names.insert(results[k].param_names.end(), names.begin(), names.end());
  }

  py::list out(results.size());
  for (std::size_t k = 0; k < results.size(); ++k) {
    out[k] = make_batch_result(std::move(results[k]));
  }
  return out;
}

}  // namespace

void register_batch_sample(py::module_& m) {
  m.def("batch_sample", &batch_sample_py, py::arg("models"), py::arg("draws") = 500,
        py::arg("warmup") = 300, py::arg("seed") = 42, py::arg("show_progress") = true,
        py::kw_only(), py::arg("target_accept") = 0.8, py::arg("init") = "random",
        py::arg("metric") = "diag",
        "batch_sample(models, draws=500, warmup=300, seed=42, show_progress=True, *, "
        "target_accept=0.8, init='random', metric='diag')\n--\n\n"
        "Run thousands of independent models in parallel on the worker thread pool.\n\n"
        "Each entry in `models` is a (ModelSpec, data) pair, data in the forms sample()\n"
        "takes. Each model gets one NUTS chain of `draws` draws after `warmup`\n"
        "adaptation iterations; model k uses a seed derived from `seed` and k (None draws\n"
        "a fresh base seed). Returns a list of BatchResult objects, one per model, in order.");
  guard_function(m, "batch_sample");
}

}  // namespace vorpex
