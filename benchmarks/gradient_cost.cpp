// Gradient cost: Evaluator::compute against a hand-written log density and gradient of the same
// model, per model (normal regressions, eight schools, a logistic regression, radon by county
// with an index and with indicator columns, three GLMs: a hierarchical logistic regression, a
// Poisson GLMM and a wide logistic regression), the number of heap allocations one compute()
// makes, and for the large-data models and the GLMs the evaluator against one read of the data a
// gradient must read (the bound a one-pass gradient can reach). Arguments: run only the models
// whose names contain one of them; `threads` runs the thread measurements (one gradient split
// over the pool, chains against rows; see thread_split_sweep and chains_vs_rows); no argument
// runs every model, then the thread measurements.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "../core/tests/allocation_counter.hpp"
#include "autodiff.hpp"
#include "distributions.hpp"
#include "graph.hpp"
#include "kernels.hpp"
#include "ops/buffers.hpp"
#include "pool.hpp"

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
  // The data one gradient must read, as arrays of as many bytes (a 4-byte group index stands as
  // half as many doubles): when not empty, one read of them is timed against the evaluator.
  std::vector<std::vector<double>> reads;
  // The gathers the evaluator's one-pass step (ObsLinearMean) must take in; -1: not checked.
  int fused_gathers = -1;
};

// As many bytes as an index of n 4-byte entries, as doubles (ones, so no read meets a subnormal).
std::vector<double> index_bytes(std::size_t n) { return std::vector<double>((n + 1) / 2, 1.0); }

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
    county[i] = i < J ? static_cast<std::uint32_t>(i) : static_cast<std::uint32_t>(static_cast<double>(J) * v * v);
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

// ---- GLMs: each built as the compiler lowers its declaration, and written by hand as one chunked
// pass over the rows on the engine's data kernels (the same vector maths as the evaluator) ----

// Rows per chunk of the hand-written passes: a chunk's means and derivatives stay in the
// first-level cache between the kernels that write and read them.
constexpr std::size_t kChunkRows = 256;

// Sum of a[0..n) (times w[0..n) when w is given): the evaluator's four-partial-sum reductions.
double sum_rows(const double* a, const double* w, std::size_t n) {
  return w == nullptr ? ops::sum4(a, n) : ops::dot4(a, w, n);
}

// The group of each row, for the group terms of a hand-written pass. When the rows come sorted by
// group, `first` holds each group's first row (and the row count last), and a chunk is worked run
// by run: a group's entry is added to its run without a load per row, and the run's derivatives
// are summed in registers and added to the group's adjoint once. Otherwise each row gathers its
// group's entry and adds its derivative to the group's adjoint.
struct Groups {
  std::vector<std::uint32_t> index;
  std::vector<std::size_t> first;  // empty unless the rows are sorted by group

  Groups(std::vector<std::uint32_t> idx, std::size_t count) : index(std::move(idx)) {
    if (!std::is_sorted(index.begin(), index.end())) return;
    first.resize(count + 1);
    for (std::size_t j = 0; j <= count; ++j) {
      first[j] = static_cast<std::size_t>(
          std::lower_bound(index.begin(), index.end(), static_cast<std::uint32_t>(j)) -
          index.begin());
    }
  }

  // eta[i] += v[g] + vw[g] w[i] for the chunk's rows r0 + i, i < len, g their group; v or vw
  // may be null (then that term is absent), w is the chunk's part of the weight column.
  void add(const double* v, const double* vw, const double* w, std::size_t r0, std::size_t len,
           double* eta) const {
    if (first.empty()) {
      const std::uint32_t* g = index.data() + r0;
      if (v != nullptr && vw != nullptr) {
        for (std::size_t i = 0; i < len; ++i) eta[i] += v[g[i]] + vw[g[i]] * w[i];
      } else if (v != nullptr) {
        for (std::size_t i = 0; i < len; ++i) eta[i] += v[g[i]];
      } else {
        for (std::size_t i = 0; i < len; ++i) eta[i] += vw[g[i]] * w[i];
      }
      return;
    }
    for (std::size_t j = index[r0], lo = r0; lo < r0 + len; ++j) {
      const std::size_t hi = std::min(first[j + 1], r0 + len);
      const double c = v != nullptr ? v[j] : 0.0, cw = vw != nullptr ? vw[j] : 0.0;
      if (vw != nullptr) {
        for (std::size_t i = lo - r0; i < hi - r0; ++i) eta[i] += c + cw * w[i];
      } else {
        for (std::size_t i = lo - r0; i < hi - r0; ++i) eta[i] += c;
      }
      lo = hi;
    }
  }

  // out[g] += d[i] and out_w[g] += d[i] w[i] over the chunk's rows (either output may be null).
  void scatter(const double* d, const double* w, std::size_t r0, std::size_t len, double* out,
               double* out_w) const {
    if (first.empty()) {
      const std::uint32_t* g = index.data() + r0;
      if (out != nullptr && out_w != nullptr) {
        for (std::size_t i = 0; i < len; ++i) {
          out[g[i]] += d[i];
          out_w[g[i]] += d[i] * w[i];
        }
      } else if (out != nullptr) {
        for (std::size_t i = 0; i < len; ++i) out[g[i]] += d[i];
      } else {
        for (std::size_t i = 0; i < len; ++i) out_w[g[i]] += d[i] * w[i];
      }
      return;
    }
    for (std::size_t j = index[r0], lo = r0; lo < r0 + len; ++j) {
      const std::size_t hi = std::min(first[j + 1], r0 + len);
      if (out != nullptr) out[j] += sum_rows(d + (lo - r0), nullptr, hi - lo);
      if (out_w != nullptr) out_w[j] += sum_rows(d + (lo - r0), w + (lo - r0), hi - lo);
      lo = hi;
    }
  }
};

