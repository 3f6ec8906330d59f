// Tests of the multi-chain and batch drivers: seeding and chain order, constraining, per-draw
// statistics, moments, progress, stopping early, failures and independence from the pool size.
#include "sampler.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "autodiff.hpp"
#include "distributions.hpp"
#include "errors.hpp"
#include "hmc.hpp"
#include "nuts.hpp"
#include "pool.hpp"
#include "random.hpp"

extern char** environ;

namespace vorpex {
namespace {

// mu ~ Normal(0, 10), sigma ~ HalfNormal(5), y_i ~ Normal(mu, sigma) for 20 fixed values.
Graph normal_model(double shift = 0.0) {
  Graph g;
  const NodeId mu = Normal::prior_with_nodes(g, "mu", g.add_constant(0.0), g.add_constant(10.0));
  const NodeId sigma = HalfNormal::prior_with_node_sigma(g, "sigma", g.add_constant(5.0));
  std::vector<double> y(20);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = shift + 1.0 + std::sin(static_cast<double>(i));
  g.normal_obs_logp(g.scalar_broadcast(mu), sigma, g.add_obs_data(std::move(y)));
  return g;
}

// Prior only: a log-transformed and an interval-transformed coordinate.
Graph bounded_model() {
  Graph g;
  HalfNormal::prior_with_node_sigma(g, "s", g.add_constant(1.0));
  Uniform::prior(g, "u", 2.0, 5.0);
  return g;
}

SampleOptions quiet(std::uint64_t chains, std::uint64_t draws, std::uint64_t warmup) {
  SampleOptions o;
  o.chains = chains;
  o.draws = draws;
  o.warmup = warmup;
  o.show_progress = false;
  return o;
}

std::vector<std::vector<double>> constrained(std::vector<std::vector<double>> draws,
                                             const Graph& g) {
  for (auto& d : draws) {
    for (std::size_t j = 0; j < d.size(); ++j) d[j] = constrain(g.transforms[j], d[j]);
  }
  return draws;
}

void expect_same_stats(const std::vector<DrawStats>& a, const std::vector<DrawStats>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a[k].divergent, b[k].divergent);
    EXPECT_EQ(a[k].tree_depth, b[k].tree_depth);
    EXPECT_EQ(a[k].n_steps, b[k].n_steps);
    EXPECT_EQ(a[k].accept_stat, b[k].accept_stat);
    EXPECT_EQ(a[k].energy, b[k].energy);
    EXPECT_EQ(a[k].lp, b[k].lp);
  }
}

// Chain c of the driver is exactly the chain run alone on stream c of the seed, in chain order,
// whichever worker ran it and whenever it finished; both samplers.
TEST(SamplerDriver, ChainCMatchesALoneChainOnStreamCOfTheSeed) {
  const Graph g = normal_model();
  for (SamplerKind kind : {SamplerKind::Nuts, SamplerKind::Hmc}) {
    SampleOptions o = quiet(4, 30, 40);
    o.sampler = kind;
    o.num_leapfrog_steps = 7;
    o.max_tree_depth = 6;
    const SampleResult r = sample(g, o);
    ASSERT_EQ(r.samples.size(), 4u);
    ASSERT_EQ(r.stats.size(), 4u);
    EXPECT_EQ(r.param_names, (std::vector<std::string>{"mu", "sigma"}));
    for (std::uint64_t c = 0; c < 4; ++c) {
      Rng rng(42, c);
      const ChainConfig config{0.0, kind == SamplerKind::Nuts ? 6u : 7u, 30, 40};
      // The chain's stream gives its starting point first.
      const std::vector<double> start = starting_point(g, InitKind::Random, nullptr, rng);
      const ChainResult alone = kind == SamplerKind::Nuts
                                    ? nuts::run_chain(g, config, rng, start, nullptr)
                                    : hmc::run_chain(g, config, rng, start, nullptr);
      EXPECT_EQ(r.samples[c], constrained(alone.draws, g)) << "chain " << c;
      EXPECT_EQ(r.accept_rates[c], alone.accept_rate);
      EXPECT_EQ(r.step_sizes[c], alone.step_size);
      EXPECT_EQ(r.divergences[c], alone.divergences);
      expect_same_stats(r.stats[c], alone.stats);
    }
    // Same options, same draws.
    EXPECT_EQ(sample(g, o).samples, r.samples);
  }
}

