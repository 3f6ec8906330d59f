// Warm-up adaptation: dual averaging, window schedules and Welford variance estimates.
#include "adaptation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

void WelfordVariance::reset() {
  n = 0;
  std::fill(mean.begin(), mean.end(), 0.0);
  std::fill(m2.begin(), m2.end(), 0.0);
}

void WelfordVariance::regularized_variance(std::vector<double>& out) const {
  const double nd = static_cast<double>(n);
  const double shrink = nd / (nd + 5.0);
  out.resize(mean.size());
  for (std::size_t i = 0; i < mean.size(); ++i) out[i] = m2[i] / (nd - 1.0);
  static const int mode = getenv("VX_REG") ? atoi(getenv("VX_REG")) : 0;
  if (mode == 0) {
    for (std::size_t i = 0; i < mean.size(); ++i) out[i] = shrink * out[i] + 1e-3 * (5.0 / (nd + 5.0));
    return;
  }
  if (mode == 2 && !out.empty()) {
    std::vector<double> sorted(out);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double med = sorted[sorted.size() / 2];
    for (std::size_t i = 0; i < mean.size(); ++i) out[i] = shrink * out[i] + med * (5.0 / (nd + 5.0));
  }
  if (mode == 3 && !out.empty()) {
    // shrink the log variance toward the median log variance
    std::vector<double> sorted(out);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double med = sorted[sorted.size() / 2];
    for (std::size_t i = 0; i < mean.size(); ++i) out[i] = std::exp(shrink * std::log(out[i]) + (1-shrink) * std::log(med));
  }
  for (std::size_t i = 0; i < mean.size(); ++i) out[i] = std::max(out[i], 1e-300);
}

}  // namespace vorpex
