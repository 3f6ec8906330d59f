// Prior density steps: each family's scalar density (Prior<Family>) and its density over a
// coordinate block with fixed parameters (VectorPrior<Family>), and the normal over a block with
// parameters read from nodes (VectorNormalHyperLogp). The formulas live in families/.
#pragma once

#include <cstddef>
#include <tuple>
#include <utility>

#include "families/registry.hpp"
#include "ops/buffers.hpp"

namespace vorpex::ops {

// Operand count of a prior family's scalar density (the variate and its parameters).
template <class F>
inline constexpr std::size_t kPriorOperands =
    std::tuple_size_v<decltype(F::operands(std::declval<typename F::Op>()))>;

constexpr StepCode prior_step_code(PriorFamily family) {
#define VORPEX_PRIOR_STEP_CASE(name, type) \
  case PriorFamily::name: return StepCode::Prior##name;
  switch (family) { VORPEX_PRIOR_FAMILIES(VORPEX_PRIOR_STEP_CASE) }
#undef VORPEX_PRIOR_STEP_CASE
  return StepCode::Param;  // not reached: every enumerator is a case above
}

constexpr StepCode vector_prior_step_code(PriorFamily family) {
#define VORPEX_PRIOR_STEP_CASE(name, type) \
  case PriorFamily::name: return StepCode::VectorPrior##name;
  switch (family) { VORPEX_PRIOR_FAMILIES(VORPEX_PRIOR_STEP_CASE) }
#undef VORPEX_PRIOR_STEP_CASE
  return StepCode::Param;  // not reached: every enumerator is a case above
}

// What a scalar prior step of family F hands its header, read at this call's values.
template <class F>
VORPEX_STEP_INLINE PriorArgs prior_args(const EvalStep& st, const double* val, const double* lv,
                                        const double* iv) {
  const NodeId ids[4] = {st.a, st.b, st.c, st.d};
  PriorArgs a{};
  for (std::size_t i = 0; i < kPriorOperands<F>; ++i) a.v[i] = val[ids[i]];
  if constexpr (F::kScaleOperand >= 0) {
    a.log_scale = lv[ids[F::kScaleOperand]];
    a.inv_scale = iv[ids[F::kScaleOperand]];
  }
  a.hoisted = st.hoisted;
  a.k0 = st.k0;
  a.k1 = st.k1;
  a.push = st.push;
  return a;
}

template <class F>
VORPEX_STEP_INLINE void prior_forward(const EvalBuffers& b, const EvalStep& st) {
  b.val[st.id] = F::forward(prior_args<F>(st, b.val, b.lv, b.iv), b.scr + st.scratch);
}

// Adds a scalar prior step's derivatives, times its adjoint X, to the operands that take them.
template <class F>
VORPEX_STEP_INLINE void prior_backward(const EvalBuffers& b, const EvalStep& st, double X) {
  double d[4];
  const unsigned char m = static_cast<unsigned char>(
      F::backward(prior_args<F>(st, b.val, b.lv, b.iv), b.scr + st.scratch, X, d) & st.push);
  const NodeId ids[4] = {st.a, st.b, st.c, st.d};
  for (std::size_t i = 0; i < kPriorOperands<F>; ++i) {
    if (m & operand_bit(i)) b.adj[ids[i]] += d[i];
  }
}

// The density of a block prior step (a family without a block form has no such step).
template <class F>
VORPEX_STEP_INLINE void vector_prior_forward(const EvalBuffers& b, const EvalStep& st) {
  if constexpr (kHasVectorForm<F>) {
    b.val[st.id] =
        F::vector_forward(b.u + st.start, st.count, b.fixed + st.index, st.k0, b.scr + st.scratch);
  } else {
    unreachable();
  }
}

// A block density's reverse pass: one derivative per coordinate, kept by the forward pass.
VORPEX_STEP_INLINE void block_density_backward(const EvalBuffers& b, const EvalStep& st,
                                               double X) {
  const double* p = b.scr + st.scratch;
  for (std::size_t j = 0; j < st.count; ++j) b.gr[st.start + j] += X * p[j];
}

// sum_j ln N(x_j | mu, sigma) with mu and sigma read from nodes.
VORPEX_STEP_INLINE void vector_normal_hyper_forward(const EvalBuffers& b, const EvalStep& st) {
  b.val[st.id] = NormalPrior::vector_hyper_forward(b.u + st.start, st.count, b.val[st.b],
                                                   b.val[st.c], b.scr + st.scratch);
}

VORPEX_STEP_INLINE void vector_normal_hyper_backward(const EvalBuffers& b, const EvalStep& st,
                                                     double X) {
  const double* p = b.scr + st.scratch;
  block_density_backward(b, st, X);
  if (st.push & kPushB) b.adj[st.b] += X * p[st.count];
  if (st.push & kPushC) b.adj[st.c] += X * p[st.count + 1];
}

}  // namespace vorpex::ops
