// Tests of posterior predictive draws: inverse transforms, the random subsample of stored draws,
// replicated values against a hand computation of the same random stream, and the failures; and
// of the pointwise log-likelihood against the evaluator's likelihood nodes and closed forms.
#include "posterior_draws.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <variant>
#include <string>
#include <vector>

#include "autodiff.hpp"
#include "compile.hpp"
#include "errors.hpp"
#include "random.hpp"

namespace vorpex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Draws = std::vector<std::vector<std::vector<double>>>;  // [chain][draw][coordinate]

// Builds a hyperparameter that is the constant `v`; `from` builds one read from the parameter
// called `name`, which is how a likelihood's sigma or family parameter is tied to a sampled
// coordinate.
Hyper fixed(double v) { return hyper::Fixed{v}; }
Hyper from(const char* name) { return hyper::FromParam{name}; }

// kX and kX2 are the same values bound as "x" and "x2" in data(), so hand computations can use
// them directly; kM holds 12 entries bound as the 4 by 3 matrix "X" and read row-major, entry (i,
// j) at kM[i * 3 + j].
const std::vector<double> kX{1.0, 2.0, -0.5, 0.0};
const std::vector<double> kX2{0.3, -0.7, 1.1, 2.0};
const std::vector<double> kM{1.0, 0.5, -1.0, 0.2, 0.0, 1.0, -0.3, 2.0, 0.7, 1.5, -0.4, 0.1};

// Every likelihood here observes "y", which has four values, so every predictive and
// log-likelihood array in these tests has four columns.
BoundData data() {
  BoundData d;
  d.vectors.insert_or_assign("y", {0.5, -1.0, 2.0, 0.25});
  d.vectors.insert_or_assign("x", kX);
  d.vectors.insert_or_assign("x2", kX2);
  d.matrices.insert_or_assign("X", BoundMatrix{kM, 4, 3});
  return d;
}

// Only the graph of the compiled model is kept, and the model is compiled for sampling.
Graph compile(const std::vector<PriorSpec>& priors, const std::vector<LikelihoodSpec>& liks) {
  return compile_model(priors, liks, data(), EntryPoint::Sample).graph;
}

// Coordinates a (Normal), b (Uniform(-1, 3): Interval), p (Beta: Logit), s (Gamma: Log).
// "lin" has mean b*x + a + p*x2 and sigma s; "flat" has the scalar mean a and sigma 0.5.
Graph every_transform_model() {
  // The order of the priors fixes the coordinate order a, b, p, s that means(), sigmas() and the
  // draws index as v[0] to v[3].
  return compile({prior::Normal{"a", fixed(0), fixed(1)}, prior::Uniform{"b", -1.0, 3.0},
                  prior::Beta{"p", 2.0, 2.0}, prior::Gamma{"s", 2.0, 1.0}},
                 {LikelihoodSpec{"lin",
                                 sum(sum(param_times_data("b", "x"), param_term("a")),
                                     param_times_data("p", "x2")),
                                 from("s"), "y"},
                  LikelihoodSpec{"flat", param_term("a"), fixed(0.5), "y"}});
}

// Means and sigma of every_transform_model at constrained values v, per likelihood.
std::vector<std::vector<double>> means(const std::vector<double>& v) {
  // One entry per observation of "y": lin repeats the fused linear mean by hand, and flat is the
  // scalar a at every observation. The outer order lin, flat matches the likelihood order of the
  // model.
  std::vector<double> lin, flat;
  for (std::size_t i = 0; i < 4; ++i) {
    lin.push_back(v[1] * kX[i] + v[0] + v[2] * kX2[i]);
    flat.push_back(v[0]);
  }
  return {lin, flat};
}
// Sigma of "lin" is the coordinate s; sigma of "flat" is the constant 0.5.
std::vector<double> sigmas(const std::vector<double>& v) { return {v[3], 0.5}; }