// Group sizes proportional to exp(normal(0, spread)), each at least `least`, summing to n.
std::vector<std::size_t> uneven_sizes(Fixture& f, std::size_t n, std::size_t groups,
                                      std::size_t least, double spread) {
  std::vector<double> w(groups);
  for (double& e : w) e = std::exp(spread * f.normal());
  const double total = std::accumulate(w.begin(), w.end(), 0.0);
  const auto spare = static_cast<double>(n - least * groups);
  std::vector<std::size_t> sizes(groups);
  std::size_t used = 0;
  for (std::size_t j = 0; j < groups; ++j) {
    sizes[j] = least + static_cast<std::size_t>(spare * w[j] / total);
    used += sizes[j];
  }
  for (std::size_t j = 0; used < n; ++j, ++used) ++sizes[j % groups];
  return sizes;
}

// A permutation of 0 .. n-1 (Fisher-Yates on the fixture's numbers).
std::vector<std::size_t> permutation(Fixture& f, std::size_t n) {
  std::vector<std::size_t> p(n);
  std::iota(p.begin(), p.end(), std::size_t{0});
  for (std::size_t i = n; i > 1; --i) {
    const auto j = std::min(i - 1, static_cast<std::size_t>(f.uniform() * static_cast<double>(i)));
    std::swap(p[i - 1], p[j]);
  }
  return p;
}

// A Poisson count of rate `rate` (products of uniforms; the fixtures' rates are small).
double poisson_count(Fixture& f, double rate) {
  const double limit = std::exp(-rate);
  double p = f.uniform(), k = 0.0;
  while (p > limit) {
    p *= f.uniform();
    k += 1.0;
  }
  return k;
}

double logistic(double eta) { return 1.0 / (1.0 + std::exp(-eta)); }

