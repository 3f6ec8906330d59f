// Multi-chain and batch drivers: chains as an indexed parallel map on the pool, the progress
// thread around them, and the draws mapped to the constrained scale afterwards.
#include "sampler.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "autodiff.hpp"
#include "errors.hpp"
#include "hmc.hpp"
#include "nuts.hpp"
#include "pool.hpp"
#include "progress.hpp"
#include "random.hpp"

namespace vorpex {

namespace {

// chains * (draws + warmup), saturating instead of wrapping so the progress figures stay sane.
std::uint64_t total_iterations(std::uint64_t chains, std::uint64_t draws, std::uint64_t warmup) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t per_chain = draws > kMax - warmup ? kMax : draws + warmup;
  if (chains != 0 && per_chain > kMax / chains) return kMax;
  return chains * per_chain;
}

// Owns the progress thread for the length of a run. Finishing and joining also happen
// when a chain throws, so the thread never outlives the call (an unjoined std::thread would end
// the process).
class ProgressRun {
 public:
  ProgressRun(bool enabled, std::uint64_t n_chains, std::uint64_t total) {
    if (!enabled) return;
    state_ = std::make_shared<ProgressState>();
    state_->start = std::chrono::steady_clock::now();
    state_->total = total;
    state_->n_chains = n_chains;
    thread_ = spawn_progress_thread(state_);
  }
  ProgressRun(const ProgressRun&) = delete;
  ProgressRun& operator=(const ProgressRun&) = delete;
  ~ProgressRun() { finish(); }

  ProgressState* state() const { return state_.get(); }

  void finish() noexcept {
    if (state_) finish_progress(*state_);
    if (thread_.joinable()) {
      try {
        thread_.join();
      } catch (...) {
        // A failure of the progress thread never fails the run.
      }
    }
  }

 private:
  std::shared_ptr<ProgressState> state_;
  std::thread thread_;
};

// Runs `work` (the parallel map over the chains) so that `check` can stop it, and answers whether
// it did. Without a poll the calling thread runs the map and takes part in the chains, as in any
// map. With one, a helper thread runs the map (taking the caller's part in it) while the calling
// thread waits, waking every tick to poll; once a poll answers true the stop flag goes up and
// the calling thread waits for the chains to wind down. The helper is joined on every path.
bool run_stoppable(const std::function<void()>& work, const InterruptCheck& check,
                   std::atomic<bool>& stop) {
  if (!check.poll) {
    work();
    return false;
  }
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr work_error;
  std::thread runner;
  try {
    runner = std::thread([&] {
      try {
        work();
      } catch (...) {
        work_error = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
      }
      finished.notify_one();
    });
  } catch (const std::system_error&) {
    // No thread to spare: the run completes, it just cannot be stopped.
    work();
    return false;
  }

  bool stopped = false;
  std::exception_ptr poll_error;
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished.wait_for(lock, check.tick, [&] { return done; })) {
      if (stopped) continue;
      lock.unlock();
      bool ask = false;
      try {
        ask = check.poll();
      } catch (...) {
        // The chains are stopped before the poll's failure is passed on.
        poll_error = std::current_exception();
        ask = true;
      }
      lock.lock();
      if (ask) {
        stop.store(true, std::memory_order_relaxed);
        stopped = true;
      }
    }
  }
  runner.join();
  if (work_error) std::rethrow_exception(work_error);
  if (poll_error) std::rethrow_exception(poll_error);
  return stopped;
}

// Drops the recorded draws past `keep` and takes them out of the chain's divergence count and
// acceptance rate, so the chain reports what a run of warmup + keep iterations reports. The
// rates are the mean acceptance statistic (NUTS) or the accepted fraction (static HMC) over
// every iteration run.
void keep_first_draws(ChainResult& chain, std::size_t keep, std::uint64_t warmup,
                      SamplerKind kind) {
  const std::size_t recorded = chain.draws.size();
  if (keep >= recorded || chain.stats.size() != recorded) return;
  const bool nuts = kind == SamplerKind::Nuts;
  const double run = static_cast<double>(warmup + recorded);
  double accept = nuts ? chain.accept_rate * run : std::round(chain.accept_rate * run);
  for (std::size_t r = keep; r < recorded; ++r) {
    const DrawStats& s = chain.stats[r];
    if (s.divergent && chain.divergences > 0) chain.divergences -= 1;
    accept -= nuts ? s.accept_stat : (s.accepted ? 1.0 : 0.0);
  }
  const std::uint64_t left = warmup + keep;
  if (left == 0) {
    chain.accept_rate = nuts ? 0.0 : std::numeric_limits<double>::quiet_NaN();
  } else {
    chain.accept_rate = accept / static_cast<double>(left);
  }
  chain.draws.resize(keep);
  chain.stats.resize(keep);
}

