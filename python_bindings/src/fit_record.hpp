// The native record behind FitResult, and the two methods implemented in their own files.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "borrow.hpp"
#include "diagnostics.hpp"
#include "graph.hpp"
#include "sampler.hpp"

namespace vorpex {

namespace py = pybind11;

// Everything a sample() run produced plus what is needed to revisit the model; never changed.
struct PyFitResult {
  SampleResult result;
  Graph graph;                                // copy of the compiled graph, taken before sampling
  std::vector<std::string> likelihood_names;  // declaration order
  SamplerKind sampler = SamplerKind::Nuts;    // which chain made the draws
  BorrowFlag borrow;
  // Python-side record, pickled beside the native payload: the model's labels ("dims",
  // "coords", "columns", "products", "vectors"), "seed", "thin", "max_tree_depth",
  // "hierarchical" (centred hierarchical parameter names), "warmup_divergences" per chain,
  // "observed" (likelihood name -> values) and "constant" (other data keys -> values). Any key
  // may be missing in a result unpickled from an older payload.
  py::dict labels;
};

// The diagnostics of a fit: the recorded draws, with the divergences counted before thinning
// and the tree-depth and hierarchy facts the advice needs.
DiagnosticsReport fit_diagnostics(const PyFitResult& fit);

// One message per kind of trouble the fit shows (DiagnosticsReport::advice), for sample()'s
// warnings.
std::vector<std::string> fit_warnings(const PyFitResult& fit);

// FitResult.posterior_predictive(n_samples=None, seed=42) (posterior_predictive.cpp). Arguments
// arrive unconverted; the caller holds a shared borrow of `fit`.
py::object fit_posterior_predictive(const PyFitResult& fit, py::handle n_samples, py::handle seed);

// The arrays the ArviZ export (python/vorpex/_arviz.py) reads, from export_arrays.cpp:
// per-draw sampler statistics under ArviZ's names as (chains, draws) arrays;
py::dict fit_sample_stats(const PyFitResult& fit);
// posterior predictive draws at every `every`-th draw of each chain, one (chains, kept draws,
// observations) array per likelihood;
py::dict fit_predictive_by_chain(const PyFitResult& fit, py::handle every, py::handle seed);
// the pointwise log-likelihood, one (chains, draws, observations) array per likelihood.
py::dict fit_log_likelihood(const PyFitResult& fit);

}  // namespace vorpex
