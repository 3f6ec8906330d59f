// Data kernels of the evaluator's linear means, one copy per instruction set, and the choice of
// the copy in use.
#include "kernels.hpp"

#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vorpex::kernels {

// Every copy has the same code (kernels_body.inc) over its own register traits. A row's dot
// product reduces its lanes pairwise in the same order whether it is reduced alone or with three
// other rows, so a result does not depend on where a row falls in its block. The copies differ
// from one another in the last bits: lane counts change the order of the additions, and the
// AVX2 and AVX-512 copies fuse multiply and add.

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
  static V fnmadd(V a, V b, V c) { return _mm_sub_pd(c, _mm_mul_pd(a, b)); }
  static V sub(V a, V b) { return _mm_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm_mul_pd(a, b); }
  static V div(V a, V b) { return _mm_div_pd(a, b); }
  static V min(V a, V b) { return _mm_min_pd(a, b); }
  static V max(V a, V b) { return _mm_max_pd(a, b); }
  static V neg(V a) { return _mm_xor_pd(a, _mm_set1_pd(-0.0)); }
  static V abs(V a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
  // Lane masks are all-ones or all-zero lanes.
  using M = __m128d;
  static M lt(V a, V b) { return _mm_cmplt_pd(a, b); }
  static M gt(V a, V b) { return _mm_cmpgt_pd(a, b); }
  static M ge(V a, V b) { return _mm_cmpge_pd(a, b); }
  static M eq(V a, V b) { return _mm_cmpeq_pd(a, b); }
  static M and_m(M a, M b) { return _mm_and_pd(a, b); }
  static bool any(M m) { return _mm_movemask_pd(m) != 0; }
  static M first(std::size_t) { return _mm_castsi128_pd(_mm_set_epi64x(0, -1)); }
  static V select(M m, V a, V b) { return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b)); }
  // 64-bit integer lanes.
  using I = __m128i;
  static I bits(V a) { return _mm_castpd_si128(a); }
  static V from_bits(I a) { return _mm_castsi128_pd(a); }
  static I set1_i(long long x) { return _mm_set1_epi64x(x); }
  static I add64(I a, I b) { return _mm_add_epi64(a, b); }
  static I and_i(I a, I b) { return _mm_and_si128(a, b); }
  static I or_i(I a, I b) { return _mm_or_si128(a, b); }
  static I shl52(I a) { return _mm_slli_epi64(a, 52); }
  static I shr52(I a) { return _mm_srli_epi64(a, 52); }
  static double reduce(V a) { return _mm_cvtsd_f64(_mm_add_sd(a, _mm_unpackhi_pd(a, a))); }
  static void reduce4(V a0, V a1, V a2, V a3, double* out) {
    _mm_storeu_pd(out, _mm_add_pd(_mm_unpacklo_pd(a0, a1), _mm_unpackhi_pd(a0, a1)));
    _mm_storeu_pd(out + 2, _mm_add_pd(_mm_unpacklo_pd(a2, a3), _mm_unpackhi_pd(a2, a3)));
  }
};
#include "kernels_vmath.inc"
#include "kernels_body.inc"
}  // namespace sse2

