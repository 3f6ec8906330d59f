// One table over the likelihood families: log density against SciPy values, derivatives against
// central finite differences (through the evaluator, with the mean and every parameter as a
// coordinate), the stable forms at |eta| = 700, and the observation support.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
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
};

// y, eta, theta -> SciPy: stats.t.logpdf(y, nu, mu, sigma); y eta - logaddexp(0, eta);
// stats.poisson.logpmf(y, exp(eta)); stats.nbinom.logpmf(y, phi, phi / (phi + exp(eta))).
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
  g.obs_logp(c.family, g.scalar_broadcast(eta), params, g.add_obs_data({c.y}));
  return g;
}

std::vector<double> position(const FamilyCase& c) {
  std::vector<double> u{c.eta};
  u.insert(u.end(), c.theta.begin(), c.theta.end());
  return u;
}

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
                               LikelihoodFamily::PoissonLog,
                               LikelihoodFamily::NegativeBinomialLog}) {
    double total = 0.0;
    std::vector<double> ys;
    FamilyCase first{};
    for (const FamilyCase& c : kCases) {
      if (c.family != fam || !c.check_gradient) continue;
      if (ys.empty()) first = c;
      ys.push_back(c.y);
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
    Evaluator ev(g);
    ev.compute(g, position(first));
    EXPECT_NEAR(ev.logp, total, 1e-10 * std::abs(total)) << static_cast<int>(fam);
  }
}

TEST(Families, ObservationSupport) {
  struct Row { LikelihoodFamily family; double y; bool ok; };
  const std::vector<Row> rows = {
      {LikelihoodFamily::BernoulliLogit, 0.0, true}, {LikelihoodFamily::BernoulliLogit, 1.0, true},
      {LikelihoodFamily::BernoulliLogit, 2.0, false}, {LikelihoodFamily::BernoulliLogit, 0.5, false},
      {LikelihoodFamily::PoissonLog, 0.0, true}, {LikelihoodFamily::PoissonLog, 7.0, true},
      {LikelihoodFamily::PoissonLog, -1.0, false}, {LikelihoodFamily::PoissonLog, 2.5, false},
      {LikelihoodFamily::NegativeBinomialLog, 12.0, true},
      {LikelihoodFamily::NegativeBinomialLog, -3.0, false},
      {LikelihoodFamily::NegativeBinomialLog, 0.1, false},
      {LikelihoodFamily::StudentT, -2.5, true},
  };
  for (const Row& r : rows) {
    const bool ok = visit_likelihood_family(
        r.family, [&](auto fam) { return decltype(fam)::in_support(r.y); }, [] { return true; });
    EXPECT_EQ(ok, r.ok) << static_cast<int>(r.family) << " y=" << r.y;
  }
}

// Replicated observations: integers for the count and 0/1 families, with the family's mean.
TEST(Families, DrawsHaveTheFamilyMean) {
  struct Row { LikelihoodFamily family; double eta; std::vector<double> theta; double mean; };
  const std::vector<Row> rows = {
      {LikelihoodFamily::BernoulliLogit, 0.4, {}, 1.0 / (1.0 + std::exp(-0.4))},
      {LikelihoodFamily::PoissonLog, 1.5, {}, std::exp(1.5)},
      {LikelihoodFamily::NegativeBinomialLog, 1.5, {2.0}, std::exp(1.5)},
      {LikelihoodFamily::StudentT, -0.7, {5.0, 2.0}, -0.7},
  };
  for (const Row& r : rows) {
    Rng rng(7);
    const int n = 40000;
    double sum = 0.0, sq = 0.0;
    visit_likelihood_family(
        r.family,
        [&](auto fam) {
          for (int i = 0; i < n; ++i) {
            const double y = decltype(fam)::draw(rng, r.eta, r.theta.data());
            if (decltype(fam)::kIntegerObservations) {
              ASSERT_EQ(y, std::floor(y));
            }
            sum += y;
            sq += y * y;
          }
        },
        [] {});
    const double mean = sum / n;
    const double sd = std::sqrt(sq / n - mean * mean);
    EXPECT_NEAR(mean, r.mean, 5.0 * sd / std::sqrt(n)) << static_cast<int>(r.family);
  }
}

}  // namespace
}  // namespace vorpex
