// Multi-chain and batch drivers: run chains on the worker pool and constrain their draws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chain.hpp"
#include "graph.hpp"

namespace vorpex {

enum class SamplerKind { Nuts, Hmc };

// How a run learns that it should stop early (Ctrl-C). While the chains run, the calling thread
// only waits and calls `poll` every `tick`; once `poll` answers true the driver raises the stop
// flag and every chain ends at its next iteration. With no `poll` the calling thread helps run
// the chains instead, and nothing can stop them.
struct InterruptCheck {
  std::function<bool()> poll;
  std::chrono::milliseconds tick{50};
};

struct SampleOptions {
  std::uint64_t chains = 4;
  std::uint64_t draws = 1000;
  std::uint64_t warmup = 500;
  double step_size = 0.0;
  std::uint64_t num_leapfrog_steps = 15;
  std::uint64_t max_tree_depth = 10;
  std::uint64_t seed = 42;
  std::uint64_t threads = 0;
  SamplerKind sampler = SamplerKind::Nuts;
  bool show_progress = true;
  double target_accept = 0.8;  // step-size adaptation's target acceptance statistic, in (0, 1)
  InterruptCheck interrupt;
};

struct SampleResult {
  std::vector<std::vector<std::vector<double>>> samples;  // [chain][draw][coordinate], constrained
  std::vector<double> accept_rates;
  std::vector<double> step_sizes;
  std::vector<std::uint64_t> divergences;
  std::vector<std::string> param_names;
  std::vector<std::vector<DrawStats>> stats;  // [chain][draw]

  std::vector<double> mean() const;
  std::vector<double> std() const;
};

struct BatchModelResult {
  std::vector<std::vector<double>> samples;  // [draw][coordinate], constrained
  std::vector<std::string> param_names;
  double accept_rate = 0.0;
  std::uint64_t divergences = 0;
  std::vector<DrawStats> stats;

  std::vector<double> mean() const;
  std::vector<double> std() const;
};

// Runs the chains. When `options.interrupt` stops the run, every chain keeps the draws that all
// chains completed (the shortest chain's count, possibly 0); its per-draw statistics, divergence
// count and acceptance rate then cover the warm-up and the kept draws only, exactly as for a run
// asked for that many draws.
SampleResult sample(Graph graph, const SampleOptions& options);

// One NUTS chain per model. When `interrupt` stops the run, models not yet started are skipped
// and the results are incomplete: a caller that stopped the run discards them.
std::vector<BatchModelResult> batch_sample(std::vector<Graph> models, std::uint64_t draws,
                                           std::uint64_t warmup, std::uint64_t seed,
                                           bool show_progress, double target_accept = 0.8,
                                           const InterruptCheck& interrupt = {});

}  // namespace vorpex
