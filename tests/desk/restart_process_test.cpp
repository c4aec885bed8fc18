// Work that survives a restart of the real desk: a task whose turn a crash cut is handed out again, an
// answer once logged is never run a second time, and trying a task several ways is judged or set up
// again. The agents are the scripted Claude stand-in, one record folder per member.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "support/desk_run.hpp"
#include "support/eventually.hpp"
#include "support/git_run.hpp"

using namespace molvane;
using namespace std::chrono_literals;
using molvane::testing::eventually;
using molvane::testing::RunningDesk;

namespace fs = std::filesystem;

namespace {

const std::string fakes = std::string(MOLVANE_SOURCE_DIR) + "/tests/fakes";
const std::string picked_up = "Picked up the work left unfinished when the app last closed";

// A data folder with one project whose members all run the stand-in, which keeps working after
// whatever it replays (so a turn is always under way when the desk dies).
class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("molvane-restart-" + random_hex(6));
    project = dir / "project";
    fake = dir / "fake";
    fs::create_directories(project);
  }
  void TearDown() override {
    desk.reset();
    // The stand-ins a crash left behind end with the next start; the last ones end here.
    std::error_code ec;
    if (fs::is_directory(fake, ec))
      for (const auto& e : fs::recursive_directory_iterator(fake, fs::directory_options::skip_permission_denied))
        if (e.path().filename() == "pid")
          if (auto pid = read_file(e.path()); pid && !pid->empty()) {
            // Only a stand-in of this test: its environment names this test's record folder.
            auto environ = read_file("/proc/" + std::to_string(std::stoi(*pid)) + "/environ");
            if (environ && environ->find("FAKE_CLAUDE_DIR=" + fake.string() + '\0') != std::string::npos)
              ::kill(std::stoi(*pid), SIGKILL);
          }
    fs::remove_all(dir, ec);
  }

  void write_config(Json agents, std::string boss = "") {
    Json team = {{"id", "t1"}, {"name", "Alpha"}, {"cwd", project.string()}, {"agents", std::move(agents)}};
    if (!boss.empty()) team["boss_id"] = boss;
    Json config = {{"settings", {{"lang", "en"}, {"claude_path", fakes + "/claude-fake"}, {"gather_secs", 0}}},
                   {"teams", Json::array({team})}};
    ASSERT_TRUE(write_json_file(dir / "config.json", config));
  }
  // A project with one commit, for attempts to branch from.
  void commit_project() {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"init", "-q", "-b", "main"},
          std::vector<std::string>{"commit", "-q", "--allow-empty", "-m", "first"}}) {
      auto run = molvane::testing::run_test_git(project, args);
      ASSERT_TRUE(run && run->exit_code == 0) << args[0];
    }
  }
  static Json two_ways() { return Json::array({{{"ai", "claude"}}, {{"ai", "claude"}}}); }
  // Task 1, tried two ways (a1, a2) that are both in and finished; `more` adds to its record of them.
  static Json judge_me(const Json& more = Json::object()) {
    Json finished = Json::array();
    for (const char* id : {"a1", "a2"})
      finished.push_back({{"agent", id},
                          {"name", std::string(id) == "a1" ? "Dev-t1-1" : "Dev-t1-2"},
                          {"ai", "Claude"},
                          {"state", "finished"},
                          {"note", "done"}});
    Json best = {{"candidates", two_ways()}, {"attempts", finished}};
    for (const auto& [key, value] : more.items()) best[key] = value;
    return {{"id", 1}, {"title", "Judge me"}, {"status", "doing"}, {"assignee", "m1"}, {"best", best}};
  }
  static Json agent(const std::string& id, const std::string& name, const std::string& attempt = "") {
    Json a = {{"id", id}, {"name", name}, {"provider", "claude"}};
    if (!attempt.empty()) a["attempt"] = attempt;
    return a;
  }

  void start(std::vector<EnvVar> extra = {}) {
    desk.reset();
    std::vector<EnvVar> env = {
        {"FAKE_CLAUDE_DIR", fake.string()}, {"FAKE_CLAUDE_PER_MEMBER", "1"}, {"FAKE_CLAUDE_HANG", "1"}};
    env.insert(env.end(), extra.begin(), extra.end());
    desk = std::make_unique<RunningDesk>(MOLVANE_TEST_DESK, dir, env);
    ASSERT_TRUE(desk->ready()) << desk->stderr_text();
  }
  Json value(const std::string& cmd, const Json& args) {
    auto a = desk->invoke(cmd, args);
    EXPECT_TRUE(a && (*a)["ok"] == true) << cmd << ": " << (a ? a->dump() : "no answer");
    return a ? (*a)["value"] : Json();
  }

  // The first line a member's agent was given at its latest start, once it has one; the limit only
  // bounds a failing test.
  std::string given_to(const std::string& member, const std::function<bool(const std::string&)>& until) {
    std::string given;
    eventually([&] {
      auto text = read_file(fake / ("t1-" + member) / "stdin");
      given = text.value_or("");
      return text && until(*text);
    });
    return given;
  }
  std::string pid_of(const std::string& member) { return read_file(fake / ("t1-" + member) / "pid").value_or(""); }
  std::vector<Json> log_events() {
    std::vector<Json> out;
    auto text = read_file(dir / "logs" / "t1.jsonl");
    if (!text) return out;
    for (const auto& line : split(*text, '\n'))
      if (auto j = parse_json(line)) out.push_back(std::move(*j));
    return out;
  }
  size_t picked_up_lines(const std::string& member) {
    size_t n = 0;
    for (const auto& e : log_events()) n += e["agent"] == member && e["text"] == picked_up;
    return n;
  }
  fs::path dir, project, fake;
  std::unique_ptr<RunningDesk> desk;
};

