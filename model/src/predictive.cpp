// Pieces shared by the prior and posterior predictive draws: clamped fractions, floored scales
// and the inverse transform.
#include "predictive.hpp"

#include <algorithm>

namespace vorpex {

namespace {

constexpr double kFractionHigh = 0.999999999999;  // 1 - 1e-12, the upper clamp of a fraction

double logit(double q) { return std::log(q / (1.0 - q)); }

}  // namespace

// Keeps a logit finite at the edges: 0 becomes 1e-12, whose logit is about -27.6.
double clamp_fraction(double q) { return std::clamp(q, kPredictiveFloor, kFractionHigh); }

double floored_scale(double v) {
  const double a = std::fabs(v);
  // The comparison is false for NaN, so NaN falls to the floor as well.
  return a >= kPredictiveFloor ? a : kPredictiveFloor;
}

double unconstrain(const Transform& t, double x, LogFloor log_floor) {
  switch (t.kind) {
    case TransformKind::Identity:
      return x;
    case TransformKind::Log:
      // With the floor on, 0 or a negative value gives ln(1e-12), about -27.6, instead of -inf or
      // NaN.
      return std::log(log_floor == LogFloor::On ? std::max(x, kPredictiveFloor) : x);
    case TransformKind::Logit:
      return logit(clamp_fraction(x));
    case TransformKind::Interval:
      // The value is first scaled to a fraction of the interval: lo 0, hi 10, x 2.5 gives 0.25 and
      // a logit of ln(1/3), about -1.10.
      return logit(clamp_fraction((x - t.lo) / (t.hi - t.lo)));
    case TransformKind::Affine:
      // An affine coordinate needs other entries of the draw, so only unconstrain_position can map
      // it.
      internal_error("an affine coordinate unconstrained without the draw it reads");
  }
  internal_error("unknown transform kind");
}

void unconstrain_position(const std::vector<Transform>& transforms, const double* x, double* u,
                          LogFloor log_floor) {
  for (std::size_t j = 0; j < transforms.size(); ++j) {
    const Transform& t = transforms[j];
    if (t.kind != TransformKind::Affine) {
      u[j] = unconstrain(t, x[j], log_floor);
      continue;
    }
    // Loc and scale are read from the constrained draw x, not from u, so they do not depend on
    // which coordinates of u are already filled. Loc 1, scale 2 and x 5 give z = 2.
    const auto [loc, scale] = affine_loc_scale(t, j, x);
    u[j] = (x[j] - loc) / scale;
  }
}

}  // namespace vorpex