// No two (seed, chain) pairs share a stream: over a grid of neighbouring seeds (the largest
// seed included) every chain's first draws differ from every other's, so rerunning with another
// seed reruns none of the chains.
TEST(SamplerDriver, EveryChainOfEverySeedDrawsItsOwnStream) {
  std::set<std::vector<double>> firsts;
  const std::uint64_t seeds[] = {0, 1, 2, 3, 4, 42, 43, ~std::uint64_t{0}};
  for (std::uint64_t seed : seeds) {
    SampleOptions o = quiet(4, 3, 3);
    o.seed = seed;
    const SampleResult r = sample(normal_model(), o);
    for (const auto& chain : r.samples) firsts.insert(chain.front());
  }
  EXPECT_EQ(firsts.size(), 4 * std::size(seeds));
}

TEST(SamplerDriver, ConstrainedDrawsRespectTheirSupport) {
  const SampleResult r = sample(bounded_model(), quiet(2, 200, 100));
  ASSERT_EQ(r.samples.size(), 2u);
  for (const auto& chain : r.samples) {
    ASSERT_EQ(chain.size(), 200u);
    for (const auto& d : chain) {
      ASSERT_EQ(d.size(), 2u);
      EXPECT_GE(d[0], 0.0);
      EXPECT_GE(d[1], 2.0);
      EXPECT_LE(d[1], 5.0);
    }
  }
}

TEST(SamplerDriver, NoChainsAndNoDraws) {
  const SampleResult none = sample(normal_model(), quiet(0, 10, 10));
  EXPECT_TRUE(none.samples.empty());
  EXPECT_TRUE(none.accept_rates.empty());
  EXPECT_TRUE(none.step_sizes.empty());
  EXPECT_TRUE(none.divergences.empty());
  EXPECT_TRUE(none.stats.empty());
  for (const auto& v : {none.mean(), none.std()}) {
    ASSERT_EQ(v.size(), 2u);
    EXPECT_TRUE(std::isnan(v[0]) && std::isnan(v[1]));
  }
  // Warm-up only: empty draws but real per-chain figures from the warm-up.
  const SampleResult warm = sample(normal_model(), quiet(3, 0, 50));
  ASSERT_EQ(warm.samples.size(), 3u);
  ASSERT_EQ(warm.accept_rates.size(), 3u);
  ASSERT_EQ(warm.divergences.size(), 3u);
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_TRUE(warm.samples[c].empty());
    EXPECT_TRUE(warm.stats[c].empty());
    EXPECT_GT(warm.accept_rates[c], 0.0);
    EXPECT_GT(warm.step_sizes[c], 0.0);
  }
}

TEST(SamplerDriver, PerDrawStatisticsAreCarriedPerChainAndDraw) {
  const Graph g = normal_model();
  const SampleResult r = sample(g, quiet(2, 25, 30));
  Evaluator ev(g);
  for (std::size_t c = 0; c < 2; ++c) {
    ASSERT_EQ(r.stats[c].size(), 25u);
    for (std::size_t k = 0; k < 25; ++k) {
      const DrawStats& s = r.stats[c][k];
      // The recorded log density belongs to the recorded draw.
      const std::vector<double> u = {r.samples[c][k][0], std::log(r.samples[c][k][1])};
      ev.compute(g, u);
      EXPECT_NEAR(s.lp, ev.logp, 1e-9 * (1.0 + std::abs(ev.logp)));
      EXPECT_GE(s.n_steps, 1u);
      EXPECT_GE(s.accept_stat, 0.0);
      EXPECT_LE(s.accept_stat, 1.0);
      EXPECT_GE(s.energy, -s.lp - 1e-12);  // H = -lp + kinetic energy >= -lp
    }
  }
}

// Batch model k is the one chain of sample() with seed + k (stream 0 of that seed), so that a
// batch split into parts seeded seed + start gives the same draws.
TEST(SamplerBatch, ModelKMatchesTheChainOfSampleWithSeedPlusK) {
  std::vector<Graph> models(3, normal_model());
  const std::vector<BatchModelResult> b = batch_sample(models, 20, 30, 7, false);
  ASSERT_EQ(b.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    SampleOptions o = quiet(1, 20, 30);
    o.seed = 7 + k;
    o.max_tree_depth = 8;  // the batch's depth limit
    const SampleResult r = sample(normal_model(), o);
    EXPECT_EQ(b[k].samples, r.samples[0]);
    EXPECT_EQ(b[k].param_names, r.param_names);
    EXPECT_EQ(b[k].accept_rate, r.accept_rates[0]);
    EXPECT_EQ(b[k].divergences, r.divergences[0]);
    expect_same_stats(b[k].stats, r.stats[0]);
  }
  EXPECT_TRUE(batch_sample({}, 20, 30, 7, true).empty());
}

