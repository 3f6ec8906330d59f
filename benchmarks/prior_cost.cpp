// Prior cost: Evaluator::compute over graphs of priors alone (every family, scalar and block
// forms), in nanoseconds per call; compare builds side by side when the prior steps change.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "autodiff.hpp"
#include "distributions.hpp"
#include "graph.hpp"

namespace vorpex {
namespace {

struct Model {
  std::string name;
  Graph graph;
  std::vector<double> u;
};

// A hierarchical normal over eight coordinates and one prior of every other family.
Model scalar_priors() {
  Model m{"scalar_priors", {}, {}};
  Graph& g = m.graph;
  const NodeId mu = Normal::prior_with_nodes(g, "mu", g.add_constant(0.0), g.add_constant(5.0));
  const NodeId tau = HalfNormal::prior_with_node_sigma(g, "tau", g.add_constant(2.0));
  for (int j = 0; j < 8; ++j) Normal::prior_with_nodes(g, "theta" + std::to_string(j), mu, tau);
  HalfNormal::prior_with_node_sigma(g, "h", tau);
  StudentT::prior(g, "t", 4.0, 1.0, 2.0);
  Uniform::prior(g, "uni", -1.0, 3.0);
  Bernoulli::prior(g, "b", 0.3);
  Poisson::prior(g, "k", 2.5);
  Gamma::prior(g, "gam", 2.0, 1.5);
  BetaDist::prior(g, "bet", 2.0, 3.0);
  for (std::size_t i = 0; i < g.n_params; ++i) {
    m.u.push_back(0.1 * static_cast<double>(i % 7) - 0.2);
  }
  m.u[13] = 1.0;  // the Bernoulli and Poisson coordinates hold integers
  m.u[14] = 2.0;
  return m;
}

// Sixteen coordinates under each block density.
Model block_priors() {
  Model m{"block_priors", {}, {}};
  Graph& g = m.graph;
  const std::size_t k = 16;
  std::size_t s = g.add_vector_params("a", k);
  g.vector_normal_logp(s, k, 0.0, 1.0);
  s = g.add_vector_params_with_transform("b", k, Transform::log());
  g.vector_half_normal_logp(s, k, 1.5);
  s = g.add_vector_params("c", k);
  g.vector_student_t_logp(s, k, 3.0, 0.0, 1.0);
  s = g.add_vector_params_with_transform("d", k, Transform::log());
  g.vector_gamma_logp(s, k, 2.0, 3.0);
  s = g.add_vector_params_with_transform("e", k, Transform::logit());
  g.vector_beta_logp(s, k, 2.0, 2.0);
  s = g.add_vector_params_with_transform("f", k, Transform::interval(-2.0, 2.0));
  g.vector_uniform_logp(s, k, -2.0, 2.0);
  for (std::size_t i = 0; i < g.n_params; ++i) {
    m.u.push_back(0.05 * static_cast<double>(i % 11) - 0.25);
  }
  return m;
}

// Best of 15 rounds of 20000 calls; the checksum of the values keeps the calls alive and lets
// two builds be compared for equal results.
void run(Model& m) {
  Evaluator ev(m.graph);
  double best = 1e300, checksum = 0.0;
  for (int round = 0; round < 15; ++round) {
    const int calls = 20000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
      m.u[0] += 1e-12;
      ev.compute(m.graph, m.u);
      checksum += ev.logp;
    }
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / calls);
  }
  std::printf("prior_cost model=%s evaluator_ns=%.1f checksum=%.17g\n", m.name.c_str(), best,
              checksum);
}

}  // namespace
}  // namespace vorpex

int main() {
  vorpex::Model a = vorpex::scalar_priors();
  vorpex::Model b = vorpex::block_priors();
  vorpex::run(a);
  vorpex::run(b);
  return 0;
}
