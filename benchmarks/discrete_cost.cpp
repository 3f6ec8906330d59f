// Discrete updates: bulk ESS per second of the discrete parameters for 1 to 16 Metropolis steps
// per count coordinate and iteration (single thread, 4 chains in turn), and the cost of the
// value-only evaluation the updates use against the gradient pass.
// Usage: discrete_cost [draws]   (default 5000 draws after 1000 warm-up iterations per chain)
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics.hpp"
#include "distributions.hpp"
#include "graph.hpp"
#include "nuts.hpp"
#include "random.hpp"

namespace {

using namespace vorpex;

// k ~ Poisson(4) alone: sweeps only.
Graph poisson_prior() {
  Graph g;
  Poisson::prior(g, "k", 4.0);
  return g;
}

// a ~ N(0, 2), k ~ Poisson(3), y_i ~ N(a + k x_i, 1), `rows` rows: a count inside a mean.
Graph poisson_in_mean(std::size_t rows = 30) {
  Graph g;
  const NodeId zero = g.add_constant(0.0);
  const NodeId a = Normal::prior_with_nodes(g, "a", zero, g.add_constant(2.0));
  const NodeId k = Poisson::prior(g, "k", 3.0);
  std::vector<double> x(rows), y(rows);
  Rng rng(1);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = 0.2 * rng.normal();
    y[i] = 0.5 + 2.0 * x[i] + rng.normal();
  }
  const NodeId xs = g.add_data("x", x);
  const NodeId mean = g.scalar_broadcast_add(a, g.scalar_mul_data(k, xs));
  g.normal_obs_logp(mean, g.add_constant(1.0), g.add_obs_data(y));
  return g;
}

// b ~ Bernoulli(0.5) switching x on in y_i ~ N(a + b x_i, 1), a ~ N(0, 2), 30 rows.
Graph bernoulli_indicator() {
  Graph g;
  const NodeId a = Normal::prior_with_nodes(g, "a", g.add_constant(0.0), g.add_constant(2.0));
  const NodeId b = Bernoulli::prior(g, "b", 0.5);
  std::vector<double> x(30), y(30);
  Rng rng(2);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = rng.normal();
    y[i] = 1.0 + 0.3 * x[i] + rng.normal();
  }
  const NodeId xs = g.add_data("x", x);
  const NodeId mean = g.scalar_broadcast_add(a, g.scalar_mul_data(b, xs));
  g.normal_obs_logp(mean, g.add_constant(1.0), g.add_obs_data(y));
  return g;
}

// Nanoseconds per call of f, over enough calls to take about 0.2 s.
template <class F>
double ns_per_call(F f) {
  std::uint64_t calls = 1;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < calls; ++i) f();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (secs > 0.2) return secs * 1e9 / static_cast<double>(calls);
    calls *= 2;
  }
}

double bulk_ess(const std::vector<std::vector<double>>& chains) {
  return ess_raw(rank_normalize(chains));
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t draws = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
  struct Model {
    const char* name;
    std::function<Graph()> build;
  };
  const std::vector<Model> models{{"poisson_prior", poisson_prior},
                                  {"poisson_in_mean", [] { return poisson_in_mean(); }},
                                  {"bernoulli_indicator", bernoulli_indicator}};
  std::printf("%-20s %6s %10s %10s %12s %12s\n", "model", "steps", "seconds", "param", "bulk ESS",
              "ESS/s");
  for (const Model& m : models) {
    const Graph g = m.build();
    for (std::uint32_t steps : {1u, 2u, 4u, 8u, 16u}) {
      ChainConfig config;
      config.draws = draws;
      config.warmup = 1000;
      config.count_steps = steps;
      std::vector<std::vector<std::vector<double>>> per_coord(g.n_params);
      const auto start = std::chrono::steady_clock::now();
      for (std::uint64_t c = 0; c < 4; ++c) {
        Rng rng(100 + c);
        const ChainResult r = nuts::run_chain(g, config, rng, std::nullopt, nullptr);
        for (std::size_t j = 0; j < g.n_params; ++j) {
          std::vector<double> xs;
          xs.reserve(r.draws.size());
          for (const auto& d : r.draws) xs.push_back(d[j]);
          per_coord[j].push_back(std::move(xs));
        }
      }
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      for (const DiscreteCoordinate& dc : g.discrete_coords) {
        const double ess = bulk_ess(per_coord[dc.index]);
        std::printf("%-20s %6u %10.3f %10s %12.0f %12.0f\n", m.name, steps, secs,
                    g.param_names[dc.index].c_str(), ess, ess / secs);
      }
      if (g.discrete_coords.empty() || g.discrete_coords[0].kind == DiscreteKind::Binary) break;
    }
  }
  std::printf("\n%-28s %14s %14s\n", "evaluation (ns per call)", "gradient pass", "value only");
  for (std::size_t rows : {30u, 1000u, 20000u}) {
    const Graph g = poisson_in_mean(rows);
    Evaluator ev(g);
    std::vector<double> u{0.4, 2.0};
    volatile double sink = 0.0;
    const double with_grad = ns_per_call([&] {
      ev.compute(g, u.data());
      sink = ev.logp;
    });
    const double value = ns_per_call([&] { sink = ev.log_density(g, u.data()); });
    std::printf("poisson_in_mean, %5zu rows %14.0f %14.0f\n", rows, with_grad, value);
  }
  return 0;
}
