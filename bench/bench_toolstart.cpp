// How fast the tool-server modes start and how much memory they take, side by side with /bin/true
// (a driver program: it prints each figure and its ratio). Each run starts the real executable with
// its input at its end, so it serves nothing and exits.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0;
  long max_rss_kib = 0;
};

Run run_once(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto t = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  struct rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run r{std::chrono::duration<double>(Clock::now() - t).count(), usage.ru_maxrss};
  posix_spawn_file_actions_destroy(&actions);
  return r;
}

Run median_of(int n, const std::vector<std::string>& argv) {
  std::vector<Run> runs;
  for (int i = 0; i < n; ++i) runs.push_back(run_once(argv));
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

}  // namespace

int main() {
  const int n = 31;
  Run truth = median_of(n, {"/bin/true"});
  Run bridge = median_of(n, {MOLVANE_BINARY, "--mcp-bridge"});
  Run codex = median_of(n, {MOLVANE_BINARY, "--codex-turn"});
  std::printf("/bin/true:               %.2f ms, max RSS %.1f MB\n", truth.seconds * 1e3, truth.max_rss_kib / 1024.0);
  std::printf(
      "molvane --mcp-bridge:    %.2f ms (%.1fx /bin/true; target within 5x), max RSS %.1f MB (target < 10 MB)\n",
      bridge.seconds * 1e3, bridge.seconds / truth.seconds, bridge.max_rss_kib / 1024.0);
  std::printf(
      "molvane --codex-turn:    %.2f ms (%.1fx /bin/true; target within 5x), max RSS %.1f MB (target < 10 MB)\n",
      codex.seconds * 1e3, codex.seconds / truth.seconds, codex.max_rss_kib / 1024.0);
  return 0;
}