// Hierarchical logistic regression: 6000 rows in 60 groups of uneven size (proportional to
// exp(normal(0, 0.8)), at least 10 rows each), 3 predictors X ~ normal(0, 1); alpha ~ normal(0,
// 2.5), beta ~ normal(0, 1), sigma_a ~ half-normal(1), group intercepts a = sigma_a z with
// z ~ normal(0, 1) (non-centred); y ~ Bernoulli-logit(alpha + a[group] + X beta). The rows come
// group by group, or (shuffled) in a random order: the same data set, and the same position.
Model glm_hier_logistic(bool shuffled) {
  constexpr std::size_t n = 6000, J = 60, k = 3;
  Fixture f;
  const std::vector<std::size_t> sizes = uneven_sizes(f, n, J, 10, 0.8);
  std::vector<std::uint32_t> group(n);
  for (std::size_t j = 0, i = 0; j < J; ++j) {
    for (std::size_t r = 0; r < sizes[j]; ++r) group[i++] = static_cast<std::uint32_t>(j);
  }
  const double alpha = -0.4, sigma_a = 0.7;
  const double beta[k] = {0.8, -0.5, 0.3};
  std::vector<double> x(n * k), y(n), a(J);
  for (double& e : a) e = sigma_a * f.normal();
  for (double& e : x) e = f.normal();
  for (std::size_t i = 0; i < n; ++i) {
    double eta = alpha + a[group[i]];
    for (std::size_t j = 0; j < k; ++j) eta += x[i * k + j] * beta[j];
    y[i] = f.uniform() < logistic(eta) ? 1.0 : 0.0;
  }
  Model model;
  model.u = {alpha + 0.05 * f.normal()};
  for (double b : beta) model.u.push_back(b + 0.05 * f.normal());
  model.u.push_back(std::log(sigma_a) + 0.05 * f.normal());
  for (double e : a) model.u.push_back(e / sigma_a + 0.1 * f.normal());
  if (shuffled) {
    const std::vector<std::size_t> p = permutation(f, n);
    std::vector<std::uint32_t> g2(n);
    std::vector<double> x2(n * k), y2(n);
    for (std::size_t i = 0; i < n; ++i) {
      g2[i] = group[p[i]];
      y2[i] = y[p[i]];
      std::copy_n(&x[p[i] * k], k, &x2[i * k]);
    }
    group = std::move(g2);
    x = std::move(x2);
    y = std::move(y2);
  }
  model.name = shuffled ? "glm_hier_logistic_shuffled" : "glm_hier_logistic";
  // As the compiler lowers alpha ~ normal(0, 2.5), beta ~ normal(0, 1) (3), sigma_a ~
  // half-normal(1), a ~ normal(0, sigma_a) (60, noncentered=True) and
  // bernoulli_logit(alpha + a["group"] + beta @ "X"): the sum's other terms first (the intercept
  // broadcast over the product), then the gather of a's entries 0 + sigma_a z built over them.
  Graph& g = model.graph;
  const NodeId alpha_node =
      Normal::prior_with_nodes(g, "alpha", g.add_constant(0.0), g.add_constant(2.5));
  const std::size_t b_start = g.add_vector_params("beta", k);
  g.vector_normal_logp(b_start, k, 0.0, 1.0);
  const std::size_t s_coord = g.n_params;
  const NodeId sigma = HalfNormal::prior_with_node_sigma(g, "sigma_a", g.add_constant(1.0));
  const NodeId loc = g.add_constant(0.0);
  const std::size_t z_start = g.add_vector_params_with_transform(
      "a", J, Transform::affine(kNoCoord, 0.0, s_coord, 0.0));
  g.vector_normal_logp(z_start, J, 0.0, 1.0);
  const NodeId prod = g.mat_vec_mul(g.store_matrix(x, n, k), b_start, k, std::nullopt);
  const NodeId rest = g.scalar_broadcast_add(alpha_node, prod);
  const NodeId eta = g.index_gather(group, z_start, J, std::nullopt, rest, std::pair{loc, sigma});
  g.obs_logp(LikelihoodFamily::BernoulliLogit, eta, {}, g.add_obs_data(y));
  model.reads = {x, y, index_bytes(n)};
  model.fused_gathers = 1;

  // u: alpha, beta (3), ln sigma_a, z (60).
  model.handwritten = [x, y, groups = Groups(group, J), kt = &kernels::active(),
                       av = std::vector<double>(J), ga = std::vector<double>(J)](
                          const double* u, double* grad) mutable {
    const double alpha = u[0], ls = u[1 + k], s = std::exp(ls);
    const double* beta = u + 1;
    const double* z = u + 2 + k;
    double lp = -0.5 * alpha * alpha / 6.25 - std::log(2.5) - kC0;
    double g_alpha = -alpha / 6.25;
    for (std::size_t j = 0; j < k; ++j) {
      lp += -kC0 - 0.5 * beta[j] * beta[j];
      grad[1 + j] = -beta[j];
    }
    // Half-normal(1) of sigma_a plus the log-Jacobian ln sigma_a.
    lp += std::log(2.0 / kSqrt2Pi) - 0.5 * s * s + ls;
    double g_ls = 1.0 - s * s;
    for (std::size_t j = 0; j < J; ++j) {
      lp += -kC0 - 0.5 * z[j] * z[j];
      av[j] = s * z[j];
      ga[j] = 0.0;
    }
    double eta[kChunkRows], d[kChunkRows];
    for (std::size_t r0 = 0; r0 < n; r0 += kChunkRows) {
      const std::size_t len = std::min(kChunkRows, n - r0);
      const double* xr = x.data() + r0 * k;
      kt->dot_rows(xr, k, len, beta, alpha, eta);
      groups.add(av.data(), nullptr, nullptr, r0, len, eta);
      lp += kt->bernoulli_logit_rows(y.data() + r0, eta, len, d);
      kt->acc_rows_t(xr, k, len, d, grad + 1);
      g_alpha += sum_rows(d, nullptr, len);
      groups.scatter(d, nullptr, r0, len, ga.data(), nullptr);
    }
    // a_j = s z_j: d/dz_j gains s G_j and d/d ln s gains s sum_j z_j G_j.
    double zg = 0.0;
    for (std::size_t j = 0; j < J; ++j) {
      grad[2 + k + j] = -z[j] + s * ga[j];
      zg += z[j] * ga[j];
    }
    grad[0] = g_alpha;
    grad[1 + k] = g_ls + s * zg;
    return lp;
  };
  return model;
}

