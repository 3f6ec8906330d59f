// Gradient cost: Evaluator::compute against a hand-written log density and gradient of the same
// model, per model (normal regressions, eight schools, a logistic regression, radon by county
// with an index and with indicator columns), the number of heap allocations one compute()
// makes, and for the large-data models the evaluator against one read of its design matrix
// (the bound a one-pass gradient can reach).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "../core/tests/allocation_counter.hpp"
#include "autodiff.hpp"
#include "distributions.hpp"
#include "graph.hpp"
#include "kernels.hpp"

namespace vorpex {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kC0 = 0.9189385332046727;  // ln(2 pi) / 2
constexpr double kSqrt2Pi = 2.5066282746310002;

// Deterministic pseudo-normal numbers (sum of uniforms) for the fixtures.
struct Fixture {
  std::uint64_t s = 0x2545F4914F6CDD1DULL;
  double uniform() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<double>(s >> 11) * 0x1.0p-53;
  }
  double normal() {
    double t = -6.0;
    for (int i = 0; i < 12; ++i) t += uniform();
    return t;
  }
};

// A model: its graph, a position, and a hand-written log density with gradient.
struct Model {
  std::string name;
  Graph graph;
  std::vector<double> u;
  std::function<double(const double*, double*)> handwritten;  // returns logp, writes grad
  bool read_bound = false;  // also time one read of the design matrix (graph.matrices[0])
};

// y ~ normal(X beta, sigma), beta_j ~ normal(0, 1), sigma ~ half-normal(2) on the log scale.
// The columns of X share a common factor with weight `shared`, so they are correlated when it is
// not 0.
Model regression_matrix(const std::string& name, std::size_t n, std::size_t k,
                        double shared = 0.0) {
  Fixture f;
  std::vector<double> x(n * k), beta(k), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double common = shared * f.normal();
    for (std::size_t j = 0; j < k; ++j) x[i * k + j] = common + f.normal();
  }
  for (double& b : beta) b = f.normal();
  for (std::size_t i = 0; i < n; ++i) {
    double m = 0.0;
    for (std::size_t j = 0; j < k; ++j) m += x[i * k + j] * beta[j];
    y[i] = m + 0.5 * f.normal();
  }
  Model model;
  model.name = name;
  Graph& g = model.graph;
  const std::size_t start = g.add_vector_params("beta", k);
  g.vector_normal_logp(start, k, 0.0, 1.0);
  const NodeId sigma = HalfNormal::prior_with_node_sigma(g, "sigma", g.add_constant(2.0));
  const NodeId mu = g.mat_vec_mul(g.store_matrix(x, n, k), start, k, std::nullopt);
  g.normal_obs_logp(mu, sigma, g.add_obs_data(y));
  model.u.resize(k + 1);
  for (std::size_t j = 0; j < k; ++j) model.u[j] = beta[j] + 0.05 * f.normal();
  model.u[k] = std::log(0.6);

  model.handwritten = [x, y, n, k](const double* u, double* grad) {
    const double* b = u;
    const double ls = u[k];
    const double sigma = std::exp(ls);
    double lp = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      lp += -kC0 - 0.5 * b[j] * b[j];
      grad[j] = -b[j];
    }
    const double inv_var = 1.0 / (sigma * sigma);
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = &x[i * k];
      double m = 0.0;
      for (std::size_t j = 0; j < k; ++j) m += row[j] * b[j];
      const double r = y[i] - m;
      ss += r * r;
      const double gr = r * inv_var;
      for (std::size_t j = 0; j < k; ++j) grad[j] += gr * row[j];
    }
    const double dn = static_cast<double>(n);
    lp += dn * (-kC0 - ls) - 0.5 * ss * inv_var;
    // Half-normal(2) prior of sigma plus the log-Jacobian ls.
    lp += std::log(2.0 / (kSqrt2Pi * 2.0)) - sigma * sigma / 8.0 + ls;
    grad[k] = ss * inv_var - dn - sigma * sigma / 4.0 + 1.0;
    return lp;
  };
  return model;
}

