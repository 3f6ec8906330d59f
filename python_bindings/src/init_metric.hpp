// Conversion of the init= and metric= keyword arguments of sample() and batch_sample().
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

#include "graph.hpp"
#include "metric.hpp"
#include "sampler.hpp"

namespace vorpex {

namespace py = pybind11;

// "diag" | "diag_var" | "lowrank" | "dense"; TypeError for a non-str, ValueError otherwise.
MetricKind convert_metric(py::handle metric);

struct InitArg {
  InitKind kind = InitKind::Random;
  // Per target (chain or model) constrained values, NaN where not given; one entry: all targets.
  std::vector<std::vector<double>> values;
};

// init= for `n_targets` chains (or models) of the graphs `graphs` (one graph for every target, or
// one per target): "random", "zero", a dict of constrained values per parameter (one for all), or
// a list of such dicts (one per target). ValueError naming unknown parameters, values of the wrong
// size, and values outside a parameter's support.
InitArg convert_init(py::handle init, const std::vector<const Graph*>& graphs,
                     std::size_t n_targets, const char* target_name);

}  // namespace vorpex
