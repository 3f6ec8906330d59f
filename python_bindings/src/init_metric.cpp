// Conversion of init= (starting points) and metric= for sample() and batch_sample().
#include "init_metric.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "convert.hpp"
#include "errors.hpp"

namespace vorpex {

// Looks the name up with metric_kind; an unrecognised name raises a UserError that lists the four
// accepted names.
MetricKind convert_metric(py::handle metric) {
  const std::string name = arg_string(metric, "metric");
  const std::optional<MetricKind> kind = metric_kind(name);
  if (!kind) {
    throw UserError("Unknown metric '" + name +
                    "'. Use 'diag', 'lowrank', 'dense' or 'diag_var'.");
  }
  return *kind;
}

namespace {

// The parameter a coordinate belongs to: its name up to the first '['.
std::string base_name(const std::string& coordinate) {
  // find gives npos when there is no '[', so substr keeps the whole name: "beta[2]" gives "beta",
  // and "sigma" stays "sigma".
  return coordinate.substr(0, coordinate.find('['));
}

std::vector<double> values_from_dict(py::handle dict, const Graph& graph, const std::string& where) {
  // Coordinates of each parameter, in order.
  std::map<std::string, std::vector<std::size_t>> coords;
  for (std::size_t j = 0; j < graph.param_names.size(); ++j) {
    coords[base_name(graph.param_names[j])].push_back(j);
  }
  // Coordinates the dict leaves out stay NaN. A NaN the caller supplies is rejected below, so a
  // NaN here always means "not given".
  std::vector<double> out(graph.n_params, std::numeric_limits<double>::quiet_NaN());
  // Unknown names are collected instead of raised at once, so one error can name all of them. A
  // size or NaN error on a known name still throws first.
  std::string unknown;
  const py::dict d = py::reinterpret_borrow<py::dict>(dict);
  for (const auto& item : d) {
    if (!PyUnicode_Check(item.first.ptr())) {
      argument_error("init", where + "parameter names must be str, got '" +
                                 type_name(item.first) + "'");
    }
    const std::string name = item.first.cast<std::string>();
    const auto found = coords.find(name);
    if (found == coords.end()) {
      unknown += (unknown.empty() ? "'" : ", '") + name + "'";
      continue;
    }
    // numpy.asarray followed by ravel accepts a scalar, a nested list or an array. A parameter
    // with 3 coordinates needs exactly 3 values in any shape, and a scalar parameter needs 1.
    const py::object arr = py::module_::import("numpy").attr("asarray")(item.second, "float64");
    const py::list flat = arr.attr("ravel")().attr("tolist")();
    const std::vector<std::size_t>& js = found->second;
    if (flat.size() != js.size()) {
      throw UserError("init: " + where + "'" + name + "' has " + std::to_string(js.size()) +
                      " value(s), got " + std::to_string(flat.size()));
    }
    // js lists the parameter's coordinates in graph order, so the i-th flattened value goes to the
    // i-th coordinate.
    for (std::size_t i = 0; i < js.size(); ++i) {
      const double v = flat[i].cast<double>();
      if (std::isnan(v)) {
        throw UserError("init: " + where + "the starting value of '" + graph.param_names[js[i]] +
                        "' is NaN");
      }
      out[js[i]] = v;
    }
  }
  if (!unknown.empty()) {
    std::string known;
    // std::map iterates in sorted key order, so the known names are listed alphabetically.
    for (const auto& [name, js] : coords) known += (known.empty() ? "'" : ", '") + name + "'";
    throw UserError("init: " + where + "unknown parameter(s) " + unknown +
                    "; the model's parameters are " + known);
  }
  return out;
}

}  // namespace

InitArg convert_init(py::handle init, const std::vector<const Graph*>& graphs,
                     std::size_t n_targets, const char* target_name) {
  InitArg out;
  // With one graph, every target k shares it; otherwise graphs must hold at least n_targets
  // entries.
  auto graph_of = [&](std::size_t k) -> const Graph& {
    return graphs.size() == 1 ? *graphs[0] : *graphs[k];
  };
  if (PyUnicode_Check(init.ptr())) {
    const std::string name = init.cast<std::string>();
    // Returns the default: kind Random and no values.
    if (name == "random") return out;
    if (name == "zero") {
      out.kind = InitKind::Zero;
      return out;
    }
    throw UserError("init: unknown start '" + name +
                    "'. Use 'random', 'zero', a dict of values per parameter, or a list of "
                    "such dicts (one per " + target_name + ")");
  }
  if (PyDict_Check(init.ptr())) {
    // With one shared graph, a single entry stands for all targets. With several graphs, the same
    // dict is converted against each target's graph, giving n_targets entries.
    if (graphs.size() == 1) {
      out.values.push_back(values_from_dict(init, *graphs[0], ""));
    } else {
      for (std::size_t k = 0; k < n_targets; ++k) {
        out.values.push_back(values_from_dict(init, graph_of(k), ""));
      }
    }
    return out;
  }
  if (PyList_Check(init.ptr()) || PyTuple_Check(init.ptr())) {
    const py::sequence seq = py::reinterpret_borrow<py::sequence>(init);
    if (seq.size() != n_targets) {
      throw UserError("init: a list of " + std::to_string(seq.size()) + " starting points for " +
                      std::to_string(n_targets) + " " + target_name +
                      "s; give one dict for all or one per " + target_name);
    }
    for (std::size_t k = 0; k < n_targets; ++k) {
      const py::object item = seq[k];
      // Prefixes messages with the target, e.g. "chain 2: " when target_name is "chain" and k is
      // 2.
      const std::string where = target_name + std::string(" ") + std::to_string(k) + ": ";
      if (!PyDict_Check(item.ptr())) {
        argument_error("init", where + "expected a dict, got '" + type_name(item) + "'");
      }
      out.values.push_back(values_from_dict(item, graph_of(k), where));
    }
    return out;
  }
  // Any other type, such as a number or a set, is rejected here.
  argument_error("init", "expected 'random', 'zero', a dict or a list of dicts, got '" +
                             type_name(init) + "'");
}

}  // namespace vorpex
