#include "git/commitmsg.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/facts.hpp"
#include "config/config.hpp"
#include "core/text.hpp"
#include "files/cli.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "runner/status.hpp"

namespace molvane::git {

using app::AppState;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view agent_request = "Write the commit message for the changes given on stdin, as asked there.";

struct Agent {
  std::string program;
  std::vector<std::string> args;
  std::vector<EnvVar> env;
};

std::string git_text(AppState& state, const fs::path& folder, const std::vector<std::string>& args, uint64_t limit_s) {
  return files::run_cli(state, folder, "git", args, limit_s).output;
}

CommitChanges gather(AppState& state, const fs::path& folder) {
  CommitChanges c;
  const bool has_head = files::run_cli(state, folder, "git", {"rev-parse", "--verify", "HEAD"}, 10).ok;
  if (has_head) {
    c.summary = git_text(state, folder, {"diff", "HEAD", "--stat"}, 20);
    c.diff = git_text(state, folder, {"diff", "HEAD"}, 20);
  } else {
    c.summary = git_text(state, folder, {"diff", "--cached", "--stat"}, 20);
    c.diff = git_text(state, folder, {"diff", "--cached"}, 20);
  }
  c.new_files = git_text(state, folder, {"ls-files", "--others", "--exclude-standard"}, 20);
  if (has_head) c.subjects = git_text(state, folder, {"log", "-8", "--format=%s"}, 20);
  return c;
}

// Reads a pipe to its end on a thread of its own, so a full pipe never stops the agent; past
// `max_bytes` the rest is read and dropped, so an agent that floods its output never fills the memory.
class PipeReader {
 public:
  PipeReader(UniqueFd fd, size_t max_bytes)
      : fd_(std::move(fd)), thread_([this, max_bytes](std::stop_token stop) {
          char buf[65536];
          for (;;) {
            pollfd ready{fd_.get(), POLLIN, 0};
            int r = ::poll(&ready, 1, 100);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return;
            // Nothing more for now and the agent has ended: what it left running may hold the pipe.
            if (r == 0) {
              if (stop.stop_requested()) return;
              continue;
            }
            ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n > 0) {
              text_.append(buf, std::min(static_cast<size_t>(n), max_bytes - text_.size()));
            } else if (n == 0 || errno != EINTR) {
              return;
            }
          }
        }) {}
  // Once the agent has ended: what it wrote, without waiting for a descendant that escaped its group
  // and still holds the pipe open.
  std::string take() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return std::move(text_);
  }

 private:
  UniqueFd fd_;
  std::string text_;
  std::jthread thread_;
};

}  // namespace

std::string build_commit_prompt(const CommitChanges& changes) {
  std::string prompt(commit_prompt);
  std::string subjects(trim(changes.subjects));
  if (!subjects.empty()) prompt += "\nRecent commit messages:\n" + subjects + "\n";
  prompt += "\nFiles changed:\n" + std::string(trim(changes.summary)) + "\n";
  std::string new_files(trim(cut_chars(changes.new_files, 2000)));
  if (!new_files.empty()) prompt += "\nNew files:\n" + new_files + "\n";
  prompt += "\nThe changes:\n" + cut_chars(changes.diff, 24000) + "\n";
  return prompt;
}

std::string clean_commit_message(std::string_view output) {
  std::string text(trim(to_valid_utf8(output)));
  if (text.starts_with("```")) {
    size_t i = text.find_first_not_of('`');
    if (i == std::string::npos) i = text.size();
    while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z'))) ++i;
    text.erase(0, i);
    if (size_t end = text.rfind("```"); end != std::string::npos) text.resize(end);
  }
  std::string_view t = trim(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return cut_chars(trim(t), 2000);
}

Result<std::string> write_commit_message(AppState& state, std::string_view team) {
  fs::path folder;
  config::Settings settings;
  {
    auto cfg = facts_of(state).config.lock();
    const config::Team* t = config::find_team(cfg->teams, team);
    if (!t) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
    folder = t->cwd;
    settings = cfg->settings;
  }
  if (trim(files::run_cli(state, folder, "git", {"status", "--porcelain"}, 20).output).empty())
    return fail(tr("ยังไม่มีอะไรเปลี่ยนให้ commit", "Nothing has changed to commit yet"));
  const std::string prompt = build_commit_prompt(gather(state, folder));

  Agent agent;
  agent.env = {
      {"PATH", runner::cli_path(state)}, {"CLAUDECODE", std::nullopt}, {"CLAUDE_CODE_ENTRYPOINT", std::nullopt}};
  if (!trim(settings.claude_path).empty()) {
    agent.program = settings.claude_path;
    agent.args = {"-p", std::string(agent_request), "--model", "haiku", "--output-format", "text", "--tools", ""};
    if (!settings.active_claude.empty())
      for (const auto& account : settings.accounts)
        if (account.id == settings.active_claude) {
          agent.env.push_back({"CLAUDE_CONFIG_DIR", account.home});
          break;
        }
  } else if (!trim(settings.gemini_path).empty()) {
    agent.program = settings.gemini_path;
    agent.args = {"-m", "gemini-2.5-flash", "-p", std::string(agent_request)};
  } else {
    return fail(tr("ต้องลงชื่อเข้าใช้ Claude หรือ Gemini ก่อน (บัญชี AI & โมเดล)",
                   "Needs Claude or Gemini signed in (AI accounts & models)"));
  }

  // A process group of its own, so that past the limit everything it started ends with it.
  auto child = facts_of(state).launcher->spawn(SpawnOptions{.program = agent.program,
                                                            .args = agent.args,
                                                            .cwd = folder,
                                                            .env = agent.env,
                                                            .stdin_from = Stdio::pipe,
                                                            .stdout_to = Stdio::pipe,
                                                            .stderr_to = Stdio::pipe,
                                                            .group = ProcessGroup::new_group});
  if (!child) return fail(tr("เริ่ม AI ไม่ได้", "Could not start the AI") + ": " + child.error());
  PipeReader out(std::move(child->stdout_pipe), commit_agent_output_bytes);
  PipeReader err(std::move(child->stderr_pipe), commit_agent_output_bytes);
  // An agent that does not read its input must not keep the prompt's writer, nor this wait, forever.
  std::jthread writer([in = std::move(child->stdin_pipe), &prompt]() mutable {
    (void)write_all(in.get(), prompt);  // an agent that stops reading early still answers or fails
    in.reset();
  });

  const int64_t started = facts_of(state).clock->monotonic_ms();
  std::optional<uint32_t> code;
  for (;;) {
    auto ended = child->try_wait();
    if (!ended) {
      child->kill_and_reap();
      return fail(ended.error());
    }
    if (*ended) {
      code = **ended;
      break;
    }
    if (facts_of(state).clock->monotonic_ms() - started > commit_agent_limit_ms) {
      child->kill_and_reap();
      return fail(tr("AI ใช้เวลานานเกินไป: ลองอีกครั้ง", "The AI took too long: try again"));
    }
    facts_of(state).clock->wait_ms(commit_agent_poll_ms, std::stop_token{});
  }
  // What it left running would hold its output open, and has no one to answer any more.
  kill_process_tree(child->pid());
  writer.join();
  std::string message = clean_commit_message(out.take());
  std::string errors = err.take();
  if (*code == 0 && !message.empty()) return message;
  return fail(tr("AI เขียนไม่ได้:", "The AI could not write it:") + " " + cut_chars(trim(to_valid_utf8(errors)), 300));
}

}  // namespace molvane::git
