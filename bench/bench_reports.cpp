// The reports on a big log, against the real executable (a driver program: it prints figures): a
// generated log of 1 GB (30 days of turns of three members), then each report twice in a row. For
// each: how long it took, the desk's peak resident memory above what it held just before (the peak
// is reset before every report), what it still holds half a second after the answer, how long page
// calls waited meanwhile, and the rows the audit wrote against the rows its period holds.
// Usage: bench_reports [log MiB, default 1024] [executable, default the one built beside it]
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "support/desk_run.hpp"
#include "support/log_gen.hpp"
#include "support/timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace molvane;
using testing::median;
using testing::seconds_since;
using testing::Steady;
using testing::worst;

// The peak resident size starts again from the present one; false where the kernel does not allow it.
bool reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The CPU seconds the process has used, all its threads together.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Report {
  const char* name;
  Json args;
};

}  // namespace

int main(int argc, char** argv) {
  const uint64_t log_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::string program = argc > 2 ? argv[2] : MOLVANE_BINARY;
  std::string tmpl = (fs::temp_directory_path() / "molvane-bench-reports-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path data(tmpl);
  fs::create_directories(data / "logs");
  Json agents = Json::array();
  for (auto [id, name] : {std::pair{"b1", "Boss"}, {"m1", "Mia"}, {"m2", "Max"}})
    agents.push_back({{"id", id}, {"name", name}, {"session_id", std::string("s-") + id}});
  const Json config = {
      {"settings", {{"lang", "en"}, {"doctor_auto", false}}},
      {"teams", Json::array({{{"id", "p1"}, {"name", "Shop"}, {"boss_id", "b1"}, {"agents", agents}}})}};
  if (!write_json_file(data / "config.json", config)) return 1;

  const auto now = static_cast<uint64_t>(now_ms());
  constexpr uint64_t day = 86'400'000;
  auto t0 = Steady::now();
  // The last 7 days are written apart from the 23 before them, an hour of quiet either side of the
  // audit's edge, so its period holds a known number of rows.
  const fs::path log = data / "logs" / "p1.jsonl";
  const auto older = testing::append_generated_log(log, {.members = {"b1", "m1", "m2"},
                                                         .first_ts = now - 30 * day,
                                                         .last_ts = now - 7 * day - day / 24,
                                                         .bytes = (log_mib << 20) / 30 * 23,
                                                         .count_from = UINT64_MAX});
  auto made = testing::append_generated_log(log, {.members = {"b1", "m1", "m2"},
                                                  .first_ts = now - 7 * day + day / 24,
                                                  .last_ts = now - 60'000,
                                                  .bytes = (log_mib << 20) / 30 * 7,
                                                  .first_id = older.last_id + 1});
  made.bytes += older.bytes;
  std::printf("log: %.0f MiB, %llu turns in the last 7 days (%llu audit rows), written in %.1f s\n",
              static_cast<double>(made.bytes) / (1 << 20), static_cast<unsigned long long>(made.turns),
              static_cast<unsigned long long>(made.audit_rows), seconds_since(t0));

  testing::RunningDesk desk(program, data);
  if (!desk.ready()) {
    std::fprintf(stderr, "the desk did not start:\n%s\n", desk.stderr_text().c_str());
    std::error_code ec;
    fs::remove_all(data, ec);  // the generated log is not left behind
    return 1;
  }
  // The start-up count of the members' usage reads the whole log first.
  for (;;) {
    auto state = desk.invoke("get_state", Json::object());
    if (!state || !(*state)["value"].value("usage_counting", false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long start_kib = desk.status("VmRSS");
  std::printf("desk after start: %ld MB resident\n\n", start_kib / 1024);

  const std::vector<Report> reports = {
      {"team_insights", {{"team", "p1"}, {"hours", 168}}},
      {"audit_export", {{"team", "p1"}, {"days", 7}}},
      {"usage_report", {{"team", "p1"}, {"days", 30}}},
      {"usage_all", {{"days", 30}}},
      {"work_report", {{"team", "p1"}, {"from", 0}, {"to", now}}},
  };
  std::printf("%-14s %8s %8s %12s %12s %14s %14s\n", "report", "time s", "cpu s", "peak +MB", "after +MB",
              "page median ms", "page worst ms");
  double worst_peak = 0, worst_after = 0, worst_page = 0;
  const bool peaks = reset_peak(desk.pid());
  for (int round = 0; round < 2; ++round) {
    for (const auto& report : reports) {
      const long before = desk.status("VmRSS");
      reset_peak(desk.pid());
      std::atomic<bool> done{false};
      std::atomic<long> sampled{before};
      std::vector<double> waits;
      std::mutex waits_lock;
      // Page calls all along the report, as the page makes them, and the resident size sampled
      // where the peak cannot be reset.
      std::thread pager([&] {
        while (!done) {
          auto t = Steady::now();
          (void)desk.invoke("get_state", Json::object());
          std::lock_guard g(waits_lock);
          waits.push_back(seconds_since(t));
          sampled = std::max(sampled.load(), desk.status("VmRSS"));
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
      const double cpu_before = cpu_seconds(desk.pid());
      auto t = Steady::now();
      auto answer = desk.invoke(report.name, report.args);
      const double took = seconds_since(t);
      const double cpu = cpu_seconds(desk.pid()) - cpu_before;
      done = true;
      pager.join();
      const long peak = peaks ? desk.status("VmHWM") : sampled.load();
      if (!answer || (*answer)["ok"] != true)
        std::fprintf(stderr, "%s: %s\n", report.name, answer ? answer->dump().c_str() : "no answer");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const long after = desk.status("VmRSS");
      const double peak_mb = static_cast<double>(peak - before) / 1024,
                   after_mb = static_cast<double>(after - before) / 1024;
      std::printf("%-14s %8.2f %8.2f %12.1f %12.1f %14.2f %14.2f\n", report.name, took, cpu, peak_mb, after_mb,
                  median(waits) * 1000, worst(waits) * 1000);
      worst_peak = std::max(worst_peak, peak_mb);
      worst_after = std::max(worst_after, static_cast<double>(after - start_kib) / 1024);
      worst_page = std::max(worst_page, worst(waits));
      if (round == 0 && answer && std::string(report.name) == "audit_export") {
        std::ifstream csv((*answer)["value"].get<std::string>());
        uint64_t lines = 0;
        std::string line;
        while (std::getline(csv, line)) ++lines;
        std::printf("%-14s %llu rows written, %llu in the period\n", "", static_cast<unsigned long long>(lines - 1),
                    static_cast<unsigned long long>(made.audit_rows));
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::printf("\nthe desk 10 s after the last report: %+.1f MB against its start (target within 50 MB)\n",
              static_cast<double>(desk.status("VmRSS") - start_kib) / 1024);
  std::printf("worst peak above the desk before a report: %.1f MB (target < 256 MB)%s\n", worst_peak,
              peaks ? "" : " (sampled)");
  std::printf("most the desk kept above its start after a report: %.1f MB\n", worst_after);
  std::printf("worst page call during a report: %.1f ms (target < 50 ms)\n", worst_page * 1000);
  std::error_code ec;
  fs::remove_all(data, ec);
  return 0;
}
