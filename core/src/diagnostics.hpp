// Convergence diagnostics over stored chains (rank-normalised R-hat, bulk and tail ESS, MCSE, HDI),
// the advice they call for, and the summary table.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "sampler.hpp"

namespace vorpex {

// Summary statistics and convergence diagnostics of one parameter. Any float may be NaN.
struct ParamDiagnostics {
  std::string name;
  double mean = std::numeric_limits<double>::quiet_NaN();
  double std = std::numeric_limits<double>::quiet_NaN();
  double hdi_3 = std::numeric_limits<double>::quiet_NaN();   // 94% highest-density interval,
  double hdi_97 = std::numeric_limits<double>::quiet_NaN();  // lower and upper end
  double ess_bulk = std::numeric_limits<double>::quiet_NaN();
  double ess_tail = std::numeric_limits<double>::quiet_NaN();
  double r_hat = std::numeric_limits<double>::quiet_NaN();
  double mcse_mean = std::numeric_limits<double>::quiet_NaN();
};

// Diagnostics of one run; owns copies of everything it holds.
struct DiagnosticsReport {
  std::vector<ParamDiagnostics> params;
  std::vector<double> accept_rates;  // per chain, mean acceptance statistic of its draws
  std::uint64_t n_chains = 0;
  std::uint64_t n_draws = 0;  // draws in the first chain; 0 without chains
  std::uint64_t draw_divergences = 0;    // divergent transitions among the recorded draws
  std::uint64_t warmup_divergences = 0;  // and during warm-up, shown beside them
  // NUTS only (0 otherwise): the tree-depth limit and how many recorded draws reached it.
  std::uint64_t max_tree_depth = 0;
  std::uint64_t draws_at_max_depth = 0;
  // Hierarchical parameters declared centred: the reparametrisation the divergence advice names.
  std::vector<std::string> centered_hierarchical;

  // One line per kind of trouble, each naming the worst parameters and the remedy: divergent
  // recorded draws; R-hat above kMaxRHat or bulk or tail ESS below kMinEssPerChain per chain;
  // more than kMaxDepthShare of the draws at the maximum tree depth. Empty when none applies.
  std::vector<std::string> advice() const;

  // The fixed-width summary table: lines joined by "\n", no trailing newline; its footer is
  // advice().
  std::string to_table() const;
};

inline constexpr double kMaxRHat = 1.01;
inline constexpr double kMinEssPerChain = 100.0;
inline constexpr double kMaxDepthShare = 0.05;

// A float in fixed-point notation with `precision` digits; "NaN", "inf" and "-inf" for the
// non-finite values. The numbers of the summary table and of the results' text forms.
std::string format_fixed(double v, int precision);

// Splits every chain into its head (first floor(N/2) draws) and tail (the rest), in the order
// head 0, tail 0, head 1, tail 1, ...; an odd chain's tail is one draw longer, nothing is dropped.
std::vector<std::vector<double>> split_chains(const std::vector<std::vector<double>>& chains);

// Effective sample size of one scalar quantity over whole chains of equal length (they are split
// here). NaN when the halves hold fewer than two draws, or their within-half variance is below
// 1e-30 or not finite.
double ess_raw(const std::vector<std::vector<double>>& chains);

// Linear interpolation between order statistics of ascending `sorted` at probability p; NaN when
// empty.
double quantile_of_sorted(const std::vector<double>& sorted, double p);

// Normal scores of the pooled average ranks, in the input's shape. Chains must be of equal length;
// if any value is NaN every score is NaN.
std::vector<std::vector<double>> rank_normalize(const std::vector<std::vector<double>>& chains);

// The smaller ESS of the indicators x <= q05 and x >= q95 of the pooled draws, ignoring a NaN one.
double ess_tail(const std::vector<std::vector<double>>& chains);

// Split R-hat on the raw draws; NaN when the halves hold fewer than two draws or their within-half
// variance is below 1e-30.
double split_r_hat(const std::vector<std::vector<double>>& chains);

// Rank-normalised split R-hat (Vehtari et al. 2021): the larger of the R-hat of the normal scores
// of the split chains (bulk) and of the normal scores of their distances from the pooled median
// (folded, the tails). Chains of odd length drop their middle draw, as ArviZ does. NaN with fewer
// than four draws per chain or a NaN draw; a single chain is diagnosed from its two halves (where
// ArviZ gives NaN).
double rank_r_hat(const std::vector<std::vector<double>>& chains);

// The narrowest interval holding floor(prob · n) + 1 of the n pooled ascending draws (ArviZ's
// unimodal highest-density interval): {lower, upper}; NaN when empty.
std::pair<double, double> hdi_of_sorted(const std::vector<double>& sorted, double prob);

// The standard normal quantile function (Wichura 1988, AS 241; relative error about 1e-16).
double normal_quantile(double p);

// Diagnostics of every named parameter. `samples` is [chain][draw][coordinate]; all chains must
// hold the same number of draws and each draw at least as many values as there are names
// (InternalError otherwise, as for names without chains).
DiagnosticsReport compute_diagnostics(const std::vector<std::vector<std::vector<double>>>& samples,
                                      const std::vector<std::string>& param_names,
                                      const std::vector<double>& accept_rates = {},
                                      std::uint64_t draw_divergences = 0,
                                      std::uint64_t warmup_divergences = 0);

// Diagnostics of a driver result. The report describes the recorded draws: its acceptance rates
// are each chain's mean acceptance statistic over its draws and its divergence count is that of
// the draws flagged divergent; the rest of each chain's divergence count happened during warm-up.
DiagnosticsReport compute_diagnostics(const SampleResult& result);

}  // namespace vorpex
