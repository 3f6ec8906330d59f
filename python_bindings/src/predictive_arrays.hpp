// Predictive draws as new NumPy arrays: float64, or int64 for the count and 0/1 families.
#pragma once

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vorpex {

namespace py = pybind11;

// A new C-ordered (rows, cols) array owning a copy of `values` (row-major). With `integer` the
// array is int64: the model layer keeps such draws integral and within [0, 2^63), so each
// converts exactly.
inline py::array predictive_array(const std::vector<double>& values, std::size_t rows,
                                  std::size_t cols, bool integer) {
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(rows),
                                       static_cast<py::ssize_t>(cols)};
  if (integer) {
    py::array_t<std::int64_t> arr(shape);
    std::int64_t* out = arr.mutable_data();
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<std::int64_t>(values[i]);
    return arr;
  }
  py::array_t<double> arr(shape);
  if (!values.empty()) std::memcpy(arr.mutable_data(), values.data(), values.size() * sizeof(double));
  return arr;
}

}  // namespace vorpex
