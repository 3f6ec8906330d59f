// Draws of a model's derived quantities (ModelBuilder.deterministic), computed after sampling.
#pragma once

#include <string>
#include <vector>

#include "compile.hpp"

namespace vorpex {

// Appends to every stored draw (samples[chain][draw], constrained coordinates first) the values
// of the model's derived quantities at that draw, in declaration order: one value for a scalar,
// its entries for a column. `model` is compiled with its deterministic quantities
// (CompileOptions::deterministics) over the data that was sampled. Returns the names of the
// appended values: the quantity's name, or "name[i]" for a column's entries. Each draw costs one
// forward pass of the graph, outside any gradient.
std::vector<std::string> append_deterministics(
    const CompiledModel& model, std::vector<std::vector<std::vector<double>>>& samples);

}  // namespace vorpex