// Poisson GLMM: 5000 rows in 100 groups of even expected size (each row's group drawn at random,
// every group with at least one row; rows in no group order), a row-level predictor x ~
// normal(0, 1); alpha ~ normal(0, 2.5), beta ~ normal(0, 1), sigma_a, sigma_b ~ half-normal(1),
// varying intercepts a = sigma_a z_a and slopes b = sigma_b z_b (non-centred, 100 each);
// y ~ Poisson-log(alpha + beta x + a[group] + b[group] x), counts of mean about 4.
Model glm_poisson_glmm() {
  constexpr std::size_t n = 5000, J = 100;
  Fixture f;
  std::vector<std::uint32_t> group(n);
  for (std::size_t i = 0; i < n; ++i) {
    group[i] = static_cast<std::uint32_t>(
        i < J ? i : std::min(J - 1, static_cast<std::size_t>(f.uniform() * J)));
  }
  const std::vector<std::size_t> p = permutation(f, n);
  std::vector<std::uint32_t> ordered = group;
  for (std::size_t i = 0; i < n; ++i) group[i] = ordered[p[i]];
  const double alpha = 1.2, beta = 0.3, sigma_a = 0.4, sigma_b = 0.2;
  std::vector<double> x(n), y(n), a(J), b(J);
  for (double& e : a) e = sigma_a * f.normal();
  for (double& e : b) e = sigma_b * f.normal();
  for (double& e : x) e = f.normal();
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = poisson_count(f, std::exp(alpha + beta * x[i] + a[group[i]] + b[group[i]] * x[i]));
  }
  Model model;
  model.name = "glm_poisson_glmm";
  model.u = {alpha + 0.03 * f.normal(), beta + 0.03 * f.normal(),
             std::log(sigma_a) + 0.05 * f.normal(), std::log(sigma_b) + 0.05 * f.normal()};
  for (double e : a) model.u.push_back(e / sigma_a + 0.1 * f.normal());
  for (double e : b) model.u.push_back(e / sigma_b + 0.1 * f.normal());
  // As the compiler lowers the priors above (a and b with noncentered=True) and
  // poisson_log(alpha + beta * "x" + a["group"] + b["group"] * "x"): the linear terms as one
  // fused mean, then the two gathers in order, each built over the last. The compiler stores
  // the weight column of b["group"] * "x" apart from the linear term's copy of x, and each
  // gather keeps its own copy of the group index, as here.
  Graph& g = model.graph;
  const NodeId alpha_node =
      Normal::prior_with_nodes(g, "alpha", g.add_constant(0.0), g.add_constant(2.5));
  const NodeId beta_node =
      Normal::prior_with_nodes(g, "beta", g.add_constant(0.0), g.add_constant(1.0));
  const std::size_t sa_coord = g.n_params;
  const NodeId sa = HalfNormal::prior_with_node_sigma(g, "sigma_a", g.add_constant(1.0));
  const std::size_t sb_coord = g.n_params;
  const NodeId sb = HalfNormal::prior_with_node_sigma(g, "sigma_b", g.add_constant(1.0));
  const NodeId loc_a = g.add_constant(0.0);
  const std::size_t za = g.add_vector_params_with_transform(
      "a", J, Transform::affine(kNoCoord, 0.0, sa_coord, 0.0));
  g.vector_normal_logp(za, J, 0.0, 1.0);
  const NodeId loc_b = g.add_constant(0.0);
  const std::size_t zb = g.add_vector_params_with_transform(
      "b", J, Transform::affine(kNoCoord, 0.0, sb_coord, 0.0));
  g.vector_normal_logp(zb, J, 0.0, 1.0);
  const NodeId rest = g.fused_linear_mu({beta_node}, {g.store_data_vec(x)}, alpha_node);
  const NodeId with_a = g.index_gather(group, za, J, std::nullopt, rest, std::pair{loc_a, sa});
  const NodeId eta =
      g.index_gather(group, zb, J, g.store_data_vec(x), with_a, std::pair{loc_b, sb});
  g.obs_logp(LikelihoodFamily::PoissonLog, eta, {}, g.add_obs_data(y));
  model.reads = {x, y, index_bytes(n)};
  model.fused_gathers = 2;

  // -sum ln y_i!: data alone, summed once.
  double obs_constant = 0.0;
  for (double v : y) obs_constant -= std::lgamma(v + 1.0);
  // u: alpha, beta, ln sigma_a, ln sigma_b, z_a (100), z_b (100).
  model.handwritten = [x, y, obs_constant, groups = Groups(group, J), kt = &kernels::active(),
                       av = std::vector<double>(J), bv = std::vector<double>(J),
                       ga = std::vector<double>(J), gb = std::vector<double>(J)](
                          const double* u, double* grad) mutable {
    const double alpha = u[0], beta = u[1], la = u[2], lb = u[3];
    const double sa = std::exp(la), sb = std::exp(lb);
    const double* za = u + 4;
    const double* zb = u + 4 + J;
    double lp = obs_constant - 0.5 * alpha * alpha / 6.25 - std::log(2.5) - kC0;
    lp += -kC0 - 0.5 * beta * beta;
    double g_alpha = -alpha / 6.25, g_beta = -beta;
    lp += 2.0 * std::log(2.0 / kSqrt2Pi) - 0.5 * (sa * sa + sb * sb) + la + lb;
    double g_la = 1.0 - sa * sa, g_lb = 1.0 - sb * sb;
    for (std::size_t j = 0; j < J; ++j) {
      lp += -2.0 * kC0 - 0.5 * (za[j] * za[j] + zb[j] * zb[j]);
      av[j] = sa * za[j];
      bv[j] = sb * zb[j];
      ga[j] = 0.0;
      gb[j] = 0.0;
    }
    double eta[kChunkRows], d[kChunkRows];
    for (std::size_t r0 = 0; r0 < n; r0 += kChunkRows) {
      const std::size_t len = std::min(kChunkRows, n - r0);
      const double* xr = x.data() + r0;
      for (std::size_t i = 0; i < len; ++i) eta[i] = alpha + beta * xr[i];
      groups.add(av.data(), bv.data(), xr, r0, len, eta);
      lp += kt->poisson_log_rows(y.data() + r0, eta, len, d);
      g_alpha += sum_rows(d, nullptr, len);
      g_beta += sum_rows(d, xr, len);
      groups.scatter(d, xr, r0, len, ga.data(), gb.data());
    }
    double zga = 0.0, zgb = 0.0;
    for (std::size_t j = 0; j < J; ++j) {
      grad[4 + j] = -za[j] + sa * ga[j];
      grad[4 + J + j] = -zb[j] + sb * gb[j];
      zga += za[j] * ga[j];
      zgb += zb[j] * gb[j];
    }
    grad[0] = g_alpha;
    grad[1] = g_beta;
    grad[2] = g_la + sa * zga;
    grad[3] = g_lb + sb * zgb;
    return lp;
  };
  return model;
}

