// Prior predictive draws: parameters drawn directly from their priors, pushed through the compiled
// model, and observations simulated around each likelihood's mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "compile.hpp"
#include "data.hpp"
#include "random.hpp"
#include "spec.hpp"

namespace vorpex {

struct PriorPredictive {
  std::size_t n_samples = 0;
  std::vector<std::string> param_names;           // one per coordinate, in coordinate order
  std::vector<std::vector<double>> params;        // [coordinate][draw], constrained scale
  std::vector<std::string> likelihood_names;      // declaration order
  std::vector<std::size_t> n_obs;                 // observation count per likelihood
  std::vector<std::vector<double>> observations;  // [likelihood], n_samples x n_obs, row-major
  // [likelihood]: the count and 0/1 families, whose observations are integers in [0, 2^63).
  std::vector<bool> integer_observations;
};

// Hyperparameters of a prior whose parameters may be other parameters (normal, half-normal and
// every family with kHierarchical) as numbers, read from fixed values or from parameters drawn
// earlier in the same draw. `sigma` is the family's last parameter, its scale; `mu` the one
// before it when there are two (normal, Cauchy, Laplace, lognormal: the location; half-Student-t:
// nu). `sigma_from` and `mu_from` name the parameters they came from (null when fixed), for the
// message when a value is unusable.
struct ResolvedScale {
  double mu = 0.0;
  double sigma = 1.0;
  const std::string* sigma_from = nullptr;
  const std::string* mu_from = nullptr;
};

// One value of a scalar prior (a vector prior draws one coordinate). The priors whose parameters
// may be other parameters read them from `hypers`; the other priors carry theirs. Consumes `rng`
// as follows: one standard normal (normal, half-normal, each vector coordinate), a standard
// normal and then a chi-square variate (Student-t, for nu = 1 a second standard normal squared;
// half-Student-t), one 64-bit word (uniform, Bernoulli, half-Cauchy), one Poisson, gamma or beta
// variate. Parameters that admit no draw (a non-positive shape, an empty or unbounded uniform
// range, an infinite scale) throw UserError naming the prior, the argument and the value; so
// does an improper (flat) prior, which has no draws.
double draw_prior_value(const PriorSpec& prior, const ResolvedScale& hypers, Rng& rng);

// Draws position vectors from the priors of a compiled model. Built once per call; draw() then
// allocates nothing.
class PriorDrawer {
 public:
  // `model` must be the compilation of `priors` (its PriorBlock list parallel to them).
  PriorDrawer(const std::vector<PriorSpec>& priors, const CompiledModel& model);

  // Fills u (n_params entries, in the graph's coordinate order) with one draw, prior by prior
  // in declaration order; a prior widened into a block by @ is drawn coordinate by coordinate.
  void draw(Rng& rng, std::vector<double>& u);

 private:
  struct Step {
    const PriorSpec* prior;
    PriorBlock block;
    // For the priors whose parameters may be other parameters: the prior whose value a
    // FromParam mu / sigma (as ResolvedScale names them) reads, or npos when it is fixed.
    std::size_t mu_source;
    std::size_t sigma_source;
    // Their fixed values (when the source is npos) and the names a FromParam one reads.
    double mu_fixed = 0.0;
    double sigma_fixed = 1.0;
    std::string mu_from;
    std::string sigma_from;
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  const std::vector<PriorSpec>& priors_;
  const Graph& graph_;
  std::vector<Step> steps_;
  std::vector<double> values_;  // per prior: the constrained value drawn in the current draw
  std::vector<double> constrained_;  // per coordinate: the same, for non-centred transforms
};

// Compiles the model over `data` (the model spec's bound data already overlaid with the call's) and
// makes n_samples draws with one generator seeded from `seed`: per draw the priors in
// declaration order, then each likelihood's noise, observation by observation. A likelihood
// sigma that evaluates to an infinite value throws UserError naming the likelihood and the draw.
// `before_draw`, when given, is called before every draw; whatever it throws (an interrupt)
// abandons the call.
PriorPredictive sample_prior_predictive(const std::vector<PriorSpec>& priors,
                                        const std::vector<LikelihoodSpec>& likelihoods,
                                        const BoundData& data, std::size_t n_samples,
                                        std::uint64_t seed,
                                        const std::function<void()>& before_draw = {});

inline PriorPredictive sample_prior_predictive(const ModelSpec& spec, const BoundData& data,
                                               std::size_t n_samples, std::uint64_t seed,
                                               const std::function<void()>& before_draw = {}) {
  return sample_prior_predictive(spec.priors, spec.likelihoods, data, n_samples, seed,
                                 before_draw);
}

}  // namespace vorpex
