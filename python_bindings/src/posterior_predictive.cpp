// FitResult.posterior_predictive: replicated observations from posterior draws as a dict of
// NumPy arrays, one per likelihood (int64 for the count and 0/1 families, float64 otherwise).
#include <pybind11/numpy.h>

#include <algorithm>
#include <optional>

#include "convert.hpp"
#include "fit_record.hpp"
#include "posterior_draws.hpp"
#include "predictive_arrays.hpp"

namespace vorpex {

py::object fit_posterior_predictive(const PyFitResult& fit, py::handle n_samples,
                                    py::handle seed) {
  std::optional<std::size_t> count;
  if (!n_samples.is_none()) count = arg_size(n_samples, "n_samples");
  const std::uint64_t s = arg_seed(seed, "seed");

  const std::vector<PredictiveArray> draws =
      posterior_predictive(fit.graph, fit.result.samples, fit.likelihood_names, count, s);
  py::dict out;
  for (const PredictiveArray& a : draws) {
    // A repeated name keeps the later array.
    out[py::str(a.name)] = predictive_array(a.values, a.rows, a.cols, a.integer);
  }
  return out;
}

}  // namespace vorpex
