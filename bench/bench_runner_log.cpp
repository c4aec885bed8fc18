// get_events reads a log's tail from its end, so the page's start costs the same for a project
// with a 1 GB log as for one with 1 MB. Generates both logs in a temporary folder first.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "runner/log.hpp"

namespace {

namespace fs = std::filesystem;
using molvane::runner::read_log_tail;

fs::path logs_dir;

// A log of about `bytes` bytes made of records shaped like the real ones (Thai text included).
void write_log(const fs::path& path, uint64_t bytes) {
  std::string chunk;
  const uint64_t chunk_bytes = std::min<uint64_t>(bytes, 4u << 20);
  for (uint64_t i = 0; chunk.size() < chunk_bytes; ++i)
    chunk += fmt::format(
        R"({{"id":{},"ts":1700000000000,"team":"bench","agent":"dev","kind":"text","text":"ตรวจแล้ว: the build passes and the page renders — {} ","data":{{"next":"deploy to staging"}}}})"
        "\n",
        1700000000000000 + i, std::string(120, 'x'));
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror("bench log");
    std::exit(1);
  }
  uint64_t written = 0;
  while (written + chunk.size() <= bytes || written == 0) {
    std::fwrite(chunk.data(), 1, chunk.size(), f);
    written += chunk.size();
  }
  std::fclose(f);
}

void get_events(benchmark::State& state, const char* team) {
  size_t records = 0;
  for (auto _ : state) {
    auto events = read_log_tail(logs_dir, team, 1500);
    records = events.size();
    benchmark::DoNotOptimize(events);
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["log_bytes"] = static_cast<double>(fs::file_size(logs_dir / (std::string(team) + ".jsonl")));
}

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (fs::temp_directory_path() / "molvane-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  logs_dir = fs::path(tmpl) / "logs";
  fs::create_directories(logs_dir);
  std::fprintf(stderr, "writing the logs in %s …\n", logs_dir.c_str());
  write_log(logs_dir / "small.jsonl", 1ull << 20);
  write_log(logs_dir / "large.jsonl", 1ull << 30);

  benchmark::RegisterBenchmark("get_events/1500 of a 1 MB log", get_events, "small")->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("get_events/1500 of a 1 GB log", get_events, "large")->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