TEST(SamplerBatch, EachModelUsesItsOwnTransformsAndNames) {
  std::vector<Graph> models = {bounded_model(), normal_model(100.0)};
  const std::vector<BatchModelResult> b = batch_sample(models, 100, 100, 3, false);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].param_names, (std::vector<std::string>{"s", "u"}));
  EXPECT_EQ(b[1].param_names, (std::vector<std::string>{"mu", "sigma"}));
  for (const auto& d : b[0].samples) {
    EXPECT_GE(d[0], 0.0);
    EXPECT_GE(d[1], 2.0);
    EXPECT_LE(d[1], 5.0);
  }
  EXPECT_GT(b[1].mean()[0], 90.0);
}

TEST(SamplerMoments, PopulationMeanAndStdInChainThenDrawOrder) {
  SampleResult r;
  r.param_names = {"a", "b"};
  r.samples = {{{1.0, 10.0}}, {{2.0, 20.0}, {3.0, 30.0}}};
  const std::vector<double> mean = r.mean();
  const std::vector<double> sd = r.std();
  EXPECT_DOUBLE_EQ(mean[0], 2.0);
  EXPECT_DOUBLE_EQ(mean[1], 20.0);
  EXPECT_DOUBLE_EQ(sd[0], std::sqrt(2.0 / 3.0));  // divisor N, not N - 1
  EXPECT_DOUBLE_EQ(sd[1], 10.0 * std::sqrt(2.0 / 3.0));

  BatchModelResult b;
  b.param_names = {"a"};
  b.samples = {{1.0}, {2.0}, {3.0}};
  EXPECT_DOUBLE_EQ(b.mean()[0], 2.0);
  EXPECT_DOUBLE_EQ(b.std()[0], std::sqrt(2.0 / 3.0));
  b.samples.clear();
  EXPECT_TRUE(std::isnan(b.mean()[0]));
  EXPECT_TRUE(std::isnan(b.std()[0]));
}

TEST(SamplerProgress, FinalLineCountsEveryIterationAndDivergence) {
  SampleOptions o = quiet(2, 30, 20);
  o.show_progress = true;
  ::testing::internal::CaptureStderr();
  const SampleResult r = sample(normal_model(), o);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The draws' divergences, and the warm-up ones apart when there were any.
  std::uint64_t in_draws = 0;
  for (const auto& chain : r.stats) {
    for (const DrawStats& s : chain) in_draws += s.divergent ? 1 : 0;
  }
  const std::uint64_t warm = r.divergences[0] + r.divergences[1] - in_draws;
  const std::string done = "Sampling done: 100/100 | " + std::to_string(in_draws) + " div" +
                           (warm ? ", " + std::to_string(warm) + " in warm-up" : "") +
                           " | elapsed ";
  const std::size_t at = err.rfind(done);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(err.find('\n', at), err.size() - 1) << err;
}

