// Elementwise operations of expressions: their kinds, values and derivatives, and the loops that
// run them over scalars and columns with broadcasting (a scalar operand is read at every row).
#pragma once

#include <cmath>
#include <cstddef>

namespace vorpex {

// Functions of one argument. A value outside a function's domain (log of a negative number,
// logit outside [0, 1]) gives NaN, which a density turns into a rejected point.
enum class UnaryFn : unsigned char {
  Neg, Exp, Log, Log1p, Expm1, Logistic, Logit, Softplus, Sqrt, Square, Abs, Tanh,
};
enum class BinaryFn : unsigned char { Add, Sub, Mul, Div };
enum class CompareOp : unsigned char { Lt, Le, Gt, Ge };

namespace elementwise {

// ln(1 + e^x) without overflow for large x and without losing small values for very negative x.
inline double softplus(double x) { return x > 0.0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }

inline double logistic(double x) {
  if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
  const double e = std::exp(x);
  return e / (1.0 + e);
}

inline double unary_value(UnaryFn fn, double x) {
  switch (fn) {
    case UnaryFn::Neg: return -x;
    case UnaryFn::Exp: return std::exp(x);
    case UnaryFn::Log: return std::log(x);
    case UnaryFn::Log1p: return std::log1p(x);
    case UnaryFn::Expm1: return std::expm1(x);
    case UnaryFn::Logistic: return logistic(x);
    case UnaryFn::Logit: return std::log(x) - std::log1p(-x);
    case UnaryFn::Softplus: return softplus(x);
    case UnaryFn::Sqrt: return std::sqrt(x);
    case UnaryFn::Square: return x * x;
    case UnaryFn::Abs: return std::fabs(x);
    case UnaryFn::Tanh: return std::tanh(x);
  }
  return std::nan("");
}

// d f(x) / dx given x and y = f(x).
inline double unary_derivative(UnaryFn fn, double x, double y) {
  switch (fn) {
    case UnaryFn::Neg: return -1.0;
    case UnaryFn::Exp: return y;
    case UnaryFn::Log: return 1.0 / x;
    case UnaryFn::Log1p: return 1.0 / (1.0 + x);
    case UnaryFn::Expm1: return y + 1.0;
    case UnaryFn::Logistic: return y * (1.0 - y);
    case UnaryFn::Logit: return 1.0 / (x * (1.0 - x));
    case UnaryFn::Softplus: return logistic(x);
    case UnaryFn::Sqrt: return 0.5 / y;
    case UnaryFn::Square: return 2.0 * x;
    case UnaryFn::Abs: return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0);
    case UnaryFn::Tanh: return 1.0 - y * y;
  }
  return std::nan("");
}

inline double binary_value(BinaryFn fn, double a, double b) {
  switch (fn) {
    case BinaryFn::Add: return a + b;
    case BinaryFn::Sub: return a - b;
    case BinaryFn::Mul: return a * b;
    case BinaryFn::Div: return a / b;
  }
  return std::nan("");
}

// d(a op b)/da and d(a op b)/db.
inline void binary_partials(BinaryFn fn, double a, double b, double& da, double& db) {
  switch (fn) {
    case BinaryFn::Add: da = 1.0; db = 1.0; return;
    case BinaryFn::Sub: da = 1.0; db = -1.0; return;
    case BinaryFn::Mul: da = b; db = a; return;
    case BinaryFn::Div: da = 1.0 / b; db = -a / (b * b); return;
  }
}

inline bool compare(CompareOp op, double a, double b) {
  switch (op) {
    case CompareOp::Lt: return a < b;
    case CompareOp::Le: return a <= b;
    case CompareOp::Gt: return a > b;
    case CompareOp::Ge: return a >= b;
  }
  return false;
}

// x ** k and its derivative k x^(k-1), with the integer powers 2 and 1/2 exact.
inline double power_value(double x, double k) {
  if (k == 2.0) return x * x;
  if (k == 0.5) return std::sqrt(x);
  return std::pow(x, k);
}
inline double power_derivative(double x, double k) {
  if (k == 2.0) return 2.0 * x;
  if (k == 1.0) return 1.0;
  return k * std::pow(x, k - 1.0);
}

}  // namespace elementwise
}  // namespace vorpex
