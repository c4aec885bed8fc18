#pragma once
// System statistics: processor and memory use from /proc, the graphics processor's busy share from
// the DRM gpu_busy_percent files where the driver has them, sampled every 2 s, kept in the state for
// `sys_stats` and sent to the page as the event `sysstats`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>

#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::desktop {

using app::AppState;

// Where the sampler reads; tests point it at a fixture tree.
struct StatsSources {
  std::filesystem::path proc = "/proc";
  std::filesystem::path drm = "/sys/class/drm";
};

// One decimal, halves away from zero: 12.25 gives 12.3, 12.24 gives 12.2.
double one_decimal(double value);

// The sampler's state between passes. Not thread-safe: one thread drives it.
class StatsSampler {
 public:
  explicit StatsSampler(StatsSources sources = {});
  // One pass: {cpu, mem_used, mem_total, gpu, gpu_name, cores} in this order.
  Json sample();

 private:
  struct CpuTimes {
    uint64_t total = 0;
    uint64_t busy = 0;
  };
  std::optional<CpuTimes> read_cpu() const;
  std::optional<double> read_gpu() const;

  StatsSources sources_;
  std::optional<CpuTimes> previous_;
  uint64_t passes_ = 0;
  std::optional<double> gpu_;  // measured every other pass
};

// The loop: a sample every 2 s of the state's clock into facts_of(state).sysstats, sent as the event
// `sysstats`, until `stop`.
void stats_sampler(AppState& state, std::stop_token stop, StatsSources sources = {});
// Starts stats_sampler as a worker of the state.
Result<void> start_sysstats(AppState& state);

}  // namespace molvane::desktop