// mu ~ Normal(0, 10), sigma ~ HalfNormal(5) and 2000 observations: slow enough per iteration
// that a stop lands somewhere inside the sampling phase.
Graph slower_model() {
  Graph g;
  const NodeId mu = Normal::prior_with_nodes(g, "mu", g.add_constant(0.0), g.add_constant(10.0));
  const NodeId sigma = HalfNormal::prior_with_node_sigma(g, "sigma", g.add_constant(5.0));
  std::vector<double> y(2000);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = 1.0 + std::sin(static_cast<double>(i));
  g.normal_obs_logp(g.scalar_broadcast(mu), sigma, g.add_obs_data(std::move(y)));
  return g;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A check whose poll answers true once `after` seconds have passed since its first call.
InterruptCheck stop_after(double after) {
  InterruptCheck check;
  check.tick = std::chrono::milliseconds(1);
  auto first = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  check.poll = [first, after] {
    if (!*first) *first = std::chrono::steady_clock::now();
    return seconds_since(**first) >= after;
  };
  return check;
}

// A run stopped while sampling keeps, in every chain, the draws all chains completed, and is then
// exactly the run asked for that many draws: same draws, per-draw statistics, step sizes and
// divergence counts, and the same acceptance rates up to rounding (they are rescaled). Three
// chains on a two-worker pool run at different paces, so some chains lose draws. A poll that
// never fires changes nothing. Both samplers, and a run whose oversized step without warm-up
// makes every transition diverge.
TEST(SamplerStop, AStoppedRunEqualsTheRunOfTheDrawsAllChainsCompleted) {
  const Graph g = slower_model();
  struct Case {
    SamplerKind kind;
    double step_size;
    std::uint64_t warmup;
  };
  for (const Case& k : {Case{SamplerKind::Nuts, 0.0, 100}, Case{SamplerKind::Hmc, 0.0, 100},
                        Case{SamplerKind::Nuts, 3.0, 0}}) {
    SCOPED_TRACE(testing::Message() << "sampler " << static_cast<int>(k.kind) << ", step "
                                    << k.step_size);
    SampleOptions o = quiet(3, 200, k.warmup);
    o.sampler = k.kind;
    o.step_size = k.step_size;
    o.num_leapfrog_steps = 8;
    const auto t0 = std::chrono::steady_clock::now();
    const SampleResult reference = sample(g, o);
    const double reference_seconds = seconds_since(t0);

    o.interrupt = stop_after(1e9);
    const SampleResult unstopped = sample(g, o);
    EXPECT_EQ(unstopped.samples, reference.samples);
    EXPECT_EQ(unstopped.accept_rates, reference.accept_rates);

    // Stopped after twice the time of the reference run (at least 0.1 s), out of some
    // twenty-five times that. On a loaded machine a chain may not have reached its first draw
    // by then: the stop comes later on each retry.
    SampleResult stopped;
    std::size_t kept = 0;
    for (int attempt = 0; attempt < 5 && kept == 0; ++attempt) {
      const double stop_at = std::max(2.0 * reference_seconds, 0.1) * std::ldexp(1.0, attempt);
      o.draws = std::min<std::uint64_t>(
          200000,
          200 * static_cast<std::uint64_t>(std::ceil(25.0 * stop_at / reference_seconds)));
      o.interrupt = stop_after(stop_at);
      stopped = sample(g, o);
      ASSERT_EQ(stopped.samples.size(), 3u);
      kept = stopped.samples[0].size();
    }
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, o.draws);

    o.draws = kept;
    o.interrupt = {};
    const SampleResult fresh = sample(g, o);
    EXPECT_EQ(stopped.samples, fresh.samples);
    EXPECT_EQ(stopped.step_sizes, fresh.step_sizes);
    EXPECT_EQ(stopped.divergences, fresh.divergences);
    if (k.step_size > 0.0) {
      EXPECT_EQ(stopped.divergences[0], kept);
    }
    for (std::size_t c = 0; c < 3; ++c) {
      expect_same_stats(stopped.stats[c], fresh.stats[c]);
      EXPECT_NEAR(stopped.accept_rates[c], fresh.accept_rates[c], 1e-12) << "chain " << c;
    }
  }
}

// A stop during warm-up ends every chain at once with no draws; the sampling phase of this run
// would take hours. A failing poll stops the chains too and its error reaches the caller. The
// pool keeps working afterwards.
TEST(SamplerStop, StopsDuringWarmupAndOnAFailingPoll) {
  const Graph g = normal_model();
  SampleOptions o = quiet(3, 10, 1000000000);
  o.interrupt = stop_after(0.05);
  const auto t0 = std::chrono::steady_clock::now();
  const SampleResult r = sample(g, o);
  EXPECT_LT(seconds_since(t0), 30.0);
  ASSERT_EQ(r.samples.size(), 3u);
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_TRUE(r.samples[c].empty());
    EXPECT_TRUE(r.stats[c].empty());
  }

  o.interrupt.poll = [] () -> bool { throw std::runtime_error("poll failed"); };
  EXPECT_THROW(sample(g, o), std::runtime_error);
  EXPECT_EQ(sample(g, quiet(2, 5, 5)).samples, sample(g, quiet(2, 5, 5)).samples);
}

// A stopped batch skips the models not yet started and ends the running ones promptly.
TEST(SamplerStop, StopsABatch) {
  const std::vector<Graph> models(50, normal_model());
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<BatchModelResult> r =
      batch_sample(models, 10, 1000000000, 1, false, 0.8, stop_after(0.05));
  EXPECT_LT(seconds_since(t0), 30.0);
  EXPECT_EQ(r.size(), 50u);
  for (const BatchModelResult& m : r) EXPECT_TRUE(m.samples.empty());
}