// Two chains of three draws, every coordinate inside its transform's range and distinct per draw.
Draws every_transform_draws() {
  Draws s(2);
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::size_t d = 0; d < 3; ++d) {
      // t runs from 0 to 5 across both chains, so the largest values come at c = 1, d = 2: a =
      // 1.3, b = 2.5 (inside -1 to 3), p = 0.85 (inside 0 to 1) and s = 1.65 (positive). At t = 0
      // they are -0.2, -0.5, 0.1 and 0.4, so every coordinate stays strictly inside its range.
      const double t = static_cast<double>(3 * c + d);
      s[c].push_back({-0.2 + 0.3 * t, -0.5 + 0.6 * t, 0.1 + 0.15 * t, 0.4 + 0.25 * t});
    }
  }
  return s;
}

// The replicated values the stream of Rng(seed) gives: draws in the order of `used`, then
// likelihoods, then observations, one standard normal each.
std::vector<std::vector<double>> expected_values(
    const Draws& s, const std::vector<DrawRef>& used, std::uint64_t seed,
    const std::function<std::vector<std::vector<double>>(const std::vector<double>&)>& mu,
    const std::function<std::vector<double>(const std::vector<double>&)>& sigma) {
  // A fresh Rng with the same seed as the call being checked, so both consume one stream in the
  // same order.
  Rng rng(seed);
  std::vector<std::vector<double>> out;
  for (const DrawRef& r : used) {
    const auto& v = s[r.chain][r.draw];
    const auto m = mu(v);
    const auto sd = sigma(v);
    // Sizes the output to the number of likelihoods on the first draw; later draws leave it
    // unchanged. Each out[k] is then row-major, with draw r's observation i at r * 4 + i.
    out.resize(m.size());
    for (std::size_t k = 0; k < m.size(); ++k) {
      // One standard normal per observation, scaled by that likelihood's sigma and shifted by its
      // mean.
      for (const double mi : m[k]) out[k].push_back(mi + rng.normal() * sd[k]);
    }
  }
  return out;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Tolerance is 1e-12 relative for large values and absolute below 1; the size ASSERT above
    // stops the loop from indexing past a short vector.
    EXPECT_NEAR(got[i], want[i], 1e-12 * std::max(1.0, std::abs(want[i]))) << "entry " << i;
  }
}

std::vector<DrawRef> all_draws(const std::vector<std::size_t>& per_chain) {
  // With no count every draw is taken in chain-major order, so the seed of 0 has no effect on the
  // result.
  return select_draws(per_chain, std::nullopt, 0);
}

// ---- inverse transforms ----

TEST(PosteriorPredictive, UnconstrainInvertsEachTransformAndClampsItsEdges) {
  const Transform id = Transform::identity(), lg = Transform::log(), lt = Transform::logit(),
                  iv = Transform::interval(-1.0, 3.0);
  struct Case {
    Transform t;
    double x;
  };
  // Each value lies strictly inside its transform's range, so constrain must undo unconstrain up
  // to rounding.
  for (const Case& c : {Case{id, -2.5}, Case{lg, 0.03}, Case{lg, 40.0}, Case{lt, 0.2},
                        Case{lt, 0.97}, Case{iv, -0.9}, Case{iv, 2.5}}) {
    EXPECT_NEAR(constrain(c.t, unconstrain(c.t, c.x)), c.x, 1e-13 * std::max(1.0, std::abs(c.x)));
  }
  // The logit of 1e-12, the value a fraction clamped to [1e-12, 1 - 1e-12] gives at its lower end.
  const double edge = std::log(1e-12 / (1.0 - 1e-12));
  // Under the default floor, zero and negative inputs to Log both become log(1e-12) rather than
  // -inf or NaN.
  EXPECT_DOUBLE_EQ(unconstrain(lg, 0.0), std::log(1e-12));
  EXPECT_DOUBLE_EQ(unconstrain(lg, -3.0), std::log(1e-12));
  EXPECT_NEAR(unconstrain(lt, 0.0), edge, 1e-9);
  EXPECT_NEAR(unconstrain(lt, 1.0), -edge, 1e-3);  // 1 - 1e-12 is not exact in binary
  // The interval's lower end -1 maps to the same edge as a logit fraction of 0, and 7, past the
  // upper end 3, clamps to the upper edge.
  EXPECT_NEAR(unconstrain(iv, -1.0), edge, 1e-9);
  EXPECT_NEAR(unconstrain(iv, 7.0), -edge, 1e-3);
  EXPECT_TRUE(std::isfinite(unconstrain(lt, 1.0)));
  // NaN is passed through, not clamped; +inf under Log gives +inf.
  EXPECT_TRUE(std::isnan(unconstrain(lg, kNaN)));
  EXPECT_TRUE(std::isnan(unconstrain(lt, kNaN)));
  EXPECT_EQ(unconstrain(lg, kInf), kInf);
  // Without the Log floor (prior draws, positive by construction) the log is taken as it is;
  // fractions are clamped either way.
  EXPECT_EQ(unconstrain(lg, 1e-300, LogFloor::Off), std::log(1e-300));
  // With the floor off, zero gives -inf.
  EXPECT_EQ(unconstrain(lg, 0.0, LogFloor::Off), -kInf);
  // The logit clamp holds whether or not the Log floor is on.
  EXPECT_EQ(unconstrain(lt, 0.0, LogFloor::Off), unconstrain(lt, 0.0));
}

