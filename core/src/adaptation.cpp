// Warm-up adaptation: dual averaging, window schedules and Welford variance estimates.
#include "adaptation.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vorpex {

void DualAveraging::restart(double step_size) {
  mu = std::log(10.0 * step_size);
  restart_keep_target(step_size);
}

void DualAveraging::restart_keep_target(double step_size) {
  log_step = std::log(step_size);
  log_step_bar = log_step;
  h_bar = 0.0;
  t = 0;
}

void DualAveraging::advance(double accept_stat) {
  t += 1;
  const double td = static_cast<double>(t);
  const double eta = 1.0 / (td + t0);
  h_bar = (1.0 - eta) * h_bar + eta * (target_accept - accept_stat);
  log_step = mu - (std::sqrt(td) / gamma) * h_bar;
}

void DualAveraging::average() {
  const double w = std::pow(static_cast<double>(t), -kappa);
  log_step_bar = w * log_step + (1.0 - w) * log_step_bar;
}

double DualAveraging::current() const { return std::exp(log_step); }
double DualAveraging::averaged() const { return std::exp(log_step_bar); }

WarmupSchedule warmup_schedule(std::uint64_t warmup) {
  WarmupSchedule s;
  std::uint64_t size = 25;
  if (warmup >= 150) {
    s.init_buffer = 75;
    s.term_buffer = 50;
  } else {
    s.init_buffer = 15 * warmup / 100;
    s.term_buffer = 10 * warmup / 100;
    size = warmup - s.init_buffer - s.term_buffer;
  }
  s.slow_end = warmup - s.term_buffer;
  for (std::uint64_t first = s.init_buffer; first < s.slow_end; size *= 2) {
    std::uint64_t end = first + size;
    if (end + 2 * size > s.slow_end) end = s.slow_end;  // the next window would not fit
    if (end - first >= 4) s.windows.push_back({first, end - 1});
    first = end;
  }
  return s;
}

StaticMetricWindow static_metric_window(std::uint64_t warmup) {
  return {15 * warmup / 100, 90 * warmup / 100};
}

void WelfordVariance::add(const double* x) {
  n += 1;
  const double nd = static_cast<double>(n);
  const std::size_t d = mean.size();
  double* mp = mean.data();
  double* sp = m2.data();
  for (std::size_t i = 0; i < d; ++i) {
    const double delta = x[i] - mp[i];
    mp[i] += delta / nd;
    sp[i] += (x[i] - mp[i]) * delta;
  }
}

WelfordVariance::WelfordVariance(std::size_t d) : mean(d, 0.0), m2(d, 0.0), excluded(d, 0) {
  median_scratch.reserve(d);
}

void WelfordVariance::reset() {
  n = 0;
  std::fill(mean.begin(), mean.end(), 0.0);
  std::fill(m2.begin(), m2.end(), 0.0);
}

void WelfordVariance::regularized_variance(std::vector<double>& out) const {
  // Each coordinate's log variance is shrunk towards the median log variance of the window with
  // weight 5/(n+5): short windows borrow strength from the other coordinates, long ones keep
  // their own estimate. Shrinking in the log and towards a quantity of the same units leaves the
  // result scale-free: multiplying every coordinate by c multiplies every variance by c^2, and an
  // absolute term (which would swamp coordinates of small scale) is not needed. Zero or
  // non-finite variances are left out of the median and come out unchanged, for update_metric
  // to skip.
  const double nd = static_cast<double>(n);
  const double own = nd / (nd + 5.0);
  const std::size_t d = mean.size();
  out.resize(d);
  median_scratch.clear();
  for (std::size_t i = 0; i < d; ++i) {
    out[i] = excluded.empty() || !excluded[i] ? m2[i] / (nd - 1.0) : 0.0;
    if (out[i] > 0.0 && std::isfinite(out[i])) median_scratch.push_back(std::log(out[i]));
  }
  if (median_scratch.empty()) return;
  const auto mid = median_scratch.begin() + static_cast<std::ptrdiff_t>(median_scratch.size() / 2);
  std::nth_element(median_scratch.begin(), mid, median_scratch.end());
  const double log_median = *mid;
  for (std::size_t i = 0; i < d; ++i) {
    if (out[i] > 0.0 && std::isfinite(out[i])) {
      out[i] = std::exp(own * std::log(out[i]) + (1.0 - own) * log_median);
    }
  }
}

void update_metric(const WelfordVariance& estimate, std::vector<double>& inv_metric,
                   std::vector<double>& momentum_sd, std::vector<double>& scratch) {
  estimate.regularized_variance(scratch);
  for (std::size_t k = 0; k < scratch.size() && k < inv_metric.size(); ++k) {
    const double v = scratch[k];
    if (!(v > 0.0) || !std::isfinite(v) || !std::isfinite(1.0 / std::sqrt(v))) continue;
    inv_metric[k] = v;
    momentum_sd[k] = 1.0 / std::sqrt(v);
  }
}

}  // namespace vorpex