// A chain failure ends the call with the chain's error after the progress thread has been
// stopped; a mismatch between names and transforms is refused before any chain runs.
TEST(SamplerFailures, BrokenGraphsAreInternalErrors) {
  Graph bad_param = normal_model();
  const NodeId outside = bad_param.add_node(op::Param{17});
  bad_param.logp_terms.push_back(outside);
  SampleOptions o = quiet(2, 5, 5);
  o.show_progress = true;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(sample(bad_param, o), InternalError);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Sampling done: "), std::string::npos) << err;

  Graph bad_names = normal_model();
  bad_names.param_names.push_back("extra");
  EXPECT_THROW(sample(bad_names, quiet(1, 5, 5)), InternalError);
  EXPECT_THROW(batch_sample({normal_model(), bad_names}, 5, 5, 1, false), InternalError);
}

TEST(SamplerPool, LaterThreadRequestsKeepTheRunningPool) {
  sample(normal_model(), [] {
    SampleOptions o = quiet(1, 2, 2);
    o.threads = 3;
    return o;
  }());
  const std::size_t size = pool::size();
  SampleOptions o = quiet(1, 2, 2);
  o.threads = size + 5;
  sample(normal_model(), o);
  EXPECT_EQ(pool::size(), size);
}

// A regression whose design matrix is large enough for the products to be split over the pool.
Graph large_regression() {
  constexpr std::size_t kRows = 1000, kCols = 100;
  Graph g;
  const std::size_t start = g.add_vector_params("w", kCols);
  g.vector_normal_logp(start, kCols, 0.0, 1.0);
  Rng rng(5);
  std::vector<double> m(kRows * kCols);
  for (double& x : m) x = rng.normal() * 0.1;
  std::vector<double> y(kRows);
  for (std::size_t i = 0; i < kRows; ++i) y[i] = m[i * kCols] + m[i * kCols + 1] + rng.normal();
  const NodeId mu = g.mat_vec_mul(g.store_matrix(std::move(m), kRows, kCols), start, kCols,
                                  std::nullopt);
  g.normal_obs_logp(mu, g.add_constant(1.0), g.add_obs_data(std::move(y)));
  return g;
}

const char* kChildThreads = "VORPEX_TEST_SAMPLER_THREADS";
const char* kChildOut = "VORPEX_TEST_SAMPLER_OUT";

// Runs in a child process only: fixes the pool size first, then writes every draw bit-exactly.
TEST(SamplerPoolChild, WriteDraws) {
  const char* threads = std::getenv(kChildThreads);
  const char* out = std::getenv(kChildOut);
  if (threads == nullptr || out == nullptr) GTEST_SKIP() << "runs as a child of SamplerPool";
  const std::size_t n = std::strtoull(threads, nullptr, 10);
  ASSERT_TRUE(pool::request_size(n));
  ASSERT_EQ(pool::size(), n);
  SampleOptions o = quiet(3, 6, 10);
  const SampleResult r = sample(large_regression(), o);
  std::FILE* f = std::fopen(out, "w");
  ASSERT_NE(f, nullptr);
  for (const auto& chain : r.samples) {
    for (const auto& d : chain) {
      for (double x : d) std::fprintf(f, "%a ", x);
      std::fputc('\n', f);
    }
  }
  for (const auto& chain : r.stats) {
    for (const auto& s : chain) std::fprintf(f, "%a %a %u\n", s.lp, s.energy, s.n_steps);
  }
  std::fclose(f);
}

std::string run_child(std::size_t threads) {
  const std::string out = ::testing::TempDir() + "sampler_pool_" + std::to_string(::getpid()) +
                          "_" + std::to_string(threads) + ".txt";
  std::remove(out.c_str());
  std::vector<std::string> env_store = {std::string(kChildThreads) + "=" + std::to_string(threads),
                                        std::string(kChildOut) + "=" + out};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=SamplerPoolChild.WriteDraws";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return {};
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(out.c_str());
  return ss.str();
}

TEST(SamplerPool, SameDrawsWithOneAndSixteenWorkers) {
  const std::string one = run_child(1);
  const std::string sixteen = run_child(16);
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(one, sixteen);
}

}  // namespace
}  // namespace vorpex
