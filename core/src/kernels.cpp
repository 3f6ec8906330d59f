// Data kernels of the evaluator's linear means, one copy per instruction set, and the choice of
// the copy in use.
#include "kernels.hpp"

#include <immintrin.h>

#include <cstddef>

namespace vorpex::kernels {

// SSE2, the x86-64 baseline: two lanes, multiply then add.
namespace sse2 {
struct Traits {
  using V = __m128d;
  static constexpr std::size_t kWidth = 2;
  static V zero() { return _mm_setzero_pd(); }
  static V set1(double x) { return _mm_set1_pd(x); }
  static V load(const double* p) { return _mm_loadu_pd(p); }
  // The first r < 2 lanes (r = 1), the rest 0.
  static V load_part(const double* p, std::size_t) { return _mm_load_sd(p); }
  static void store(double* p, V v) { _mm_storeu_pd(p, v); }
  static void store_part(double* p, V v, std::size_t) { _mm_store_sd(p, v); }
  static V add(V a, V b) { return _mm_add_pd(a, b); }
  static V fmadd(V a, V b, V c) { return _mm_add_pd(_mm_mul_pd(a, b), c); }
  static double reduce(V a) { return _mm_cvtsd_f64(_mm_add_sd(a, _mm_unpackhi_pd(a, a))); }
  static void reduce4(V a0, V a1, V a2, V a3, double* out) {
    _mm_storeu_pd(out, _mm_add_pd(_mm_unpacklo_pd(a0, a1), _mm_unpackhi_pd(a0, a1)));
    _mm_storeu_pd(out + 2, _mm_add_pd(_mm_unpacklo_pd(a2, a3), _mm_unpackhi_pd(a2, a3)));
  }
};
#include "kernels_body.inc"
}  // namespace sse2

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::Sse2: return "sse2";
    case Isa::Avx2: return "avx2";
    case Isa::Avx512: return "avx512";
  }
  return "?";
}

namespace {
constexpr Table kSse2{Isa::Sse2, sse2::read_sum, sse2::dot_rows, sse2::acc_rows_t};
}  // namespace

const Table& active() { return kSse2; }

}  // namespace vorpex::kernels
