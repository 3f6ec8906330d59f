// Pieces shared by the prior and posterior predictive draws: the inverse transform with clamped
// edges and the noise scale of a normal likelihood.
#pragma once

#include "autodiff.hpp"
#include "random.hpp"

#include <cmath>
#include <string>

#include "compile.hpp"
#include "errors.hpp"
#include "graph.hpp"

namespace vorpex {

// The smallest scale a predictive draw uses, and how far fractions stay from 0 and 1.
inline constexpr double kPredictiveFloor = 1e-12;

// q clamped into [1e-12, 1 - 1e-12], so that its logit is finite; NaN stays NaN.
double clamp_fraction(double q);

// |v| floored at 1e-12; NaN gives the floor, so a degenerate scale still gives finite noise.
double floored_scale(double v);

// Whether `unconstrain` raises a Log-transformed value to 1e-12 before taking its log.
enum class LogFloor { On, Off };

// Inverse of `constrain`: the coordinate u whose constrained value is x. Logit and Interval
// clamp the unit-scaled value into [1e-12, 1 - 1e-12] first, so edge values map to finite u.
// Log gives log(max(x, 1e-12)) with LogFloor::On, and log(x) as it is with LogFloor::Off (for
// values positive by construction).
double unconstrain(const Transform& t, double x, LogFloor log_floor = LogFloor::On);

// A whole constrained draw x mapped back to coordinates u; a non-centred coordinate's z is
// (x - loc) / scale with loc and scale read from the draw itself. x and u must not overlap.
void unconstrain_position(const std::vector<Transform>& transforms, const double* x, double* u,
                          LogFloor log_floor = LogFloor::On);

// The noise scale of a normal likelihood whose sigma evaluated to v: floored_scale(v). An
// infinite v admits no draw: throws UserError "Likelihood '<name>': 'sigma' must be finite, got
// <v> <where>", calling `where()` (say "at draw 3") only then.
template <class Where>
double likelihood_sigma(double v, const std::string& likelihood, Where&& where) {
  const double sigma = floored_scale(v);
  if (std::isinf(sigma)) {
    throw UserError("Likelihood '" + likelihood + "': 'sigma' must be finite, got " +
                    format_value(v) + " " + where());
  }
  return sigma;
}

// Draws of the count and 0/1 families must stay below this bound, so that every one converts
// to a signed 64-bit integer exactly.
inline constexpr double kIntegerDrawLimit = 0x1p63;

// Replicated observations of one likelihood at the evaluator's current values, appended to
// `dst`. A normal likelihood draws mu_i + sigma z (sigma through likelihood_sigma); the other
// families draw from their header's `draw`. A draw that cannot be made (an infinite scale, a
// rate e^eta that overflows) or a count of 2^63 or more (a rate near e^44 and up) throws
// UserError naming the likelihood and `where()`.
template <class Where>
void replicate_observations(const ObsPredictor& p, const Evaluator& ev, const Graph& graph,
                            const std::string& likelihood, Rng& rng, std::vector<double>& dst,
                            Where&& where) {
  if (p.family == LikelihoodFamily::Normal) {
    // sigma may be given per observation.
    const bool per_row = ev.node_slots[p.sigma].kind != SlotKind::Scalar;
    double sigma = per_row ? 0.0 : likelihood_sigma(ev.values[p.sigma], likelihood, where);
    for (std::size_t i = 0; i < p.n_obs; ++i) {
      if (per_row) sigma = likelihood_sigma(ev.vec_elem(p.sigma, i, graph), likelihood, where);
      const double mu = ev.vec_elem(p.mu, i, graph);
      // + 0.0 turns a -0.0 noise term into +0.0.
      dst.push_back(mu + (rng.normal() * sigma + 0.0));
    }
    return;
  }
  double theta[2] = {0.0, 0.0};
  for (std::size_t k = 0; k < p.params.size() && k < 2; ++k) theta[k] = ev.values[p.params[k]];
  visit_likelihood_family(
      p.family,
      [&](auto fam) {
        using F = decltype(fam);
        const double* trials = p.trials ? graph.data[*p.trials].data() : nullptr;
        for (std::size_t i = 0; i < p.n_obs; ++i) {
          // Parameters given per observation are read at the row.
          for (std::size_t k = 0; k < p.params.size() && k < 2; ++k) {
            theta[k] = ev.value_at(p.params[k], i, graph);
          }
          const double m = ev.vec_elem(p.mu, i, graph);
          const double n = trials != nullptr ? trials[i] : 0.0;
          const double y = std::isfinite(m) ? family_draw<F>(rng, m, theta, n) : std::nan("");
          if (std::isnan(y)) {
            throw UserError("Likelihood '" + likelihood + "': no observation can be drawn at " +
                            "mean " + format_value(m) + " (observation " + std::to_string(i) +
                            ") " + where());
          }
          if (F::kIntegerObservations && !(y < kIntegerDrawLimit)) {
            throw UserError("Likelihood '" + likelihood + "': the count drawn at mean " +
                            format_value(m) + " (observation " + std::to_string(i) + ") is " +
                            format_value(y) + ", beyond the 64-bit integer range, " + where());
          }
          dst.push_back(y);
        }
      },
      [] {});
}

}  // namespace vorpex