// ---- which draws ----

TEST(PosteriorPredictive, AllDrawsInChainMajorOrderWithoutACountOrWithALargeOne) {
  // Chain 1 is empty and contributes no draws, so the five draws come from chains 0 and 2 only.
  const std::vector<std::size_t> per_chain{2, 0, 3};
  const std::vector<DrawRef> all{{0, 0}, {0, 1}, {2, 0}, {2, 1}, {2, 2}};
  EXPECT_EQ(select_draws(per_chain, std::nullopt, 7), all);
  // A count equal to the total (5) or above it gives all draws; a count of 0 gives none.
  EXPECT_EQ(select_draws(per_chain, 5, 7), all);
  EXPECT_EQ(select_draws(per_chain, 1000, 7), all);
  EXPECT_TRUE(select_draws(per_chain, 0, 7).empty());
  EXPECT_TRUE(select_draws({}, 3, 7).empty());
  EXPECT_TRUE(select_draws({}, std::nullopt, 7).empty());
}

TEST(PosteriorPredictive, SubsampleIsDistinctOrderedAndReproducible) {
  // Four chains of 50 draws, 200 in all, from which 20 are picked.
  const std::vector<std::size_t> per_chain{50, 50, 50, 50};
  const auto a = select_draws(per_chain, 20, 11);
  ASSERT_EQ(a.size(), 20u);
  std::set<std::size_t> chains;
  for (std::size_t i = 0; i < a.size(); ++i) {
    chains.insert(a[i].chain);
    EXPECT_LT(a[i].draw, 50u);
    if (i > 0) {
      // Strictly increasing in chain-major order, which also proves the 20 picks are distinct.
      EXPECT_TRUE(a[i - 1].chain < a[i].chain ||
                  (a[i - 1].chain == a[i].chain && a[i - 1].draw < a[i].draw));
    }
  }
  EXPECT_GT(chains.size(), 1u);  // not the first draws of chain 0
  // The same seed reproduces the subsample exactly, and a different seed changes it.
  EXPECT_EQ(select_draws(per_chain, 20, 11), a);
  EXPECT_NE(select_draws(per_chain, 20, 12), a);
}

// Every draw is equally likely to be chosen, across chains of different lengths: over many seeds
// each is chosen n/T of the time, within five binomial standard deviations.
TEST(PosteriorPredictive, SubsampleChoosesEveryDrawEquallyOften) {
  const std::vector<std::size_t> per_chain{3, 7};
  const std::size_t n = 3, total = 10, seeds = 20000;
  std::vector<double> count(total, 0.0);
  for (std::uint64_t seed = 0; seed < seeds; ++seed) {
    // Chain 0 has three draws, so chain * 3 + draw maps chain 0 to indices 0 to 2 and chain 1 to 3
    // to 9.
    for (const DrawRef& r : select_draws(per_chain, n, seed)) count[r.chain * 3 + r.draw] += 1.0;
  }
  const double p = static_cast<double>(n) / static_cast<double>(total);
  const double mean = p * static_cast<double>(seeds);
  // Here p = 0.3, mean = 6000 and sd = sqrt(6000 * 0.7), about 64.8, so each count must lie within
  // about 324 of 6000.
  const double sd = std::sqrt(mean * (1.0 - p));
  for (std::size_t j = 0; j < total; ++j) EXPECT_NEAR(count[j], mean, 5.0 * sd) << "draw " << j;
}

