// Log-gamma and digamma.
#include "special.hpp"

#include <limits>

namespace vorpex {

namespace {
constexpr double kSqrt2Pi = 2.5066282746310002;
constexpr double kPi = 3.141592653589793;
}  // namespace

double lgamma_lanczos(double a) {
  if (a <= 0.0) return std::numeric_limits<double>::infinity();
  const double s = 1.000000000190015 + 76.18009172947146 / (a + 1.0) -
                   86.50532032941678 / (a + 2.0) + 24.01409824083091 / (a + 3.0) -
                   1.231739572450155 / (a + 4.0) + 0.001208650973866179 / (a + 5.0) -
                   0.000005395239384953 / (a + 6.0);
  return std::log(kSqrt2Pi * s / a) - (a + 5.5) + (a + 0.5) * std::log(a + 5.5);
}

double digamma(double a) {
  // Below zero the upward recurrence would take about -a steps (forever at -inf or below -2^53),
  // so reflect first: psi(a) = psi(1 - a) - pi / tan(pi a).
  if (a < 0.0) return digamma(1.0 - a) - kPi / std::tan(kPi * a);
  double y = a;
  double t = 0.0;
  while (y < 8.0) {
    t -= 1.0 / y;
    y += 1.0;
  }
  const double c = 1.0 / (y * y);
  return t + std::log(y) - 0.5 / y -
         c * (0.08333333333333333 - c * (0.008333333333333333 - c / 252.0));
}

}  // namespace vorpex
