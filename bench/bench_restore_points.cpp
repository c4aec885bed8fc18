// Restore points at size (a driver program: it prints figures). Generated projects in a temporary
// folder, removed at the end:
//   first point: take_checkpoint on a fresh points repository against a plain
//     `git init && git add -A && git commit` of the same tree in a git folder of its own, in turns;
//   the desk's memory over a first point and the 10 s after it (its resident set at the start, its
//     peak, and what it is 10 s after the point: targets a peak under +256 MiB, back within 50 MiB);
//   later points: an unchanged folder and one with 10 changed files, each against the same on a
//     100-file project, in turns; the unchanged one also against a plain `git status` of the tree
//     (the folders' watch set up as in the desk, every tenth point reading the folder in full).
// Each figure is the median of the runs. Usage: bench_restore_points [files MiB]... [--runs N]
//   (default: 3000 311 10000 1024, 3 runs of a first point, 4x that of later points)
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/facts.hpp"
#include "core/files.hpp"
#include "frame/process.hpp"
#include "git/checkpoint.hpp"
#include "support/timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace molvane;
using molvane::testing::median;
using molvane::testing::seconds_since;
using molvane::testing::Steady;

struct Shape {
  size_t files;
  uint64_t mib;
};

// Text-like content (it compresses about as source does), files of varied sizes in nested folders.
void make_project(const fs::path& root, const Shape& shape) {
  std::mt19937_64 rng(shape.files * 7919 + shape.mib);
  const uint64_t total = shape.mib << 20;
  const uint64_t mean = std::max<uint64_t>(1, total / shape.files);
  std::string words[64];
  for (auto& w : words) {
    size_t n = 2 + rng() % 9;
    for (size_t i = 0; i < n; ++i) w.push_back(static_cast<char>('a' + rng() % 26));
  }
  uint64_t left = total;
  for (size_t i = 0; i < shape.files; ++i) {
    const size_t files_left = shape.files - i;
    uint64_t size = files_left == 1 ? left : std::min<uint64_t>(left, mean / 2 + rng() % (mean + 1));
    left -= size;
    fs::path file =
        root / fmt::format("d{:02}", i % 40) / fmt::format("s{:02}", (i / 40) % 25) / fmt::format("f{:05}.txt", i);
    fs::create_directories(file.parent_path());
    std::string text;
    text.reserve(size + 16);
    while (text.size() < size) {
      text += words[rng() % 64];
      text.push_back(rng() % 12 == 0 ? '\n' : ' ');
    }
    text.resize(size);
    std::ofstream(file, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  }
}

// The first `count` files of the project, rewritten with a line more at the end.
void change_files(const fs::path& root, size_t count, int round) {
  size_t done = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (done == count) break;
    if (!entry.is_regular_file()) continue;
    std::ofstream(entry.path(), std::ios::app) << "changed in round " << round << "\n";
    ++done;
  }
}

// A plain first commit of the tree, in a git folder of its own.
bool plain_git(const fs::path& git_dir, const fs::path& work, const std::vector<std::string>& args) {
  RunOptions run{.program = "git", .cwd = work, .stdin_from = StdinFrom::null_device, .deadline_s = 3600};
  run.args = {"--git-dir=" + git_dir.string(),   "--work-tree=" + work.string(), "-c", "user.name=Bench", "-c",
              "user.email=bench@example.invalid"};
  run.args.insert(run.args.end(), args.begin(), args.end());
  auto r = run_with_deadline(run);
  if (!r || r->exit_code != 0) {
    std::fprintf(stderr, "git %s failed: %s\n", args.empty() ? "" : args[0].c_str(),
                 r ? r->stderr.c_str() : r.error().message.c_str());
    return false;
  }
  return true;
}

double plain_first_commit(const fs::path& git_dir, const fs::path& work) {
  std::error_code ec;
  fs::remove_all(git_dir, ec);
  auto t = Steady::now();
  if (!plain_git(git_dir, work, {"init", "-q"}) || !plain_git(git_dir, work, {"add", "-A"}) ||
      !plain_git(git_dir, work, {"commit", "-q", "-m", "first"}))
    return -1;
  return seconds_since(t);
}

double point(app::AppState& state, const git::PointRepo& repo, const char* label) {
  auto t = Steady::now();
  auto id = git::take_checkpoint(state, repo, Json{{"label", label}});
  double s = seconds_since(t);
  if (!id) {
    std::fprintf(stderr, "point failed after %.2f s: %s\n", s, id.error().c_str());
    return -1;
  }
  return s;
}

double first_point(app::AppState& state, const git::PointRepo& repo) {
  std::error_code ec;
  fs::remove_all(repo.git_dir, ec);
  return point(state, repo, "first");
}