// The subsample's generator is not the noise generator: a single pick from 1000 draws would be
// the noise stream's first word modulo 1000 if they shared a stream.
TEST(PosteriorPredictive, SubsampleStreamIsApartFromTheNoiseStream) {
  const std::vector<std::size_t> per_chain{1000};
  std::size_t same = 0;
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    Rng noise(seed);
    // The index a single pick would have if the subsample drew its first word from the noise
    // generator.
    const std::uint64_t first = noise.next_u64() % 1000;
    const auto pick = select_draws(per_chain, 1, seed);
    same += pick[0].draw == first ? 1u : 0u;
  }
  // With separate streams a match has chance 1 in 1000 per seed; a shared stream would match on
  // all 20 seeds.
  EXPECT_LT(same, 3u);
}

// ---- replicated values ----

TEST(PosteriorPredictive, ValuesFollowTheNoiseStreamOverEveryTransform) {
  const Graph g = every_transform_model();
  const Draws s = every_transform_draws();
  const auto out = posterior_predictive(g, s, {"lin", "flat"}, std::nullopt, 5);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "lin");
  EXPECT_EQ(out[1].name, "flat");
  for (const auto& a : out) {
    // Six rows, two chains of three draws, by four observations of "y".
    EXPECT_EQ(a.rows, 6u);
    EXPECT_EQ(a.cols, 4u);
  }
  // Seed 5 matches the call above, with rows in chain-major order over all six draws.
  const auto want = expected_values(s, all_draws({3, 3}), 5, means, sigmas);
  expect_close(out[0].values, want[0]);
  expect_close(out[1].values, want[1]);

  // The same seed repeats the values exactly, and seed 6 changes them.
  const auto again = posterior_predictive(g, s, {"lin", "flat"}, std::nullopt, 5);
  EXPECT_EQ(again[0].values, out[0].values);
  const auto other = posterior_predictive(g, s, {"lin", "flat"}, std::nullopt, 6);
  EXPECT_NE(other[0].values, out[0].values);
}

TEST(PosteriorPredictive, SubsampleRowsAreTheChosenDrawsWithTheStreamFromTheStart) {
  const Graph g = every_transform_model();
  const Draws s = every_transform_draws();
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4}}) {
    // The subsample chosen with seed 9; the expected values below also start Rng(9) from its first
    // draw, so choosing the subsample takes nothing from the noise stream.
    const auto used = select_draws({3, 3}, n, 9);
    ASSERT_EQ(used.size(), n);
    const auto out = posterior_predictive(g, s, {"lin", "flat"}, n, 9);
    EXPECT_EQ(out[0].rows, n);
    EXPECT_EQ(out[1].cols, 4u);
    // With no draws the values are empty, though the column count stays 4.
    if (n == 0) {
      EXPECT_TRUE(out[0].values.empty());
      continue;
    }
    const auto want = expected_values(s, used, 9, means, sigmas);
    expect_close(out[0].values, want[0]);
    expect_close(out[1].values, want[1]);
  }
}