// y ~ normal(a + b1 x1 + b2 x2 + b3 x3, sigma), normal(0, 5) priors, half-normal(2) sigma.
Model regression_columns() {
  const std::size_t n = 10000;
  Fixture f;
  std::vector<std::vector<double>> xs(3, std::vector<double>(n));
  std::vector<double> y(n);
  for (auto& col : xs) {
    for (double& e : col) e = f.normal();
  }
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = 1.0 + 0.5 * xs[0][i] - 1.5 * xs[1][i] + 2.0 * xs[2][i] + 0.7 * f.normal();
  }
  Model model;
  model.name = "regression_columns";
  Graph& g = model.graph;
  std::vector<NodeId> coefs;
  const NodeId a = Normal::prior_with_nodes(g, "a", g.add_constant(0.0), g.add_constant(5.0));
  for (int j = 0; j < 3; ++j) {
    coefs.push_back(Normal::prior_with_nodes(g, "b" + std::to_string(j), g.add_constant(0.0),
                                             g.add_constant(5.0)));
  }
  const NodeId sigma = HalfNormal::prior_with_node_sigma(g, "sigma", g.add_constant(2.0));
  std::vector<std::size_t> cols;
  for (const auto& col : xs) cols.push_back(g.store_data_vec(col));
  const NodeId mu = g.fused_linear_mu(coefs, cols, a);
  g.normal_obs_logp(mu, sigma, g.add_obs_data(y));
  model.u = {1.02, 0.49, -1.51, 2.03, std::log(0.69)};

  model.handwritten = [xs, y, n](const double* u, double* grad) {
    const double a = u[0], b1 = u[1], b2 = u[2], b3 = u[3], ls = u[4];
    const double sigma = std::exp(ls);
    const double* x1 = xs[0].data();
    const double* x2 = xs[1].data();
    const double* x3 = xs[2].data();
    const double log5 = std::log(5.0);
    double lp = 0.0;
    for (int j = 0; j < 4; ++j) {
      lp += -0.5 * u[j] * u[j] / 25.0 - log5 - kC0;
      grad[j] = -u[j] / 25.0;
    }
    double ss = 0.0, g0 = 0.0, g1 = 0.0, g2 = 0.0, g3 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double r = y[i] - (a + b1 * x1[i] + b2 * x2[i] + b3 * x3[i]);
      ss += r * r;
      g0 += r;
      g1 += r * x1[i];
      g2 += r * x2[i];
      g3 += r * x3[i];
    }
    const double inv_var = 1.0 / (sigma * sigma);
    const double dn = static_cast<double>(n);
    lp += dn * (-kC0 - ls) - 0.5 * ss * inv_var;
    grad[0] += g0 * inv_var;
    grad[1] += g1 * inv_var;
    grad[2] += g2 * inv_var;
    grad[3] += g3 * inv_var;
    lp += std::log(2.0 / (kSqrt2Pi * 2.0)) - sigma * sigma / 8.0 + ls;
    grad[4] = ss * inv_var - dn - sigma * sigma / 4.0 + 1.0;
    return lp;
  };
  return model;
}

// Eight schools: mu ~ normal(0, 5), tau ~ half-normal(5), theta_j ~ normal(mu, tau),
// y_j ~ normal(theta_j, sigma_j), one likelihood of one observation per school.
Model hierarchical_8() {
  const std::vector<double> y = {28, 8, -3, 7, -1, 1, 18, 12};
  const std::vector<double> s = {15, 10, 16, 11, 9, 11, 10, 18};
  Model model;
  model.name = "hierarchical_8";
  Graph& g = model.graph;
  const NodeId mu = Normal::prior_with_nodes(g, "mu", g.add_constant(0.0), g.add_constant(5.0));
  const NodeId tau = HalfNormal::prior_with_node_sigma(g, "tau", g.add_constant(5.0));
  std::vector<NodeId> theta;
  for (int j = 0; j < 8; ++j) {
    theta.push_back(Normal::prior_with_nodes(g, "theta" + std::to_string(j), mu, tau));
  }
  for (int j = 0; j < 8; ++j) {
    const NodeId mean = g.scalar_broadcast(theta[static_cast<std::size_t>(j)]);
    g.normal_obs_logp(mean, g.add_constant(s[static_cast<std::size_t>(j)]),
                      g.add_obs_data({y[static_cast<std::size_t>(j)]}));
  }
  model.u = {4.4, std::log(3.6), 6.2, 4.9, 3.9, 4.8, 3.6, 4.0, 6.3, 4.9};

  model.handwritten = [y, s](const double* u, double* grad) {
    const double mu = u[0], ltau = u[1];
    const double tau = std::exp(ltau);
    const double inv_tau2 = 1.0 / (tau * tau);
    const double log_tau = std::log(tau);
    double lp = -0.5 * mu * mu / 25.0 - std::log(5.0) - kC0;
    double gmu = -mu / 25.0;
    double gtau = 0.0;
    lp += std::log(2.0 / (kSqrt2Pi * 5.0)) - tau * tau / 50.0 + ltau;
    const double gtau_prior = -tau * tau / 25.0 + 1.0;
    for (std::size_t j = 0; j < 8; ++j) {
      const double th = u[2 + j];
      const double d = th - mu;
      lp += -0.5 * d * d * inv_tau2 - log_tau - kC0;
      gmu += d * inv_tau2;
      gtau += d * d * inv_tau2 - 1.0;
      const double r = y[j] - th;
      lp += -0.5 * r * r / (s[j] * s[j]) - std::log(s[j]) - kC0;
      grad[2 + j] = -d * inv_tau2 + r / (s[j] * s[j]);
    }
    grad[0] = gmu;
    grad[1] = gtau + gtau_prior;
    return lp;
  };
  return model;
}

