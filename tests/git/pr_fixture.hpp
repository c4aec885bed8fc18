#pragma once
// A project on real git with a local bare repository as origin, a member in a separate workspace,
// and the fake gh of tests/fakes on the tool PATH, answering from scripted files by its arguments.
#include <fstream>
#include <optional>

#include "files/worktree.hpp"
#include "git/git_fixture.hpp"
#include "git/pr.hpp"
#include "runner/state.hpp"
#include "support/env.hpp"

namespace molvane::git::testing {

inline const fs::path fakes_dir = fs::path(MOLVANE_SOURCE_DIR) / "tests" / "fakes";

// The kinds of line break (and the other control characters) an outside title or path may carry:
// each would start a line of its own in a member's message.
inline const std::vector<std::pair<std::string, std::string>> line_breaks = {
    {"LF", "\n"},     {"CR", "\r"},         {"CR LF", "\r\n"},
    {"VT", "\v"},     {"FF", "\f"},         {"NEL", "\u0085"},
    {"LS", "\u2028"}, {"PS", "\u2029"},     {"NUL", std::string(1, '\0')},
    {"ESC", "\x1b"},  {"C1 CSI", "\u009b"},
};

class PrTest : public GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    origin = dir / "origin.git";
    gh_dir = dir / "gh";
    gh_log = dir / "gh.log";
    gh_answers.emplace("GH_FAKE_DIR", gh_dir.string());
    gh_logged.emplace("GH_FAKE_LOG", gh_log.string());
    facts_of(*state).tool_path.lock()->text = fakes_dir.string() + ":/usr/local/bin:/usr/bin:/bin";
    fs::create_directories(gh_dir);
    put("README.md", "hello\n");
    git(project, {"init", "-q", "-b", "main"});
    git(project, {"add", "-A"});
    git(project, {"commit", "-q", "-m", "first"});
    git(dir, {"init", "-q", "--bare", origin.string()});
    git(project, {"remote", "add", "origin", origin.string()});
    {
      auto cfg = facts_of(*state).config.lock();
      config::Agent b = config::default_agent();
      b.id = "b";
      b.name = "Name-b";
      cfg->teams[0].agents.push_back(b);
    }
    auto on = files::set_separate_workspace(*state, "t", "a", files::Workspace::on);
    ASSERT_TRUE(on) << on.error();
  }

  void git(const fs::path& folder, const std::vector<std::string>& args) {
    auto r = molvane::testing::run_test_git(folder, args);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->stderr : std::string("not run"));
  }
  bool origin_has_branch() {
    auto r = molvane::testing::run_test_git(origin, {"rev-parse", "--verify", "-q", "molvane/Name-a"});
    return r && r->exit_code == 0;
  }
  // The fake's file name for a call with these arguments (joined by blanks).
  static std::string call_name(const std::string& args) {
    std::string out;
    for (unsigned char c : args) out += std::isalnum(c) ? static_cast<char>(c) : '_';
    return out.substr(0, 150);
  }
  // What gh answers to these arguments: every call, or only the kth (from 1).
  void answer(const std::string& args, std::string_view text, int kth = 0, bool fails = false) {
    std::string name = call_name(args) + (kth ? "." + std::to_string(kth) : std::string()) + (fails ? ".fail" : ".out");
    std::ofstream(gh_dir / name, std::ios::binary | std::ios::trunc) << text;
  }
  // The watcher's listing of a request's review comments, each cut to what the message uses.
  static std::string comments_args(uint64_t number) {
    return "api repos/{owner}/{repo}/pulls/" + std::to_string(number) +
           "/comments?per_page=100 --paginate --jq [.[] | {id, path, line, original_line, author_association, user: "
           "{login: .user.login}, body: ((.body // \"\") | .[0:1500])}]";
  }
  std::string view_args(const std::string& branch = "molvane/Name-a") {
    return "pr view " + branch +
           " --json number,url,state,isDraft,mergeable,reviewDecision,statusCheckRollup,headRefOid";
  }
  std::vector<std::string> gh_calls() {
    std::vector<std::string> out;
    std::ifstream in(gh_log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool called(std::string_view start) {
    for (const auto& c : gh_calls())
      if (c.starts_with(start)) return true;
    return false;
  }
  // The messages sent to the member (a woken member takes them into its turn at once); taking them
  // ends that turn, so the member is idle again.
  std::vector<std::string> take_inbox(const std::string& member = "a", const std::string& team = "t") {
    std::vector<std::string> out;
    auto runs = runner::state_of(*state).runs.lock();
    auto& run = (*runs)[runner::member_key(team, member)];
    for (const auto& m : run.batch) out.push_back(m.text);
    for (const auto& m : run.queue) out.push_back(m.text);
    run.batch.clear();
    run.queue.clear();
    run.running = false;
    return out;
  }
  void track(Tracked t) {
    auto prs = lock_prs(*state);
    prs->emplace_back("t/a", std::move(t));
    save_prs(*state, *prs);
  }
  std::vector<Json> events_with(std::string_view text) {
    std::vector<Json> out;
    for (auto& r : log_records())
      if (r["text"].get<std::string>().starts_with(text)) out.push_back(r);
    return out;
  }

  // Made in SetUp, once the data directory is there.
  fs::path origin;
  fs::path gh_dir;
  fs::path gh_log;
  std::optional<test_support::ScopedEnv> gh_answers;
  std::optional<test_support::ScopedEnv> gh_logged;
};

}  // namespace molvane::git::testing
