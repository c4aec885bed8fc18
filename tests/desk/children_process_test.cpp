// The desk's children as a process sees them: whatever it started (an agent, a Codex app server, a
// preview run, a deploy's command) is ended by the next start after the desk was killed, and a few
// hundred members starting at once under the usual open-file limit all get their turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "support/desk_run.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"

using namespace molvane;
using namespace std::chrono_literals;
using molvane::testing::RawConnection;
using molvane::testing::RunningDesk;

namespace fs = std::filesystem;

namespace {

const std::string fakes = std::string(MOLVANE_SOURCE_DIR) + "/tests/fakes";

fs::path temp_dir(std::string_view tag) {
  auto dir = fs::temp_directory_path() / ("molvane-" + std::string(tag) + "-" + random_hex(6));
  fs::create_directories(dir);
  return dir;
}

// Polls until `done` holds; the limit only bounds a failing test.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  return molvane::testing::eventually(done, limit);
}

// Alive and not a zombie awaiting its reaper.
bool alive(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  return stat && stat->find(") Z ") == std::string::npos;
}

std::optional<pid_t> pid_in(const fs::path& file) {
  auto text = read_file(file);
  if (!text || trim(*text).empty()) return std::nullopt;
  return std::stoi(std::string(trim(*text)));
}

std::vector<pid_t> pids_in_lines(const fs::path& file) {
  std::vector<pid_t> out;
  for (const auto& line : split(read_file(file).value_or(""), '\n'))
    if (!trim(line).empty()) out.push_back(std::stoi(std::string(trim(line))));
  return out;
}

// The member's tool token, from the crew server in the MCP configuration the agent was given.
std::string crew_token(const fs::path& args_file) {
  auto args = split(read_file(args_file).value_or(""), '\0');
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--mcp-config")
      if (auto config = parse_json(read_file(args[i + 1]).value_or("")))
        return json_str((*config)["mcpServers"]["crew"]["env"], "MOLVANE_TOKEN");
  return "";
}

void send_user(RunningDesk& desk, const std::string& member, const std::string& text) {
  auto sent =
      desk.invoke("send_user", Json{{"team", "t1"}, {"agent", member}, {"text", text}, {"attachments", Json::array()}});
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["ok"], true) << sent->dump();
}

