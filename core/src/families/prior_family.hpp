// The vocabulary prior family headers describe themselves with: parameter rules, supports and
// what the evaluator hands a scalar density.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

namespace vorpex {

// What a fixed parameter value must be; the text is what a refusal says it must be.
enum class ParamRule : unsigned char { Any, Finite, Positive, NonNegative, Probability };

inline bool rule_holds(ParamRule rule, double v) {
  switch (rule) {
    case ParamRule::Any: return true;
    case ParamRule::Finite: return std::isfinite(v);
    case ParamRule::Positive: return v > 0.0 && std::isfinite(v);
    case ParamRule::NonNegative: return v >= 0.0 && std::isfinite(v);
    case ParamRule::Probability: return v >= 0.0 && v <= 1.0;
  }
  return false;
}

inline const char* rule_text(ParamRule rule) {
  switch (rule) {
    case ParamRule::Any: return "anything";
    case ParamRule::Finite: return "finite";
    case ParamRule::Positive: return "positive and finite";
    case ParamRule::NonNegative: return "non-negative and finite";
    case ParamRule::Probability: return "between 0 and 1";
  }
  return "";
}

// Where a prior's values lie, which fixes the transform of its coordinates: Real none, Positive
// x = e^u, Unit x = logistic(u), Bounded x = lower + (upper - lower) logistic(u) with the first
// two parameters as bounds; Binary and Count coordinates are discrete and never transformed.
enum class PriorSupport : unsigned char { Real, Positive, Unit, Bounded, Binary, Count };

// Bit of operand i (0 is the variate, then the parameters in header order) in a step's push mask.
constexpr unsigned char operand_bit(std::size_t i) { return static_cast<unsigned char>(1u << i); }

// What a scalar prior step hands its family: the operand values (variate first), the log and
// reciprocal of the family's scale operand when it has one, the terms hoisted when the evaluator
// was built (valid when `hoisted`), and which operands receive derivatives.
struct PriorArgs {
  double v[4];
  double log_scale;
  double inv_scale;
  bool hoisted;
  double k0, k1;
  unsigned char push;
};

// Whether family F is improper (a flat density with no normalising constant): such a family
// declares `static constexpr bool kImproper = true` and has no draw, so a model using it has no
// prior predictive distribution.
template <class F>
constexpr bool is_improper() {
  if constexpr (requires { F::kImproper; }) {
    return F::kImproper;
  } else {
    return false;
  }
}

inline constexpr double kPriorInf = std::numeric_limits<double>::infinity();
inline constexpr double kLogSqrt2Pi = 0.9189385332046727;  // ln(2 pi) / 2

}  // namespace vorpex
