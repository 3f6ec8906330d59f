// Data kernels of the evaluator's linear means: row dot products, transposed accumulation and a
// one-pass read bound, compiled per instruction set and picked once at start-up.
#pragma once

#include <cstddef>

namespace vorpex::kernels {

// The instruction-set levels the kernels are compiled for, lowest first.
enum class Isa : unsigned char { Sse2, Avx2, Avx512 };

// "sse2", "avx2" or "avx512".
const char* isa_name(Isa isa);
// The level the kernels run at.
Isa active_isa();

// Sum of a[0..n): one pass with enough independent accumulators to run at the memory's
// throughput. Benchmarks use it as the read bound of a kernel over the same array.
double read_sum(const double* a, std::size_t n);

}  // namespace vorpex::kernels