TEST(PosteriorPredictive, MatrixMeanOverAVectorParameter) {
  // A vector prior of length 3 gives three coordinates, and the mean of "y" is X times w, four
  // rows of three columns.
  const Graph g = compile({prior::VectorNormal{"w", 3, fixed(0.0), fixed(1.0)}},
                          {LikelihoodSpec{"y", matrix_times_param("w", "X"), fixed(2.0), "y"}});
  const Draws s{{{0.5, -1.0, 2.0}, {0.0, 0.25, -0.75}}};
  auto mu = [](const std::vector<double>& w) {
    std::vector<double> m(4, 0.0);
    for (std::size_t i = 0; i < 4; ++i) {
      for (std::size_t j = 0; j < 3; ++j) m[i] += kM[i * 3 + j] * w[j];
    }
    return std::vector<std::vector<double>>{m};
  };
  auto sd = [](const std::vector<double>&) { return std::vector<double>{2.0}; };
  const auto out = posterior_predictive(g, s, {"y"}, std::nullopt, 3);
  // One chain of two draws, with sigma fixed at 2 for every draw.
  expect_close(out.at(0).values, expected_values(s, all_draws({2}), 3, mu, sd).at(0));
}

// A sigma of 0 or NaN is floored at 1e-12; its magnitude is used when negative.
TEST(PosteriorPredictive, DegenerateSigmaIsFlooredAndNegativeIsItsMagnitude) {
  const Graph pos = compile({prior::Normal{"a", fixed(0), fixed(1)}, prior::HalfNormal{"s", fixed(1)}},
                            {LikelihoodSpec{"y", param_term("a"), from("s"), "y"}});
  for (const double sigma : {0.0, kNaN}) {
    // The draw sets s to 0 or NaN directly; the floored sigma of 1e-12 scales each normal so
    // little that every value stays within 1e-10 of the mean 1.5.
    const auto out = posterior_predictive(pos, {{{1.5, sigma}}}, {"y"}, std::nullopt, 1);
    for (const double v : out.at(0).values) EXPECT_NEAR(v, 1.5, 1e-10);
  }
  // A Normal-prior parameter may be negative when a graph is built by hand.
  Graph g;
  const NodeId a = g.add_param_with_transform("a", Transform::identity());
  const NodeId s = g.add_param_with_transform("s", Transform::identity());
  // A mean of scalar a broadcast over three observations with sigma s; both parameters use the
  // identity transform, so s = -2 passes through unchanged.
  g.normal_obs_logp(g.scalar_broadcast(a), s, g.add_obs_data({0.0, 0.0, 0.0}));
  const auto neg = posterior_predictive(g, {{{1.0, -2.0}}}, {"y"}, std::nullopt, 4);
  const auto posv = posterior_predictive(g, {{{1.0, 2.0}}}, {"y"}, std::nullopt, 4);
  // Seed 4 in both calls and a sigma of -2 versus 2 give identical values, because only the
  // magnitude of sigma is used.
  EXPECT_EQ(neg.at(0).values, posv.at(0).values);
}

TEST(PosteriorPredictive, ModelWithoutLikelihoodsGivesNoArrays) {
  const Graph g = compile({prior::Normal{"a", fixed(0), fixed(1)}}, {});
  // Two draws and no likelihood names give no arrays.
  EXPECT_TRUE(posterior_predictive(g, {{{0.1}, {0.2}}}, {}, std::nullopt, 1).empty());
}

// ---- failures ----

TEST(PosteriorPredictive, InfiniteSigmaIsAUserErrorNamingTheLikelihoodAndValue) {
  const Graph g = compile({prior::Normal{"a", fixed(0), fixed(1)}, prior::HalfNormal{"s", fixed(1)}},
                          {LikelihoodSpec{"flat", param_term("a"), fixed(1.0), "y"},
                           LikelihoodSpec{"obs", param_term("a"), from("s"), "y"}});
  // Chain 0 has one draw; chain 1 has two, the second with s = inf. The message counts from zero,
  // so "draw 1 of chain 1" is that second draw of the second chain. "flat" has a fixed sigma and
  // never fails, so the error names "obs".
  const Draws s{{{0.0, 1.0}}, {{0.0, 1.0}, {0.0, kInf}}};
  try {
    posterior_predictive(g, s, {"flat", "obs"}, std::nullopt, 1);
    FAIL() << "no error";
  } catch (const UserError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Likelihood 'obs': 'sigma' must be finite, got inf at draw 1 of chain 1");
  }
  // Draws that leave the infinite one out succeed.
  EXPECT_NO_THROW(posterior_predictive(g, {{{0.0, 1.0}}}, {"flat", "obs"}, std::nullopt, 1));
}

