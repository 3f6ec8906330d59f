// NumPy arrays to BoundData: read through the array interface, copied element by element in
// logical (row-major) order so C- and Fortran-ordered inputs give the same matrix. Integer and
// boolean arrays are converted to float64 on the way in (counts, 0/1 outcomes, indicator
// columns), so every key holds float64 values from here on.
#include "numpy_data.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "convert.hpp"

namespace vorpex {

namespace {

template <class T>
double read_as_double(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<double>(v);
}

// A NumPy bool is one byte; any non-zero byte reads as true without forming an invalid bool.
double read_bool(const char* p) { return read_as_double<std::uint8_t>(p) != 0.0 ? 1.0 : 0.0; }

using ElementReader = double (*)(const char*);

// The reader of one element of a native-order float64, integer or boolean array; null for any
// other element type (float32, complex, object, a non-native byte order, ...). Integers beyond
// 2^53 in magnitude round to the nearest float64, as numpy.asarray(a, float) does.
ElementReader element_reader(const py::dtype& dt) {
  if (dt.equal(py::dtype::of<double>())) return &read_as_double<double>;
  if (dt.equal(py::dtype::of<bool>())) return &read_bool;
  if (dt.equal(py::dtype::of<std::int8_t>())) return &read_as_double<std::int8_t>;
  if (dt.equal(py::dtype::of<std::int16_t>())) return &read_as_double<std::int16_t>;
  if (dt.equal(py::dtype::of<std::int32_t>())) return &read_as_double<std::int32_t>;
  if (dt.equal(py::dtype::of<std::int64_t>())) return &read_as_double<std::int64_t>;
  if (dt.equal(py::dtype::of<std::uint8_t>())) return &read_as_double<std::uint8_t>;
  if (dt.equal(py::dtype::of<std::uint16_t>())) return &read_as_double<std::uint16_t>;
  if (dt.equal(py::dtype::of<std::uint32_t>())) return &read_as_double<std::uint32_t>;
  if (dt.equal(py::dtype::of<std::uint64_t>())) return &read_as_double<std::uint64_t>;
  return nullptr;
}

}  // namespace

BoundData parse_data_dict(const py::dict& dict) {
  BoundData out;
  for (const auto& [k, v] : dict) {
    if (!PyUnicode_Check(k.ptr())) {
      throw py::type_error("data dict keys must be str, got '" + type_name(k) + "'");
    }
    const std::string key = arg_string(k, "key");
    const bool is_array = py::isinstance<py::array>(v);
    py::array arr;
    if (is_array) arr = py::reinterpret_borrow<py::array>(v);
    const ElementReader read = is_array ? element_reader(arr.dtype()) : nullptr;
    if (!is_array || (arr.ndim() != 1 && arr.ndim() != 2) || read == nullptr) {
      const std::string got =
          is_array ? "a " + std::to_string(arr.ndim()) + "-D " +
                         py::str(arr.dtype()).cast<std::string>() + " array"
                   : "'" + type_name(v) + "'";
      throw py::type_error("data key '" + key +
                           "': expected a float64, integer or boolean NumPy array with 1 or 2 "
                           "dimensions, got " + got);
    }
    const bool is_double = read == &read_as_double<double>;
    const auto item = static_cast<std::size_t>(arr.itemsize());
    const int flags = arr.flags();
    if (!(flags & py::array::c_style) && !(flags & py::array::f_style)) {
      throw py::type_error("data key '" + key +
                           "': array is not contiguous; pass a C- or Fortran-ordered copy "
                           "(numpy.ascontiguousarray)");
    }
    const auto* base = static_cast<const char*>(arr.data());
    if (arr.ndim() == 1) {
      const auto n = static_cast<std::size_t>(arr.shape(0));
      std::vector<double> values(n);
      if (is_double) {
        if (n > 0) std::memcpy(values.data(), base, n * sizeof(double));
      } else {
        for (std::size_t i = 0; i < n; ++i) values[i] = read(base + i * item);
      }
      out.vectors.insert_or_assign(key, std::move(values));
    } else {
      BoundMatrix m;
      m.nrows = static_cast<std::size_t>(arr.shape(0));
      m.ncols = static_cast<std::size_t>(arr.shape(1));
      m.values.resize(m.nrows * m.ncols);
      if ((flags & py::array::c_style) && is_double) {
        if (!m.values.empty()) std::memcpy(m.values.data(), base, m.values.size() * sizeof(double));
      } else {
        const auto s0 = arr.strides(0);
        const auto s1 = arr.strides(1);
        for (std::size_t i = 0; i < m.nrows; ++i) {
          for (std::size_t j = 0; j < m.ncols; ++j) {
            m.values[i * m.ncols + j] = read(base + static_cast<py::ssize_t>(i) * s0 +
                                             static_cast<py::ssize_t>(j) * s1);
          }
        }
      }
      out.matrices.insert_or_assign(key, std::move(m));
    }
  }
  return out;
}

std::optional<DataArg> arg_data(py::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  const py::object converted =
      py::module_::import("vorpex._data").attr("as_data")(h, py::str(name));
  const auto pair = converted.cast<py::tuple>();
  return DataArg{pair[0].cast<py::dict>(), pair[1].cast<py::dict>()};
}

BoundData effective_data(const ModelSpec& spec, const std::optional<py::dict>& data) {
  if (!data) return spec.data;
  return overlay(spec.data, parse_data_dict(*data));
}

CompiledModel compile_spec(const ModelSpec& spec, const std::optional<py::dict>& data,
                           EntryPoint entry, CompileOptions options) {
  return compile_model(spec, effective_data(spec, data), entry, options);
}

}  // namespace vorpex