#pragma GCC push_options
#pragma GCC target("avx2,fma")
// AVX2 with FMA: four lanes; partial vectors through masked loads and stores.
namespace avx2 {
struct Traits {
  using V = __m256d;
  static constexpr std::size_t kWidth = 4;
  static V zero() { return _mm256_setzero_pd(); }
  static V set1(double x) { return _mm256_set1_pd(x); }
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static __m256i mask(std::size_t r) {
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(r)),
                              _mm256_setr_epi64x(0, 1, 2, 3));
  }
  // The first r < 4 lanes, the rest 0; the masked lanes are not read.
  static V load_part(const double* p, std::size_t r) { return _mm256_maskload_pd(p, mask(r)); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static void store_part(double* p, V v, std::size_t r) { _mm256_maskstore_pd(p, mask(r), v); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  static V fnmadd(V a, V b, V c) { return _mm256_fnmadd_pd(a, b, c); }
  static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V div(V a, V b) { return _mm256_div_pd(a, b); }
  static V min(V a, V b) { return _mm256_min_pd(a, b); }
  static V max(V a, V b) { return _mm256_max_pd(a, b); }
  static V neg(V a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
  static V abs(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
  // Lane masks are all-ones or all-zero lanes.
  using M = __m256d;
  static M lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  static M gt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  static M ge(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
  static M eq(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
  static M and_m(M a, M b) { return _mm256_and_pd(a, b); }
  static bool any(M m) { return _mm256_movemask_pd(m) != 0; }
  static M first(std::size_t r) { return _mm256_castsi256_pd(mask(r)); }
  static V select(M m, V a, V b) { return _mm256_blendv_pd(b, a, m); }
  // 64-bit integer lanes.
  using I = __m256i;
  static I bits(V a) { return _mm256_castpd_si256(a); }
  static V from_bits(I a) { return _mm256_castsi256_pd(a); }
  static I set1_i(long long x) { return _mm256_set1_epi64x(x); }
  static I add64(I a, I b) { return _mm256_add_epi64(a, b); }
  static I and_i(I a, I b) { return _mm256_and_si256(a, b); }
  static I or_i(I a, I b) { return _mm256_or_si256(a, b); }
  static I shl52(I a) { return _mm256_slli_epi64(a, 52); }
  static I shr52(I a) { return _mm256_srli_epi64(a, 52); }
  // (a0 + a1) + (a2 + a3), as reduce4 forms it.
  static double reduce(V a) {
    const __m128d lo = _mm256_castpd256_pd128(a), hi = _mm256_extractf128_pd(a, 1);
    const __m128d s = _mm_add_pd(_mm_unpacklo_pd(lo, hi), _mm_unpackhi_pd(lo, hi));
    return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
  }
  static void reduce4(V a0, V a1, V a2, V a3, double* out) {
    const V t01 = _mm256_hadd_pd(a0, a1), t23 = _mm256_hadd_pd(a2, a3);
    _mm256_storeu_pd(out, _mm256_add_pd(_mm256_permute2f128_pd(t01, t23, 0x20),
                                        _mm256_permute2f128_pd(t01, t23, 0x31)));
  }
};
#include "kernels_vmath.inc"
#include "kernels_body.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")
// AVX-512: eight lanes; partial vectors through mask registers. The lane shuffles are written
// as __builtin_shufflevector: GCC 12's intrinsics for them start from a self-initialised
// placeholder that -Wuninitialized reports once they are inlined.
namespace avx512 {
struct Traits {
  using V = __m512d;
  static constexpr std::size_t kWidth = 8;
  static V zero() { return _mm512_setzero_pd(); }
  static V set1(double x) { return _mm512_set1_pd(x); }
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static __mmask8 mask(std::size_t r) { return static_cast<__mmask8>((1u << r) - 1u); }
  // The first r < 8 lanes, the rest 0; the masked lanes are not read.
  static V load_part(const double* p, std::size_t r) { return _mm512_maskz_loadu_pd(mask(r), p); }
  static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  static void store_part(double* p, V v, std::size_t r) { _mm512_mask_storeu_pd(p, mask(r), v); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V fmadd(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
  static V fnmadd(V a, V b, V c) { return _mm512_fnmadd_pd(a, b, c); }
  static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static V div(V a, V b) { return _mm512_div_pd(a, b); }
  // The masked forms with every lane set: GCC 12's unmasked min, max and integer shifts start
  // from the same self-initialised placeholder as the shuffles above.
  static V min(V a, V b) { return _mm512_mask_min_pd(a, 0xFF, a, b); }
  static V max(V a, V b) { return _mm512_mask_max_pd(a, 0xFF, a, b); }
  // Sign-bit operations through the integer lanes (the double forms need AVX-512DQ).
  static V neg(V a) { return from_bits(bits(a) ^ set1_i(INT64_MIN)); }
  static V abs(V a) { return from_bits(bits(a) & ~set1_i(INT64_MIN)); }
  // Lane masks are mask registers.
  using M = __mmask8;
  static M lt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  static M gt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
  static M ge(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
  static M eq(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
  static M and_m(M a, M b) { return static_cast<M>(a & b); }
  static bool any(M m) { return m != 0; }
  static M first(std::size_t r) { return mask(r); }
  static V select(M m, V a, V b) { return _mm512_mask_blend_pd(m, b, a); }
  // 64-bit integer lanes.
  using I = __m512i;
  static I bits(V a) { return _mm512_castpd_si512(a); }
  static V from_bits(I a) { return _mm512_castsi512_pd(a); }
  static I set1_i(long long x) { return _mm512_set1_epi64(x); }
  static I add64(I a, I b) { return a + b; }
  static I and_i(I a, I b) { return a & b; }
  static I or_i(I a, I b) { return a | b; }
  static I shl52(I a) { return I(__v8du(a) << 52); }
  static I shr52(I a) { return I(__v8du(a) >> 52); }
  // Lane pairs (2k, 2k + 1) of a and b added: (a0 + a1, b0 + b1, a2 + a3, b2 + b3, ...).
  static V pair_sums(V a, V b) {
    return _mm512_add_pd(V(__builtin_shufflevector(a, b, 0, 8, 2, 10, 4, 12, 6, 14)),
                         V(__builtin_shufflevector(a, b, 1, 9, 3, 11, 5, 13, 7, 15)));
  }
  // The lower half plus the upper half.
  static __m256d halves(V t) {
    return _mm256_add_pd(__m256d(__builtin_shufflevector(t, t, 0, 1, 2, 3)),
                         __m256d(__builtin_shufflevector(t, t, 4, 5, 6, 7)));
  }
  // With s_k = a_2k + a_2k+1: (s0 + s2) + (s1 + s3), as reduce4 forms it.
  static double reduce(V a) {
    const __m256d u = halves(pair_sums(a, a));
    const __m128d lo = _mm256_castpd256_pd128(u), hi = _mm256_extractf128_pd(u, 1);
    return _mm_cvtsd_f64(_mm_add_sd(lo, hi));
  }
  static void reduce4(V a0, V a1, V a2, V a3, double* out) {
    const __m256d u01 = halves(pair_sums(a0, a1)), u23 = halves(pair_sums(a2, a3));
    _mm256_storeu_pd(out, _mm256_add_pd(_mm256_permute2f128_pd(u01, u23, 0x20),
                                        _mm256_permute2f128_pd(u01, u23, 0x31)));
  }
};
#include "kernels_vmath.inc"
#include "kernels_body.inc"
}  // namespace avx512
#pragma GCC pop_options

namespace {

// One level's table: every entry point of its namespace, in the order Table declares them.
#define VORPEX_KERNEL_TABLE(level, ns)                                                        \
  {Isa::level,         ns::read_sum,          ns::dot_rows,       ns::acc_rows_t,            \
   ns::vexp,           ns::vlog,              ns::vlog1p,         ns::vlogistic,             \
   ns::bernoulli_logit_rows, ns::binomial_logit_rows, ns::poisson_log_rows,                  \
   ns::gamma_log_rows, ns::lognormal_rows,    ns::student_t_rows, ns::negative_binomial_log_rows, \
   ns::beta_logit_rows}

constexpr Table kTables[] = {
    VORPEX_KERNEL_TABLE(Sse2, sse2),
    VORPEX_KERNEL_TABLE(Avx2, avx2),
    VORPEX_KERNEL_TABLE(Avx512, avx512),
};
#undef VORPEX_KERNEL_TABLE

const Table& table_of(Isa isa) { return kTables[static_cast<int>(isa)]; }

// The level VORPEX_KERNELS names, if it names one the machine has; else the default level.
const Table& chosen_at_start() {
  Isa isa = default_isa();
  if (const char* env = std::getenv("VORPEX_KERNELS")) {
    for (Isa level : {Isa::Sse2, Isa::Avx2, Isa::Avx512}) {
      if (std::strcmp(env, isa_name(level)) == 0 && isa_supported(level)) isa = level;
    }
  }
  return table_of(isa);
}

std::atomic<const Table*> g_active{nullptr};

}  // namespace

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::Sse2: return "sse2";
    case Isa::Avx2: return "avx2";
    case Isa::Avx512: return "avx512";
  }
  return "?";
}

bool isa_supported(Isa isa) {
  switch (isa) {
    case Isa::Sse2: return true;
    case Isa::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Isa::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") &&
             __builtin_cpu_supports("fma");
  }
  return false;
}

Isa default_isa() {
  if (isa_supported(Isa::Avx512)) return Isa::Avx512;
  return isa_supported(Isa::Avx2) ? Isa::Avx2 : Isa::Sse2;
}

const Table& active() {
  const Table* t = g_active.load(std::memory_order_acquire);
  if (t != nullptr) return *t;
  static const Table& initial = chosen_at_start();
  const Table* expected = nullptr;
  g_active.compare_exchange_strong(expected, &initial, std::memory_order_acq_rel);
  return *g_active.load(std::memory_order_acquire);
}

bool use_isa(Isa isa) {
  if (!isa_supported(isa)) return false;
  g_active.store(&table_of(isa), std::memory_order_release);
  return true;
}

}  // namespace vorpex::kernels