// The desk dies while a member works on the task it was just handed: the next start hands it the task
// again, once, and says so in its log; a member with nothing left over hears nothing.
TEST_F(Restart, ATaskWhoseTurnWasCutIsHandedOutAgain) {
  write_config(Json::array({agent("m1", "Dev"), agent("m2", "Other")}));
  start();
  value("board_add", {{"team", "t1"}, {"task", {{"title", "Build the thing"}, {"assignee", "m1"}}}});
  const auto handed = [](const std::string& s) { return s.find("Task T1 on the project's task board") != s.npos; };
  ASSERT_TRUE(handed(given_to("m1", handed))) << desk->stderr_text();
  const std::string first = pid_of("m1");
  desk.reset();  // kill -9 mid-turn

  start();
  ASSERT_TRUE(eventually([&] { return pid_of("m1") != first && handed(given_to("m1", handed)); }))
      << desk->stderr_text();
  EXPECT_NE(given_to("m1", handed).find("Build the thing"), std::string::npos);
  EXPECT_EQ(picked_up_lines("m1"), 1u);
  EXPECT_EQ(picked_up_lines("m2"), 0u);
  EXPECT_FALSE(fs::exists(fake / "t1-m2"));
  Json status = value("get_state", Json::object())["status"]["t1/m1"];
  EXPECT_EQ(status["running"], true) << status.dump();
  EXPECT_EQ(status["queued"], 0) << status.dump();
}