TEST(PosteriorPredictive, MismatchedRecordsAreInternalErrors) {
  const Graph g = compile({prior::Normal{"a", fixed(0), fixed(1)}},
                          {LikelihoodSpec{"y", param_term("a"), fixed(1.0), "y"}});
  // One likelihood but no names, and a record with no coordinates, are both InternalError rather
  // than UserError.
  EXPECT_THROW(posterior_predictive(g, {{{0.0}}}, {}, std::nullopt, 1), InternalError);
  EXPECT_THROW(posterior_predictive(g, {{{}}}, {"y"}, std::nullopt, 1), InternalError);
  // Values after the coordinates (derived quantities) are not read.
  EXPECT_NO_THROW(posterior_predictive(g, {{{0.0, 1.0}}}, {"y"}, std::nullopt, 1));
}

// ---- pointwise log-likelihood ----

// Every family once, each mean built differently: "lin" (normal, fused linear mean, sigma s),
// "flat" (normal, scalar mean, fixed sigma), "t" (student-t, nu 4, sigma s), "bin"
// (Bernoulli-logit, b x + a), "cnt" (Poisson-log, a + p x2), "nb" (negative binomial, a, phi s),
// "binom" (binomial-logit of k successes of n trials, b x + a), "gam" (gamma-log, a + p x2,
// shape s), "logn" (lognormal, a, sigma s) and "beta" (beta-logit, b x + a, phi s).
Graph every_family_model() {
  // Data for the non-normal families: bin holds 0 or 1, k holds counts with each k at most its n
  // of trials, pos is positive and frac lies strictly between 0 and 1.
  BoundData d = data();
  d.vectors.insert_or_assign("bin", {0.0, 1.0, 1.0, 0.0});
  d.vectors.insert_or_assign("k", {0.0, 1.0, 7.0, 2.0});
  d.vectors.insert_or_assign("n", {3.0, 1.0, 9.0, 2.0});
  d.vectors.insert_or_assign("pos", {0.5, 1.2, 3.0, 0.2});
  d.vectors.insert_or_assign("frac", {0.2, 0.7, 0.5, 0.95});
  auto lik = [](const char* name, MuExpr mean, const char* key, LikelihoodFamily family,
                std::vector<Hyper> params) {
    // Families other than the normal take their parameters in `params`; the sigma slot is given
    // fixed(1.0).
    return LikelihoodSpec{name, std::move(mean), fixed(1.0), key, family, std::move(params)};
  };
  const std::vector<LikelihoodSpec> liks{
      LikelihoodSpec{"lin", sum(sum(param_times_data("b", "x"), param_term("a")),
                               param_times_data("p", "x2")), from("s"), "y"},
      LikelihoodSpec{"flat", param_term("a"), fixed(0.5), "y"},
      lik("t", param_term("a"), "y", LikelihoodFamily::StudentT, {fixed(4.0), from("s")}),
      lik("bin", sum(param_times_data("b", "x"), param_term("a")), "bin",
          LikelihoodFamily::BernoulliLogit, {}),
      lik("cnt", sum(param_term("a"), param_times_data("p", "x2")), "k",
          LikelihoodFamily::PoissonLog, {}),
      lik("nb", param_term("a"), "k", LikelihoodFamily::NegativeBinomialLog, {from("s")}),
      LikelihoodSpec{"binom", sum(param_times_data("b", "x"), param_term("a")), fixed(1.0), "k",
                     LikelihoodFamily::BinomialLogit, {}, "n"},
      lik("gam", sum(param_term("a"), param_times_data("p", "x2")), "pos",
          LikelihoodFamily::GammaLog, {from("s")}),
      lik("logn", param_term("a"), "pos", LikelihoodFamily::Lognormal, {from("s")}),
      lik("beta", sum(param_times_data("b", "x"), param_term("a")), "frac",
          LikelihoodFamily::BetaLogit, {from("s")}),
  };
  return compile_model({prior::Normal{"a", fixed(0), fixed(1)}, prior::Uniform{"b", -1.0, 3.0},
                        prior::Beta{"p", 2.0, 2.0}, prior::Gamma{"s", 2.0, 1.0}},
                       liks, d, EntryPoint::Sample)
      .graph;
}