// Logistic regression: y_i ~ Bernoulli(logistic(alpha + x_i . beta)), alpha ~ normal(0, 2),
// beta_j ~ normal(0, 1), X of n rows by k columns.
Model logistic_regression(std::size_t n, std::size_t k) {
  Fixture f;
  std::vector<double> x(n * k), beta(k), y(n);
  for (double& e : x) e = f.normal();
  for (double& b : beta) b = 0.5 * f.normal();
  const double alpha = -0.3;
  for (std::size_t i = 0; i < n; ++i) {
    double eta = alpha;
    for (std::size_t j = 0; j < k; ++j) eta += x[i * k + j] * beta[j];
    y[i] = f.uniform() < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
  }
  Model model;
  model.name = "logistic_regression";
  Graph& g = model.graph;
  const NodeId a = Normal::prior_with_nodes(g, "alpha", g.add_constant(0.0), g.add_constant(2.0));
  const std::size_t start = g.add_vector_params("beta", k);
  g.vector_normal_logp(start, k, 0.0, 1.0);
  const NodeId eta = g.mat_vec_mul(g.store_matrix(x, n, k), start, k, a);
  g.obs_logp(LikelihoodFamily::BernoulliLogit, eta, {}, g.add_obs_data(y));
  model.u.resize(k + 1);
  model.u[0] = alpha + 0.05 * f.normal();
  for (std::size_t j = 0; j < k; ++j) model.u[1 + j] = beta[j] + 0.05 * f.normal();

  model.handwritten = [x, y, n, k](const double* u, double* grad) {
    const double a = u[0];
    const double* b = u + 1;
    double lp = -0.5 * a * a / 4.0 - std::log(2.0) - kC0;
    double ga = -a / 4.0;
    for (std::size_t j = 0; j < k; ++j) {
      lp += -kC0 - 0.5 * b[j] * b[j];
      grad[1 + j] = -b[j];
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = &x[i * k];
      double eta = a;
      for (std::size_t j = 0; j < k; ++j) eta += row[j] * b[j];
      // ln(1 + e^eta) and logistic(eta) from one exponential of -|eta|.
      const double e = std::exp(-std::abs(eta));
      const double softplus = std::max(eta, 0.0) + std::log1p(e);
      const double p = eta >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
      lp += y[i] * eta - softplus;
      const double r = y[i] - p;
      ga += r;
      for (std::size_t j = 0; j < k; ++j) grad[1 + j] += r * row[j];
    }
    grad[0] = ga;
    return lp;
  };
  return model;
}

