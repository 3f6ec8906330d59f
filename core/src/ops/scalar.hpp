// Scalar arithmetic steps (Add, Mul, Sub, Div, Neg, Exp, Log, Sigmoid, Square) and the Scale
// step: forward and reverse routine of each, selected by the step code at compile time.
#pragma once

#include <cmath>

#include "ops/buffers.hpp"

namespace vorpex::ops {

// The node's value from its scalar operands.
template <StepCode C>
VORPEX_STEP_INLINE void scalar_forward(const EvalBuffers& b, const EvalStep& st) {
  double* val = b.val;
  if constexpr (C == StepCode::Add) {
    val[st.id] = val[st.a] + val[st.b];
  } else if constexpr (C == StepCode::Mul) {
    val[st.id] = val[st.a] * val[st.b];
  } else if constexpr (C == StepCode::Sub) {
    val[st.id] = val[st.a] - val[st.b];
  } else if constexpr (C == StepCode::Div) {
    val[st.id] = val[st.a] / val[st.b];
  } else if constexpr (C == StepCode::Neg) {
    val[st.id] = -val[st.a];
  } else if constexpr (C == StepCode::Exp) {
    val[st.id] = std::exp(val[st.a]);
  } else if constexpr (C == StepCode::Log) {
    val[st.id] = std::log(val[st.a]);
  } else if constexpr (C == StepCode::Sigmoid) {
    val[st.id] = 1.0 / (std::exp(-val[st.a]) + 1.0);
  } else {
    static_assert(C == StepCode::Square);
    val[st.id] = val[st.a] * val[st.a];
  }
}

// Adds X times the node's derivatives to its operands' adjoints.
template <StepCode C>
VORPEX_STEP_INLINE void scalar_backward(const EvalBuffers& b, const EvalStep& st, double X) {
  const double* val = b.val;
  double* adj = b.adj;
  if constexpr (C == StepCode::Add) {
    adj[st.a] += X;
    adj[st.b] += X;
  } else if constexpr (C == StepCode::Sub) {
    adj[st.a] += X;
    adj[st.b] -= X;
  } else if constexpr (C == StepCode::Mul) {
    const double a = val[st.a], bv = val[st.b];
    adj[st.a] += X * bv;
    adj[st.b] += X * a;
  } else if constexpr (C == StepCode::Div) {
    const double a = val[st.a], bv = val[st.b];
    adj[st.a] += X / bv;
    adj[st.b] -= X * a / (bv * bv);
  } else if constexpr (C == StepCode::Neg) {
    adj[st.a] -= X;
  } else if constexpr (C == StepCode::Exp) {
    adj[st.a] += X * val[st.id];  // the node's value is exp(a)
  } else if constexpr (C == StepCode::Log) {
    adj[st.a] += X / val[st.a];
  } else if constexpr (C == StepCode::Sigmoid) {
    const double s = val[st.id];  // stays finite where exp(-a) overflows
    adj[st.a] += X * s * (1.0 - s);
  } else {
    static_assert(C == StepCode::Square);
    adj[st.a] += 2.0 * X * val[st.a];
  }
}

// A scale read by normal densities: its logarithm and reciprocal, once per call, right after its
// value, so the densities divide by nothing.
VORPEX_STEP_INLINE void scale_forward(const EvalBuffers& b, const EvalStep& st) {
  b.lv[st.id] = std::log(b.val[st.id]);
  b.iv[st.id] = 1.0 / b.val[st.id];
}

}  // namespace vorpex::ops
