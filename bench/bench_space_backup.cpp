// The space backup of a project with a big log (a driver program: it prints figures): a generated
// log, then its project copy built, deflated and sent to the account server's stand-in (a program of
// its own, so what it stores does not count here), then the copy fetched and opened again. For each
// step: how long it took and this process's peak resident memory above what it held just before
// (the peak is reset before each step).
// Usage: bench_space_backup [log MiB, default 1024] [account stand-in, default the one built]
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "account/account.hpp"
#include "account/commands.hpp"
#include "app/commands.hpp"
#include "app/facts.hpp"
#include "core/files.hpp"
#include "space/code.hpp"
#include "space/commands.hpp"
#include "space/space.hpp"
#include "support/log_gen.hpp"

namespace {

namespace fs = std::filesystem;
using namespace molvane;
using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::strtoull(line.c_str() + std::string_view(field).size(), nullptr, 10);
  return 0;
}

// The stand-in started with a pipe on its standard input (it ends when that closes); its address.
struct Fake {
  pid_t pid = -1;
  int input = -1;
  std::string url;
};

Fake start_fake(const std::string& program) {
  Fake fake;
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return fake;
  fake.pid = ::fork();
  if (fake.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  fake.input = in[1];
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') fake.url += c;
  ::close(out[0]);
  return fake;
}

Result<Json> call(app::AppState& state, std::string_view name, Json args) {
  std::promise<Result<Json>> promise;
  auto future = promise.get_future();
  app::dispatch_command(state, name, std::move(args), [&](Result<Json> r) { promise.set_value(std::move(r)); });
  return future.get();
}

// Seconds `gzip -6` takes over the files of `folder`, one after another, on one core.
double gzip_folder_seconds(const fs::path& folder) {
  auto t0 = Steady::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string script = "find \"$1\" -type f -print0 | sort -z | xargs -0 cat | gzip -6 -c > /dev/null";
    ::execl("/bin/sh", "sh", "-c", script.c_str(), "sh", folder.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(t0);
}

// A code folder of `files` source files of about `file_bytes` each, text that deflates about as
// well as code does.
uint64_t write_code_folder(const fs::path& folder, int files, size_t file_bytes) {
  uint64_t total = 0;
  uint64_t seed = 12345;
  auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull; };
  for (int i = 0; i < files; ++i) {
    const fs::path dir = folder / fmt::format("src/m{}", i / 100);
    fs::create_directories(dir);
    std::string text;
    while (text.size() < file_bytes)
      fmt::format_to(std::back_inserter(text), "  const item{} = build_{}(value{}, \"{}\", {});  // step {}\n",
                     next() % 5000, next() % 300, next() % 90, next() % 100000, next() % 1000, i);
    std::ofstream(dir / fmt::format("f{}.ts", i), std::ios::binary) << text;
    total += text.size();
  }
  return total;
}

// Seconds `gzip -6` takes over `file` on one core, its output thrown away: the backup's yardstick.
double gzip_seconds(const fs::path& file) {
  auto t0 = Steady::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("gzip", "gzip", "-6", "-c", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t log_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::string program = argc > 2 ? argv[2] : MOLVANE_ACCOUNT_FAKE;
  std::string tmpl = (fs::temp_directory_path() / "molvane-bench-space-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  int code = 1;
  Fake fake = start_fake(program);
  [&] {
    if (fake.url.empty()) {
      std::fprintf(stderr, "the account stand-in did not start\n");
      return;
    }
    RunMode mode;
    mode.data_dir = dir.string();
    mode.api_url = fake.url;
    auto loaded = app::load_app_state(dir, {.run_mode = mode});
    if (!loaded) return;
    app::AppState& state = **loaded;
    (void)commands_of(state).add({"account", account::command_rows()});
    (void)commands_of(state).add({"space", space::command_rows()});
    account::install_session(state);
    space::follow_session(state);
    if (auto in = call(state, "account_login", {{"email", "owner@example.com"}, {"password", "pw"}}); !in) {
      std::fprintf(stderr, "sign-in: %s\n", in.error().c_str());
      return;
    }
    config::Team team = config::default_team();
    team.id = "p1";
    team.name = "Big";
    team.cwd = (dir / "project").string();
    fs::create_directories(team.cwd);
    facts_of(state).config.lock()->teams.push_back(team);
    fs::create_directories(facts_of(state).logs_dir);
    auto t0 = Steady::now();
    const auto counts = testing::append_generated_log(
        facts_of(state).logs_dir / "p1.jsonl",
        {.team = "p1", .first_ts = 1'700'000'000'000, .last_ts = 1'702'592'000'000, .bytes = log_mib << 20});
    std::printf("log: %.0f MiB generated in %.1f s\n", counts.bytes / 1048576.0, seconds_since(t0));
    auto key = space::ensure_space_key(state);
    if (!key) return;

    reset_peak();
    uint64_t before = status_kib("VmRSS:");
    t0 = Steady::now();
    auto sent = space::backup_project_copy(state, *key, team);
    double took = seconds_since(t0);
    if (!sent) {
      std::fprintf(stderr, "backup: %s\n", sent.error().text.c_str());
      return;
    }
    std::printf("backup: %.1f s, %.0f MiB sent, peak %.0f MiB above the %.0f MiB held before\n", took,
                *sent / 1048576.0, (status_kib("VmHWM:") - before) / 1024.0, before / 1024.0);
    const double gzip = gzip_seconds(facts_of(state).logs_dir / "p1.jsonl");
    std::printf("gzip -6 of the same log: %.1f s; the backup takes %.2fx (target within 1.5x)\n", gzip, took / gzip);

    // The code folder: 10,000 files of about 100 KiB, not a git repository.
    const int code_files = static_cast<int>(std::min<uint64_t>(10000, log_mib * 10));
    const uint64_t code_bytes = write_code_folder(team.cwd, code_files, 105 * 1024);
    reset_peak();
    before = status_kib("VmRSS:");
    t0 = Steady::now();
    auto code_copy = space::backup_code(state, *key, team, std::nullopt);
    took = seconds_since(t0);
    if (!code_copy) {
      std::fprintf(stderr, "code backup: %s\n", code_copy.error().text.c_str());
      return;
    }
    std::printf("code backup: %.1f s for %d files, %.0f MiB, peak %.0f MiB above the %.0f MiB held before\n", took,
                code_files, code_bytes / 1048576.0, (status_kib("VmHWM:") - before) / 1024.0, before / 1024.0);
    const double code_gzip = gzip_folder_seconds(team.cwd);
    std::printf("gzip -6 of the same files: %.1f s; the code backup takes %.2fx (target within 1.5x)\n", code_gzip,
                took / code_gzip);

    reset_peak();
    before = status_kib("VmRSS:");
    t0 = Steady::now();
    auto opened = space::open_project_copy(state, *key, "p1");
    took = seconds_since(t0);
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().text.c_str());
      return;
    }
    std::error_code ec;
    std::printf("open: %.1f s, log of %.0f MiB, peak %.0f MiB above the %.0f MiB held before\n", took,
                fs::file_size(opened->log.path(), ec) / 1048576.0, (status_kib("VmHWM:") - before) / 1024.0,
                before / 1024.0);
    opened = space::OpenedCopy{};
    (void)workers_of(state).stop_and_join(std::chrono::seconds(30));
    code = 0;
  }();
  if (fake.input >= 0) ::close(fake.input);
  if (fake.pid > 0) ::waitpid(fake.pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return code;
}
