// ChaCha8 pseudo-random generator seeded from a 64-bit integer, with the variates the samplers
// and predictive checks draw.
#pragma once

#include <array>
#include <cstdint>

namespace vorpex {

class Rng {
 public:
  explicit Rng(std::uint64_t seed);
  // The generator of `seed` on stream `stream` (the ChaCha nonce): streams of one seed, and the
  // streams of different seeds, never share a block. Rng(seed) is stream 0.
  Rng(std::uint64_t seed, std::uint64_t stream);

  // Defined here so that the samplers' per-step draws compile inline; only the refill of the
  // buffer is a call.
  std::uint32_t next_u32() {
    if (pos_ >= kBufferWords) refill();
    return block_[pos_++];
  }
  std::uint64_t next_u64() {
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return (hi << 32) | lo;
  }
  // (next_u64() >> 11) * 2^-53, in [0, 1).
  double uniform() { return static_cast<double>(next_u64() >> 11) * 0x1p-53; }
  // uniform() when `draw`; otherwise nothing is drawn and the value is meaningless. The stream
  // advances as `if (draw) uniform()` would, with no branch on `draw` unless the buffer runs out:
  // for draws whose condition is a coin flip to the branch predictor.
  double uniform_if(bool draw) {
    if (pos_ + 2 > kBufferWords) return draw ? uniform() : 0.0;
    const std::uint64_t lo = block_[pos_];
    const std::uint64_t hi = block_[pos_ + 1];
    pos_ += draw ? 2u : 0u;
    return static_cast<double>(((hi << 32) | lo) >> 11) * 0x1p-53;
  }
  // Ziggurat standard normal.
  double normal();
  // Gamma with the given shape and scale (Marsaglia-Tsang; shape < 1 by boosting).
  double gamma(double shape, double scale);
  double beta(double a, double b);
  double chi_square(double k);
  // Poisson count with rate lambda (as a double).
  double poisson(double lambda);
  // Binomial count of n trials (a non-negative integer below 2^53, as a double) with success
  // probability p in [0, 1]: inversion when n min(p, 1 - p) < 10, else transformed rejection
  // with squeeze (BTRS); exact in both (see random.cpp).
  double binomial(double n, double p);

  // One ChaCha block with `rounds` rounds (8 for the generator, 20 for the published test vectors).
  static std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key,
                                                    std::uint64_t counter, std::uint64_t nonce,
                                                    int rounds);
  // The 256-bit key a seed expands to; the generator's words are the ChaCha8 blocks of this key
  // with the stream's nonce and counters 0, 1, 2, ..., each block's words in order.
  static std::array<std::uint32_t, 8> key_from_seed(std::uint64_t seed);

 private:
  // Blocks are made four at a time (their rounds run side by side in vector registers).
  static constexpr unsigned kBufferWords = 64;
  void refill();
  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;
  std::uint64_t nonce_ = 0;
  std::array<std::uint32_t, kBufferWords> block_{};
  unsigned pos_ = kBufferWords;
};

}  // namespace vorpex