// Maps each unconstrained draw to the constrained scale, in place.
void constrain_draws(std::vector<std::vector<double>>& draws, const Graph& graph) {
  const std::vector<Transform>& transforms = graph.transforms;
  for (std::vector<double>& draw : draws) {
    if (draw.size() != transforms.size()) {
      internal_error("a draw has " + std::to_string(draw.size()) + " coordinates but the model has " +
                     std::to_string(transforms.size()) + " transforms");
    }
    constrain_position(transforms, draw.data(), draw.data());
  }
}

void check_names(const Graph& graph) {
  if (graph.param_names.size() != graph.transforms.size()) {
    internal_error("the model has " + std::to_string(graph.param_names.size()) +
                   " parameter names but " + std::to_string(graph.transforms.size()) +
                   " transforms");
  }
}

// Population moments per coordinate over the draws visited by `each_draw`, in that order.
template <class ForEachDraw>
std::pair<std::vector<double>, std::vector<double>> moments(std::size_t n_params,
                                                            ForEachDraw&& each_draw) {
  std::vector<double> sum(n_params, 0.0);
  std::uint64_t n = 0;
  each_draw([&](const std::vector<double>& draw) {
    for (std::size_t j = 0; j < n_params; ++j) sum[j] += j < draw.size() ? draw[j] : NAN;
    ++n;
  });
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (n == 0) return {std::vector<double>(n_params, nan), std::vector<double>(n_params, nan)};
  std::vector<double> mean(n_params);
  for (std::size_t j = 0; j < n_params; ++j) mean[j] = sum[j] / static_cast<double>(n);
  std::vector<double> sq(n_params, 0.0);
  each_draw([&](const std::vector<double>& draw) {
    for (std::size_t j = 0; j < n_params; ++j) {
      const double dev = (j < draw.size() ? draw[j] : NAN) - mean[j];
      sq[j] += dev * dev;
    }
  });
  std::vector<double> sd(n_params);
  for (std::size_t j = 0; j < n_params; ++j) sd[j] = std::sqrt(sq[j] / static_cast<double>(n));
  return {std::move(mean), std::move(sd)};
}

std::pair<std::vector<double>, std::vector<double>> sample_moments(const SampleResult& r) {
  return moments(r.param_names.size(), [&](auto&& visit) {
    for (const auto& chain : r.samples) {
      for (const auto& draw : chain) visit(draw);
    }
  });
}

std::pair<std::vector<double>, std::vector<double>> batch_moments(const BatchModelResult& r) {
  return moments(r.param_names.size(), [&](auto&& visit) {
    for (const auto& draw : r.samples) visit(draw);
  });
}


// u = transform^-1(x) for coordinate j, reading earlier constrained values for an Affine
// transform; NaN when x lies outside the transform's support.
double unconstrain_at(const std::vector<Transform>& transforms, std::size_t j, double x,
                      const double* xs) {
  const Transform& t = transforms[j];
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!std::isfinite(x)) return nan;
  switch (t.kind) {
    case TransformKind::Identity:
      return x;
    case TransformKind::Log:
      return x > 0.0 ? std::log(x) : nan;
    case TransformKind::Logit:
      return x > 0.0 && x < 1.0 ? std::log(x) - std::log1p(-x) : nan;
    case TransformKind::Interval: {
      if (!(x > t.lo && x < t.hi)) return nan;
      const double p = (x - t.lo) / (t.hi - t.lo);
      return std::log(p) - std::log1p(-p);
    }
    case TransformKind::Affine: {
      const auto [loc, scale] = affine_loc_scale(t, j, xs);
      return (x - loc) / scale;
    }
  }
  return nan;
}

std::string support_text(const Transform& t) {
  switch (t.kind) {
    case TransformKind::Identity:
    case TransformKind::Affine:
      return "a finite number";
    case TransformKind::Log:
      return "positive";
    case TransformKind::Logit:
      return "in (0, 1)";
    case TransformKind::Interval:
      return "in (" + std::to_string(t.lo) + ", " + std::to_string(t.hi) + ")";
  }
  return "?";
}

