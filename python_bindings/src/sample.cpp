// The sample() entry point: converts its arguments, compiles the model and runs the chains with
// the interpreter lock released; Ctrl-C stops the chains and keeps the draws every chain made.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "deterministics.hpp"
#include "errors.hpp"
#include "fit_record.hpp"
#include "init_metric.hpp"
#include "interrupt.hpp"
#include "methods.hpp"
#include "numpy_data.hpp"
#include "objects.hpp"
#include "sampler.hpp"

namespace vorpex {

namespace {

// The largest worker count sample() passes to the pool.
constexpr std::uint64_t kMaxThreads = 1024;

// Only the exact spellings are accepted, so a typo never silently picks a sampler.
std::optional<SamplerKind> sampler_kind(const std::string& name) {
  if (name == "nuts" || name == "NUTS") return SamplerKind::Nuts;
  if (name == "hmc" || name == "HMC") return SamplerKind::Hmc;
  return std::nullopt;
}

// The names of hierarchical parameters (a ParamRef mu or sigma) declared without noncentered=True:
// the remedy the divergence warning names.
std::vector<std::string> centered_hierarchical(const ModelSpec& spec) {
  std::vector<std::string> out;
  for (const PriorSpec& prior : spec.priors) {
    std::visit(
        [&](const auto& p) {
          if constexpr (requires { p.noncentered; p.mu; p.sigma; }) {
            const bool hierarchical = std::holds_alternative<hyper::FromParam>(p.mu) ||
                                      std::holds_alternative<hyper::FromParam>(p.sigma);
            if (hierarchical && !p.noncentered) out.push_back(p.name);
          }
        },
        prior);
  }
  return out;
}

// Keeps every `thin`-th draw of each chain (the first, then every thin-th after it).
void thin_draws(SampleResult& r, std::size_t thin) {
  if (thin <= 1) return;
  for (std::size_t c = 0; c < r.samples.size(); ++c) {
    std::size_t kept = 0;
    for (std::size_t d = 0; d < r.samples[c].size(); d += thin) {
      if (d != kept) r.samples[c][kept] = std::move(r.samples[c][d]);  // no self-move
      if (c < r.stats.size()) r.stats[c][kept] = r.stats[c][d];
      ++kept;
    }
    r.samples[c].resize(kept);
    if (c < r.stats.size()) r.stats[c].resize(kept);
  }
}

// The labels a fit carries (fit_record.hpp): the model's, with the call data's DataFrame columns
// over the bound ones, the observed values of each likelihood and the other data keys.
py::dict fit_labels(const PyModelSpec& spec, const std::optional<DataArg>& call_data,
                    const BoundData& data, std::uint64_t seed) {
  py::dict labels = copy_labels(spec.labels);
  if (call_data) labels["columns"].cast<py::dict>().attr("update")(call_data->columns);
  labels["seed"] = py::int_(seed);
  py::dict observed;
  py::dict constant;
  std::vector<std::string> observed_keys;
  for (const LikelihoodSpec& lik : spec.spec.likelihoods) {
    observed_keys.push_back(lik.observed_key);
    const std::vector<double>* values = data.vectors.find(lik.observed_key);
    if (values == nullptr) continue;
    py::array_t<double> a(static_cast<py::ssize_t>(values->size()));
    std::copy(values->begin(), values->end(), a.mutable_data());
    observed[py::str(lik.name)] = a;
  }
  for (const auto& [key, values] : data.vectors) {
    if (std::find(observed_keys.begin(), observed_keys.end(), key) != observed_keys.end()) continue;
    py::array_t<double> a(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), a.mutable_data());
    constant[py::str(key)] = a;
  }
  for (const auto& [key, m] : data.matrices) {
    py::array_t<double> a({static_cast<py::ssize_t>(m.nrows), static_cast<py::ssize_t>(m.ncols)});
    std::copy(m.values.begin(), m.values.end(), a.mutable_data());
    constant[py::str(key)] = a;
  }
  labels["observed"] = observed;
  labels["constant"] = constant;
  // Which matrix each vector parameter multiplies, to name its entries after a DataFrame's columns.
  py::dict products;
  std::vector<const MuExpr*> stack;
  for (const LikelihoodSpec& lik : spec.spec.likelihoods) stack.push_back(&lik.mu_expr);
  while (!stack.empty()) {
    const MuExpr* e = stack.back();
    stack.pop_back();
    if (const auto* s = std::get_if<mu::Sum>(&e->node)) {
      stack.push_back(&*s->left);
      stack.push_back(&*s->right);
    } else if (const auto* mp = std::get_if<mu::MatrixTimesParam>(&e->node)) {
      products[py::str(mp->param)] = py::str(mp->matrix_key);
    }
  }
  labels["products"] = products;
  py::dict vectors;
  for (const PriorSpec& prior : spec.spec.priors) {
    std::visit(
        [&](const auto& p) {
          if constexpr (requires { p.n; }) vectors[py::str(p.name)] = py::int_(p.n);
        },
        prior);
  }
  // A scalar prior used with `@` is widened into one coordinate per matrix column: a vector too,
  // even with a single column.
  for (const auto& [param, key] : products) {
    if (vectors.contains(param)) continue;
    const BoundMatrix* m = data.matrices.find(key.cast<std::string>());
    vectors[param] = py::int_(m == nullptr ? 0 : m->ncols);
  }
  labels["vectors"] = vectors;
  return labels;
}

py::object sample_entry(py::handle model_spec, py::handle data, py::handle chains,
                        py::handle draws, py::handle warmup, py::handle seed, py::handle threads,
                        py::handle step_size, py::handle sampler, py::handle max_tree_depth,
                        py::handle num_leapfrog_steps, py::handle show_progress,
                        py::handle target_accept, py::handle thin, py::handle init,
                        py::handle metric) {
  PyModelSpec& spec = arg_instance<PyModelSpec>(model_spec, "model_spec", "ModelSpec");
  // Held until the call returns: argument conversions below may run Python code.
  SharedBorrow borrow(spec.borrow);

  const std::optional<DataArg> call_data = arg_data(data, "data");
  SampleOptions options;
  options.chains = arg_size(chains, "chains");
  options.draws = arg_size(draws, "draws");
  options.warmup = arg_size(warmup, "warmup");
  options.seed = arg_seed(seed, "seed");
  options.threads = arg_size(threads, "threads");
  options.step_size = arg_float(step_size, "step_size");
  const std::string sampler_name = arg_string(sampler, "sampler");
  options.max_tree_depth = arg_size(max_tree_depth, "max_tree_depth");
  options.num_leapfrog_steps = arg_size(num_leapfrog_steps, "num_leapfrog_steps");
  options.show_progress = arg_bool(show_progress, "show_progress");
  options.target_accept = arg_float(target_accept, "target_accept");
  const std::size_t thin_every = arg_size(thin, "thin");

  const BoundData effective = effective_data(spec.spec, arrays_of(call_data));
  require_data(spec.spec, effective);
  CompiledModel compiled = compile_model(spec.spec, effective, EntryPoint::Sample);

  // Checked only after compilation, so a model error is reported before a sampler-name error.
  const std::optional<SamplerKind> kind = sampler_kind(sampler_name);
  if (!kind) {
    throw UserError("Unknown sampler '" + sampler_name + "'. Use 'nuts' or 'hmc'.");
  }
  options.sampler = *kind;
  // The pool keeps this many workers for the rest of the process, so an unbounded count would
  // try to start that many threads. Checked after the model and sampler checks, which keep
  // their priority.
  if (options.threads > kMaxThreads) {
    throw UserError("threads must be at most " + std::to_string(kMaxThreads) + ", got " +
                    std::to_string(options.threads));
  }
  // An infinite initial step size diverges on every transition and leaves the chains stuck at
  // their start; 0, negative and NaN values keep their meaning (search for a step size).
  if (std::isinf(options.step_size) && options.step_size > 0) {
    throw UserError("step_size must be finite, got inf");
  }
  check_target_accept(options.target_accept);
  options.metric = convert_metric(metric);
  {
    InitArg start = convert_init(init, {&compiled.graph}, options.chains, "chain");
    options.init = start.kind;
    options.init_values = std::move(start.values);
    check_init_values(compiled.graph, options.init_values, options.chains, "chains");
  }
  if (thin_every == 0) throw UserError("thin must be at least 1, got 0");

  PyFitResult fit;
  fit.graph = compiled.graph;  // the result keeps the graph that was sampled
  fit.sampler = *kind;
  fit.likelihood_names.reserve(spec.spec.likelihoods.size());
  for (const LikelihoodSpec& lik : spec.spec.likelihoods) fit.likelihood_names.push_back(lik.name);
  fit.labels = fit_labels(spec, call_data, effective, options.seed);
  fit.labels["max_tree_depth"] = py::int_(options.max_tree_depth);
  fit.labels["hierarchical"] = py::cast(centered_hierarchical(spec.spec));

  SignalWatch watch;
  options.interrupt = watch.check();
  {
    // Nothing below touches a Python object until the lock is taken back, except the signal
    // poll, which takes it itself.
    py::gil_scoped_release release;
    fit.result = sample(std::move(compiled.graph), options);
  }
  if (watch.raised()) {
    // Interrupted: the driver kept the draws every chain completed. None during warm-up.
    const std::vector<std::vector<std::vector<double>>>& chains = fit.result.samples;
    const std::size_t kept = chains.empty() ? 0 : chains.front().size();
    if (kept == 0) watch.rethrow();
    const std::string message =
        "sample() was interrupted: keeping the first " + std::to_string(kept) + " of " +
        std::to_string(options.draws) + " draws of each of the " + std::to_string(chains.size()) +
        " chains";
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw py::error_already_set();
  }
  // Divergences are counted before thinning: a divergent transition between two kept draws
  // still says the sampler met a region it could not integrate.
  py::list warmup_divergences;
  for (std::size_t c = 0; c < fit.result.divergences.size(); ++c) {
    std::uint64_t in_draws = 0;
    if (c < fit.result.stats.size()) {
      for (const DrawStats& st : fit.result.stats[c]) in_draws += st.divergent ? 1 : 0;
    }
    warmup_divergences.append(fit.result.divergences[c] - std::min(in_draws, fit.result.divergences[c]));
  }
  fit.labels["warmup_divergences"] = warmup_divergences;
  thin_draws(fit.result, thin_every);
  fit.labels["thin"] = py::int_(thin_every);
  if (!spec.spec.deterministics.empty()) {
    // The derived quantities of every kept draw, after its coordinates.
    const CompiledModel with_derived = compile_model(spec.spec, effective, EntryPoint::Sample,
                                                     CompileOptions{.deterministics = true});
    std::vector<std::string> names;
    {
      py::gil_scoped_release release;
      names = append_deterministics(with_derived, fit.result.samples);
    }
    fit.result.param_names.insert(fit.result.param_names.end(), names.begin(), names.end());
    // A column-valued quantity is one variable of the export, as a vector parameter is.
    py::dict vectors = fit.labels["vectors"];
    for (const DeterministicNode& d : with_derived.deterministics) {
      if (d.shape.column) vectors[py::str(d.name)] = py::int_(d.shape.rows);
    }
  }
  for (const std::string& w : fit_warnings(fit)) {
    if (PyErr_WarnEx(PyExc_UserWarning, w.c_str(), 1) != 0) throw py::error_already_set();
  }
  return py::cast(std::move(fit));
}

}  // namespace

