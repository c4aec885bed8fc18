/*
 * Measures processor, memory and graphics load on a worker thread and publishes each result twice:
 * stored in the state and sent as an event. Processor load is the difference between two readings
 * of running counters, so the sampler keeps the previous reading from pass to pass. Memory is read
 * afresh each time, while the graphics figure is carried over between its less frequent readings.
 * A processor or graphics figure that cannot be had becomes null, and unknown memory or core
 * counts become 0.
 */
#include "desktop/sysstats.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "app/facts.hpp"

namespace molvane::desktop {

using namespace app;

double one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

// The reading taken here is the baseline that lets the first sample give a processor share.
StatsSampler::StatsSampler(StatsSources sources) : sources_(std::move(sources)) { previous_ = read_cpu(); }

std::optional<StatsSampler::CpuTimes> StatsSampler::read_cpu() const {
  std::ifstream in(sources_.proc / "stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal; guest time is already counted in user.
  uint64_t v[8] = {};
  int n = 0;
  while (n < 8 && in >> v[n]) ++n;
  // Idle is the fourth column, so fewer than four is unusable; later columns that are absent count
  // as 0.
  if (n < 4) return std::nullopt;
  uint64_t total = 0;
  for (int i = 0; i < n; ++i) total += v[i];
  // Waiting for the disk counts as idle. With user 100, system 50, idle 800 and iowait 50, total
  // is 1000 and busy 150.
  uint64_t idle = v[3] + (n > 4 ? v[4] : 0);
  return CpuTimes{total, total > idle ? total - idle : 0};
}

std::optional<double> StatsSampler::read_gpu() const {
  std::error_code ec;
  std::filesystem::directory_iterator it(sources_.drm, ec);
  if (ec) return std::nullopt;
  bool found = false;
  double sum = 0;
  for (const auto& entry : it) {
    auto name = entry.path().filename().string();
    // card0, card1, … but not the connectors (card0-HDMI-A-1).
    if (name.rfind("card", 0) != 0 || name.find('-') != std::string::npos) continue;
    std::ifstream f(entry.path() / "device" / "gpu_busy_percent");
    double v = 0;
    // A card without the file is passed over, but one that reads 0 counts as found, so an idle
    // card gives 0 and not null.
    if (f >> v) {
      found = true;
      sum += std::max(0.0, v);
    }
  }
  if (!found) return std::nullopt;
  // Cards are added up and capped: 70 and 50 give 100.
  return std::min(100.0, sum);
}

namespace {

struct Memory {
  uint64_t total = 0;
  uint64_t used = 0;
};

Memory read_memory(const std::filesystem::path& proc) {
  std::ifstream in(proc / "meminfo");
  std::string line;
  std::optional<uint64_t> total, available;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    uint64_t kb = 0;
    if (!(ls >> key >> kb)) continue;
    if (key == "MemTotal:") total = kb * 1024;
    if (key == "MemAvailable:") available = kb * 1024;
  }
  // Both values are needed; with either missing the answer is 0 for both, never a total without
  // its use.
  if (!total || *total == 0 || !available) return {};
  return {*total, *total > *available ? *total - *available : 0};
}

uint64_t logical_cores() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

}  // namespace

Json StatsSampler::sample() {
  Json cpu = nullptr;
  auto now = read_cpu();
  // The total must have grown, which rules out dividing by zero and counters that went back. From
  // 1000 total and 150 busy to 1200 and 200 is 50 of 200, or 25.0.
  if (now && previous_ && now->total > previous_->total) {
    uint64_t busy = now->busy > previous_->busy ? now->busy - previous_->busy : 0;
    double share =
        std::min(100.0, static_cast<double>(busy) * 100.0 / static_cast<double>(now->total - previous_->total));
    cpu = one_decimal(share);
  }
  // Kept even when the reading failed, so the pass after a failure has no baseline and gives null
  // as well.
  previous_ = now;
  // Measured on passes 0, 2, 4 and so on; the passes between repeat the last value, null included.
  if (passes_ % 2 == 0) gpu_ = read_gpu();
  Memory mem = read_memory(sources_.proc);
  Json out = Json::object();
  out["cpu"] = cpu;
  out["mem_used"] = mem.used;
  out["mem_total"] = mem.total;
  out["gpu"] = gpu_ ? Json(one_decimal(*gpu_)) : Json(nullptr);
  out["gpu_name"] = "";
  out["cores"] = logical_cores();
  ++passes_;
  return out;
}

void stats_sampler(AppState& state, std::stop_token stop, StatsSources sources) {
  StatsSampler sampler(std::move(sources));
  // Waits before sampling, so the first share covers the interval since the constructor's reading.
  while (facts_of(state).clock->wait_ms(2000, stop)) {
    // Sampled into a local first, so the shared copy is not locked during the file reads or the
    // sending.
    Json s = sampler.sample();
    *facts_of(state).sysstats.lock() = s;
    emit(state, "sysstats", s);
  }
}

Result<void> start_sysstats(AppState& state) {
  // The state outlives its workers, so the loop may hold it by reference.
  return workers_of(state).start("statistics", [s = &state](std::stop_token stop) { stats_sampler(*s, stop); });
}

}  // namespace molvane::desktop