bool is_discrete(const Graph& graph, std::size_t j, DiscreteKind* kind) {
  for (const DiscreteCoordinate& c : graph.discrete_coords) {
    if (c.index == j) {
      *kind = c.kind;
      return true;
    }
  }
  return false;
}

// Fills u (and the constrained x) from the given values and, elsewhere, from `init`; throws
// UserError naming a given value outside its support. Answers whether anything was drawn.
bool fill_start(const Graph& graph, InitKind init, const std::vector<double>* given, Rng* rng,
                std::vector<double>& u, std::vector<double>& x) {
  const std::size_t d = graph.n_params;
  bool drawn = false;
  for (std::size_t j = 0; j < d; ++j) {
    const bool has = given != nullptr && j < given->size() && !std::isnan((*given)[j]);
    DiscreteKind dk = DiscreteKind::Binary;
    const bool discrete = is_discrete(graph, j, &dk);
    if (has) {
      const double v = (*given)[j];
      if (discrete) {
        const bool ok = std::isfinite(v) && v == std::floor(v) && v >= 0.0 &&
                        (dk == DiscreteKind::Count || v <= 1.0);
        if (!ok) {
          throw UserError("init: the starting value " + std::to_string(v) + " of '" +
                          graph.param_names[j] + "' is outside its support (" +
                          (dk == DiscreteKind::Count ? "a count 0, 1, 2, ..." : "0 or 1") + ")");
        }
        u[j] = v;
      } else {
        u[j] = unconstrain_at(graph.transforms, j, v, x.data());
        if (!std::isfinite(u[j])) {
          throw UserError("init: the starting value " + std::to_string(v) + " of '" +
                          graph.param_names[j] + "' is outside its support (it must be " +
                          support_text(graph.transforms[j]) + ")");
        }
      }
      x[j] = discrete ? v : constrain_at(graph.transforms, j, u[j], x.data());
      continue;
    }
    if (discrete || init == InitKind::Zero || rng == nullptr) {
      u[j] = 0.0;
    } else {
      u[j] = 4.0 * rng->uniform() - 2.0;
      drawn = true;
    }
    x[j] = discrete ? u[j] : constrain_at(graph.transforms, j, u[j], x.data());
  }
  return drawn;
}

// What was not finite at u: the log density (naming the terms whose value was not finite where
// the evaluator holds them) or its gradient with respect to the named parameters.
std::string not_finite_part(const Graph& graph, const Evaluator& ev) {
  if (!std::isfinite(ev.logp)) {
    std::string terms;
    for (NodeId id : graph.logp_terms) {
      if (id >= ev.node_slots.size() || ev.node_slots[id].kind != SlotKind::Scalar) continue;
      const std::size_t at = ev.node_slots[id].offset;
      if (at >= ev.values.size() || std::isfinite(ev.values[at])) continue;
      const std::optional<std::string>& name = graph.nodes[id].name;
      if (!name) continue;
      terms += (terms.empty() ? "" : ", ") + ("'" + *name + "'");
    }
    return "the log density" + (terms.empty() ? std::string() : " (term " + terms + ")");
  }
  std::string names;
  for (std::size_t j = 0; j < graph.n_params && j < ev.grad.size(); ++j) {
    if (std::isfinite(ev.grad[j])) continue;
    names += (names.empty() ? "" : ", ") + ("'" + graph.param_names[j] + "'");
  }
  return "the gradient of the log density with respect to " + names;
}

const std::vector<double>* given_for(const std::vector<std::vector<double>>& values,
                                     std::size_t c) {
  if (values.empty()) return nullptr;
  return values.size() == 1 ? &values[0] : &values[c];
}

}  // namespace

std::vector<double> starting_point(const Graph& graph, InitKind init,
                                   const std::vector<double>* given, Rng& rng) {
  const std::size_t d = graph.n_params;
  std::vector<double> u(d, 0.0), x(d, 0.0);
  Evaluator ev(graph);
  constexpr int kAttempts = 100;
  std::string what;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const bool drawn = fill_start(graph, init, given, &rng, u, x);
    ev.compute(graph, u.data());
    bool finite = std::isfinite(ev.logp);
    for (std::size_t j = 0; finite && j < d && j < ev.grad.size(); ++j) {
      finite = std::isfinite(ev.grad[j]);
    }
    if (finite) return u;
    what = not_finite_part(graph, ev);
    if (!drawn) {
      throw UserError("init: " + what + " is not finite at the starting point");
    }
  }
  throw UserError("init: " + what + " is not finite at any of " + std::to_string(kAttempts) +
                  " random starting points (uniform(-2, 2) on the unconstrained scale); give "
                  "starting values with init=");
}

