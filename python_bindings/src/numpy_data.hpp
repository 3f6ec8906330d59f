// Reading a Python dict of float64, integer or boolean NumPy arrays into BoundData (float64
// copies, C or Fortran order), and the effective data of an entry point.
#pragma once

#include <pybind11/pybind11.h>

#include "compile.hpp"
#include "data.hpp"
#include "spec.hpp"

namespace vorpex {

namespace py = pybind11;

// Keys must be str; values 1-D or 2-D contiguous arrays of float64, a fixed-width integer type or
// bool, in native byte order (integers and booleans are converted to float64). Raises TypeError
// otherwise.
BoundData parse_data_dict(const py::dict& dict);

// A data argument after the package's conversion (vorpex._data.as_data): a dict of float64
// arrays, and for each matrix that came from a DataFrame its (dimension name, column labels).
struct DataArg {
  py::dict arrays;
  py::dict columns;
};

// None (nullopt), a dict of array-likes or a pandas DataFrame; TypeError naming `name` otherwise.
std::optional<DataArg> arg_data(py::handle h, const char* name);

// The arrays of an optional data argument, as effective_data() and compile_spec() take them.
inline std::optional<py::dict> arrays_of(const std::optional<DataArg>& d) {
  if (!d) return std::nullopt;
  return d->arrays;
}

// The model spec's bound data overlaid with the call's dict (as returned by arg_dict_or_none).
BoundData effective_data(const ModelSpec& spec, const std::optional<py::dict>& data);

// Compiles a spec for an entry point: effective data, then the compilation sequence. Callers
// hold a shared borrow of the model spec for the whole call; sample() runs require_data() itself
// between the two steps, so it calls effective_data() and compile_model() separately.
CompiledModel compile_spec(const ModelSpec& spec, const std::optional<py::dict>& data,
                           EntryPoint entry, CompileOptions options = {});

}  // namespace vorpex