// radon_county's shape: 85 counties of uneven size over 919 houses (in county order),
// log radon ~ normal(a[county] + beta floor, sigma_y), a_j ~ normal(mu_a, sigma_a),
// mu_a, beta ~ normal(0, 10), sigma_a, sigma_y ~ half-normal(1). The county term is an indexed
// gather, or (indexed = false) 85 scalar priors times 85 indicator columns in one fused linear
// mean, as the model compiles when written each way (a vector prior with parameters as mu and
// sigma, or one scalar prior per county). Other n and J give the same model over other counts
// of houses and counties (named ..._large).
Model radon_county(bool indexed, std::size_t n = 919, std::size_t J = 85) {
  Fixture f;
  std::vector<std::uint32_t> county(n);
  std::vector<double> floor(n), y(n), a(J);
  for (double& e : a) e = 1.3 + 0.3 * f.normal();
  for (std::size_t i = 0; i < n; ++i) {
    // Every county gets a house, the rest go mostly to the low-numbered ones.
    const double v = f.uniform();
    county[i] = i < J ? static_cast<std::uint32_t>(i) : static_cast<std::uint32_t>(J * v * v);
  }
  std::sort(county.begin(), county.end());  // listed county by county, as survey data are
  for (std::size_t i = 0; i < n; ++i) {
    floor[i] = f.uniform() < 0.2 ? 1.0 : 0.0;
    y[i] = a[county[i]] - 0.7 * floor[i] + 0.75 * f.normal();
  }
  Model model;
  model.name = indexed ? "radon_county_indexed" : "radon_county_indicators";
  if (n != 919) model.name += "_large";
  Graph& g = model.graph;
  const NodeId mu_a = Normal::prior_with_nodes(g, "mu_a", g.add_constant(0.0), g.add_constant(10.0));
  const NodeId sigma_a = HalfNormal::prior_with_node_sigma(g, "sigma_a", g.add_constant(1.0));
  NodeId mean = 0;
  std::size_t a_start = 0;
  std::vector<NodeId> coefs;
  std::vector<std::size_t> cols;
  if (indexed) {
    a_start = g.add_vector_params("a", J);
    g.vector_normal_hyper_logp(a_start, J, mu_a, sigma_a);
  } else {
    for (std::size_t j = 0; j < J; ++j) {
      coefs.push_back(Normal::prior_with_nodes(g, "a[" + std::to_string(j) + "]", mu_a, sigma_a));
      std::vector<double> c(n, 0.0);
      for (std::size_t i = 0; i < n; ++i) c[i] = county[i] == j ? 1.0 : 0.0;
      cols.push_back(g.store_data_vec(std::move(c)));
    }
  }
  const NodeId beta = Normal::prior_with_nodes(g, "beta", g.add_constant(0.0), g.add_constant(10.0));
  const NodeId sigma_y = HalfNormal::prior_with_node_sigma(g, "sigma_y", g.add_constant(1.0));
  if (indexed) {
    const NodeId rest = g.fused_linear_mu({beta}, {g.store_data_vec(floor)}, std::nullopt);
    mean = g.index_gather(county, a_start, J, std::nullopt, rest);
  } else {
    coefs.push_back(beta);
    cols.push_back(g.store_data_vec(floor));
    mean = g.fused_linear_mu(coefs, cols, std::nullopt);
  }
  g.normal_obs_logp(mean, sigma_y, g.add_obs_data(y));
  model.u = {1.2, std::log(0.3)};
  for (std::size_t j = 0; j < J; ++j) model.u.push_back(a[j] + 0.1 * f.normal());
  model.u.push_back(-0.6);
  model.u.push_back(std::log(0.8));

  model.handwritten = [county, floor, y, n, J](const double* u, double* grad) {
    const double mu_a = u[0], ls_a = u[1], b = u[J + 2], ls_y = u[J + 3];
    const double sa = std::exp(ls_a), sy = std::exp(ls_y);
    double lp = -0.5 * mu_a * mu_a / 100.0 - std::log(10.0) - kC0;
    double g_mu = -mu_a / 100.0;
    lp += std::log(2.0 / kSqrt2Pi) - 0.5 * sa * sa + ls_a;
    double g_la = 1.0 - sa * sa;
    const double inv_va = 1.0 / (sa * sa);
    for (std::size_t j = 0; j < J; ++j) {
      const double d = u[2 + j] - mu_a;
      lp += -0.5 * d * d * inv_va - ls_a - kC0;
      grad[2 + j] = -d * inv_va;
      g_mu += d * inv_va;
      g_la += d * d * inv_va - 1.0;
    }
    lp += -0.5 * b * b / 100.0 - std::log(10.0) - kC0;
    double g_b = -b / 100.0;
    lp += std::log(2.0 / kSqrt2Pi) - 0.5 * sy * sy + ls_y;
    const double inv_vy = 1.0 / (sy * sy);
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double r = y[i] - u[2 + county[i]] - b * floor[i];
      ss += r * r;
      grad[2 + county[i]] += r * inv_vy;
      g_b += r * floor[i] * inv_vy;
    }
    const double dn = static_cast<double>(n);
    lp += dn * (-kC0 - ls_y) - 0.5 * ss * inv_vy;
    grad[0] = g_mu;
    grad[1] = g_la;
    grad[J + 2] = g_b;
    grad[J + 3] = ss * inv_vy - dn + 1.0 - sy * sy;
    return lp;
  };
  return model;
}