ChainResult run_from_start(const Graph& graph, InitKind init, const std::vector<double>* given,
                           Rng& rng, const ChainConfig& config, const ChainRunner& run) {
  // The starting point comes first from the chain's own stream; a chain frozen at a random start
  // is run again from a new one drawn from the same stream (so the same seed gives the same
  // draws), at most kStuckRestarts times. Every run but the last may end early once frozen.
  constexpr int kStuckRestarts = 3;
  const bool random = init == InitKind::Random && given == nullptr;
  ChainConfig attempt = config;
  attempt.abandon_frozen = random;
  ChainResult chain = run(starting_point(graph, init, given, rng), attempt);
  for (int again = 1; random && chain.stuck && again <= kStuckRestarts; ++again) {
    attempt.abandon_frozen = again < kStuckRestarts;
    chain = run(starting_point(graph, init, given, rng), attempt);
  }
  return chain;
}

void check_init_values(const Graph& graph, const std::vector<std::vector<double>>& values,
                       std::uint64_t n_chains, const char* what) {
  if (values.empty()) return;
  if (values.size() != 1 && values.size() != n_chains) {
    throw UserError(std::string("init: a list of ") + std::to_string(values.size()) +
                    " starting points for " + std::to_string(n_chains) + " " + what +
                    "; give one for all or one per " + (std::string(what) == "chains" ? "chain" : "model"));
  }
  std::vector<double> u(graph.n_params), x(graph.n_params);
  for (const std::vector<double>& v : values) {
    if (v.size() != graph.n_params) {
      internal_error("init: starting values for " + std::to_string(v.size()) +
                     " coordinates, the model has " + std::to_string(graph.n_params));
    }
    fill_start(graph, InitKind::Zero, &v, nullptr, u, x);
  }
}

std::vector<double> SampleResult::mean() const { return sample_moments(*this).first; }
std::vector<double> SampleResult::std() const { return sample_moments(*this).second; }
std::vector<double> BatchModelResult::mean() const { return batch_moments(*this).first; }
std::vector<double> BatchModelResult::std() const { return batch_moments(*this).second; }

SampleResult sample(Graph graph, const SampleOptions& options) {
  // Only effective before the pool first starts; a running pool keeps its size.
  if (options.threads > 0) pool::request_size(static_cast<std::size_t>(options.threads));

  check_names(graph);
  check_init_values(graph, options.init_values, options.chains, "chains");
  if (options.sampler == SamplerKind::Hmc && options.metric != MetricKind::Diag) {
    throw UserError(std::string("metric='") + metric_name(options.metric) +
                    "' applies to NUTS; static HMC adapts its own variance diagonal");
  }
  if ((options.metric == MetricKind::LowRank || options.metric == MetricKind::Dense) &&
      !graph.discrete_coords.empty()) {
    throw UserError(std::string("metric='") + metric_name(options.metric) +
                    "' does not support models with discrete parameters; use 'diag'");
  }
  // Every chain reads the same graph; nothing writes it while they run.
  const auto shared = std::make_shared<const Graph>(std::move(graph));

  SampleResult result;
  result.param_names = shared->param_names;

  std::vector<ChainResult> chains;
  std::atomic<bool> stop{false};
  bool stopped = false;
  {
    ProgressRun progress(options.show_progress, options.chains,
                         total_iterations(options.chains, options.draws, options.warmup));
    ProgressState* state = progress.state();
    const bool nuts = options.sampler == SamplerKind::Nuts;
    ChainConfig config{options.step_size,
                       nuts ? options.max_tree_depth : options.num_leapfrog_steps, options.draws,
                       options.warmup};
    config.target_accept = options.target_accept;
    config.metric = options.metric;
    config.stop = &stop;
    stopped = run_stoppable(
        [&] {
          // Each chain owns its generator: stream c of the seed's key, which no other (seed,
          // chain) pair shares, so what a chain draws does not depend on which worker runs it,
          // on how many workers there are, or on the draws of the seed's other chains.
          chains = pool::parallel_map<ChainResult>(
              static_cast<std::size_t>(options.chains), [&](std::size_t c) {
                Rng rng(options.seed, static_cast<std::uint64_t>(c));
                const std::vector<double>* given = given_for(options.init_values, c);
                return run_from_start(
                    *shared, options.init, given, rng, config,
                    [&](const auto& start, const ChainConfig& cfg) {
                      return nuts ? nuts::run_chain(*shared, cfg, rng, start, state)
                                  : hmc::run_chain(*shared, cfg, rng, start, state);
                    });
              });
        },
        options.interrupt, stop);
    progress.finish();
  }

  if (stopped) {
    // Every chain keeps the draws all chains completed; a chain that never got past its
    // warm-up leaves none to keep.
    std::size_t keep = std::numeric_limits<std::size_t>::max();
    for (const ChainResult& chain : chains) keep = std::min(keep, chain.draws.size());
    for (ChainResult& chain : chains) {
      keep_first_draws(chain, keep, options.warmup, options.sampler);
    }
  }

  const std::size_t n = chains.size();
  result.samples.reserve(n);
  result.accept_rates.reserve(n);
  result.step_sizes.reserve(n);
  result.divergences.reserve(n);
  result.stats.reserve(n);
  for (ChainResult& chain : chains) {
    if (chain.stats.size() != chain.draws.size()) {
      internal_error("a chain recorded " + std::to_string(chain.draws.size()) + " draws but " +
                     std::to_string(chain.stats.size()) + " sets of statistics");
    }
    constrain_draws(chain.draws, *shared);
    result.samples.push_back(std::move(chain.draws));
    result.accept_rates.push_back(chain.accept_rate);
    result.step_sizes.push_back(chain.step_size);
    result.divergences.push_back(chain.divergences);
    result.warmup_gradients.push_back(chain.warmup_gradients);
    result.stats.push_back(std::move(chain.stats));
  }
  return result;
}

