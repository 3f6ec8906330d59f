// Poisson family with rate lam > 0: a discrete prior on {0, 1, 2, ...}.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <string>

#include "families/prior_family.hpp"
#include "graph.hpp"
#include "random.hpp"
#include "special.hpp"

namespace vorpex {

// Poisson prior on a discrete count coordinate with a fixed rate lam. add_prior registers a Count
// parameter, a constant node holding lam and a PoissonLogp term. The evaluator may hoist ln lambda
// into k0 once. forward then reads k0, returns the log mass and stores its partials in p, and
// backward scales those partials by X.
struct PoissonPrior {
  static constexpr const char* kText = "Poisson prior";
  static constexpr PriorSupport kSupport = PriorSupport::Count;
  static constexpr std::array<const char*, 1> kParamNames = {"lam"};
  static constexpr std::array<ParamRule, 1> kRules = {ParamRule::Positive};
  // Draws accept lam = 0, while the density's rule needs lam > 0.
  static constexpr std::array<ParamRule, 1> kDrawRules = {ParamRule::NonNegative};
  static constexpr bool kHierarchical = false;

  // ---- graph ----
  using Op = op::PoissonLogp;
  using VectorOp = void;  // a discrete prior is never widened into a block
  static std::array<NodeId, 2> operands(const Op& o) { return {o.k, o.lambda}; }

  static NodeId add_prior(Graph& g, const std::string& name, const std::array<double, 1>& q) {
    const NodeId k = g.add_discrete_param(name, DiscreteKind::Count);
    const NodeId l = g.add_constant(q[0]);
    g.logp_terms.push_back(g.add_node(Op{k, l}));
    return k;
  }

  // ---- evaluator ----
  static constexpr std::size_t kSlots = 2;
  static constexpr int kScaleOperand = -1;
  static constexpr unsigned char kHoistMask = operand_bit(1);
  static constexpr unsigned char kFlat = 0;
  static void hoist(const double* v, double* k0, double*) { *k0 = std::log(v[1]); }

  // k ln lambda - lambda - ln k!; p: d/dk (only when k receives it), d/dlambda.
  static double forward(const PriorArgs& a, double* p) {
    const double k = a.v[0], lambda = a.v[1];
    const double ll = a.hoisted ? a.k0 : std::log(lambda);
    // ln k! is taken as ln Gamma(k + 1), so d/dk = ln lambda - digamma(k + 1). It is computed only
    // when k's bit is in push.
    if (a.push & operand_bit(0)) p[0] = ll - digamma(k + 1.0);
    // d/dlambda = k / lambda - 1, so k = 3 and lambda = 2 give 0.5.
    p[1] = k / lambda - 1.0;
    return k * ll - lambda - lgamma_lanczos(k + 1.0);
  }
  static unsigned char backward(const PriorArgs&, const double* p, double X, double* d) {
    d[0] = X * p[0];
    d[1] = X * p[1];
    // Both operands, k and lambda, receive X times their partials.
    return 0b11;
  }

  static double draw(Rng& rng, const double* q) { return rng.poisson(q[0]); }
};

}  // namespace vorpex