// Ten times the desk is killed within 20 ms of its agent's answer being logged, while the agent still
// lingers: the start after each runs nothing again.
TEST_F(Restart, AnAnswerLoggedIsNeverRunTwice) {
  write_config(Json::array({agent("m1", "Dev")}));
  start({{"FAKE_CLAUDE_SCRIPT", fakes + "/claude/conversation.jsonl"}});
  auto answers = [&] {
    size_t n = 0;
    for (const auto& e : log_events()) n += e["kind"] == "usage" && e["data"].contains("turn");
    return n;
  };
  for (int round = 0; round < 10; ++round) {
    const size_t before = answers();
    value(
        "send_user",
        {{"team", "t1"}, {"agent", "m1"}, {"text", "round " + std::to_string(round)}, {"attachments", Json::array()}});
    // Looked at every 2 ms: the kill below is meant to land a set time after the answer.
    const bool answered = eventually([&] { return answers() > before; }, 30s, 2ms);
    ASSERT_TRUE(answered) << round << desk->stderr_text();
    // The time itself: each round kills the desk a little later after the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * round));
    start({{"FAKE_CLAUDE_SCRIPT", fakes + "/claude/conversation.jsonl"}});
    Json status = value("get_state", Json::object())["status"];
    if (status.contains("t1/m1")) {
      EXPECT_EQ(status["t1/m1"]["running"], false) << round << ": " << status.dump();
      EXPECT_EQ(status["t1/m1"]["queued"], 0) << round << ": " << status.dump();
    }
    auto pending = parse_json(read_file(dir / "pending.json").value_or("{}"));
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->dump().find("round "), std::string::npos) << round << ": " << pending->dump();
    EXPECT_EQ(picked_up_lines("m1"), 0u) << round;
  }
}

// The desk is killed the moment its agent's answer reaches the log, alternately for an owner's message
// and for a task's start message: the start after each runs neither again, hands no task out again
// and picks nothing up. RESTART_KILL_ROUNDS sets how many rounds (8 by default).
TEST_F(Restart, AMessageWhoseAnswerReachedTheLogIsNeverRunAgain) {
  const char* wanted = std::getenv("RESTART_KILL_ROUNDS");
  const int rounds = wanted ? std::max(1, std::atoi(wanted)) : 8;
  write_config(Json::array({agent("m1", "Dev")}));
  const std::vector<EnvVar> env = {{"FAKE_CLAUDE_SCRIPT", fakes + "/claude/conversation.jsonl"}};
  start(env);
  const auto answers = [&] {
    size_t n = 0;
    for (const auto& e : log_events()) n += e["agent"] == "m1" && e["kind"] == "text" && e["text"] == "All tests pass.";
    return n;
  };
  const auto runs_of = [&](const std::string& marker) {
    size_t n = 0;
    for (const auto& e : log_events())
      n += e["kind"] == "prompt" && e["text"].get<std::string>().find(marker) != std::string::npos;
    return n;
  };
  std::vector<std::string> markers;
  for (int round = 0; round < rounds; ++round) {
    const size_t before = answers();
    markers.push_back((round % 2 ? "Build part <" : "Owner round <") + std::to_string(round) + ">");
    if (round % 2)
      value("board_add", {{"team", "t1"}, {"task", {{"title", markers.back()}, {"assignee", "m1"}}}});
    else
      value("send_user", {{"team", "t1"}, {"agent", "m1"}, {"text", markers.back()}, {"attachments", Json::array()}});
    // Looked at every 1 ms: the kill below is meant to land just after the answer.
    const bool answered = eventually([&] { return answers() > before; }, 30s, 1ms);
    ASSERT_TRUE(answered) << round << desk->stderr_text();
    start(env);  // kill -9 of the last desk, then the next start
    // What a start would run again has its turn begun by the time the page answers a command.
    ASSERT_TRUE(eventually([&] { return !value("get_state", Json::object()).value("usage_counting", true); }));
    // A fixed time, for what is checked is that nothing runs twice during it.
    std::this_thread::sleep_for(300ms);
    for (const auto& marker : markers) EXPECT_EQ(runs_of(marker), 1u) << round << ": " << marker;
    EXPECT_EQ(picked_up_lines("m1"), 0u) << round;
    Json status = value("get_state", Json::object())["status"];
    if (status.contains("t1/m1")) EXPECT_EQ(status["t1/m1"]["running"], false) << round << ": " << status.dump();
  }
}