// The process's resident set, KiB, from /proc/self/status.
uint64_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The resident set's peak while it lives, sampled every 5 ms.
class RssPeak {
 public:
  RssPeak() : peak_(rss_kib()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const uint64_t now = rss_kib();
        if (now > peak_) peak_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~RssPeak() { stop(); }
  uint64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_;
  std::thread thread_;
};

void first_point_memory(app::AppState& state, const git::PointRepo& repo) {
  const uint64_t start = rss_kib();
  RssPeak peak;
  const double s = first_point(state, repo);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const uint64_t after = rss_kib();
  const uint64_t top = peak.stop();
  const auto mib = [](uint64_t kib) { return static_cast<double>(kib) / 1024.0; };
  std::printf(
      "  first point's memory: start %.1f MiB, peak %+.1f MiB (target < +256), 10 s after %+.1f MiB "
      "(target < +50)%s\n",
      mib(start), mib(top) - mib(start), mib(after) - mib(start), s < 0 ? ", the point failed" : "");
  std::fflush(stdout);
}

// Milliseconds under a tenth of a second: a point on a clean mark takes well under one.
std::string seconds_text(double s) { return s < 0.1 ? fmt::format("{:.3f} ms", s * 1000) : fmt::format("{:.3f} s", s); }

std::string figure(const std::vector<double>& v) {
  for (double x : v)
    if (x < 0) return "failed";
  return seconds_text(median(v));
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
}

void compare(const char* what, const std::vector<double>& base, const std::vector<double>& now) {
  std::string ratio = "-";
  if (figure(base) != "failed" && figure(now) != "failed" && median(base) > 0)
    ratio = fmt::format("{:.2f}x", median(now) / median(base));
  std::printf("%-44s baseline %-10s now %-10s ratio %s\n", what, figure(base).c_str(), figure(now).c_str(),
              ratio.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Shape> shapes;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (i + 1 < argc) {
      shapes.push_back({static_cast<size_t>(std::atoll(argv[i])), static_cast<uint64_t>(std::atoll(argv[i + 1]))});
      ++i;
    }
  }
  if (shapes.empty()) shapes = {{3000, 311}, {10000, 1024}};
  const int later_runs = runs * 4 + 1;

  char pattern[] = "/tmp/bench-points-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root(pattern);
  auto loaded = app::load_app_state(root / "data", {});
  if (!loaded) return 1;
  app::AppState& state = **loaded;

  // The 100-file project every later point is measured against.
  const fs::path small_work = root / "small";
  make_project(small_work, {100, 10});
  const git::PointRepo small{root / "points-small.git", small_work};
  if (first_point(state, small) < 0) return 1;

  for (const Shape& shape : shapes) {
    const fs::path work = root / "big";
    std::error_code ec;
    fs::remove_all(work, ec);
    make_project(work, shape);
    const git::PointRepo big{root / "points-big.git", work};
    const fs::path plain = root / "plain.git";
    std::printf("project of %zu files, %llu MiB\n", shape.files, static_cast<unsigned long long>(shape.mib));
    // Once each before counting, so both read the tree from the page cache.
    plain_first_commit(plain, work);
    std::vector<double> base, now;
    for (int r = 0; r < runs; ++r) {
      base.push_back(plain_first_commit(plain, work));
      now.push_back(first_point(state, big));
    }
    compare("  first point vs plain add -A && commit", base, now);
    first_point_memory(state, big);

    base.clear();
    now.clear();
    // What git itself takes to tell an unchanged tree of that size: a plain status of the plain commit.
    std::vector<double> plain_status;
    for (int r = 0; r < later_runs; ++r) {
      base.push_back(point(state, small, "unchanged"));
      now.push_back(point(state, big, "unchanged"));
      auto t = Steady::now();
      plain_status.push_back(plain_git(plain, work, {"status", "--porcelain"}) ? seconds_since(t) : -1);
    }
    compare("  later point, unchanged, vs 100 files", base, now);
    // The median hides the points that read the folder in full (every tenth, on a quiet folder).
    if (figure(base) != "failed" && figure(now) != "failed" && mean(base) > 0)
      std::printf("  %-42s baseline %-10s now %-10s ratio %.2fx\n", "(mean of the runs, full readings in)",
                  seconds_text(mean(base)).c_str(), seconds_text(mean(now)).c_str(), mean(now) / mean(base));
    compare("  later point, unchanged, vs plain git status", plain_status, now);
    fs::remove_all(plain, ec);

    base.clear();
    now.clear();
    for (int r = 0; r < later_runs; ++r) {
      change_files(small_work, 10, r);
      base.push_back(point(state, small, "ten"));
      change_files(work, 10, r);
      now.push_back(point(state, big, "ten"));
    }
    compare("  later point, 10 files changed, vs 100 files", base, now);
    fs::remove_all(big.git_dir, ec);
    fs::remove_all(work, ec);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
