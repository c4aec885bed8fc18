#pragma once
// A scripted stand-in for the desk's process launcher: runs are answered by rules the test gives (a
// program and the arguments a run begins with), spawns can be refused, and every call is recorded.
// What no rule answers is refused as a program that cannot start, or handed to the real launcher
// when the test asks for that. Thread-safe; an answer function runs without the double's lock, so it
// may block to hold a run under way.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame/launcher.hpp"

namespace molvane::testing {

class FakeLauncher final : public ProcessLauncher {
 public:
  enum class Unmatched { refuse, run_for_real };
  explicit FakeLauncher(Unmatched unmatched = Unmatched::refuse) : unmatched_(unmatched) {}

  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::vector<EnvVar> env;
  };
  using Answer = std::function<RunResult(const RunOptions&)>;

  // Runs of `program` whose arguments begin with `args_prefix` get `answer`, every time; the rule
  // given first wins.
  void on_run(std::string program, std::vector<std::string> args_prefix, Answer answer) {
    std::lock_guard g(mutex_);
    rules_.push_back({std::move(program), std::move(args_prefix), std::move(answer)});
  }
  void on_run(std::string program, std::vector<std::string> args_prefix, RunResult result) {
    on_run(std::move(program), std::move(args_prefix), [result](const RunOptions&) { return result; });
  }
  // Spawns of `program` fail with the system text `error`: every one, or the first `times`.
  void refuse_spawn(std::string program, std::string error, std::optional<int> times = std::nullopt) {
    std::lock_guard g(mutex_);
    refused_.push_back({std::move(program), std::move(error), times});
  }

  // A program that ended by itself with this code and output.
  static RunResult exited(uint32_t code, std::string out = "", std::string err = "") {
    return ProcessOutput{.exit_code = code, .stdout = std::move(out), .stderr = std::move(err)};
  }
  static RunResult failed(RunFailure kind, std::string message) {
    return std::unexpected(RunError{kind, std::move(message)});
  }

  std::vector<Call> runs() {
    std::lock_guard g(mutex_);
    return runs_;
  }
  std::vector<Call> spawns() {
    std::lock_guard g(mutex_);
    return spawns_;
  }
  // The recorded runs as "program arg arg …", for short comparisons.
  std::vector<std::string> run_lines() {
    std::vector<std::string> out;
    for (const auto& c : runs()) {
      std::string line = c.program;
      for (const auto& a : c.args) line += " " + a;
      out.push_back(std::move(line));
    }
    return out;
  }

  Result<ChildProcess> spawn(const SpawnOptions& options) override {
    {
      std::lock_guard g(mutex_);
      spawns_.push_back({options.program, options.args, options.cwd, options.env});
      for (auto& [program, error, left] : refused_) {
        if (program != options.program || (left && *left == 0)) continue;
        if (left) --*left;
        return fail(error);
      }
    }
    if (unmatched_ == Unmatched::run_for_real) return real_.spawn(options);
    return fail("No such file or directory");
  }

  RunResult run(const RunOptions& options) override {
    Answer answer;
    {
      std::lock_guard g(mutex_);
      runs_.push_back({options.program, options.args, options.cwd, options.env});
      for (const auto& rule : rules_) {
        if (rule.program != options.program || rule.args_prefix.size() > options.args.size()) continue;
        if (!std::equal(rule.args_prefix.begin(), rule.args_prefix.end(), options.args.begin())) continue;
        answer = rule.answer;
        break;
      }
    }
    if (answer) return answer(options);
    if (unmatched_ == Unmatched::run_for_real) return real_.run(options);
    return failed(RunFailure::not_started, "No such file or directory");
  }

 private:
  struct Rule {
    std::string program;
    std::vector<std::string> args_prefix;
    Answer answer;
  };
  Unmatched unmatched_;
  PosixLauncher real_;
  std::mutex mutex_;
  std::vector<Rule> rules_;
  struct Refusal {
    std::string program;
    std::string error;
    std::optional<int> left;  // none: every time
  };
  std::vector<Refusal> refused_;
  std::vector<Call> runs_;
  std::vector<Call> spawns_;
};

}  // namespace molvane::testing
