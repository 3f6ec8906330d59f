// Multi-chain and batch drivers: run chains on the worker pool and constrain their draws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chain.hpp"
#include "graph.hpp"
#include "metric.hpp"
#include "random.hpp"

namespace vorpex {

enum class SamplerKind { Nuts, Hmc };

// Where chains start. Random: each continuous coordinate uniform(-2, 2) on the unconstrained
// scale, drawn from the chain's own stream, redrawn (up to 100 attempts) while the log density or
// its gradient is not finite. Zero: the unconstrained origin. Values given in init_values take
// precedence over either for their coordinates.
enum class InitKind { Random, Zero };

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
  InitKind init = InitKind::Random;
  // Starting values on the constrained scale, one per coordinate (NaN: not given, started as
  // `init` says): one vector for every chain, or one per chain. Empty: none given.
  std::vector<std::vector<double>> init_values;
  MetricKind metric = MetricKind::Diag;  // the NUTS chain's metric (static HMC: its own diagonal)
  InterruptCheck interrupt;
};

struct SampleResult {
  std::vector<std::vector<std::vector<double>>> samples;  // [chain][draw][coordinate], constrained
  std::vector<double> accept_rates;
  std::vector<double> step_sizes;
  std::vector<std::uint64_t> divergences;
  std::vector<std::uint64_t> warmup_gradients;  // per chain: leapfrog steps of the warm-up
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
struct BatchOptions {
  InitKind init = InitKind::Random;
  // As SampleOptions::init_values, per model: one vector for every model, or one per model.
  std::vector<std::vector<double>> init_values;
  MetricKind metric = MetricKind::Diag;
};

std::vector<BatchModelResult> batch_sample(std::vector<Graph> models, std::uint64_t draws,
                                           std::uint64_t warmup, std::uint64_t seed,
                                           bool show_progress, double target_accept = 0.8,
                                           const InterruptCheck& interrupt = {},
                                           const BatchOptions& batch = {});

// The unconstrained starting point of one chain (see InitKind): `given` holds constrained values
// (NaN: not given) or is null. UserError naming the coordinate when a given value lies outside its
// support, or naming what was not finite (the log density, or its gradient with respect to a
// parameter) when no start out of 100 attempts (one for a start with nothing random) is finite.
std::vector<double> starting_point(const Graph& graph, InitKind init,
                                   const std::vector<double>* given, Rng& rng);

// One chain's run from a starting point (none: the origin) with a configuration.
using ChainRunner =
    std::function<ChainResult(const std::optional<std::vector<double>>&, const ChainConfig&)>;

// Runs a chain (`run`, given its starting point and `config`) from starting_point(graph, init,
// given, rng); a chain frozen at a random start (ChainResult::stuck) is run again, at most three
// times, from new random starts drawn from the same generator, each run but the last allowed to
// end as soon as it is found frozen (ChainConfig::abandon_frozen).
ChainResult run_from_start(const Graph& graph, InitKind init, const std::vector<double>* given,
                           Rng& rng, const ChainConfig& config, const ChainRunner& run);

// Checks starting values before any chain runs: one vector for every chain or one per chain,
// each value inside its coordinate's support (UserError naming it otherwise).
void check_init_values(const Graph& graph, const std::vector<std::vector<double>>& values,
                       std::uint64_t n_chains, const char* what);

}  // namespace vorpex
