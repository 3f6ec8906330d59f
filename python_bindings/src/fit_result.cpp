// The FitResult class: Python views of a sample() run (draws, moments, chain statistics,
// diagnostics and their table) and its repr().
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "diagnostics.hpp"
#include "fit_record.hpp"
#include "methods.hpp"
#include "objects.hpp"

namespace vorpex {

namespace {

// The number of chains is the number of per-chain draw lists.
std::size_t n_chains(const SampleResult& r) { return r.samples.size(); }
// Every chain holds the same number of draws; a run without chains has none.
std::size_t n_draws(const SampleResult& r) { return r.samples.empty() ? 0 : r.samples[0].size(); }

// A dict keyed by parameter name in coordinate order, with `value(j)` for coordinate j. Assigning
// by key keeps the first insertion position if two coordinates ever share a name.
template <class ValueOf>
py::dict by_name(const SampleResult& r, ValueOf&& value) {
  py::dict out;
  // Keys are Python str objects built from the coordinate names.
  for (std::size_t j = 0; j < r.param_names.size(); ++j) out[py::str(r.param_names[j])] = value(j);
  return out;
}

// The diagnostics of the run. compute_diagnostics needs a first chain to size its arrays, so a
// run without chains is summarised as one chain of no draws (every statistic NaN, std 0, as for
// chains without draws) and then reported with its true chain count.
DiagnosticsReport diagnostics_of(const SampleResult& r) {
  // A run with at least one chain, or one with no parameters, is handed over as it is.
  if (!r.samples.empty() || r.param_names.empty()) return compute_diagnostics(r);
  DiagnosticsReport report = compute_diagnostics(
      std::vector<std::vector<std::vector<double>>>(1), r.param_names, r.accept_rates, 0);
  // The chain and draw counts are reset so the report reflects the run as it was.
  report.n_chains = 0;
  report.n_draws = 0;
  return report;
}

}  // namespace

DiagnosticsReport fit_diagnostics(const PyFitResult& fit) {
  const SampleResult& r = fit.result;
  DiagnosticsReport report = diagnostics_of(r);
  // The warm-up share of each chain's divergences was counted before thinning (sample.cpp);
  // without that record (an older pickle) every divergence not on a recorded draw is warm-up's.
  if (fit.labels.contains("warmup_divergences")) {
    std::uint64_t total = 0;
    std::uint64_t warmup = 0;
    // Sums every chain's divergences, warm-up included, to give the total that draw_divergences is
    // taken from.
    for (std::uint64_t d : r.divergences) total += d;
    for (py::handle w : fit.labels["warmup_divergences"]) warmup += w.cast<std::uint64_t>();
    report.warmup_divergences = warmup;
    // min() keeps the unsigned subtraction from wrapping: a total of 5 with 7 counted in warm-up
    // gives 0.
    report.draw_divergences = total - std::min(total, warmup);
  }
  // Tree depth is only checked for NUTS fits whose labels record the depth cap.
  if (fit.sampler == SamplerKind::Nuts && fit.labels.contains("max_tree_depth")) {
    report.max_tree_depth = fit.labels["max_tree_depth"].cast<std::uint64_t>();
    for (const auto& chain : r.stats) {
      for (const DrawStats& st : chain) {
        // Counts draws at or above the cap. For example, with max_tree_depth 10, a draw of depth
        // 10 counts.
        if (st.tree_depth >= report.max_tree_depth) ++report.draws_at_max_depth;
      }
    }
  }
  if (fit.labels.contains("hierarchical")) {
    // The cast raises if the stored value is not a sequence of strings.
    report.centered_hierarchical = fit.labels["hierarchical"].cast<std::vector<std::string>>();
  }
  return report;
}

std::vector<std::string> fit_warnings(const PyFitResult& fit) {
  // The diagnostics are recomputed on each call; nothing is cached on the record.
  return fit_diagnostics(fit).advice();
}

namespace {

// One new array per coordinate holding its draws chain by chain, in `shape` (C*D or C x D). The
// draws are walked once, each written into every coordinate's array, rather than once per
// coordinate: every draw is its own small vector, so that is what keeps the copy cache-friendly.
py::dict draws_by_name(const SampleResult& r, const std::vector<py::ssize_t>& shape) {
  const std::size_t p = r.param_names.size();
  std::vector<py::array_t<double>> arrays;
  std::vector<double*> out;
  arrays.reserve(p);
  out.reserve(p);
  for (std::size_t j = 0; j < p; ++j) {
    // The shape is either {C*D} or {C, D}. Both are C-ordered, so one flat index i serves both.
    arrays.emplace_back(shape);
    out.push_back(arrays.back().mutable_data());
  }
  std::size_t i = 0;
  for (const auto& chain : r.samples) {
    for (const auto& draw : chain) {
      // i equals chain * draws + draw: with 5 draws per chain, chain 1's draw 2 goes to i = 7.
      // Each draw must hold p values.
      for (std::size_t j = 0; j < p; ++j) out[j][i] = draw[j];
      ++i;
    }
  }
  return by_name(r, [&](std::size_t j) { return arrays[j]; });
}

py::object get_samples(PyFitResult& self) {
  // Every method here holds a shared borrow of the record for as long as it reads from it.
  SharedBorrow b(self.borrow);
  const SampleResult& r = self.result;
  return draws_by_name(r, {static_cast<py::ssize_t>(n_chains(r) * n_draws(r))});
}

py::object get_samples_2d(PyFitResult& self) {
  SharedBorrow b(self.borrow);
  const SampleResult& r = self.result;
  return draws_by_name(
      r, {static_cast<py::ssize_t>(n_chains(r)), static_cast<py::ssize_t>(n_draws(r))});
}

py::object mean(PyFitResult& self) {
  SharedBorrow b(self.borrow);
  // Indexed by coordinate, in the same order as param_names, which by_name walks.
  const std::vector<double> m = self.result.mean();
  return by_name(self.result, [&](std::size_t j) { return py::float_(m[j]); });
}

py::object std_dev(PyFitResult& self) {
  SharedBorrow b(self.borrow);
  const std::vector<double> s = self.result.std();
  return by_name(self.result, [&](std::size_t j) { return py::float_(s[j]); });
}

template <class T>
py::list to_list(const std::vector<T>& values) {
  // Each element is cast to a Python object as it is appended.
  py::list out;
  for (const T& v : values) out.append(v);
  return out;
}

py::object accept_rates(PyFitResult& self) {
  SharedBorrow b(self.borrow);
  return to_list(self.result.accept_rates);
}

py::object step_sizes(PyFitResult& self) {
  SharedBorrow b(self.borrow);
  return to_list(self.result.step_sizes);
}

py::object divergences(PyFitResult& self) {
  SharedBorrow b(self.borrow);
  return to_list(self.result.divergences);
}

// Leapfrog steps of each chain's warm-up (NUTS; 0 otherwise), for the sampler benchmarks.
py::object warmup_gradients(PyFitResult& self) {
  SharedBorrow b(self.borrow);
  return to_list(self.result.warmup_gradients);
}

py::object summary(PyFitResult& self) {
  SharedBorrow b(self.borrow);
  // The same report that advice() and diagnostics() use, rendered as one string.
  return py::str(fit_diagnostics(self).to_table());
}

py::object diagnostics(PyFitResult& self) {
  SharedBorrow b(self.borrow);
  const DiagnosticsReport report = fit_diagnostics(self);
  py::list out;
  // One dict per coordinate, in the report's order, with the keys listed in the docstring.
  for (const ParamDiagnostics& p : report.params) {
    py::dict d;
    d["name"] = py::str(p.name);
    d["mean"] = p.mean;
    d["std"] = p.std;
    d["hdi_3%"] = p.hdi_3;
    d["hdi_97%"] = p.hdi_97;
    d["ess_bulk"] = p.ess_bulk;
    d["ess_tail"] = p.ess_tail;
    d["r_hat"] = p.r_hat;
    d["mcse_mean"] = p.mcse_mean;
    out.append(std::move(d));
  }
  return out;
}

py::object posterior_predictive(PyFitResult& self, py::handle n_samples, py::handle seed) {
  SharedBorrow b(self.borrow);
  // The handles are passed on unconverted; fit_posterior_predictive converts them while this
  // borrow is held.
  return fit_posterior_predictive(self, n_samples, seed);
}

py::object advice(PyFitResult& self) {
  SharedBorrow b(self.borrow);
  // The vector of strings becomes a Python list of str.
  return py::cast(fit_warnings(self));
}

py::object seed(PyFitResult& self) {
  SharedBorrow b(self.borrow);
  // Results unpickled from older payloads can lack "seed"; for those, None is returned.
  if (!self.labels.contains("seed")) return py::none();
  return self.labels["seed"];
}

py::object labels(PyFitResult& self) {
  SharedBorrow b(self.borrow);
  // Returns what copy_labels builds, not the labels dict held by the record.
  return copy_labels(self.labels);
}

py::object sample_stats(PyFitResult& self) {
  SharedBorrow b(self.borrow);
  return fit_sample_stats(self);
}

py::object predictive_arrays(PyFitResult& self, py::handle every, py::handle seed_arg) {
  SharedBorrow b(self.borrow);
  return fit_predictive_by_chain(self, every, seed_arg);
}

py::object log_likelihood_arrays(PyFitResult& self) {
  SharedBorrow b(self.borrow);
  return fit_log_likelihood(self);
}

py::object repr(PyFitResult& self) {
  SharedBorrow b(self.borrow);
  const SampleResult& r = self.result;
  // mean() and std() are computed once each and then indexed for every coordinate.
  const std::vector<double> m = r.mean();
  const std::vector<double> s = r.std();
  std::string text = "vorpex FitResult (" + std::to_string(n_chains(r)) + " chains \u00d7 " +
                     std::to_string(n_draws(r)) + " draws)\n";
  for (std::size_t j = 0; j < r.param_names.size(); ++j) {
    // Lines are separated by newlines, with none after the last parameter.
    if (j > 0) text += '\n';
    text += "  " + r.param_names[j] + ": mean=" + format_fixed(m[j], 4) +
            ", std=" + format_fixed(s[j], 4);
  }
  return py::str(text);
}

}  // namespace

void register_fit_result(py::module_& m) {
  // py::is_final() keeps Python code from subclassing FitResult.
  py::class_<PyFitResult> cls(m, "FitResult", py::is_final(),
                              "The draws of a sample() run and what is computed from them.\n\n"
                              "get_samples() / get_samples_2d() give the draws by coordinate name,\n"
                              "summary() and summary_frame() the diagnostics (rank-normalised\n"
                              "R-hat, bulk and tail ESS, MCSE, 94% HDI), to_arviz() an ArviZ\n"
                              "InferenceData with labelled dimensions, posterior_predictive()\n"
                              "replicated data. In a notebook the result shows as an HTML table.");
  cls.def("__repr__", &repr);
  // Each docstring opens with a text signature of the "name($self, ...)\n--\n\n" form that
  // parse_param_table reads.
  def_method(cls, "get_samples", &get_samples,
             "get_samples($self)\n--\n\n"
             "The draws as a dict of coordinate name (\"a\", \"w[0]\", ...) -> 1-D array of\n"
             "chains x draws values, chain after chain.");
  def_method(cls, "get_samples_2d", &get_samples_2d,
             "get_samples_2d($self)\n--\n\n"
             "The draws as a dict of coordinate name -> (chains, draws) array.");
  def_method(cls, "mean", &mean,
             "mean($self)\n--\n\nPosterior mean of every coordinate, as a dict.");
  def_method(cls, "std", &std_dev,
             "std($self)\n--\n\nPosterior standard deviation of every coordinate, as a dict.");
  def_method(cls, "accept_rates", &accept_rates,
             "accept_rates($self)\n--\n\n"
             "Per-chain mean acceptance statistic (warm-up included), as a list.");
  def_method(cls, "summary", &summary,
             "summary($self)\n--\n\n"
             "The diagnostics table as text: mean, std, 94% HDI, bulk and tail ESS,\n"
             "rank-normalised R-hat and MCSE per coordinate; the footer gives the acceptance\n"
             "rate, the divergences and the advice of advice().");
  def_method(cls, "diagnostics", &diagnostics,
             "diagnostics($self)\n--\n\n"
             "Per-coordinate diagnostics as a list of dicts (name, mean, std, hdi_3%,\n"
             "hdi_97%, ess_bulk, ess_tail, r_hat, mcse_mean).");
  def_method(cls, "step_sizes", &step_sizes,
             "step_sizes($self)\n--\n\n"
             "Per-chain step size after warm-up adaptation (the one the draws used), as a list.");
  def_method(cls, "divergences", &divergences,
             "divergences($self)\n--\n\n"
             "Per-chain count of divergent transitions, warm-up included, as a list.");
  def_method(cls, "_warmup_gradients", &warmup_gradients,
             "_warmup_gradients($self)\n--\n\nPer-chain leapfrog steps of the warm-up.");
  // The defaults appear both in py::arg and in the signature text. Changing one without the other
  // makes the two disagree.
  def_method(cls, "posterior_predictive", &posterior_predictive, py::arg("n_samples") = py::none(),
             py::arg("seed") = 42,
             "posterior_predictive($self, n_samples=None, seed=42)\n"
             "--\n"
             "\n"
             "Draw samples from the posterior predictive distribution.\n"
             "\n"
             "For each posterior draw (or a random subsample of `n_samples`), runs a\n"
             "forward pass through the model graph and samples every observation from\n"
             "its likelihood at that draw, e.g.\n"
             "    \u0177 ~ Normal(mu(params), sigma(params))\n"
             "for a normal likelihood.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "n_samples : int or None\n"
             "    How many posterior draws to use.  None = use all (chains \u00d7 draws).\n"
             "seed : int\n"
             "    RNG seed for the noise draws.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "dict[str, ndarray(n_samples, n_obs)]\n"
             "    One key per likelihood (the name it was declared with): int64 for the\n"
             "    Bernoulli-logit, Poisson-log, negative-binomial and binomial-logit\n"
             "    likelihoods, float64 for the others.");
  def_method(cls, "advice", &advice,
             "advice($self)\n--\n\n"
             "The warnings sample() issued, as a list of str: divergent draws, R-hat above\n"
             "1.01 or ESS below 100 per chain, draws at the maximum tree depth; each names\n"
             "the worst parameters and the remedy. Empty when the run looks sound.");
  // A property rather than a method, so it has no text signature.
  cls.def_property_readonly("seed", &seed,
                            "The seed the run used (drawn from the operating system when\n"
                            "sample() had seed=None); sample(..., seed=fit.seed) repeats it.");
  def_method(cls, "_labels", &labels,
             "_labels($self)\n--\n\nA copy of the labels and data the ArviZ export reads.");
  def_method(cls, "_sample_stats", &sample_stats,
             "_sample_stats($self)\n--\n\n"
             "Per-draw sampler statistics under ArviZ's names, (chains, draws) arrays.");
  // Neither `every` nor `seed` has a default, so both must be passed.
  def_method(cls, "_predictive", &predictive_arrays, py::arg("every"), py::arg("seed"),
             "_predictive($self, every, seed)\n--\n\n"
             "Posterior predictive draws at every `every`-th draw of each chain: one\n"
             "(chains, kept draws, observations) array per likelihood.");
  // Unlike _predictive, this uses every draw and takes no seed.
  def_method(cls, "_log_likelihood", &log_likelihood_arrays,
             "_log_likelihood($self)\n--\n\n"
             "Pointwise log-likelihood: one (chains, draws, observations) array per likelihood.");
}

}  // namespace vorpex