// The same order as the likelihoods in every_family_model, which is also the order of the returned
// arrays and the order in which the tests index them.
const std::vector<std::string> kFamilyNames{"lin", "flat", "t",   "bin",  "cnt",
                                            "nb",  "binom", "gam", "logn", "beta"};

TEST(PointwiseLogLikelihood, EachRowSumsToItsLikelihoodNodeAtThatDraw) {
  const Graph g = every_family_model();
  const Draws s = every_transform_draws();
  const std::vector<PredictiveArray> ll = pointwise_log_likelihood(g, s, kFamilyNames);
  ASSERT_EQ(ll.size(), kFamilyNames.size());
  // Pairs arrays with likelihood nodes by position, so it needs the nodes to appear in the graph
  // in likelihood order; the count check below catches a missing or extra node.
  std::vector<NodeId> nodes;  // the likelihood nodes in node order
  for (const Node& n : g.nodes) {
    if (std::holds_alternative<op::NormalObsLogp>(n.op) ||
        std::holds_alternative<op::ObsLogp>(n.op)) {
      nodes.push_back(n.id);
    }
  }
  ASSERT_EQ(nodes.size(), ll.size());
  Evaluator ev(g);
  std::vector<double> u(g.n_params);
  std::size_t row = 0;
  for (const auto& chain : s) {
    for (const auto& x : chain) {
      // The evaluator takes unconstrained values, so each stored draw is mapped back through its
      // coordinate's transform; these draws are inside every range, so no clamp applies.
      for (std::size_t i = 0; i < u.size(); ++i) u[i] = unconstrain(g.transforms[i], x[i]);
      ev.compute(g, u);
      for (std::size_t k = 0; k < ll.size(); ++k) {
        EXPECT_EQ(ll[k].name, kFamilyNames[k]);
        ASSERT_EQ(ll[k].rows, 6u);
        ASSERT_EQ(ll[k].cols, 4u);
        double total = 0.0;
        // The four pointwise entries of this row must add up to the likelihood node's total at the
        // same draw.
        for (std::size_t i = 0; i < 4; ++i) total += ll[k].values[row * 4 + i];
        const double want = ev.values[nodes[k]];
        EXPECT_NEAR(total, want, 1e-10 * std::max(1.0, std::abs(want)))
            << ll[k].name << " at row " << row;
      }
      // Row counts draws across both chains in chain-major order, reaching 6 at the end.
      ++row;
    }
  }
}

