// Tables over the families. Likelihoods: log density against SciPy values, derivatives against
// central finite differences (through the evaluator, with the mean and every parameter as a
// coordinate), the stable forms at |eta| = 700, and the observation support. Priors: the same for
// the scalar density, hoisted terms giving the same bits, the block density against the scalar
// one, parameter rules, and the prior draw's mean.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "autodiff.hpp"
#include "families/registry.hpp"
#include "graph.hpp"
#include "random.hpp"

namespace vorpex {
namespace {

struct FamilyCase {
  LikelihoodFamily family;
  double y;
  double eta;                  // the mean (mu for Student-t, eta for the link families)
  std::vector<double> theta;   // the family's parameters in header order
  double expected;             // scipy.stats logpdf / logpmf (see the comment on each row)
  bool check_gradient;
  double trials = 0.0;         // the trial count, for a family that reads one
};

// y, eta, theta -> SciPy: stats.t.logpdf(y, nu, mu, sigma); y eta - logaddexp(0, eta);
// stats.poisson.logpmf(y, exp(eta)); stats.nbinom.logpmf(y, phi, phi / (phi + exp(eta)));
// binomial: stats.binom.logpmf(y, n, expit(eta)), written as gammaln(n + 1) - gammaln(y + 1) -
// gammaln(n - y + 1) + y eta - n logaddexp(0, eta) where expit rounds to 1 (eta = 700);
// stats.gamma.logpdf(y, alpha, scale=exp(eta) / alpha); stats.lognorm.logpdf(y, sigma,
// scale=exp(mu)); stats.beta.logpdf(y, m phi, (1 - m) phi) with m = expit(eta), written with
// gammaln at |eta| = 700 (where 1 - expit(700) rounds to 0).
const std::vector<FamilyCase> kCases = {
    {LikelihoodFamily::StudentT, 1.3, 0.2, {4.0, 1.5}, -1.7016519982207776, true},
    {LikelihoodFamily::StudentT, -2.0, 1.0, {1.0, 0.5}, -4.062500617933679, true},
    {LikelihoodFamily::StudentT, 0.0, 0.0, {30.0, 2.0}, -1.6204175059387933, true},
    {LikelihoodFamily::BernoulliLogit, 1, 0.3, {}, -0.5543552444685271, true},
    {LikelihoodFamily::BernoulliLogit, 0, -1.2, {}, -0.26328246733803123, true},
    {LikelihoodFamily::BernoulliLogit, 1, -700.0, {}, -700.0, false},
    {LikelihoodFamily::BernoulliLogit, 0, 700.0, {}, -700.0, false},
    {LikelihoodFamily::BernoulliLogit, 1, 700.0, {}, 0.0, false},
    {LikelihoodFamily::BernoulliLogit, 0, -700.0, {}, -9.85967654375977e-305, false},
    {LikelihoodFamily::PoissonLog, 0, 0.5, {}, -1.6487212707001282, true},
    {LikelihoodFamily::PoissonLog, 3, 1.1, {}, -1.495925493174488, true},
    {LikelihoodFamily::PoissonLog, 17, 2.9, {}, -2.379218819579954, true},
    {LikelihoodFamily::NegativeBinomialLog, 0, 0.5, {2.0}, -1.202459177715396, true},
    {LikelihoodFamily::NegativeBinomialLog, 4, 1.3, {0.7}, -2.68281802880969, true},
    {LikelihoodFamily::NegativeBinomialLog, 25, 3.0, {12.0}, -3.2983372513243268, true},
    {LikelihoodFamily::BinomialLogit, 3, 0.4, {}, -3.142660781217479, true, 10},
    {LikelihoodFamily::BinomialLogit, 0, -1.3, {}, -1.2050422691649612, true, 5},
    {LikelihoodFamily::BinomialLogit, 47, 2.2, {}, -1.9708811432162143, true, 50},
    {LikelihoodFamily::BinomialLogit, 120, -0.9, {}, -3.2509597319724577, true, 400},
    {LikelihoodFamily::BinomialLogit, 0, 1.5, {}, 0.0, true, 0},
    {LikelihoodFamily::BinomialLogit, 7, 700.0, {}, 0.0, false, 7},
    {LikelihoodFamily::BinomialLogit, 0, 700.0, {}, -2800.0, false, 4},
    {LikelihoodFamily::BinomialLogit, 4, -700.0, {}, -2800.0, false, 4},
    {LikelihoodFamily::GammaLog, 1.7, 0.3, {2.5}, -1.0964911020915773, true},
    {LikelihoodFamily::GammaLog, 0.02, -1.0, {0.6}, 1.4274605879009206, true},
    {LikelihoodFamily::GammaLog, 35.0, 3.2, {12.0}, -4.094725042948143, true},
    {LikelihoodFamily::GammaLog, 1.0, -700.0, {2.0}, -2.028464109470009e+304, false},
    {LikelihoodFamily::GammaLog, 1.0, 700.0, {2.0}, -1398.6137056388802, false},
    {LikelihoodFamily::Lognormal, 2.3, 0.5, {0.8}, -1.615288858054801, true},
    {LikelihoodFamily::Lognormal, 0.004, -4.0, {1.7}, 3.6714022089271974, true},
    {LikelihoodFamily::Lognormal, 150.0, 5.1, {0.3}, -4.769967971093118, true},
    {LikelihoodFamily::BetaLogit, 0.3, -0.5, {6.0}, 0.6862647284098329, true},
    {LikelihoodFamily::BetaLogit, 0.91, 2.0, {15.0}, 1.6919743439478494, true},
    {LikelihoodFamily::BetaLogit, 0.5, 0.0, {0.8}, -0.6095193403317954, true},
    {LikelihoodFamily::BetaLogit, 1e-6, -3.0, {4.0}, 9.84778399654592, true},
    {LikelihoodFamily::BetaLogit, 0.999, 700.0, {3.0}, -691.9956334330169, false},
    {LikelihoodFamily::BetaLogit, 0.001, -700.0, {3.0}, -691.9956334330169, false},
};

std::string label(const FamilyCase& c) {
  return std::to_string(static_cast<int>(c.family)) + " y=" + std::to_string(c.y) +
         " eta=" + std::to_string(c.eta);
}

// u = (eta, theta...): every input is an Identity coordinate, so grad is the plain derivative.
Graph one_observation(const FamilyCase& c) {
  Graph g;
  const NodeId eta = g.add_param_with_transform("eta", Transform::identity());
  std::vector<NodeId> params;
  for (std::size_t k = 0; k < c.theta.size(); ++k) {
    params.push_back(g.add_param_with_transform("theta" + std::to_string(k), Transform::identity()));
  }
  std::optional<std::size_t> trials;
  if (likelihood_reads_trials(c.family)) trials = g.store_data_vec({c.trials});
  g.obs_logp(c.family, g.scalar_broadcast(eta), params, g.add_obs_data({c.y}), trials);
  return g;
}

// One coordinate followed by a case's parameters: the evaluation point of a case's graph.
std::vector<double> head_then(double head, const std::vector<double>& theta) {
  std::vector<double> u{head};
  u.insert(u.end(), theta.begin(), theta.end());
  return u;
}

std::vector<double> position(const FamilyCase& c) { return head_then(c.eta, c.theta); }

TEST(Families, LogDensityMatchesReferenceValues) {
  for (const FamilyCase& c : kCases) {
    const Graph g = one_observation(c);
    Evaluator ev(g);
    ev.compute(g, position(c));
    EXPECT_NEAR(ev.logp, c.expected, 1e-9 * std::max(1.0, std::abs(c.expected))) << label(c);
    for (double d : ev.grad) EXPECT_TRUE(std::isfinite(d)) << label(c);
  }
}

TEST(Families, DerivativesMatchFiniteDifferences) {
  for (const FamilyCase& c : kCases) {
    if (!c.check_gradient) continue;
    const Graph g = one_observation(c);
    Evaluator ev(g);
    const std::vector<double> u = position(c);
    ev.compute(g, u);
    const std::vector<double> grad = ev.grad;
    for (std::size_t j = 0; j < u.size(); ++j) {
      const double h = 1e-6 * std::max(1.0, std::abs(u[j]));
      std::vector<double> up = u, down = u;
      up[j] += h;
      down[j] -= h;
      const double fd = (ev.log_density(g, up.data()) - ev.log_density(g, down.data())) / (2 * h);
      EXPECT_NEAR(grad[j], fd, 1e-6 * std::max(1.0, std::abs(fd))) << label(c) << " coord " << j;
    }
  }
}

// Several observations in one node: the sum of the single-observation values, with the -ln y!
// of the counts cached when the evaluator is made.
TEST(Families, ManyObservationsSumTheirTerms) {
  for (LikelihoodFamily fam : {LikelihoodFamily::StudentT, LikelihoodFamily::BernoulliLogit,
                               LikelihoodFamily::PoissonLog, LikelihoodFamily::NegativeBinomialLog,
                               LikelihoodFamily::BinomialLogit, LikelihoodFamily::GammaLog,
                               LikelihoodFamily::Lognormal, LikelihoodFamily::BetaLogit}) {
    double total = 0.0;
    std::vector<double> ys, ns;
    FamilyCase first{};
    for (const FamilyCase& c : kCases) {
      if (c.family != fam || !c.check_gradient) continue;
      if (ys.empty()) first = c;
      ys.push_back(c.y);
      ns.push_back(c.trials);
      FamilyCase same = c;
      same.eta = first.eta;
      same.theta = first.theta;
      const Graph g1 = one_observation(same);
      Evaluator e1(g1);
      e1.compute(g1, position(same));
      total += e1.logp;
    }
    Graph g = one_observation(first);
    g.obs_data[0] = ys;
    if (likelihood_reads_trials(fam)) g.data[0] = ns;
    Evaluator ev(g);
    ev.compute(g, position(first));
    EXPECT_NEAR(ev.logp, total, 1e-10 * std::abs(total)) << static_cast<int>(fam);
  }
}

TEST(Families, ObservationSupport) {
  struct Row { LikelihoodFamily family; double y; bool ok; double n = 0.0; };
  const std::vector<Row> rows = {
      {LikelihoodFamily::BernoulliLogit, 0.0, true}, {LikelihoodFamily::BernoulliLogit, 1.0, true},
      {LikelihoodFamily::BernoulliLogit, 2.0, false}, {LikelihoodFamily::BernoulliLogit, 0.5, false},
      {LikelihoodFamily::PoissonLog, 0.0, true}, {LikelihoodFamily::PoissonLog, 7.0, true},
      {LikelihoodFamily::PoissonLog, -1.0, false}, {LikelihoodFamily::PoissonLog, 2.5, false},
      {LikelihoodFamily::NegativeBinomialLog, 12.0, true},
      {LikelihoodFamily::NegativeBinomialLog, -3.0, false},
      {LikelihoodFamily::NegativeBinomialLog, 0.1, false},
      {LikelihoodFamily::StudentT, -2.5, true},
      {LikelihoodFamily::BinomialLogit, 0.0, true, 0.0},
      {LikelihoodFamily::BinomialLogit, 5.0, true, 5.0},
      {LikelihoodFamily::BinomialLogit, 6.0, false, 5.0},
      {LikelihoodFamily::BinomialLogit, -1.0, false, 5.0},
      {LikelihoodFamily::BinomialLogit, 1.5, false, 5.0},
      {LikelihoodFamily::GammaLog, 0.3, true}, {LikelihoodFamily::GammaLog, 0.0, false},
      {LikelihoodFamily::GammaLog, -2.0, false},
      {LikelihoodFamily::Lognormal, 1e-300, true}, {LikelihoodFamily::Lognormal, 0.0, false},
      {LikelihoodFamily::BetaLogit, 0.5, true}, {LikelihoodFamily::BetaLogit, 0.0, false},
      {LikelihoodFamily::BetaLogit, 1.0, false}, {LikelihoodFamily::BetaLogit, 1.2, false},
  };
  for (const Row& r : rows) {
    const bool ok = visit_likelihood_family(
        r.family,
        [&](auto fam) {
          using F = decltype(fam);
          if constexpr (ReadsTrials<F>) {
            return F::in_support(r.y, r.n);
          } else {
            return F::in_support(r.y);
          }
        },
        [] { return true; });
    EXPECT_EQ(ok, r.ok) << static_cast<int>(r.family) << " y=" << r.y;
  }
  // Trial counts are non-negative integers below 2^53.
  for (double n : {0.0, 1.0, 1e15}) EXPECT_TRUE(BinomialLogitLikelihood::trials_in_support(n)) << n;
  for (double n : {-1.0, 2.5, 0x1p53, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(BinomialLogitLikelihood::trials_in_support(n)) << n;
  }
}

// Replicated observations: integers for the count and 0/1 families, in the family's support,
// with the family's mean and (where given) variance.
TEST(Families, DrawsHaveTheFamilyMoments) {
  struct Row {
    LikelihoodFamily family;
    double eta;
    std::vector<double> theta;
    double mean, var;  // var NaN: not checked (heavy tails)
    double trials = 0.0;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double p = 1.0 / (1.0 + std::exp(-0.4)), m3 = 1.0 / (1.0 + std::exp(1.1));
  const std::vector<Row> rows = {
      {LikelihoodFamily::BernoulliLogit, 0.4, {}, p, p * (1.0 - p)},
      {LikelihoodFamily::PoissonLog, 1.5, {}, std::exp(1.5), std::exp(1.5)},
      {LikelihoodFamily::NegativeBinomialLog, 1.5, {2.0}, std::exp(1.5),
       std::exp(1.5) + std::exp(3.0) / 2.0},
      {LikelihoodFamily::StudentT, -0.7, {5.0, 2.0}, -0.7, nan},
      {LikelihoodFamily::BinomialLogit, 0.4, {}, 12.0 * p, 12.0 * p * (1.0 - p), 12.0},
      {LikelihoodFamily::BinomialLogit, -0.4, {}, 300.0 * (1.0 - p), 300.0 * p * (1.0 - p), 300.0},
      {LikelihoodFamily::BinomialLogit, 745.0, {}, 40.0, 0.0, 40.0},
      {LikelihoodFamily::GammaLog, 0.8, {3.0}, std::exp(0.8), std::exp(1.6) / 3.0},
      {LikelihoodFamily::GammaLog, -2.0, {0.4}, std::exp(-2.0), std::exp(-4.0) / 0.4},
      {LikelihoodFamily::Lognormal, 0.3, {0.5}, std::exp(0.3 + 0.125),
       (std::exp(0.25) - 1.0) * std::exp(0.6 + 0.25)},
      {LikelihoodFamily::BetaLogit, -1.1, {7.0}, m3, m3 * (1.0 - m3) / 8.0},
      {LikelihoodFamily::BetaLogit, 2.5, {0.6}, 1.0 / (1.0 + std::exp(-2.5)),
       (1.0 / (1.0 + std::exp(-2.5))) * (1.0 / (1.0 + std::exp(2.5))) / 1.6},
  };
  for (const Row& r : rows) {
    Rng rng(7);
    const int n = 40000;
    double sum = 0.0, sq = 0.0, quad = 0.0;
    visit_likelihood_family(
        r.family,
        [&](auto fam) {
          using F = decltype(fam);
          for (int i = 0; i < n; ++i) {
            const double y = family_draw<F>(rng, r.eta, r.theta.data(), r.trials);
            if constexpr (F::kIntegerObservations) {
              ASSERT_EQ(y, std::floor(y));
            }
            // (A continuous variate may round onto the edge of its support: a beta draw with a
            // small shape to 1.)
            if constexpr (ReadsTrials<F>) {
              ASSERT_TRUE(F::in_support(y, r.trials)) << y;
            } else {
              ASSERT_TRUE(std::isfinite(y)) << y;
            }
            const double d = y - r.mean;
            sum += y;
            sq += d * d;
            quad += d * d * d * d;
          }
        },
        [] {});
    const double mean = sum / n, var = sq / n;
    const int what = static_cast<int>(r.family);
    EXPECT_NEAR(mean, r.mean, 5.0 * std::sqrt(var / n) + 1e-12) << what << " eta " << r.eta;
    if (!std::isnan(r.var)) {
      // Five standard errors of the variance, from the sample's fourth moment.
      EXPECT_NEAR(var, r.var, 5.0 * std::sqrt((quad / n - var * var) / n) + 1e-12)
          << what << " eta " << r.eta;
    }
  }
  // A binomial of 2^40 trials: counts far beyond 32 bits, still with the family's mean.
  Rng rng(9);
  const double big = 0x1p40;
  double sum = 0.0;
  for (int i = 0; i < 2000; ++i) sum += BinomialLogitLikelihood::draw(rng, -0.4, nullptr, big);
  EXPECT_NEAR(sum / 2000.0 / big, 1.0 - p, 1e-6);
}

// ---- prior families ----

struct PriorCase {
  PriorFamily family;
  double x;                   // the variate
  std::vector<double> theta;  // the family's parameters in header order
  double expected;            // scipy.stats logpdf / logpmf, or -inf outside the support
  bool check_gradient;
};

// x, theta -> SciPy: norm.logpdf(x, mu, sigma); halfnorm.logpdf(x, scale=sigma);
// t.logpdf(x, nu, mu, sigma); uniform.logpdf(x, lower, upper - lower); bernoulli.logpmf(x, p);
// poisson.logpmf(x, lam); gamma.logpdf(x, alpha, scale=1/beta); beta.logpdf(x, alpha, beta);
// halfcauchy.logpdf(x, scale=sigma); log(2) + t.logpdf(x, nu, 0, sigma) for the half-Student-t;
// cauchy.logpdf(x, mu, sigma); expon.logpdf(x, scale=1/rate); lognorm.logpdf(x, s=sigma,
// scale=exp(mu)); invgamma.logpdf(x, alpha, scale=beta); laplace.logpdf(x, mu, scale).
// Flat priors are 0 in their support. At x = 1e200 SciPy forms x^2 and overflows to -inf; those
// rows hold the closed form with ln(1 + r^2) = 2 ln r (exact in doubles for r > 1e154).
const double kNegInf = -std::numeric_limits<double>::infinity();
const std::vector<PriorCase> kPriorCases = {
    {PriorFamily::Normal, 0.7, {0.2, 1.5}, -1.3799591968683926, true},
    {PriorFamily::Normal, -3.0, {1.0, 0.5}, -32.22579135264473, true},
    {PriorFamily::HalfNormal, 0.8, {2.0}, -0.9989385332046727, true},
    {PriorFamily::HalfNormal, 3.0, {0.7}, -9.052789878093748, true},
    {PriorFamily::HalfNormal, -0.1, {1.0}, kNegInf, false},
    {PriorFamily::StudentT, 1.3, {4.0, 0.2, 1.5}, -1.7016519982207776, true},
    {PriorFamily::StudentT, -2.0, {1.0, 1.0, 0.5}, -4.062500617933679, true},
    {PriorFamily::Uniform, 0.5, {-1.0, 3.0}, -1.3862943611198906, true},
    {PriorFamily::Uniform, 2.9, {0.0, 10.0}, -2.302585092994046, true},
    {PriorFamily::Uniform, 3.5, {-1.0, 3.0}, kNegInf, false},
    {PriorFamily::Bernoulli, 1, {0.3}, -1.2039728043259361, true},
    {PriorFamily::Bernoulli, 0, {0.3}, -0.35667494393873245, true},
    {PriorFamily::Bernoulli, 1, {0.9}, -0.10536051565782628, true},
    {PriorFamily::Poisson, 0, {2.5}, -2.5, true},
    {PriorFamily::Poisson, 3, {2.0}, -1.7123179275482192, true},
    {PriorFamily::Poisson, 7, {4.2}, -2.679569684040156, true},
    {PriorFamily::Gamma, 1.5, {2.0, 3.0}, -1.897310314555616, true},
    {PriorFamily::Gamma, 0.2, {0.5, 1.2}, 0.08351479168932754, true},
    {PriorFamily::Gamma, 0.0, {2.0, 3.0}, kNegInf, false},
    {PriorFamily::Beta, 0.25, {2.0, 2.0}, 0.11778303565638337, true},
    {PriorFamily::Beta, 0.7, {0.6, 3.5}, -2.547692298890693, true},
    {PriorFamily::Beta, 1.0, {2.0, 3.0}, kNegInf, false},
    {PriorFamily::Flat, 0.7, {}, 0.0, true},
    {PriorFamily::Flat, -1e300, {}, 0.0, true},
    {PriorFamily::HalfFlat, 2.5, {}, 0.0, true},
    {PriorFamily::HalfFlat, 1e300, {}, 0.0, true},
    {PriorFamily::HalfFlat, -0.1, {}, kNegInf, false},
    {PriorFamily::HalfCauchy, 0.8, {2.0}, -1.2931498909676735, true},
    {PriorFamily::HalfCauchy, 3.0, {0.7}, -3.0584962618500238, true},
    {PriorFamily::HalfCauchy, 1e200, {1.5}, -921.0801547947996, true},
    {PriorFamily::HalfCauchy, -0.1, {1.0}, kNegInf, false},
    {PriorFamily::HalfStudentT, 1.3, {4.0, 1.5}, -1.1233575498117814, true},
    {PriorFamily::HalfStudentT, 0.2, {0.7, 2.0}, -1.2340705213666112, true},
    {PriorFamily::HalfStudentT, 1e200, {3.0, 1.0}, -1840.1785914869638, true},
    {PriorFamily::HalfStudentT, -1.0, {3.0, 1.0}, kNegInf, false},
    {PriorFamily::Cauchy, 0.7, {0.2, 1.5}, -1.6555555096153909, true},
    {PriorFamily::Cauchy, -3.0, {1.0, 0.5}, -4.625969975185091, true},
    {PriorFamily::Cauchy, 1e200, {0.0, 2.0}, -921.4856199029077, true},
    {PriorFamily::Exponential, 1.5, {2.0}, -2.3068528194400546, true},
    {PriorFamily::Exponential, 0.0, {3.0}, 1.0986122886681098, false},  // the edge of the support
    {PriorFamily::Exponential, -0.1, {3.0}, kNegInf, false},
    {PriorFamily::Lognormal, 1.5, {0.2, 0.8}, -1.1342412701938613, true},
    {PriorFamily::Lognormal, 1e-200, {0.0, 1.0}, -105578.36412950236, false},
    {PriorFamily::Lognormal, 0.0, {0.0, 1.0}, kNegInf, false},
    {PriorFamily::InverseGamma, 1.5, {2.0, 3.0}, -1.019170746988274, true},
    {PriorFamily::InverseGamma, 0.05, {3.0, 0.5}, -0.7896596280238183, true},
    {PriorFamily::InverseGamma, 1e200, {0.5, 2.0}, -691.0013192508584, true},
    {PriorFamily::InverseGamma, 0.0, {2.0, 3.0}, kNegInf, false},
    {PriorFamily::Laplace, 0.7, {0.2, 1.5}, -1.431945622001443, true},
    {PriorFamily::Laplace, -3.0, {1.0, 0.5}, -8.0, true},
    {PriorFamily::Laplace, 1.0, {1.0, 0.5}, 0.0, false},  // the kink at x = mu
};

std::string prior_label(const PriorCase& c) {
  return visit_prior_family(c.family, [](auto fam) { return std::string(decltype(fam)::kText); }) +
         " x=" + std::to_string(c.x);
}

// The family's density node over operand nodes ids (variate first).
template <class F, std::size_t N>
NodeId add_density(Graph& g, const std::array<NodeId, N>& ids) {
  return g.add_node(std::apply([](auto... i) { return typename F::Op{i...}; }, ids));
}

// The density alone: with `constants` the parameters are Constant nodes (their terms hoisted),
// otherwise every operand is an Identity coordinate, u = (x, theta...).
Graph one_prior(const PriorCase& c, bool constants) {
  return visit_prior_family(c.family, [&](auto fam) {
    using F = decltype(fam);
    Graph g;
    std::array<NodeId, std::tuple_size_v<decltype(F::operands(typename F::Op{}))>> ids{};
    ids[0] = g.add_param_with_transform("x", Transform::identity());
    for (std::size_t k = 1; k < ids.size(); ++k) {
      ids[k] = constants ? g.add_constant(c.theta[k - 1])
                         : g.add_param_with_transform("theta" + std::to_string(k),
                                                      Transform::identity());
    }
    g.logp_terms.push_back(add_density<F>(g, ids));
    return g;
  });
}

// The point of a prior case: x, then the family's parameters.
std::vector<double> prior_position(const PriorCase& c) { return head_then(c.x, c.theta); }

TEST(PriorFamilies, EveryFamilyHasCases) {
  for_each_prior_family([](auto fam) {
    bool found = false;
    for (const PriorCase& c : kPriorCases) found = found || c.family == prior_family_of<decltype(fam)>();
    EXPECT_TRUE(found) << decltype(fam)::kText;
  });
}

TEST(PriorFamilies, LogDensityMatchesReferenceValues) {
  for (const PriorCase& c : kPriorCases) {
    const Graph g = one_prior(c, false);
    Evaluator ev(g);
    ev.compute(g, prior_position(c));
    if (std::isinf(c.expected)) {
      EXPECT_EQ(ev.logp, c.expected) << prior_label(c);
    } else {
      EXPECT_NEAR(ev.logp, c.expected, 1e-10 * std::max(1.0, std::abs(c.expected)))
          << prior_label(c);
    }
    for (double d : ev.grad) EXPECT_TRUE(std::isfinite(d)) << prior_label(c);
  }
}

// Fixed parameters have their terms computed once, when the evaluator is made; the value has the
// same bits as with the parameters as coordinates.
TEST(PriorFamilies, HoistedTermsGiveTheSameBits) {
  for (const PriorCase& c : kPriorCases) {
    const Graph free = one_prior(c, false);
    const Graph fixed = one_prior(c, true);
    Evaluator ef(free), ec(fixed);
    ef.compute(free, prior_position(c));
    ec.compute(fixed, std::vector<double>{c.x});
    EXPECT_EQ(std::memcmp(&ef.logp, &ec.logp, sizeof(double)), 0) << prior_label(c);
    EXPECT_EQ(ef.grad[0], ec.grad[0]) << prior_label(c);
  }
}

TEST(PriorFamilies, DerivativesMatchFiniteDifferences) {
  for (const PriorCase& c : kPriorCases) {
    if (!c.check_gradient) continue;
    const Graph g = one_prior(c, false);
    Evaluator ev(g);
    const std::vector<double> u = prior_position(c);
    ev.compute(g, u);
    const std::vector<double> grad = ev.grad;
    for (std::size_t j = 0; j < u.size(); ++j) {
      const double h = 1e-6 * std::max(1.0, std::abs(u[j]));
      std::vector<double> up = u, down = u;
      up[j] += h;
      down[j] -= h;
      const double fd = (ev.log_density(g, up.data()) - ev.log_density(g, down.data())) / (2 * h);
      EXPECT_NEAR(grad[j], fd, 1e-6 * std::max(1.0, std::abs(fd)))
          << prior_label(c) << " coord " << j;
    }
  }
}

// A block of coordinates under one prior: the density of the constrained values plus the
// log-Jacobian, i.e. the sum of the scalar prior's terms per coordinate, with the same gradient.
TEST(PriorFamilies, BlockDensityIsTheSumOfScalarPriors) {
  const std::vector<double> u = {-0.8, 0.1, 0.45, 1.7};
  for (const PriorCase& c : kPriorCases) {
    if (!c.check_gradient) continue;
    visit_prior_family(c.family, [&](auto fam) {
      using F = decltype(fam);
      if constexpr (kHasVectorForm<F>) {
        std::array<double, F::kParamNames.size()> q{};
        for (std::size_t k = 0; k < q.size(); ++k) q[k] = c.theta[k];
        Graph block;
        const std::size_t start = block.add_vector_params_with_transform(
            "b", u.size(), F::kSupport == PriorSupport::Bounded ? Transform::interval(q[0], q[q.size() - 1])
                           : F::kSupport == PriorSupport::Positive ? Transform::log()
                           : F::kSupport == PriorSupport::Unit     ? Transform::logit()
                                                                   : Transform::identity());
        add_prior_block<F>(block, start, u.size(), q);
        Evaluator eb(block);
        eb.compute(block, u);
        double total = 0.0;
        for (std::size_t j = 0; j < u.size(); ++j) {
          Graph one;
          if constexpr (F::kHierarchical) {
            std::array<NodeId, q.size()> ids{};
            for (std::size_t k = 0; k < q.size(); ++k) ids[k] = one.add_constant(q[k]);
            F::add_prior(one, "x", ids);
          } else {
            F::add_prior(one, "x", q);
          }
          Evaluator e1(one);
          e1.compute(one, std::vector<double>{u[j]});
          total += e1.logp;
          EXPECT_NEAR(eb.grad[j], e1.grad[0], 1e-10 * std::max(1.0, std::abs(e1.grad[0])))
              << prior_label(c) << " coord " << j;
        }
        EXPECT_NEAR(eb.logp, total, 1e-10 * std::max(1.0, std::abs(total))) << prior_label(c);
      }
    });
  }
}

// The first parameter a family's rules refuse (its name), or the relation it breaks; "" if none.
std::string refusal(PriorFamily family, const std::vector<double>& theta, bool draw) {
  return visit_prior_family(family, [&](auto fam) -> std::string {
    using F = decltype(fam);
    for (std::size_t k = 0; k < theta.size(); ++k) {
      ParamRule rule = F::kRules[k];
      if constexpr (!F::kHierarchical) {
        if (draw) rule = F::kDrawRules[k];
      }
      if (!rule_holds(rule, theta[k])) return F::kParamNames[k];
    }
    if constexpr (requires { F::relation(theta.data()); }) {
      if (const char* r = F::relation(theta.data())) return r;
    }
    return "";
  });
}

TEST(PriorFamilies, ParameterRules) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Row { PriorFamily family; std::vector<double> theta; bool draw; std::string refused; };
  const std::vector<Row> rows = {
      {PriorFamily::Normal, {0.0, 1.0}, false, ""},
      {PriorFamily::Normal, {inf, 1.0}, false, "mu"},
      {PriorFamily::Normal, {0.0, 0.0}, false, "sigma"},
      {PriorFamily::HalfNormal, {-1.0}, false, "sigma"},
      {PriorFamily::HalfNormal, {inf}, false, "sigma"},
      {PriorFamily::StudentT, {0.0, 0.0, 1.0}, false, "nu"},
      {PriorFamily::StudentT, {3.0, nan, 1.0}, false, "mu"},
      {PriorFamily::StudentT, {3.0, 0.0, -1.0}, false, "sigma"},
      {PriorFamily::StudentT, {3.0, inf, -1.0}, true, ""},  // a draw needs a finite sigma only
      {PriorFamily::StudentT, {3.0, 0.0, inf}, true, "sigma"},
      {PriorFamily::Uniform, {-inf, 1.0}, false, "lower"},
      {PriorFamily::Uniform, {0.0, nan}, false, "upper"},
      {PriorFamily::Uniform, {2.0, 1.0}, false, "'lower' must be less than 'upper'"},
      {PriorFamily::Uniform, {-1e308, 1e308}, false, "the width upper - lower must be finite"},
      {PriorFamily::Uniform, {1.0, 1.0}, true, "'lower' must be less than 'upper'"},
      {PriorFamily::Bernoulli, {0.0}, false, ""},
      {PriorFamily::Bernoulli, {1.0}, false, ""},
      {PriorFamily::Bernoulli, {1.5}, false, "p"},
      {PriorFamily::Bernoulli, {nan}, false, "p"},
      {PriorFamily::Poisson, {0.0}, false, "lam"},
      {PriorFamily::Poisson, {0.0}, true, ""},
      {PriorFamily::Poisson, {-1.0}, true, "lam"},
      {PriorFamily::Gamma, {0.0, 1.0}, false, "alpha"},
      {PriorFamily::Gamma, {2.0, inf}, false, "beta"},
      {PriorFamily::Gamma, {2.0, -1.0}, true, "beta"},
      {PriorFamily::Beta, {-2.0, 1.0}, false, "alpha"},
      {PriorFamily::Beta, {2.0, 0.0}, true, "beta"},
      {PriorFamily::Flat, {}, false, ""},
      {PriorFamily::HalfFlat, {}, false, ""},
      {PriorFamily::HalfCauchy, {0.0}, false, "sigma"},
      {PriorFamily::HalfCauchy, {inf}, false, "sigma"},
      {PriorFamily::HalfStudentT, {-1.0, 1.0}, false, "nu"},
      {PriorFamily::HalfStudentT, {3.0, nan}, false, "sigma"},
      {PriorFamily::Cauchy, {inf, 1.0}, false, "mu"},
      {PriorFamily::Cauchy, {0.0, -1.0}, false, "sigma"},
      {PriorFamily::Exponential, {0.0}, false, "rate"},
      {PriorFamily::Exponential, {inf}, true, "rate"},
      {PriorFamily::Lognormal, {nan, 1.0}, false, "mu"},
      {PriorFamily::Lognormal, {0.0, 0.0}, false, "sigma"},
      {PriorFamily::InverseGamma, {-1.0, 1.0}, false, "alpha"},
      {PriorFamily::InverseGamma, {2.0, 0.0}, true, "beta"},
      {PriorFamily::Laplace, {-inf, 1.0}, false, "mu"},
      {PriorFamily::Laplace, {0.0, inf}, false, "scale"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(refusal(r.family, r.theta, r.draw), r.refused)
        << static_cast<int>(r.family) << (r.draw ? " (draw)" : "");
  }
}

// The prior draw (on the constrained scale) has the family's mean.
TEST(PriorFamilies, DrawsHaveTheFamilyMean) {
  struct Row { PriorFamily family; std::vector<double> theta; double mean; };
  const std::vector<Row> rows = {
      {PriorFamily::Normal, {-0.4, 2.0}, -0.4},
      {PriorFamily::HalfNormal, {1.5}, 1.5 * std::sqrt(2.0 / 3.141592653589793)},
      {PriorFamily::StudentT, {5.0, 0.3, 2.0}, 0.3},
      {PriorFamily::Uniform, {-1.0, 3.0}, 1.0},
      {PriorFamily::Bernoulli, {0.3}, 0.3},
      {PriorFamily::Poisson, {2.5}, 2.5},
      {PriorFamily::Gamma, {2.0, 3.0}, 2.0 / 3.0},
      {PriorFamily::Beta, {2.0, 5.0}, 2.0 / 7.0},
      {PriorFamily::HalfStudentT, {5.0, 2.0}, 1.8980334491124717},  // t(5, scale=2).expect(abs)
      {PriorFamily::Exponential, {2.5}, 0.4},
      {PriorFamily::Lognormal, {0.3, 0.5}, 1.5295904196633787},  // exp(mu + sigma^2 / 2)
      {PriorFamily::InverseGamma, {4.0, 3.0}, 1.0},              // beta / (alpha - 1)
      {PriorFamily::Laplace, {-0.7, 1.3}, -0.7},
  };
  for (const Row& r : rows) {
    Rng rng(11);
    const int n = 40000;
    double sum = 0.0, sq = 0.0;
    visit_prior_family(r.family, [&](auto fam) {
      if constexpr (!is_improper<decltype(fam)>()) {
        for (int i = 0; i < n; ++i) {
          const double y = decltype(fam)::draw(rng, r.theta.data());
          sum += y;
          sq += y * y;
        }
      }
    });
    const double mean = sum / n;
    const double sd = std::sqrt(sq / n - mean * mean);
    EXPECT_NEAR(mean, r.mean, 5.0 * sd / std::sqrt(n)) << static_cast<int>(r.family);
  }
}

// Heavy-tailed families without a mean (or with a heavy one): the draws' median is the family's.
TEST(PriorFamilies, HeavyTailedDrawsHaveTheFamilyMedian) {
  struct Row { PriorFamily family; std::vector<double> theta; double median; };
  const std::vector<Row> rows = {
      {PriorFamily::HalfCauchy, {1.7}, 1.7},                      // halfcauchy(scale=1.7).median()
      {PriorFamily::HalfStudentT, {3.0, 2.0}, 1.5297846568086888},  // 2 t(3).ppf(0.75)
      {PriorFamily::Cauchy, {2.0, 0.5}, 2.0},
  };
  for (const Row& r : rows) {
    Rng rng(12);
    const std::size_t n = 100000;
    std::vector<double> y(n);
    visit_prior_family(r.family, [&](auto fam) {
      if constexpr (!is_improper<decltype(fam)>()) {
        for (double& v : y) v = decltype(fam)::draw(rng, r.theta.data());
      }
    });
    std::nth_element(y.begin(), y.begin() + n / 2, y.end());
    // The sample median's sd is 1 / (2 f(m) sqrt(n)): 0.005 relative for the half-Cauchy here.
    EXPECT_NEAR(y[n / 2], r.median, 0.02 * r.median) << static_cast<int>(r.family);
  }
}

}  // namespace
}  // namespace vorpex
