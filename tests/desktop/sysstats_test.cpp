// System statistics read from a fixture /proc and DRM tree.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/desktop.hpp"
#include "desktop/sysstats.hpp"
#include "support/app_fixture.hpp"
#include "support/manual_clock.hpp"

namespace molvane::desktop {
using namespace app;
namespace {

using app::testing::call;
using app::testing::DataDir;

// Checks the system figures against small text files that stand in for /proc and the DRM tree,
// kept under the fixture's own directory. A test writes the files, builds a StatsSampler on
// sources(), changes the files and compares what sample() gives. CPU load is the difference
// between two readings and the constructor takes the first, so stat() has to run both before the
// sampler is built and again before a sample that expects a figure. Later tests follow the same
// sample through the sys_stats command and the timed loop, and the last one reads the real
// machine.
class Sampler : public DataDir {
 protected:
  void SetUp() override {
    DataDir::SetUp();
    fs::create_directories(dir / "proc");
    fs::create_directories(dir / "drm");
    meminfo("MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    6000000 kB\n");
  }
  // user nice system idle iowait irq softirq steal guest guest_nice
  void stat(const std::string& cpu_line) {
    // A failed ASSERT in a void helper leaves only the helper; the test itself goes on.
    ASSERT_TRUE(write_file_atomic(dir / "proc" / "stat", "cpu  " + cpu_line + "\ncpu0 1 2 3 4\nintr 5\n"));
  }
  void meminfo(const std::string& text) { ASSERT_TRUE(write_file_atomic(dir / "proc" / "meminfo", text)); }
  void gpu(const std::string& card, const std::string& value) {
    ASSERT_TRUE(write_file_atomic(dir / "drm" / card / "device" / "gpu_busy_percent", value + "\n"));
  }
  StatsSources sources() { return {.proc = dir / "proc", .drm = dir / "drm"}; }
};

TEST_F(Sampler, SampleHasTheKeysInOrder) {
  stat("100 0 100 800 0 0 0 0 0 0");
  StatsSampler s(sources());
  // busy grows by 100 of 800 (iowait counts as idle, guest is already inside user)
  stat("150 0 150 1400 100 0 0 0 50 0");
  Json sample = s.sample();
  std::vector<std::string> keys;
  for (const auto& [k, v] : sample.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "mem_used", "mem_total", "gpu", "gpu_name", "cores"}));
  // Total time goes from 1000 to 1800, idle plus iowait from 800 to 1500, so 100 of 800 is busy.
  // Adding guest again would give 150 of 850, and iowait taken as busy 200 of 800.
  EXPECT_DOUBLE_EQ(sample["cpu"].get<double>(), 12.5);
  EXPECT_EQ(sample["mem_total"], 16000000ull * 1024);
  // Used is MemTotal less MemAvailable, 16000000 - 6000000 kB; going by MemFree would give
  // 15000000.
  EXPECT_EQ(sample["mem_used"], 10000000ull * 1024);
  EXPECT_TRUE(sample["gpu"].is_null());
  EXPECT_EQ(sample["gpu_name"], "");
  EXPECT_GT(sample["cores"].get<uint64_t>(), 0u);
}

TEST_F(Sampler, CpuIsNullWhenTimesDidNotGrowOrCannotBeRead) {
  stat("100 0 100 800 0 0 0 0 0 0");
  StatsSampler s(sources());
  EXPECT_TRUE(s.sample()["cpu"].is_null());  // the same times again
  fs::remove(dir / "proc" / "stat");
  EXPECT_TRUE(s.sample()["cpu"].is_null());
  // The failed read dropped the old baseline. Had it been kept, this reading would show 100 busy
  // of 100 instead of null.
  stat("200 0 100 800 0 0 0 0 0 0");
  EXPECT_TRUE(s.sample()["cpu"].is_null());  // no previous reading to compare with
  stat("300 0 100 800 0 0 0 0 0 0");
  EXPECT_DOUBLE_EQ(s.sample()["cpu"].get<double>(), 100.0);
}

TEST_F(Sampler, MemoryThatCannotBeReadGivesZeros) {
  meminfo("MemTotal: 0 kB\nMemAvailable: 0 kB\n");
  StatsSampler s(sources());
  Json sample = s.sample();
  EXPECT_EQ(sample["mem_total"], 0);
  EXPECT_EQ(sample["mem_used"], 0);
  // More available than total: a plain unsigned subtraction would wrap to a huge number.
  meminfo("MemTotal: 100 kB\nMemAvailable: 200 kB\n");
  sample = s.sample();
  EXPECT_EQ(sample["mem_total"], 102400);
  EXPECT_EQ(sample["mem_used"], 0);  // never below zero
}