TEST(PointwiseLogLikelihood, EntriesMatchClosedFormsPerObservation) {
  const Graph g = every_family_model();
  const Draws s = every_transform_draws();
  const std::vector<PredictiveArray> ll = pointwise_log_likelihood(g, s, kFamilyNames);
  const std::vector<double> y{0.5, -1.0, 2.0, 0.25}, bin{0.0, 1.0, 1.0, 0.0},
      k{0.0, 1.0, 7.0, 2.0}, n{3.0, 1.0, 9.0, 2.0}, pos{0.5, 1.2, 3.0, 0.2},
      frac{0.2, 0.7, 0.5, 0.95};
  std::size_t row = 0;
  for (const auto& chain : s) {
    for (const auto& v : chain) {
      // s serves as the normal and lognormal sigma, the Student-t scale, the negative binomial and
      // beta phi, and the gamma shape.
      const double a = v[0], b = v[1], p = v[2], sg = v[3];
      for (std::size_t i = 0; i < 4; ++i) {
        const double mu = b * kX[i] + a + p * kX2[i];
        const double z = (y[i] - mu) / sg, z0 = (y[i] - a) / 0.5, zt = (y[i] - a) / sg;
        const double eta_b = b * kX[i] + a, eta_c = a + p * kX2[i];
        const double nb_mu = std::exp(a);
        const double m = 1.0 / (1.0 + std::exp(-eta_b)), zl = (std::log(pos[i]) - a) / sg;
        // Student-t with nu = 4 uses lgamma(2.5) = lgamma((nu + 1) / 2) and lgamma(2) = lgamma(nu
        // / 2). The negative binomial has mean exp(a) and phi s; the gamma has mean exp(eta_c),
        // shape s and rate s / mean; the beta has mean m, the inverse logit of eta_b, with shape
        // parameters m * s and (1 - m) * s.
        const double want[10] = {
            -0.5 * z * z - std::log(sg) - 0.5 * std::log(2.0 * M_PI),
            -0.5 * z0 * z0 - std::log(0.5) - 0.5 * std::log(2.0 * M_PI),
            std::lgamma(2.5) - std::lgamma(2.0) - 0.5 * std::log(M_PI * 4.0 * sg * sg) -
                2.5 * std::log1p(zt * zt / 4.0),
            bin[i] * eta_b - std::log1p(std::exp(eta_b)),
            k[i] * eta_c - std::exp(eta_c) - std::lgamma(k[i] + 1.0),
            std::lgamma(k[i] + sg) - std::lgamma(sg) - std::lgamma(k[i] + 1.0) +
                sg * std::log(sg / (sg + nb_mu)) + k[i] * std::log(nb_mu / (sg + nb_mu)),
            std::lgamma(n[i] + 1.0) - std::lgamma(k[i] + 1.0) - std::lgamma(n[i] - k[i] + 1.0) +
                k[i] * eta_b - n[i] * std::log1p(std::exp(eta_b)),
            sg * std::log(sg) - std::lgamma(sg) - sg * eta_c + (sg - 1.0) * std::log(pos[i]) -
                sg * pos[i] / std::exp(eta_c),
            -std::log(pos[i]) - std::log(sg) - 0.5 * std::log(2.0 * M_PI) - 0.5 * zl * zl,
            std::lgamma(sg) - std::lgamma(m * sg) - std::lgamma((1.0 - m) * sg) +
                (m * sg - 1.0) * std::log(frac[i]) + ((1.0 - m) * sg - 1.0) * std::log1p(-frac[i]),
        };
        // Index f follows kFamilyNames, so want[f] is checked against the array of the same
        // family.
        for (std::size_t f = 0; f < 10; ++f) {
          EXPECT_NEAR(ll[f].values[row * 4 + i], want[f], 1e-9 * std::max(1.0, std::abs(want[f])))
              << kFamilyNames[f] << " row " << row << " observation " << i;
        }
      }
      ++row;
    }
  }
}

TEST(PointwiseLogLikelihood, NoDrawsOrNoLikelihoodsAndMismatchedRecords) {
  const Graph g = every_family_model();
  // Two empty chains give zero rows for every likelihood, but each array still has the four
  // columns of its observations.
  const std::vector<PredictiveArray> none = pointwise_log_likelihood(g, {{}, {}}, kFamilyNames);
  ASSERT_EQ(none.size(), kFamilyNames.size());
  for (const PredictiveArray& a : none) {
    EXPECT_EQ(a.rows, 0u);
    EXPECT_EQ(a.cols, 4u);
    EXPECT_TRUE(a.values.empty());
  }
  const Graph prior_only = compile({prior::Normal{"a", fixed(0), fixed(1)}}, {});
  EXPECT_TRUE(pointwise_log_likelihood(prior_only, {{{0.1}}}, {}).empty());
  // One name for ten likelihoods, and a record of two values where four coordinates are needed,
  // both raise InternalError.
  EXPECT_THROW(pointwise_log_likelihood(g, every_transform_draws(), {"lin"}), InternalError);
  EXPECT_THROW(pointwise_log_likelihood(g, {{{0.0, 1.0}}}, kFamilyNames), InternalError);
}

}  // namespace
}  // namespace vorpex