// An assigned task's start message went out and its turn answered: three restarts (clean, killed,
// clean) hand it out no more, and say nothing was picked up.
TEST_F(Restart, AnAssignedTaskThatWasAnsweredIsNotHandedOutAgain) {
  write_config(Json::array({agent("m1", "Dev")}));
  const std::vector<EnvVar> env = {{"FAKE_CLAUDE_SCRIPT", fakes + "/claude/conversation.jsonl"}};
  start(env);
  value("board_add", {{"team", "t1"}, {"task", {{"title", "Build the thing"}, {"assignee", "m1"}}}});
  const auto handed = [&] {
    size_t n = 0;
    for (const auto& e : log_events())
      n += e["kind"] == "prompt" &&
           e["text"].get<std::string>().find("Task T1 on the project's task board") != std::string::npos;
    return n;
  };
  const auto answered = [&] {
    for (const auto& e : log_events())
      if (e["agent"] == "m1" && e["kind"] == "usage" && e["data"].contains("turn")) return true;
    return false;
  };
  ASSERT_TRUE(eventually(answered)) << desk->stderr_text();
  for (const bool clean : {true, false, true}) {
    if (clean) {
      ASSERT_EQ(::kill(desk->pid(), SIGTERM), 0);
      ASSERT_TRUE(desk->wait_ended());
    }
    start(env);
    ASSERT_TRUE(eventually([&] { return !value("get_state", Json::object()).value("usage_counting", true); }));
    // A fixed time, for what is checked is that the task is not handed out again during it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(handed(), 1u) << clean;
    EXPECT_EQ(picked_up_lines("m1"), 0u) << clean;
    Json status = value("get_state", Json::object())["status"];
    if (status.contains("t1/m1")) EXPECT_EQ(status["t1/m1"]["queued"], 0) << status.dump();
  }
}

// A restart while the judging waited, and one while a set's workspaces were being made: the first set
// is judged (the boss is asked to pick), the second's members are cleared away and the task is set
// up again, and config.json holds no attempt member that no attempt names.
TEST_F(Restart, TryingSeveralWaysIsJudgedOrSetUpAgain) {
  commit_project();
  write_config(Json::array({agent("bo", "Boss"), agent("m1", "Dev"), agent("a1", "Dev-t1-1", "T1"),
                            agent("a2", "Dev-t1-2", "T1"), agent("x1", "Dev-t2-1", "T2")}),
               "bo");
  Json board = {{"next", 3},
                {"tasks", Json::array({judge_me(),
                                       {{"id", 2},
                                        {"title", "Set me up"},
                                        {"status", "doing"},
                                        {"assignee", "m1"},
                                        {"best", {{"candidates", two_ways()}, {"attempts", Json::array()}}}}})}};
  ASSERT_TRUE(write_json_file(dir / "boards" / "t1.json", board));

  start();
  const auto asked = [](const std::string& s) { return s.find("pick the best attempt at T1") != s.npos; };
  EXPECT_TRUE(asked(given_to("bo", asked))) << desk->stderr_text();

  auto attempts_of = [&](uint32_t task) {
    Json b = value("board_get", {{"team", "t1"}});
    for (const auto& t : b["tasks"])
      if (t["id"] == task && t["best"].is_object()) return t["best"]["attempts"];
    return Json::array();
  };
  ASSERT_TRUE(eventually([&] { return attempts_of(2).size() == 2; })) << desk->stderr_text();
  Json b = value("board_get", {{"team", "t1"}});
  EXPECT_EQ(b["tasks"][1]["status"], "doing");
  EXPECT_TRUE(b["tasks"][0]["best"]["asked"].get<bool>());

  // Every attempt member in config.json is named by an attempt on the board; the one left over is gone.
  std::set<std::string> named;
  for (uint32_t task : {1u, 2u})
    for (const auto& a : attempts_of(task)) named.insert(a["agent"].get<std::string>());
  ASSERT_TRUE(eventually([&] {
    auto saved = parse_json(read_file(dir / "config.json").value_or(""));
    if (!saved) return false;
    for (const auto& m : (*saved)["teams"][0]["agents"]) {
      std::string attempt = m.value("attempt", "");
      if (!attempt.empty() && !named.contains(m["id"].get<std::string>())) return false;
    }
    return true;
  })) << read_file(dir / "config.json").value_or("");
  EXPECT_FALSE(named.contains("x1"));
  const auto intro = [](const std::string& s) { return s.find("[Several ways: you are attempt") != s.npos; };
  for (const auto& a : attempts_of(2)) EXPECT_TRUE(intro(given_to(a["agent"].get<std::string>(), intro)));
}

