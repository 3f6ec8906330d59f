// The ObsLinearMean step (one blocked pass of any family over a linear mean, or the normal's
// sufficient statistics) and the observation-only terms of the likelihoods.
#include "ops/likelihoods.hpp"

namespace vorpex::ops {

namespace {

// The chain rule from an ObsLinearMean step's totals (see LinearMeanPlan) to its operands: the
// product's block through its transform, the columns' coefficients, each gather's block (its sums
// per entry scaled in place) and the intercept. f scales d loglik / d mean (1 / sigma^2 for the
// normal, whose rows gave the residuals).
void push_plan_totals(const EvalBuffers& b, const LinearMeanPlan& plan, const EvalStep* gathers,
                      const EvalStep& st, double f, double* total) {
  const double* u = b.u;
  double* scr = b.scr;
  double* adj = b.adj;
  double* gr = b.gr;
  const LinearTerm* lin = b.lin;
  const double* ds = scr + plan.coefs + plan.count;
  const double* g = total + 4;
  if (plan.transform.kind == TransformKind::Identity) {
    for (std::size_t j = 0; j < plan.count; ++j) gr[plan.start + j] += f * g[j];
  } else {
    for (std::size_t j = 0; j < plan.count; ++j) gr[plan.start + j] += f * g[j] * ds[j];
  }
  for (std::size_t q = 0; q < plan.term_count; ++q) {
    adj[lin[plan.term_start + q].coef] += f * g[plan.count + q];
  }
  // Each gather's sums per entry, scaled in place, through its block's transform.
  double* gx = total + 4 + plan.count + plan.term_count;
  for (std::size_t q = 0; q < plan.gather_count; ++q) {
    const EvalStep& gs = gathers[q];
    for (std::size_t j = 0; j < gs.count; ++j) gx[j] *= f;
    push_block(gs, u, gx, scr + gs.scratch + gs.count, gr, adj);
    gx += gs.count;
  }
  if (st.a != kNoNode) adj[st.a] += f * total[3];
}

}  // namespace

template <bool Gradient>
void obs_linear_mean_forward(const EvalBuffers& b, const Evaluator& e, const EvalStep& st) {
  const Graph& graph = b.graph;
  const double* u = b.u;
  double* val = b.val;
  double* scr = b.scr;
  double* adj = b.adj;
  const LinearTerm* lin = b.lin;
  const std::size_t n = st.rows;
  const LinearMeanPlan& plan = e.linear_means[st.index];
  const double* x = u + plan.start;
  if (plan.transform.kind != TransformKind::Identity) {
    constrain_block(plan.transform, x, plan.count, scr + plan.coefs, scr + plan.coefs + plan.count);
    x = scr + plan.coefs;
  }
  const EvalStep* gathers = e.linear_gathers.data() + plan.gather_start;
  for (std::size_t q = 0; q < plan.gather_count; ++q) {
    const EvalStep& gs = gathers[q];
    read_block(gs, u, val, scr + gs.scratch, scr + gs.scratch + gs.count);
  }
  const double* y = graph.obs_data[plan.obs].data();
  const double icpt = st.a == kNoNode ? 0.0 : val[st.a];
  // A row of a family other than the normal (an exp or a log each) counts as four entries.
  const std::size_t weight = st.family == LikelihoodFamily::Normal ? 1 : 4;
  const bool parallel = plan.rows * (plan.count + plan.term_count + plan.gather_count) * weight >=
                        e.parallel_entries;
  double* parts = scr + plan.parts;
  double* total = parts + plan.tasks * plan.stride;
  double f = 1.0;  // d loglik / d mean is f times what the rows gave
  if (st.family == LikelihoodFamily::Normal) {
    if (plan.stats != kNoStats) {
      normal_stats_totals(e.normal_stats[plan.stats], plan, x, lin, val, icpt, st.a != kNoNode,
                          scr + plan.stats_scratch, total, *e.kernel_table);
    } else {
      const LinearMeanRun<NormalRows> run{&graph, &plan, e.kernel_table, lin, val, x, gathers,
                                          u, scr, y, nullptr, b.col + st.out, parts, icpt, n,
                                          {}};
      run_linear_mean<NormalRows, Gradient>(run, parallel, total);
    }
    const double half_ss = 0.5 * total[0];
    val[st.id] = obs_value(b, st, half_ss);
    f = b.iv[st.b] * b.iv[st.b];
    if constexpr (Gradient) push_obs_sigma(b, st, 1.0, half_ss);
  } else {
    const double theta[2] = {st.b == kNoNode ? 0.0 : val[st.b],
                             st.c == kNoNode ? 0.0 : val[st.c]};
    visit_likelihood_family(
        st.family,
        [&](auto fam) {
          using F = decltype(fam);
          const double* trials =
              plan.trials == kNoTrials ? nullptr : graph.data[plan.trials].data();
          const LinearMeanRun<FamilyRows<F>> run{&graph, &plan, e.kernel_table, lin, val,
                                                 x,      gathers, u, scr, y, trials,
                                                 b.col + st.out, parts, icpt, n,
                                                 F::prepare(theta)};
          run_linear_mean<FamilyRows<F>, Gradient>(run, parallel, total);
        },
        []() { unreachable(); });
    val[st.id] = st.k0 + total[0];
    if constexpr (Gradient) {
      if (st.push & kPushB) adj[st.b] += total[1];
      if (st.push & kPushC) adj[st.c] += total[2];
    }
  }
  if constexpr (Gradient) push_plan_totals(b, plan, gathers, st, f, total);
}

template void obs_linear_mean_forward<true>(const EvalBuffers&, const Evaluator&, const EvalStep&);
template void obs_linear_mean_forward<false>(const EvalBuffers&, const Evaluator&,
                                             const EvalStep&);

double obs_constant_sum(const op::ObsLogp& o, const std::vector<double>& y, const Graph& graph) {
  return visit_likelihood_family(
      o.family,
      [&](auto fam) {
        using F = decltype(fam);
        double c = 0.0;
        for (std::size_t i = 0; i < y.size(); ++i) {
          c += family_obs_constant<F>(y[i], o.trials ? graph.data[*o.trials][i] : 0.0);
        }
        return c;
      },
      []() { return 0.0; });
}

}  // namespace vorpex::ops