// Wide logistic regression: 20000 rows, 30 predictors of unit variance and pairwise correlation
// 0.5 (a factor shared by a row's predictors); alpha ~ normal(0, 2.5), beta ~ normal(0, 1) (30);
// y ~ Bernoulli-logit(alpha + X beta), compiled as bernoulli_logit(alpha + beta @ "X") is.
Model glm_logistic_wide() {
  constexpr std::size_t n = 20000, k = 30;
  Fixture f;
  const double half = std::sqrt(0.5);
  std::vector<double> x(n * k), y(n), beta(k);
  for (std::size_t i = 0; i < n; ++i) {
    const double common = f.normal();
    for (std::size_t j = 0; j < k; ++j) x[i * k + j] = half * (common + f.normal());
  }
  for (double& e : beta) e = 0.15 * f.normal();
  const double alpha = 0.2;
  for (std::size_t i = 0; i < n; ++i) {
    double eta = alpha;
    for (std::size_t j = 0; j < k; ++j) eta += x[i * k + j] * beta[j];
    y[i] = f.uniform() < logistic(eta) ? 1.0 : 0.0;
  }
  Model model;
  model.name = "glm_logistic_wide";
  model.u = {alpha + 0.03 * f.normal()};
  for (double e : beta) model.u.push_back(e + 0.03 * f.normal());
  Graph& g = model.graph;
  const NodeId alpha_node =
      Normal::prior_with_nodes(g, "alpha", g.add_constant(0.0), g.add_constant(2.5));
  const std::size_t b_start = g.add_vector_params("beta", k);
  g.vector_normal_logp(b_start, k, 0.0, 1.0);
  const NodeId prod = g.mat_vec_mul(g.store_matrix(x, n, k), b_start, k, std::nullopt);
  g.obs_logp(LikelihoodFamily::BernoulliLogit, g.scalar_broadcast_add(alpha_node, prod), {},
             g.add_obs_data(y));
  model.reads = {x, y};
  model.fused_gathers = 0;

  // u: alpha, beta (30).
  model.handwritten = [x, y, kt = &kernels::active()](const double* u, double* grad) {
    const double alpha = u[0];
    const double* beta = u + 1;
    double lp = -0.5 * alpha * alpha / 6.25 - std::log(2.5) - kC0;
    double g_alpha = -alpha / 6.25;
    for (std::size_t j = 0; j < k; ++j) {
      lp += -kC0 - 0.5 * beta[j] * beta[j];
      grad[1 + j] = -beta[j];
    }
    double eta[kChunkRows], d[kChunkRows];
    for (std::size_t r0 = 0; r0 < n; r0 += kChunkRows) {
      const std::size_t len = std::min(kChunkRows, n - r0);
      const double* xr = x.data() + r0 * k;
      kt->dot_rows(xr, k, len, beta, alpha, eta);
      lp += kt->bernoulli_logit_rows(y.data() + r0, eta, len, d);
      kt->acc_rows_t(xr, k, len, d, grad + 1);
      g_alpha += sum_rows(d, nullptr, len);
    }
    grad[0] = g_alpha;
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

// The evaluator's program for a model that must be one pass over the rows: one ObsLinearMean
// step taking in the model's gathers, and no other step over the rows. Prints what it found; a
// model taken otherwise is reported on stderr (its figures then time that other program).
void report_program(const Model& m, const Evaluator& ev) {
  const std::size_t rows = m.graph.obs_data.front().size();
  std::size_t passes = 0, product = 0, terms = 0, gathers = 0, other = 0;
  for (const EvalStep& st : ev.steps) {
    if (st.code == StepCode::ObsLinearMean) {
      const LinearMeanPlan& p = ev.linear_means[st.index];
      ++passes;
      product += p.matrix == static_cast<std::size_t>(-1) ? 0 : p.count;
      terms += p.term_count;
      gathers += p.gather_count;
    } else if (st.rows == rows) {
      ++other;
    }
  }
  std::printf("# %s: program of %zu steps: %zu one-pass likelihood step(s) (product of %zu "
              "columns, %zu column terms, %zu gathers), %zu other step(s) over the %zu rows\n",
              m.name.c_str(), ev.steps.size(), passes, product, terms, gathers, other, rows);
  if (passes != 1 || gathers != static_cast<std::size_t>(m.fused_gathers) || other != 0) {
    std::fprintf(stderr, "gradient_cost: %s: the evaluator does not take the model in one pass "
                 "with its %d gathers\n", m.name.c_str(), m.fused_gathers);
  }
}

std::size_t run(Model& m) {
  const Graph& g = m.graph;
  const double c0 = now_ns();
  Evaluator ev(g);
  const double built = now_ns() - c0;
  if (g_serial) ev.parallel_entries = static_cast<std::size_t>(-1);
  if (m.fused_gathers >= 0) report_program(m, ev);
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
  // One read of the data a gradient must read, interleaved with the evaluator as above.
  auto read = [&] {
    double t = 0.0;
    for (const std::vector<double>& a : m.reads) t += kernels::read_sum(a.data(), a.size());
    g_sink = t;
  };
  const std::size_t rb = m.reads.empty() ? 0 : batch_of(read);
  if (!m.reads.empty()) {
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
  }
  if (!m.reads.empty() && !g.normal_obs_predictors().empty()) {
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

// A GLM over a design matrix for the thread measurements: n rows, k predictors X ~ normal(0, 1),
// alpha ~ normal(0, 2), beta ~ normal(0, 1), y ~ Bernoulli-logit or Poisson-log(alpha + X beta)
// (coefficients of scale 1 / sqrt(k), so the linear predictor has about unit variance and the
// Poisson counts a mean of about 4). Named family_nxk; no hand-written gradient.
Model glm_matrix(LikelihoodFamily family, std::size_t n, std::size_t k) {
  const bool poisson = family == LikelihoodFamily::PoissonLog;
  Fixture f;
  std::vector<double> x(n * k), beta(k), y(n);
  for (double& e : x) e = f.normal();
  const double scale = 1.0 / std::sqrt(static_cast<double>(k));
  for (double& b : beta) b = (poisson ? 0.5 : 1.0) * scale * f.normal();
  const double alpha = poisson ? 1.2 : -0.3;
  for (std::size_t i = 0; i < n; ++i) {
    double eta = alpha;
    for (std::size_t j = 0; j < k; ++j) eta += x[i * k + j] * beta[j];
    y[i] = poisson ? poisson_count(f, std::exp(eta)) : (f.uniform() < logistic(eta) ? 1.0 : 0.0);
  }
  Model model;
  model.name = (poisson ? "poisson_" : "logistic_") + std::to_string(n) + "x" + std::to_string(k);
  Graph& g = model.graph;
  const NodeId a = Normal::prior_with_nodes(g, "alpha", g.add_constant(0.0), g.add_constant(2.0));
  const std::size_t start = g.add_vector_params("beta", k);
  g.vector_normal_logp(start, k, 0.0, 1.0);
  const NodeId eta = g.mat_vec_mul(g.store_matrix(x, n, k), start, k, a);
  g.obs_logp(family, eta, {}, g.add_obs_data(y));
  model.u.resize(k + 1);
  model.u[0] = alpha + 0.05 * f.normal();
  for (std::size_t j = 0; j < k; ++j) model.u[1 + j] = beta[j] + 0.05 * scale * f.normal();
  return model;
}

// The one-pass likelihood step's size as the evaluator weighs it against parallel_entries
// (rows times product columns, column terms and gathers), and its number of row tasks.
std::pair<std::size_t, std::size_t> linear_mean_size(const Evaluator& ev) {
  std::size_t entries = 0, tasks = 0;
  for (const EvalStep& st : ev.steps) {
    if (st.code != StepCode::ObsLinearMean) continue;
    const LinearMeanPlan& p = ev.linear_means[st.index];
    entries += p.rows * (p.count + p.term_count + p.gather_count);
    tasks += p.tasks;
  }
  return {entries, tasks};
}

double wall_ns() {
  return std::chrono::duration<double, std::nano>(Clock::now().time_since_epoch()).count();
}

// Processor time of the whole process (every thread).
double process_ns() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The cores this process gets at the moment: two pool tasks of a few milliseconds of arithmetic
// each, their processor time over the wall clock (2 on an idle two-core machine, near 1 when
// other processes hold a core). Printed beside the thread measurements, which mean little when
// it is far below the core count.
double cores_now() {
  const double w0 = wall_ns(), c0 = process_ns();
  pool::parallel_for(2, [](std::size_t t) {
    double a = 1.0 + static_cast<double>(t);
    for (int i = 0; i < 2000000; ++i) a = a * 0.999999 + 1e-7;
    g_sink = a;
  });
  return (process_ns() - c0) / (wall_ns() - w0);
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr std::size_t kNever = static_cast<std::size_t>(-1);

// The GLMs of the thread measurements: Bernoulli-logit and Poisson-log regressions from 2000 x 10
// to 200000 x 20 entries (and narrow ones, whose rows cost mostly their exp or log), then the
// four GLMs of the model list.
std::vector<std::function<Model()>> thread_models() {
  std::vector<std::function<Model()>> out;
  const std::size_t shapes[][2] = {{2000, 10},  {5000, 20},   {20000, 3},   {20000, 20},
                                   {50000, 20}, {100000, 3},  {100000, 20}, {200000, 20}};
  for (const LikelihoodFamily fam : {LikelihoodFamily::BernoulliLogit, LikelihoodFamily::PoissonLog}) {
    for (const auto& s : shapes) out.push_back([fam, s] { return glm_matrix(fam, s[0], s[1]); });
  }
  out.push_back([] { return glm_hier_logistic(false); });
  out.push_back([] { return glm_hier_logistic(true); });
  out.push_back(glm_poisson_glmm);
  out.push_back(glm_logistic_wide);
  return out;
}

// One gradient on the calling thread alone against the same gradient with its row tasks on the
// pool (parallel_entries kNever against 0), per GLM: where the split pays for one chain (wall
// clock, medians of five rounds of seven batches of about 2 ms), with the processor time of all
// threads a split gradient costs and the cores the process got (cores_now).
void thread_split_sweep(const std::vector<std::function<Model()>>& models) {
  for (const auto& make : models) {
    Model m = make();
    const Graph& g = m.graph;
    Evaluator one(g), pooled(g);
    one.parallel_entries = kNever;
    pooled.parallel_entries = 0;
    one.compute(g, m.u.data());
    pooled.compute(g, m.u.data());
    if (one.logp != pooled.logp || one.grad != pooled.grad) {
      std::fprintf(stderr, "gradient_cost: %s: the split gradient differs (%.17g vs %.17g)\n",
                   m.name.c_str(), pooled.logp, one.logp);
      std::exit(1);
    }
    const auto [entries, tasks] = linear_mean_size(one);
    const std::size_t batch = batch_of([&] { one.compute(g, m.u.data()); });
    std::vector<double> t1, tp, cores;
    for (int round = 0; round < 5; ++round) {
      cores.push_back(cores_now());
      t1.push_back(median_ns([&] { one.compute(g, m.u.data()); g_sink = one.logp; }, batch, 7));
      tp.push_back(median_ns([&] { pooled.compute(g, m.u.data()); g_sink = pooled.logp; }, batch, 7));
    }
    std::sort(t1.begin(), t1.end());
    std::sort(tp.begin(), tp.end());
    const double a = t1[t1.size() / 2], b = tp[tp.size() / 2];
    // The processor time (every thread of the process) a split gradient costs.
    const double c0 = process_ns();
    for (std::size_t i = 0; i < 7 * batch; ++i) pooled.compute(g, m.u.data());
    const double pool_cpu = (process_ns() - c0) / static_cast<double>(7 * batch);
    std::printf("gradient_threads model=%s rows=%zu entries=%zu tasks=%zu one_thread_ns=%.0f "
                "pool_ns=%.0f speedup=%.3f pool_cpu_ns=%.0f cores_now=%.2f\n",
                m.name.c_str(), g.obs_data.front().size(), entries, tasks, a, b, a / b, pool_cpu,
                median_of(cores));
    std::fflush(stdout);
  }
}

// Chains against rows: `chains` chains of G gradients each, every chain at its own position,
// timed on the wall clock over the whole run in three arrangements:
//   chains: the chains as tasks of one pool map (as the sampler runs them), each evaluator on
//           its own thread (parallel_entries kNever);
//   rows:   the chains one after another on the calling thread, one evaluator whose row tasks
//           go to the pool (parallel_entries 0);
//   nested: the chains as pool tasks with row tasks on the pool too (parallel_entries 0): what
//           the sampler does when the threshold is below the model's entries. A chain's row map
//           finding every worker busy runs its tasks on the chain's own thread.
// Nanoseconds per gradient, medians over five rounds (the three interleaved) with their least
// and greatest, and the processor time of all threads per gradient: with every core busy (more
// chains than cores, or other processes), throughput follows that figure rather than the wall
// clock. Every arrangement must give each chain the bits its own serial evaluator gives.
void chains_vs_rows(const std::vector<std::function<Model()>>& models) {
  const std::size_t cores = pool::size();
  for (const auto& make : models) {
    Model m = make();
    const Graph& g = m.graph;
    Evaluator probe(g);
    probe.parallel_entries = kNever;
    const auto [entries, tasks] = linear_mean_size(probe);
    probe.compute(g, m.u.data());
    const double once = median_ns([&] { probe.compute(g, m.u.data()); }, batch_of([&] {
                                    probe.compute(g, m.u.data());
                                  }), 7);
    for (const std::size_t chains : {std::size_t{4}, std::size_t{2}, std::size_t{1}}) {
      // Positions: the model's, moved by a chain's own small offsets.
      std::vector<std::vector<double>> pos(chains, m.u);
      std::vector<double> expect(chains);
      std::vector<std::vector<double>> expect_grad(chains);
      Fixture f;
      for (std::size_t c = 0; c < chains; ++c) {
        for (double& e : pos[c]) e += 0.02 * f.normal();
        probe.compute(g, pos[c].data());
        expect[c] = probe.logp;
        expect_grad[c] = probe.grad;
      }
      // About 0.15 s of one thread's work per arrangement and round.
      const std::size_t grads = std::max<std::size_t>(
          2, static_cast<std::size_t>(1.5e8 / (once * static_cast<double>(chains))));
      std::vector<std::unique_ptr<Evaluator>> own, nested;
      for (std::size_t c = 0; c < chains; ++c) {
        own.push_back(std::make_unique<Evaluator>(g));
        own.back()->parallel_entries = kNever;
        nested.push_back(std::make_unique<Evaluator>(g));
        nested.back()->parallel_entries = 0;
      }
      Evaluator split(g);
      split.parallel_entries = 0;
      std::vector<double> got(chains);
      std::vector<std::vector<double>> got_grad(chains);
      auto check = [&](const char* how) {
        for (std::size_t c = 0; c < chains; ++c) {
          if (got[c] != expect[c] || got_grad[c] != expect_grad[c]) {
            std::fprintf(stderr, "gradient_cost: %s: chain %zu differs under %s (%.17g vs %.17g)\n",
                         m.name.c_str(), c, how, got[c], expect[c]);
            std::exit(1);
          }
        }
      };
      auto run_chain = [&](Evaluator& ev, std::size_t c) {
        for (std::size_t i = 0; i < grads; ++i) ev.compute(g, pos[c].data());
        got[c] = ev.logp;
        got_grad[c] = ev.grad;
      };
      const double per = 1.0 / static_cast<double>(chains * grads);
      // Wall clock and the process's processor time (all its threads) per gradient.
      std::vector<double> ta, tb, tc, ca, cb, cc, seen;
      auto timed = [&](std::vector<double>& wall, std::vector<double>& cpu, const char* how,
                       const std::function<void()>& work) {
        const double w0 = wall_ns(), c0 = process_ns();
        work();
        wall.push_back((wall_ns() - w0) * per);
        cpu.push_back((process_ns() - c0) * per);
        check(how);
      };
      for (int round = 0; round < 5; ++round) {
        seen.push_back(cores_now());
        timed(ta, ca, "chains", [&] {
          pool::parallel_for(chains, [&](std::size_t c) { run_chain(*own[c], c); });
        });
        timed(tb, cb, "rows", [&] {
          for (std::size_t c = 0; c < chains; ++c) run_chain(split, c);
        });
        timed(tc, cc, "nested", [&] {
          pool::parallel_for(chains, [&](std::size_t c) { run_chain(*nested[c], c); });
        });
      }
      for (auto* t : {&ta, &tb, &tc, &ca, &cb, &cc}) std::sort(t->begin(), t->end());
      auto med = [](const std::vector<double>& t) { return t[t.size() / 2]; };
      std::printf("chains_vs_rows model=%s chains=%zu workers=%zu entries=%zu tasks=%zu "
                  "grads_per_chain=%zu chains_ns_per_grad=%.0f rows_ns_per_grad=%.0f "
                  "nested_ns_per_grad=%.0f rows_over_chains=%.3f  # spread chains %.0f-%.0f "
                  "rows %.0f-%.0f nested %.0f-%.0f; cpu_ns_per_grad chains %.0f rows %.0f "
                  "nested %.0f; cores_now=%.2f\n",
                  m.name.c_str(), chains, cores, entries, tasks, grads, med(ta), med(tb), med(tc),
                  med(tb) / med(ta), ta.front(), ta.back(), tb.front(), tb.back(), tc.front(),
                  tc.back(), med(ca), med(cb), med(cc), median_of(seen));
      std::fflush(stdout);
    }
  }
}

}  // namespace
}  // namespace vorpex

int main(int argc, char** argv) {
  using namespace vorpex;
  g_thread_clock = std::getenv("VORPEX_BENCH_CLOCK") != nullptr &&
                   std::string(std::getenv("VORPEX_BENCH_CLOCK")) == "thread";
  g_serial = std::getenv("VORPEX_BENCH_SERIAL") != nullptr &&
             std::string(std::getenv("VORPEX_BENCH_SERIAL")) == "1";
  const std::vector<std::string> wanted(argv + 1, argv + argc);
  auto selected = [&](const std::string& name) {
    return wanted.empty() || std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
             return name.find(w) != std::string::npos;
           });
  };
  // The design matrix of a large normal regression, read alone as its bound.
  auto with_matrix_read = [](Model m) {
    m.reads.push_back(m.graph.matrices.front().data);
    return m;
  };
  // Each model by name, built only when it runs.
  const std::vector<std::pair<std::string, std::function<Model()>>> entries = {
      {"regression_matrix", [] { return regression_matrix("regression_matrix", 1000, 10); }},
      {"regression_columns", regression_columns},
      {"hierarchical_8", hierarchical_8},
      {"regression_large",
       [&] { return with_matrix_read(regression_matrix("regression_large", 100000, 20)); }},
      {"regression_wide",
       [&] { return with_matrix_read(regression_matrix("regression_wide", 2000, 50, 1.0)); }},
      {"logistic_regression", [] { return logistic_regression(10000, 20); }},
      {"radon_county_indexed", [] { return radon_county(true); }},
      {"radon_county_indicators", [] { return radon_county(false); }},
      // The same model over rows that no longer fit in the first-level caches.
      {"radon_county_indexed_large", [] { return radon_county(true, 200000, 2000); }},
      {"glm_hier_logistic", [] { return glm_hier_logistic(false); }},
      {"glm_hier_logistic_shuffled", [] { return glm_hier_logistic(true); }},
      {"glm_poisson_glmm", glm_poisson_glmm},
      {"glm_logistic_wide", glm_logistic_wide},
  };
  // The argument `threads` (or no argument) runs the thread measurements after the models.
  const bool threads =
      wanted.empty() || std::find(wanted.begin(), wanted.end(), "threads") != wanted.end();
  if (!threads &&
      std::none_of(entries.begin(), entries.end(), [&](const auto& e) { return selected(e.first); })) {
    std::fprintf(stderr, "gradient_cost: no model name contains any of the arguments; models:");
    for (const auto& entry : entries) std::fprintf(stderr, " %s", entry.first.c_str());
    std::fprintf(stderr, " (or threads)\n");
    return 2;
  }
  std::printf("instruction_set=%s\n", kernels::isa_name(kernels::active_isa()));
  std::size_t worst = 0;
  bool any = false;
  for (const auto& [name, make] : entries) {
    if (!selected(name)) continue;
    any = true;
    Model m = make();
    if (m.name != name) {
      std::fprintf(stderr, "gradient_cost: model %s is listed as %s\n", m.name.c_str(),
                   name.c_str());
      return 1;
    }
    worst = std::max(worst, run(m));
  }
  if (any) std::printf("allocations_per_compute=%zu\n", worst);
  // Both time the wall clock (threads working together): not under the thread clock.
  if (threads && !g_thread_clock) {
    const std::vector<std::function<Model()>> models = thread_models();
    thread_split_sweep(models);
    chains_vs_rows(models);
  }
  return 0;
}
