// Settings and output of one Markov chain, shared by the NUTS and static HMC chains.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "metric.hpp"

namespace vorpex {

struct ChainConfig {
  double step_size = 0.0;            // <= 0 or NaN: initial step-size search
  std::uint64_t max_tree_depth = 10; // NUTS doublings; static HMC reads it as num_leapfrog_steps
  std::uint64_t draws = 1000;
  std::uint64_t warmup = 500;
  double target_accept = 0.8;        // dual averaging's target acceptance statistic
  std::uint32_t count_steps = 4;     // Metropolis steps per count coordinate and iteration
  MetricKind metric = MetricKind::Diag;  // NUTS only; static HMC adapts its variance diagonal
  // Raised by the driver to end the run early (Ctrl-C); read once per iteration. Null: never.
  const std::atomic<bool>* stop = nullptr;
  // A chain found frozen early in warm-up (ChainResult::stuck) ends there with no draws, so that
  // the driver can run it again from a new start without paying for the rest of its run.
  bool abandon_frozen = false;
};

// What one recorded (post-warm-up) iteration did. The static HMC chain leaves tree_depth at 0.
struct DrawStats {
  bool divergent = false;
  bool accepted = false;         // static HMC: the proposal passed the Metropolis test (NUTS: false)
  std::uint32_t tree_depth = 0;
  std::uint32_t n_steps = 0;     // leapfrog steps taken
  double accept_stat = 0.0;      // acceptance statistic of the transition
  double energy = 0.0;           // Hamiltonian at the chosen point
  double lp = 0.0;               // log density at the chosen point
};

struct ChainResult {
  std::vector<std::vector<double>> draws;  // unconstrained positions, one per sampling iteration
  double accept_rate = 0.0;                // mean acceptance statistic, warm-up included
  double step_size = 0.0;                  // step size used for sampling
  std::uint64_t divergences = 0;           // warm-up included
  std::uint64_t warmup_gradients = 0;      // leapfrog steps of the warm-up transitions
  std::vector<DrawStats> stats;            // one per recorded draw
  // The chain is frozen: its step size is below 1e-7 and no continuous coordinate moved by more
  // than 1e-6 relative over the stretch checked, e.g. a random start so far out that the step
  // size collapsed to 1e-11 and the chain moves by 1e-8 in a hundred draws. Checked over warm-up
  // iterations [50, 100) (where, with abandon_frozen, the chain then ends) and, after a warm-up of
  // at least 50 iterations, from the start of its last fifth to the first recorded draw.
  bool stuck = false;
};

inline constexpr std::uint64_t kStuckCheckWarmup = 50;

// True once the driver has raised the chain's stop flag: one relaxed load, no lock.
inline bool stop_requested(const ChainConfig& config) noexcept {
  return config.stop != nullptr && config.stop->load(std::memory_order_relaxed);
}

// Ends a chain that stops before iteration `i`: keeps the draws (and their statistics) recorded
// so far and returns i, the number of iterations run, over which the chain's rates are taken.
inline std::uint64_t keep_recorded(ChainResult& result, std::uint64_t i, std::uint64_t warmup) {
  const auto recorded = static_cast<std::size_t>(i > warmup ? i - warmup : 0);
  if (recorded < result.draws.size()) result.draws.resize(recorded);
  if (recorded < result.stats.size()) result.stats.resize(recorded);
  return i;
}

}  // namespace vorpex
