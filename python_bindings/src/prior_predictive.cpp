// The sample_prior_predictive() entry point: converts the arguments, delegates the draws to the
// model layer (which lets Ctrl-C through between draws) and hands the columns back as NumPy
// arrays in a dict.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <optional>
#include <vector>

#include "convert.hpp"
#include "interrupt.hpp"
#include "methods.hpp"
#include "methods.hpp"
#include "numpy_data.hpp"
#include "objects.hpp"
#include "predictive_arrays.hpp"
#include "prior_draws.hpp"

namespace vorpex {

namespace {

// A new C-ordered float64 array owning a copy of `values` (a row-major array of `shape`).
py::array_t<double> owned_array(const std::vector<double>& values,
                                std::vector<py::ssize_t> shape) {
  py::array_t<double> arr(shape);
  // An empty vector may have a null data(), which memcpy must not receive, so zero draws leave the
  // new (0,)-shaped array without a copy.
  if (!values.empty()) {
    std::memcpy(arr.mutable_data(), values.data(), values.size() * sizeof(double));
  }
  return arr;
}

py::dict sample_prior_predictive_py(py::handle model_spec, py::handle data, py::handle n_samples,
                                    py::handle seed) {
  // Each conversion raises a TypeError naming its argument, in parameter order; arg_data runs the
  // package's Python converter vorpex._data.as_data, and None stays nullopt.
  PyModelSpec& spec = arg_instance<PyModelSpec>(model_spec, "model_spec", "ModelSpec");
  const std::optional<DataArg> call_data = arg_data(data, "data");
  const std::size_t n = arg_size(n_samples, "n_samples");
  const std::uint64_t s = arg_seed(seed, "seed");

  // The shared borrow lasts until the dict is returned, covering the draws and the copies out of
  // `draws`.
  SharedBorrow b(spec.borrow);
  // effective_data lays the call's arrays over the spec's bound data, or returns the bound data
  // alone when data is None; raise_pending_signals is the callback the model layer uses to let
  // Ctrl-C through between draws.
  const PriorPredictive draws =
      sample_prior_predictive(spec.spec, effective_data(spec.spec, arrays_of(call_data)), n, s,
                              raise_pending_signals);

  // Coordinates first, then likelihoods; a later key equal to an earlier one replaces it.
  py::dict out;
  // Each parameter becomes a 1-D array of n_samples entries, e.g. n_samples=500 gives shape
  // (500,).
  const auto rows = static_cast<py::ssize_t>(draws.n_samples);
  for (std::size_t i = 0; i < draws.param_names.size(); ++i) {
    out[py::str(draws.param_names[i])] = owned_array(draws.params[i], {rows});
  }
  for (std::size_t k = 0; k < draws.likelihood_names.size(); ++k) {
    // Shape (n_samples, n_obs[k]), e.g. (500, 30) for 30 observations; int64 when the likelihood's
    // draws are flagged integer, float64 otherwise.
    out[py::str(draws.likelihood_names[k])] =
        predictive_array(draws.observations[k], draws.n_samples, draws.n_obs[k],
                         draws.integer_observations[k]);
  }
  return out;
}

}  // namespace

void register_sample_prior_predictive(py::module_& m) {
  // Module signatures are disabled, so the docstring's first line is the text signature that
  // inspect reads.
  m.def("sample_prior_predictive", &sample_prior_predictive_py, py::arg("model_spec"),
        py::arg("data") = py::none(), py::arg("n_samples") = 500, py::arg("seed") = 42,
        R"doc(sample_prior_predictive(model_spec, data=None, n_samples=500, seed=42)
--

Draw samples from the **prior predictive** distribution.

Samples parameters from the model priors using their analytic distributions,
then runs a forward pass to generate predicted observations.
Use this to check whether your priors make sense before fitting.
Predicted observations of the Bernoulli-logit, Poisson-log, negative-binomial and
binomial-logit likelihoods are int64 arrays, those of the other likelihoods float64.

Parameters
----------
model_spec : ModelSpec
    A compiled model (from `builder.build()`).  Must have at least one likelihood.
data : dict, pandas.DataFrame or None
    Data (same forms as `sample()`).  Needed for the predictor covariates (x values).
n_samples : int
    Number of prior predictive draws.
seed : int or None
    RNG seed; None draws a fresh one.

Returns
-------
dict
    ``"<param_name>"`` → 1-D array of n_samples prior samples.
    ``"<likelihood_name>"`` → 2-D array (n_samples, n_obs) of predicted y.

Pass the dict to ``FitResult.to_arviz(prior=...)`` for the ``prior`` and
``prior_predictive`` groups.)doc");
  // Must follow m.def: it replaces the defined function by a builtin that rejects an unknown
  // keyword with a TypeError naming the closest accepted ones.
  guard_function(m, "sample_prior_predictive");
}

}  // namespace vorpex