// The boss was asked to pick and the desk died during (or before) its comparing turn, twice in a row:
// the question is a message of the desk's own and is not carried over, so each start asks again.
TEST_F(Restart, AJudgingTheBossWasAskedIsAskedAgain) {
  commit_project();
  write_config(Json::array({agent("bo", "Boss"), agent("m1", "Dev"), agent("a1", "Dev-t1-1", "T1"),
                            agent("a2", "Dev-t1-2", "T1")}),
               "bo");
  Json board = {{"next", 2}, {"tasks", Json::array({judge_me({{"asked", true}})})}};
  ASSERT_TRUE(write_json_file(dir / "boards" / "t1.json", board));
  const auto asked = [](const std::string& s) { return s.find("pick the best attempt at T1") != s.npos; };
  for (int round = 0; round < 2; ++round) {
    std::error_code ec;
    fs::remove(fake / "t1-bo" / "stdin", ec);
    start();  // kill -9 of the last desk, mid-turn
    EXPECT_TRUE(asked(given_to("bo", asked))) << round << desk->stderr_text();
    Json b = value("board_get", {{"team", "t1"}});
    EXPECT_EQ(b["tasks"][0]["status"], "doing") << round;
    EXPECT_EQ(b["tasks"][0]["best"].value("winner", ""), "") << round;
  }
}

}  // namespace

// The desk is killed right after a flood of task changes was answered (some while the board file is
// being written behind): each start has every answered change, none twice, and a board file that reads.
TEST_F(Restart, EveryAnsweredBoardChangeLastsThroughAKill) {
  write_config(Json::array());
  std::map<uint32_t, std::string> notes;  // task number → its last note answered
  uint32_t added = 0;
  for (int round = 0; round < 4; ++round) {
    start();
    Json b = value("board_get", {{"team", "t1"}});
    ASSERT_EQ(b["tasks"].size(), added) << round;
    std::set<std::string> titles;
    for (const auto& t : b["tasks"]) {
      titles.insert(t["title"].get<std::string>());
      auto it = notes.find(t["id"].get<uint32_t>());
      EXPECT_EQ(t["note"], it == notes.end() ? "" : it->second) << round << " " << t.dump();
    }
    EXPECT_EQ(titles.size(), added) << round;  // none twice
    if (auto text = read_file(dir / "boards" / "t1.json")) {
      auto file = parse_json(*text);
      EXPECT_TRUE(file && file->contains("next") && file->contains("tasks")) << *text;
    }
    for (int i = 0; i < 10; ++i)
      value("board_add", {{"team", "t1"}, {"task", {{"title", "task " + std::to_string(++added)}}}});
    // Past the count that has the file written at once, then the kill.
    for (int i = 0; i < 280; ++i) {
      const uint32_t id = 1 + static_cast<uint32_t>(i) % added;
      const std::string note = "r" + std::to_string(round) + "-" + std::to_string(i);
      auto a = desk->invoke("board_update", {{"team", "t1"}, {"id", id}, {"task", {{"note", note}}}});
      ASSERT_TRUE(a && (*a)["ok"] == true) << (a ? a->dump() : "no answer");
      notes[id] = note;
    }
  }
  start();
  Json b = value("board_get", {{"team", "t1"}});
  ASSERT_EQ(b["tasks"].size(), added);
  for (const auto& t : b["tasks"]) EXPECT_EQ(t["note"], notes[t["id"].get<uint32_t>()]) << t.dump();
}