void register_sample(py::module_& m) {
  m.def("sample", &sample_entry, py::arg("model_spec"), py::arg("data") = py::none(),
        py::arg("chains") = 4, py::arg("draws") = 1000, py::arg("warmup") = 500,
        py::arg("seed") = py::none(), py::arg("threads") = 0, py::arg("step_size") = 0.0,
        py::arg("sampler") = "nuts", py::arg("max_tree_depth") = 10,
        py::arg("num_leapfrog_steps") = 15, py::arg("show_progress") = true, py::kw_only(),
        py::arg("target_accept") = 0.8, py::arg("thin") = 1, py::arg("init") = "random",
        py::arg("metric") = "diag",
        "sample(model_spec, data=None, chains=4, draws=1000, warmup=500, seed=None, threads=0, "
        "step_size=0.0, sampler=\"nuts\", max_tree_depth=10, num_leapfrog_steps=15, "
        "show_progress=True, *, target_accept=0.8, thin=1, init='random', metric='diag')\n--\n\n"
        "Draw from the posterior of a model with NUTS (or static HMC).\n\n"
        "Parameters\n----------\n"
        "model_spec : ModelSpec\n    From ModelBuilder.build().\n"
        "data : dict or pandas.DataFrame, optional\n"
        "    Data for this run, laid over the data bound to the builder (same forms).\n"
        "chains : int\n    Independent chains, run in parallel.\n"
        "draws : int\n    Iterations per chain after warm-up (thin keeps every thin-th).\n"
        "warmup : int\n    Adaptation iterations per chain (step size and metric); discarded.\n"
        "seed : int or None\n"
        "    Random seed. None (the default) draws a fresh seed from the operating system;\n"
        "    the seed used is recorded as FitResult.seed, and sample(..., seed=fit.seed)\n"
        "    repeats the run exactly. The same seed gives the same draws.\n"
        "threads : int\n    Worker threads; 0 uses one per core.\n"
        "step_size : float\n    Initial step size; 0 searches for one.\n"
        "sampler : str\n    \"nuts\" or \"hmc\" (static HMC with num_leapfrog_steps).\n"
        "max_tree_depth : int\n    NUTS doubles its trajectory at most this often.\n"
        "num_leapfrog_steps : int\n    Steps per static HMC transition.\n"
        "show_progress : bool\n    Show a progress line on stderr.\n"
        "target_accept : float\n"
        "    Target acceptance statistic of step-size adaptation, in (0, 1); raise it\n"
        "    (0.9-0.99) when the run reports divergences.\n"
        "thin : int\n    Keep every thin-th draw (draws // thin rounded up per chain).\n\n"
        "Returns\n-------\nFitResult\n\n"
        "After sampling, a UserWarning is issued for divergent draws, for R-hat above\n"
        "1.01 or ESS below 100 per chain, and for more than 5% of draws at the maximum\n"
        "tree depth, each naming the parameters concerned and the remedy.");
  guard_function(m, "sample");
}

}  // namespace vorpex
