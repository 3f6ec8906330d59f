// Deterministic test data shared by the tests of the dense kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorpex::test_data {

// n entries of mixed sign and magnitude in [-2, 2), the same for the same salt on every machine
// (xorshift64).
inline std::vector<double> fill(std::size_t n, unsigned salt) {
  std::vector<double> v(n);
  std::uint64_t s = 0x9e3779b97f4a7c15ULL * (salt + 1);
  for (double& e : v) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    e = static_cast<double>(s >> 11) * 0x1.0p-53 * 4.0 - 2.0;
  }
  return v;
}

}  // namespace vorpex::test_data