// VORPEX_BENCH_CLOCK=thread times by this thread's processor time instead of the wall clock:
// figures of one thread that do not count the time it was descheduled, for comparisons on a
// busy machine (together with VORPEX_BENCH_SERIAL=1, so that no work runs on other threads).
bool g_thread_clock = false;

double now_ns() {
  if (g_thread_clock) {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  }
  return std::chrono::duration<double, std::nano>(Clock::now().time_since_epoch()).count();
}

// Median over repeats of the per-call time of f, each repeat timing a batch of calls.
double median_ns(const std::function<void()>& f, std::size_t batch, int repeats) {
  std::vector<double> per_call;
  for (int r = 0; r < repeats; ++r) {
    const double t0 = now_ns();
    for (std::size_t i = 0; i < batch; ++i) f();
    const double t1 = now_ns();
    per_call.push_back((t1 - t0) / static_cast<double>(batch));
  }
  std::sort(per_call.begin(), per_call.end());
  return per_call[per_call.size() / 2];
}

// Calls of f in a batch of about 2 ms, from one timed call.
std::size_t batch_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  const double once = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  return std::max<std::size_t>(1, static_cast<std::size_t>(2e6 / std::max(once, 1.0)));
}

volatile double g_sink = 0.0;
// VORPEX_BENCH_SERIAL=1: every evaluator works on the calling thread alone.
bool g_serial = false;

std::size_t run(Model& m) {
  const Graph& g = m.graph;
  const double c0 = now_ns();
  Evaluator ev(g);
  const double built = now_ns() - c0;
  if (g_serial) ev.parallel_entries = static_cast<std::size_t>(-1);
  std::vector<double> hand_grad(g.n_params, 0.0);

  // The two must compute the same thing.
  ev.compute(g, m.u.data());
  const double hand_lp = m.handwritten(m.u.data(), hand_grad.data());
  bool same = std::abs(ev.logp - hand_lp) <= 1e-8 * std::max(1.0, std::abs(hand_lp));
  for (std::size_t i = 0; i < g.n_params; ++i) {
    same = same && std::abs(ev.grad[i] - hand_grad[i]) <= 1e-8 * std::max(1.0, std::abs(hand_grad[i]));
  }
  if (!same) {
    std::fprintf(stderr, "gradient_cost: %s: evaluator and hand-written code disagree (%.17g vs %.17g)\n",
                 m.name.c_str(), ev.logp, hand_lp);
    std::exit(1);
  }

  constexpr std::size_t kCounted = 20;
  alloc_count::Window window;
  for (std::size_t i = 0; i < kCounted; ++i) ev.compute(g, m.u.data());
  const std::size_t allocations = (window.stop() + kCounted - 1) / kCounted;

  auto eval = [&] {
    ev.compute(g, m.u.data());
    g_sink = ev.logp + ev.grad[0];
  };
  auto hand = [&] { g_sink = m.handwritten(m.u.data(), hand_grad.data()) + hand_grad[0]; };
  const std::size_t batch = batch_of(eval), hand_batch = batch_of(hand);
  // Interleave the two so that both see the same machine state.
  std::vector<double> te, th;
  for (int round = 0; round < 5; ++round) {
    te.push_back(median_ns(eval, batch, 7));
    th.push_back(median_ns(hand, hand_batch, 7));
  }
  std::sort(te.begin(), te.end());
  std::sort(th.begin(), th.end());
  const double e = te[te.size() / 2], h = th[th.size() / 2];
  std::printf("gradient_cost model=%s evaluator_ns=%.0f handwritten_ns=%.0f ratio=%.3f\n",
              m.name.c_str(), e, h, e / h);
  if (m.read_bound) {
    // One read of the design matrix, interleaved with the evaluator as above.
    const MatrixData& x = g.matrices.front();
    auto read = [&] { g_sink = kernels::read_sum(x.data.data(), x.data.size()); };
    const std::size_t rb = batch_of(read);
    std::vector<double> tg, tr;
    for (int round = 0; round < 5; ++round) {
      tg.push_back(median_ns(eval, batch, 7));
      tr.push_back(median_ns(read, rb, 7));
    }
    std::sort(tg.begin(), tg.end());
    std::sort(tr.begin(), tr.end());
    const double t = tg[tg.size() / 2], r = tr[tr.size() / 2];
    std::printf("gradient_bound model=%s evaluator_ns=%.0f read_ns=%.0f ratio=%.3f\n",
                m.name.c_str(), t, r, t / r);
    // The same likelihood summed over the rows (sufficient statistics off): the one-pass kernel
    // every other family uses, against the same read.
    Evaluator rows(g, EvaluatorOptions{.sufficient_statistics = false});
    if (g_serial) rows.parallel_entries = static_cast<std::size_t>(-1);
    auto eval_rows = [&] {
      rows.compute(g, m.u.data());
      g_sink = rows.logp + rows.grad[0];
    };
    rows.compute(g, m.u.data());
    std::vector<double> tw, tr2;
    const std::size_t wb = batch_of(eval_rows);
    for (int round = 0; round < 5; ++round) {
      tw.push_back(median_ns(eval_rows, wb, 7));
      tr2.push_back(median_ns(read, rb, 7));
    }
    std::sort(tw.begin(), tw.end());
    std::sort(tr2.begin(), tr2.end());
    const double tw_m = tw[tw.size() / 2], r2 = tr2[tr2.size() / 2];
    std::printf("# pass over the rows: gradient_bound model=%s evaluator_ns=%.0f read_ns=%.0f "
                "ratio=%.3f\n",
                m.name.c_str(), tw_m, r2, tw_m / r2);
  }
  std::printf("# %s: evaluator built in %.0f ns\n", m.name.c_str(), built);
  std::fflush(stdout);
  if (allocations != 0) {
    std::fprintf(stderr, "gradient_cost: %s: %zu allocations per compute\n", m.name.c_str(),
                 allocations);
  }
  return allocations;
}

