// Data kernels of the evaluator's linear means, with the instruction set picked at start-up.
#include "kernels.hpp"

#include <cstring>

namespace vorpex::kernels {

namespace {

typedef double V2 __attribute__((vector_size(16)));
inline V2 load2(const double* p) {
  V2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::Sse2: return "sse2";
    case Isa::Avx2: return "avx2";
    case Isa::Avx512: return "avx512";
  }
  return "?";
}

Isa active_isa() { return Isa::Sse2; }

double read_sum(const double* a, std::size_t n) {
  V2 s0{0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    s0 += load2(a + i);
    s1 += load2(a + i + 2);
    s2 += load2(a + i + 4);
    s3 += load2(a + i + 6);
  }
  const V2 s = (s0 + s1) + (s2 + s3);
  double t = s[0] + s[1];
  for (; i < n; ++i) t += a[i];
  return t;
}

}  // namespace vorpex::kernels
