// The arrays behind FitResult.to_arviz: sampler statistics, predictive draws and the pointwise
// log-likelihood laid out (chain, draw, ...). The labelling and the InferenceData itself are built
// in Python (python/vorpex/_arviz.py).
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "convert.hpp"
#include "errors.hpp"
#include "fit_record.hpp"
#include "posterior_draws.hpp"
#include "predictive_arrays.hpp"

namespace vorpex {

namespace {

// A (C, D) array whose entry [c, d] is value(c, d).
template <class T, class ValueOf>
py::array_t<T> per_draw(std::size_t chains, std::size_t draws, ValueOf&& value) {
  // A new C-ordered (chains, draws) array. Filling c-major and then d below walks its memory in
  // order.
  py::array_t<T> a({static_cast<py::ssize_t>(chains), static_cast<py::ssize_t>(draws)});
  T* out = a.mutable_data();
  for (std::size_t c = 0; c < chains; ++c) {
    // out advances one element per entry, so [c, d] lands at flat position c * draws + d.
    for (std::size_t d = 0; d < draws; ++d) *out++ = value(c, d);
  }
  return a;
}

// Chains and draws per chain, after checking the record is rectangular.
std::pair<std::size_t, std::size_t> shape_of(const PyFitResult& fit) {
  const SampleResult& r = fit.result;
  const std::size_t chains = r.samples.size();
  // With no chains there are no draws, and every returned array has shape (0, 0).
  const std::size_t draws = chains == 0 ? 0 : r.samples[0].size();
  // These checks let every later [c][d] access rely on all chains holding the same number of draws
  // and statistics.
  if (r.stats.size() != chains || r.step_sizes.size() != chains) {
    internal_error("a fit of " + std::to_string(chains) + " chains has " +
                   std::to_string(r.stats.size()) + " sets of statistics and " +
                   std::to_string(r.step_sizes.size()) + " step sizes");
  }
  for (std::size_t c = 0; c < chains; ++c) {
    if (r.samples[c].size() != draws || r.stats[c].size() != draws) {
      internal_error("chain " + std::to_string(c) + " has " +
                     std::to_string(r.samples[c].size()) + " draws and " +
                     std::to_string(r.stats[c].size()) + " statistics; chain 0 has " +
                     std::to_string(draws) + " draws");
    }
  }
  return {chains, draws};
}

// A (C, D, N) array from rows of N values, chain-major.
py::array by_chain(const PredictiveArray& a, std::size_t chains, std::size_t draws) {
  // The rows must be chain-major, one per kept draw. With 2 chains of 3 draws there are 6 rows,
  // and row 4 is chain 1, draw 1.
  if (a.rows != chains * draws) internal_error("predictive rows do not match the draws");
  py::array flat = predictive_array(a.values, a.rows, a.cols, a.integer);
  // NumPy's reshape keeps C order, so row c * draws + d becomes [c, d, :].
  return flat.attr("reshape")(py::make_tuple(chains, draws, a.cols));
}

}  // namespace

py::dict fit_sample_stats(const PyFitResult& fit) {
  const auto [chains, draws] = shape_of(fit);
  const SampleResult& r = fit.result;
  // The tree depth belongs to NUTS only: the static HMC chain builds no tree.
  auto stat = [&](std::size_t c, std::size_t d) -> const DrawStats& { return r.stats[c][d]; };
  py::dict out;
  out["diverging"] = per_draw<bool>(
      chains, draws, [&](std::size_t c, std::size_t d) { return stat(c, d).divergent; });
  // A chain has one step size, so it is repeated across all of that chain's draws.
  out["step_size"] = per_draw<double>(chains, draws,
                                      [&](std::size_t c, std::size_t) { return r.step_sizes[c]; });
  if (fit.sampler == SamplerKind::Nuts) {
    out["tree_depth"] = per_draw<std::int64_t>(
        chains, draws, [&](std::size_t c, std::size_t d) { return stat(c, d).tree_depth; });
  }
  // The remaining statistics are copied field by field from each draw's DrawStats.
  out["n_steps"] = per_draw<std::int64_t>(
      chains, draws, [&](std::size_t c, std::size_t d) { return stat(c, d).n_steps; });
  out["acceptance_rate"] = per_draw<double>(
      chains, draws, [&](std::size_t c, std::size_t d) { return stat(c, d).accept_stat; });
  out["energy"] = per_draw<double>(
      chains, draws, [&](std::size_t c, std::size_t d) { return stat(c, d).energy; });
  out["lp"] = per_draw<double>(chains, draws,
                               [&](std::size_t c, std::size_t d) { return stat(c, d).lp; });
  return out;
}

py::dict fit_predictive_by_chain(const PyFitResult& fit, py::handle every, py::handle seed) {
  // Both arguments are converted before `every` is validated, so a badly typed seed is reported
  // even when every is 0.
  const std::size_t step = arg_size(every, "every");
  const std::uint64_t s = arg_seed(seed, "seed");
  if (step == 0) throw py::value_error("every must be at least 1");
  const auto [chains, draws] = shape_of(fit);
  std::vector<std::vector<std::vector<double>>> kept(chains);
  for (std::size_t c = 0; c < chains; ++c) {
    // Keeps draws 0, step, 2*step, and so on. With 10 draws and every=3, draws 0, 3, 6 and 9 are
    // kept.
    for (std::size_t d = 0; d < draws; d += step) kept[c].push_back(fit.result.samples[c][d]);
  }
  // Every chain has the same draw count, so chain 0's kept count holds for all chains.
  const std::size_t per_chain = chains == 0 ? 0 : kept[0].size();
  const std::vector<PredictiveArray> arrays =
      posterior_predictive(fit.graph, kept, fit.likelihood_names, std::nullopt, s);
  py::dict out;
  // The rows have chain-major order because `kept` is built chain by chain. As in
  // fit_log_likelihood, a repeated name keeps the later array.
  for (const PredictiveArray& a : arrays) out[py::str(a.name)] = by_chain(a, chains, per_chain);
  return out;
}

py::dict fit_log_likelihood(const PyFitResult& fit) {
  const auto [chains, draws] = shape_of(fit);
  // The log-likelihood uses every recorded draw, not a thinned subset, so the arrays match the
  // sample-statistics shape.
  const std::vector<PredictiveArray> pointwise =
      pointwise_log_likelihood(fit.graph, fit.result.samples, fit.likelihood_names);
  py::dict out;
  for (const PredictiveArray& a : pointwise) {
    out[py::str(a.name)] = by_chain(a, chains, draws);  // a repeated name keeps the later one
  }
  return out;
}

}  // namespace vorpex