// One gradient on the calling thread alone against the same gradient with its row tasks on the
// pool, for normal regressions of growing size: where the split pays (wall clock).
void thread_split_sweep() {
  const std::size_t shapes[][2] = {{2000, 10}, {5000, 20}, {2000, 50}, {20000, 20}, {100000, 20}, {500000, 20}};
  for (const auto& shape : shapes) {
    Model m = regression_matrix("split", shape[0], shape[1]);
    const Graph& g = m.graph;
    Evaluator one(g), pooled(g);
    one.parallel_entries = static_cast<std::size_t>(-1);
    pooled.parallel_entries = 0;
    one.compute(g, m.u.data());
    const auto t0 = Clock::now();
    one.compute(g, m.u.data());
    const double once = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    const std::size_t batch =
        std::max<std::size_t>(1, static_cast<std::size_t>(2e6 / std::max(once, 1.0)));
    std::vector<double> t1, tp;
    for (int round = 0; round < 5; ++round) {
      t1.push_back(median_ns([&] { one.compute(g, m.u.data()); g_sink = one.logp; }, batch, 7));
      tp.push_back(median_ns([&] { pooled.compute(g, m.u.data()); g_sink = pooled.logp; }, batch, 7));
    }
    std::sort(t1.begin(), t1.end());
    std::sort(tp.begin(), tp.end());
    const double a = t1[t1.size() / 2], b = tp[tp.size() / 2];
    std::printf("gradient_threads n=%zu k=%zu entries=%zu one_thread_ns=%.0f pool_ns=%.0f speedup=%.3f\n",
                shape[0], shape[1], shape[0] * shape[1], a, b, a / b);
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace vorpex

int main() {
  using namespace vorpex;
  g_thread_clock = std::getenv("VORPEX_BENCH_CLOCK") != nullptr &&
                   std::string(std::getenv("VORPEX_BENCH_CLOCK")) == "thread";
  g_serial = std::getenv("VORPEX_BENCH_SERIAL") != nullptr &&
             std::string(std::getenv("VORPEX_BENCH_SERIAL")) == "1";
  std::printf("instruction_set=%s\n", kernels::isa_name(kernels::active_isa()));
  std::vector<Model> models;
  models.push_back(regression_matrix("regression_matrix", 1000, 10));
  models.push_back(regression_columns());
  models.push_back(hierarchical_8());
  models.push_back(regression_matrix("regression_large", 100000, 20));
  models.back().read_bound = true;
  models.push_back(regression_matrix("regression_wide", 2000, 50, 1.0));
  models.back().read_bound = true;
  models.push_back(logistic_regression(10000, 20));
  models.push_back(radon_county(true));
  models.push_back(radon_county(false));
  // The same model over rows that no longer fit in the first-level caches.
  models.push_back(radon_county(true, 200000, 2000));
  std::size_t worst = 0;
  for (Model& m : models) worst = std::max(worst, run(m));
  std::printf("allocations_per_compute=%zu\n", worst);
  if (!g_thread_clock) thread_split_sweep();
  return 0;
}