// The desk is killed while a Claude agent, a Codex app server, a preview run and a deploy's command
// run; the next start ends every one of them (the agents come back for their messages as new
// processes).
TEST(DeskChildren, AKilledDesksChildrenAreEndedAtTheNextStart) {
  auto dir = temp_dir("crash-children");
  auto project = dir / "project";
  fs::create_directories(project);
  const fs::path claude_dir = dir / "claude", codex_dir = dir / "codex";
  const fs::path preview_pid = dir / "preview.pid", deploy_pid = dir / "deploy.pid";
  Json team = {{"id", "t1"},
               {"name", "Alpha"},
               {"cwd", project.string()},
               {"run_cmd", "echo $$ > '" + preview_pid.string() + "'; exec sleep 600"},
               {"deploy", {{"staging_cmd", "echo $$ > '" + deploy_pid.string() + "'; exec sleep 600"}}},
               {"agents", Json::array({{{"id", "m1"}, {"name", "Dev"}, {"provider", "claude"}},
                                       {{"id", "c1"}, {"name", "Coder"}, {"provider", "codex"}}})}};
  Json config = {
      {"settings",
       {{"lang", "en"}, {"claude_path", fakes + "/claude-fake"}, {"codex_path", fakes + "/codex-app-server-fake"}}},
      {"teams", Json::array({team})}};
  ASSERT_TRUE(write_json_file(dir / "config.json", config));
  std::vector<EnvVar> env = {
      {"FAKE_CLAUDE_DIR", claude_dir.string()}, {"FAKE_CLAUDE_SCRIPT", std::nullopt}, {"FAKE_CLAUDE_HANG", "1"},
      {"FAKE_CODEX_DIR", codex_dir.string()},   {"FAKE_CODEX_MODE", "hold"},          {"FAKE_CODEX_LINGER", "1"}};

  std::vector<pid_t> left;
  {
    RunningDesk desk(MOLVANE_BINARY, dir, env);
    ASSERT_TRUE(desk.ready()) << desk.stderr_text();
    send_user(desk, "m1", "hello");
    send_user(desk, "c1", "hello");
    auto started = desk.invoke("run_start", Json{{"team", "t1"}});
    ASSERT_TRUE(started);
    ASSERT_EQ((*started)["ok"], true) << started->dump();

    // The Claude stand-in records its arguments (the member's tool token with them) and its message.
    ASSERT_TRUE(eventually([&] { return !read_file(claude_dir / "stdin").value_or("").empty(); }))
        << desk.stderr_text();
    auto agent = pid_in(claude_dir / "pid");
    ASSERT_TRUE(agent);
    // A deploy to the test site, as the member's tool asks for it; it waits for its command, so the
    // answer is never read.
    std::string body = dump_compact(Json{{"token", crew_token(claude_dir / "args")},
                                         {"team", "t1"},
                                         {"agent", "m1"},
                                         {"target", "staging"},
                                         {"note", "try it"}});
    RawConnection deploy(desk.bridge_port());
    ASSERT_TRUE(deploy.connected());
    ASSERT_TRUE(deploy.send(molvane::testing::tool_post("/deploy", body)));
    // The deploy answers only when its command ends: an answer now is a refusal.
    if (auto refused = deploy.answer(2000ms)) FAIL() << refused->body;

    ASSERT_TRUE(eventually([&] { return pid_in(preview_pid) && pid_in(deploy_pid); }))
        << "preview " << pid_in(preview_pid).has_value() << ", deploy " << pid_in(deploy_pid).has_value() << "\n"
        << read_file(dir / "logs" / "t1.jsonl").value_or("") << desk.stderr_text();
    ASSERT_TRUE(eventually([&] {
      return read_file(codex_dir / "received").value_or("").find("turn/start") != std::string::npos;
    })) << desk.stderr_text();
    left = {*agent, *pid_in(preview_pid), *pid_in(deploy_pid)};
    // The app server of the turn (a version probe may have started the stand-in before it).
    for (pid_t p : pids_in_lines(codex_dir / "starts"))
      if (alive(p)) left.push_back(p);
    ASSERT_EQ(left.size(), 4u);
    // The desk dies here (SIGKILL); what it started lives on.
  }
  for (pid_t p : left) EXPECT_TRUE(alive(p)) << p << " should outlive the crash";

  {
    RunningDesk desk(MOLVANE_BINARY, dir, env);
    ASSERT_TRUE(desk.ready()) << desk.stderr_text();
    for (pid_t p : left) EXPECT_TRUE(eventually([&] { return !alive(p); }, 10s)) << p << " outlived the next start";
  }
  // The second desk's own children went with it only when it reaped them; end what is left.
  for (pid_t p : pids_in_lines(codex_dir / "starts")) ::kill(p, SIGKILL);
  if (auto p = pid_in(claude_dir / "pid")) ::kill(*p, SIGKILL);
  fs::remove_all(dir);
}