std::vector<BatchModelResult> batch_sample(std::vector<Graph> models, std::uint64_t draws,
                                           std::uint64_t warmup, std::uint64_t seed,
                                           bool show_progress, double target_accept,
                                           const InterruptCheck& interrupt,
                                           const BatchOptions& batch) {
  for (const Graph& g : models) {
    check_names(g);
    if ((batch.metric == MetricKind::LowRank || batch.metric == MetricKind::Dense) &&
        !g.discrete_coords.empty()) {
      throw UserError(std::string("metric='") + metric_name(batch.metric) +
                      "' does not support models with discrete parameters; use 'diag'");
    }
  }
  if (!batch.init_values.empty()) {
    if (batch.init_values.size() != 1 && batch.init_values.size() != models.size()) {
      throw UserError("init: a list of " + std::to_string(batch.init_values.size()) +
                      " starting points for " + std::to_string(models.size()) +
                      " models; give one for all or one per model");
    }
    for (std::size_t k = 0; k < models.size(); ++k) {
      check_init_values(models[k], {*given_for(batch.init_values, k)}, 1, "models");
    }
  }
  const auto n_models = static_cast<std::uint64_t>(models.size());
  ProgressRun progress(show_progress, n_models, total_iterations(n_models, draws, warmup));
  ProgressState* state = progress.state();
  // Step size 0 always runs the initial search; small models get a depth limit of 8.
  std::atomic<bool> stop{false};
  ChainConfig config{0.0, 8, draws, warmup};
  config.target_accept = target_accept;
  config.metric = batch.metric;
  config.stop = &stop;
  const std::vector<Graph>& graphs = models;
  std::vector<BatchModelResult> results;
  run_stoppable(
      [&] {
        results = pool::parallel_map<BatchModelResult>(models.size(), [&](std::size_t k) {
          const Graph& graph = graphs[k];
          // After a stop the models still queued are skipped outright.
          if (stop.load(std::memory_order_relaxed)) return BatchModelResult{};
          Rng rng(seed + static_cast<std::uint64_t>(k));
          ChainResult chain = run_from_start(
              graph, batch.init, given_for(batch.init_values, k), rng, config,
              [&](const auto& start, const ChainConfig& cfg) {
                return nuts::run_chain(graph, cfg, rng, start, state);
              });
          if (chain.stats.size() != chain.draws.size()) {
            internal_error("a chain recorded " + std::to_string(chain.draws.size()) +
                           " draws but " + std::to_string(chain.stats.size()) +
                           " sets of statistics");
          }
          constrain_draws(chain.draws, graph);
          BatchModelResult r;
          r.samples = std::move(chain.draws);
          r.param_names = graph.param_names;
          r.accept_rate = chain.accept_rate;
          r.divergences = chain.divergences;
          r.stats = std::move(chain.stats);
          return r;
        });
      },
      interrupt, stop);
  progress.finish();
  return results;
}

}  // namespace vorpex