TEST_F(Sampler, GpuIsMeasuredEveryOtherPassAndCapped) {
  gpu("card0", "70");
  gpu("card1", "45");
  // A connector entry, not a card, so its 99 must stay out of the sum; the 70 expected on the
  // third pass shows that it does.
  ASSERT_TRUE(write_file_atomic(dir / "drm" / "card0-HDMI-A-1" / "device" / "gpu_busy_percent", "99\n"));
  StatsSampler s(sources());
  // The cards are added up: 70 + 45 = 115, capped at 100.
  EXPECT_DOUBLE_EQ(s.sample()["gpu"].get<double>(), 100.0);
  gpu("card1", "0");
  EXPECT_DOUBLE_EQ(s.sample()["gpu"].get<double>(), 100.0);  // odd pass: kept
  EXPECT_DOUBLE_EQ(s.sample()["gpu"].get<double>(), 70.0);
  fs::remove_all(dir / "drm");
  // The fourth pass still keeps the old figure; only the fifth measures again and finds no card.
  s.sample();
  EXPECT_TRUE(s.sample()["gpu"].is_null());
}

TEST(SysStats, OneDecimalRoundsHalvesAway) {
  // 12.25 is exact in binary, so this is a true half; rounding halves to even would give 12.2.
  EXPECT_DOUBLE_EQ(one_decimal(12.25), 12.3);
  EXPECT_DOUBLE_EQ(one_decimal(12.24), 12.2);
  EXPECT_DOUBLE_EQ(one_decimal(0.05), 0.1);
  EXPECT_DOUBLE_EQ(one_decimal(100.0), 100.0);
}

TEST_F(Sampler, CommandAnswersEmptyBeforeTheFirstSampleAndTheSampleAfter) {
  rows = desktop_command_rows();
  auto state = load();
  auto before = call(*state, "sys_stats");
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, Json::object());

  stat("100 0 100 800 0 0 0 0 0 0");
  StatsSampler s(sources());
  stat("110 0 100 890 0 0 0 0 0 0");
  Json sample = s.sample();
  *state->sysstats.lock() = sample;
  auto after = call(*state, "sys_stats");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, sample);
  EXPECT_DOUBLE_EQ((*after)["cpu"].get<double>(), 10.0);
  EXPECT_EQ(after->size(), 6u);
}

// The loop on the test's thread: a sample after every 2 s wait of the manual clock, kept in the
// state and sent as `sysstats`, until the stop.
TEST_F(Sampler, LoopSamplesAfterEachWaitUntilTheStop) {
  auto clock = std::make_shared<ManualClock>();
  auto loaded = load_app_state(dir, {.emitter = recorder.emitter(), .clock = clock});
  ASSERT_TRUE(loaded);
  auto state = *loaded;
  stat("100 0 100 800 0 0 0 0 0 0");
  std::stop_source stop;
  int waits = 0;
  std::vector<int64_t> waited_at;
  // Runs inside the loop's own wait, so the new times are in place before the sample that follows
  // it.
  clock->on_wait = [&](int64_t now) {
    waited_at.push_back(now);
    // Each pass finds 10 more busy ticks out of 100.
    ++waits;
    stat(fmt::format("{} 0 100 {} 0 0 0 0 0 0", 100 + 10 * waits, 800 + 90 * waits));
    // Without this stop the call to stats_sampler below would not return, as it runs on this
    // thread.
    if (waits == 3) stop.request_stop();
  };
  const int64_t start = clock->monotonic_ms();
  stats_sampler(*state, stop.get_token(), sources());

  auto sent = recorder.payloads("sysstats");
  ASSERT_EQ(sent.size(), 2u);  // the third wait ended with the stop
  for (const auto& s : sent) EXPECT_DOUBLE_EQ(s["cpu"].get<double>(), 10.0);
  EXPECT_EQ(state->sysstats.copy(), sent.back());
  EXPECT_EQ(waited_at, (std::vector<int64_t>{start + 2000, start + 4000, start + 6000}));
}

TEST(SysStats, RealMachineGivesPlausibleFigures) {
  StatsSampler s;
  Json sample = s.sample();
  EXPECT_GT(sample["mem_total"].get<uint64_t>(), 0u);
  EXPECT_LE(sample["mem_used"].get<uint64_t>(), sample["mem_total"].get<uint64_t>());
  // Two readings taken this close together may show no growth, and then cpu is null.
  if (!sample["cpu"].is_null()) {
    EXPECT_LE(sample["cpu"].get<double>(), 100.0);
  }
}

}  // namespace
}  // namespace molvane::desktop