// Four hundred members are sent a message at once under the usual soft limit of 1,024 open files,
// their agents all running together (each holds three pipes of the desk): the desk lifts its own
// limit to the hard one and every member answers.
TEST(DeskChildren, FourHundredMembersStartingAtOnceAllAnswer) {
  constexpr int members = 400;
  auto dir = temp_dir("many-members");
  auto project = dir / "project";
  fs::create_directories(project);
  Json agents = Json::array();
  for (int i = 0; i < members; ++i)
    agents.push_back({{"id", "m" + std::to_string(i)}, {"name", "Dev " + std::to_string(i)}, {"provider", "claude"}});
  // Each agent waits until all have started, so all of them run (and hold their pipes) at once.
  const fs::path started = dir / "started", agent = dir / "agent";
  fs::create_directories(started);
  ASSERT_TRUE(write_file_atomic(agent,
                                fmt::format(R"(#!/bin/sh
wait_for_all() {{
  : > '{0}/'$$
  i=0
  while [ $i -lt 120 ]; do
    set -- '{0}'/*
    [ $# -ge {1} ] && return
    sleep 0.5
    i=$((i + 1))
  done
}}
wait_for_all
exec '{2}' "$@"
)",
                                            started.string(), members, fakes + "/claude-fake"),
                                {.mode = 0755}));
  Json config = {
      {"settings", {{"lang", "en"}, {"claude_path", agent.string()}}},
      {"teams", Json::array({{{"id", "t1"}, {"name", "Alpha"}, {"cwd", project.string()}, {"agents", agents}}})}};
  ASSERT_TRUE(write_json_file(dir / "config.json", config));
  const fs::path fake = dir / "fake";
  std::vector<EnvVar> env = {{"FAKE_CLAUDE_DIR", fake.string()},
                             {"FAKE_CLAUDE_PER_MEMBER", "1"},
                             {"FAKE_CLAUDE_SCRIPT", fakes + "/claude/conversation.jsonl"},
                             {"FAKE_CLAUDE_HANG", std::nullopt}};
  {
    // prlimit starts the desk with a soft limit of 1,024 under a hard one of 8,192.
    RunningDesk desk("prlimit", dir, env, {"--nofile=1024:8192", MOLVANE_BINARY});
    ASSERT_TRUE(desk.ready()) << desk.stderr_text();
    std::vector<std::string> open_files;
    for (const auto& line : split(read_file("/proc/" + std::to_string(desk.pid()) + "/limits").value_or(""), '\n'))
      if (line.starts_with("Max open files"))
        for (const auto& word : split(line.substr(14), ' '))
          if (!word.empty()) open_files.push_back(word);
    EXPECT_EQ(open_files, (std::vector<std::string>{"8192", "8192", "files"}));

    // Sent from four threads at once.
    std::vector<std::thread> senders;
    for (int part = 0; part < 4; ++part)
      senders.emplace_back([&, part] {
        for (int i = part; i < members; i += 4) send_user(desk, "m" + std::to_string(i), "hello");
      });
    for (auto& t : senders) t.join();

    // A member has answered when its turn's usage record is in the log.
    std::set<std::string> answered;
    std::vector<std::string> failures;
    // The desk's open descriptors at their most, as seen between the looks at the log.
    size_t peak = 0;
    auto count = [&] {
      std::error_code ec;
      size_t open = 0;
      for (fs::directory_iterator it("/proc/" + std::to_string(desk.pid()) + "/fd", ec), end; !ec && it != end;
           it.increment(ec))
        ++open;
      peak = std::max(peak, open);
      answered.clear();
      failures.clear();
      for (const auto& line : split(read_file(dir / "logs" / "t1.jsonl").value_or(""), '\n')) {
        auto record = parse_json(line);
        if (!record || !record->is_object()) continue;
        if ((*record)["kind"] == "usage") answered.insert((*record)["agent"].get<std::string>());
        if ((*record)["kind"] == "error") failures.push_back((*record)["text"].get<std::string>());
      }
      return answered.size() == members;
    };
    // Each look reads the whole log of four hundred members: looked at every 50 ms at the most, so
    // the looks take little from the turns whose overlap is measured.
    EXPECT_TRUE(molvane::testing::eventually(count, 300s, 50ms))
        << answered.size() << " answered; " << desk.stderr_text();
    EXPECT_GT(peak, 1024u) << "the turns did not overlap";
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
    // The desk still answers its page.
    auto state = desk.invoke("get_state", Json::object());
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["ok"], true);
  }
  fs::remove_all(dir);
}

}  // namespace
