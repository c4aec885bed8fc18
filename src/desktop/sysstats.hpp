#pragma once
// System statistics: processor and memory use from /proc, the graphics processor's busy share from
// the DRM gpu_busy_percent files where the driver has them, sampled every 2 s and sent to the page
// as the event `sysstats`.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/json.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::desktop {

using app::AppState;

// The newest sample, behind its own lock. The sampler is its only writer.
class StatsSlot {
 public:
  void put(const Json& sample);
  // A copy of the newest sample, or {} before the first one.
  Json get();

 private:
  std::mutex mutex_;
  std::optional<Json> sample_;
};

// The process-wide slot that `sys_stats` answers from.
StatsSlot& latest_stats();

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

// Thread body: samples every 2 s into latest_stats() and emits `sysstats`. Never returns.
void stats_sampler(std::shared_ptr<AppState> state);
void start_sysstats_thread(std::shared_ptr<AppState> state);

}  // namespace molvane::desktop
