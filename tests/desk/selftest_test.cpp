// The self-test operations one by one, the page operations with a stand-in page, and the runner
// over an ops file.
#include <gtest/gtest.h>

#include <regex>

#include "bridge/bridge.hpp"
#include "core/files.hpp"
#include "desk/selftest.hpp"
#include "runner/state.hpp"
#include "support/app_fixture.hpp"
#include "support/manual_clock.hpp"

namespace molvane::desk {
using namespace app;
namespace {

using app::testing::call;
using app::testing::DataDir;

class Selftest : public DataDir {
 protected:
  void SetUp() override {
    DataDir::SetUp();
    write_config_text(R"({"teams":[{"id":"t1","name":"Alpha","cwd":"/tmp",
      "agents":[{"id":"a1","name":"Boss","provider":"codex","model":"m","session_id":"s1"}]}],
      "settings":{"lang":"en"}})");
    auto loaded = load_app_state(dir, {.emitter = recorder.emitter(), .clock = clock});
    ASSERT_TRUE(loaded);
    state = *loaded;
    config::McpServer server;
    server.id = "m1";
    server.env["KEY"] = "hidden";
    facts_of(*state).config.lock()->mcp_servers.push_back(server);
    services.send = [this](AppState&, const std::string& team, const std::string& agent, const std::string& text) {
      sent.push_back(team + "|" + agent + "|" + text);
    };
    app::testing::add_rows(*state, selftest_command_rows(services.reports));
  }

  Json run(std::string_view line) {
    auto parsed = parse_json(line);
    return run_selftest_op(*state, services, parsed ? *parsed : Json());
  }
  Json result(std::string_view line) { return run(line)["result"]; }

  // A page that answers every script through selftest_report, as the real page's script does.
  void page_answers(std::function<std::optional<std::string>(const std::string& script, uint64_t n)> answer) {
    services.has_main_window = [] { return true; };
    services.eval_in_main = [this, answer](std::string script, std::function<void(Result<Json>)> done) {
      scripts.push_back(script);
      std::smatch m;
      static const std::regex number(R"(n: (\d+) \})");
      uint64_t n = std::regex_search(script, m, number) ? std::stoull(m[1]) : 0;
      // The page reports and goes on, whatever the answer; the test reads the self-test's outcome.
      if (auto text = answer(script, n)) (void)call(*state, "selftest_report", Json{{"text", *text}, {"n", n}});
      done(Json(nullptr));
    };
  }

  std::shared_ptr<AppState> state;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000);
  SelftestServices services;
  std::vector<std::string> sent;
  std::vector<std::string> scripts;
};

TEST(SelftestKickoff, SplitsAtTheFirstTwoBars) {
  EXPECT_FALSE(split_kickoff("t1|only one"));
  EXPECT_FALSE(split_kickoff("nothing"));
  auto three = split_kickoff("t1|a1|hello|world|");
  ASSERT_TRUE(three);
  EXPECT_EQ(std::tuple(three->team, three->agent, three->text), std::tuple("t1", "a1", "hello|world|"));
  auto empty = split_kickoff("t1|a1|");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  auto blank = split_kickoff("||");
  ASSERT_TRUE(blank);
  EXPECT_EQ(std::tuple(blank->team, blank->agent, blank->text), std::tuple("", "", ""));
}

TEST_F(Selftest, ResultLinesKeepTheOpAsGiven) {
  EXPECT_EQ(dump_compact(run("not json")), R"({"op":null,"result":"unknown op "})");
  EXPECT_EQ(dump_compact(run("[1,2]")), R"({"op":null,"result":"unknown op "})");
  EXPECT_EQ(dump_compact(run(R"({"op":5})")), R"({"op":5,"result":"unknown op "})");
  EXPECT_EQ(dump_compact(run(R"({"op":"Sleep"})")), R"({"op":"Sleep","result":"unknown op Sleep"})");
  EXPECT_EQ(dump_compact(run(R"({"op":"send","team":"t1","agent":"a1","text":"hi"})")),
            R"({"op":"send","result":"sent"})");
  EXPECT_EQ(result(R"({"op":"send","team":7})"), "sent");
  EXPECT_EQ(sent, (std::vector<std::string>{"t1|a1|hi", "||"}));
}

TEST_F(Selftest, OperationsOfServicesNotHereAreUnknown) {
  for (const char* op :
       {"accounts", "changes", "diff", "read_file", "runs", "run_start", "run_log", "run_stop", "retry_limit"})
    EXPECT_EQ(result(Json{{"op", op}, {"team", "t1"}}.dump()), std::string("unknown op ") + op);

  // Once a service is there, its operation answers in its form.
  services.diff = [](AppState&, const std::string&, const std::string& path) -> Result<std::string> {
    if (path.empty()) return fail("no path");
    return "diff of " + path;
  };
  services.run_start = [](AppState&, const std::string&) -> Result<void> { return ok(); };
  EXPECT_EQ(result(R"({"op":"diff","path":"a.txt"})"), Json::parse(R"({"Ok":"diff of a.txt"})"));
  EXPECT_EQ(result(R"({"op":"diff"})"), Json::parse(R"({"Err":"no path"})"));
  EXPECT_EQ(result(R"({"op":"run_start"})"), Json::parse(R"({"Ok":null})"));
}

TEST_F(Selftest, SleepTakesWholeMillisecondsOrOneSecond) {
  struct Case {
    const char* line;
    int64_t slept;
  };
  const Case cases[] = {
      {R"({"op":"sleep","ms":5})", 5},     {R"({"op":"sleep","ms":0})", 0},      {R"({"op":"sleep"})", 1000},
      {R"({"op":"sleep","ms":-5})", 1000}, {R"({"op":"sleep","ms":1.5})", 1000}, {R"({"op":"sleep","ms":"10"})", 1000},
  };
  for (const auto& c : cases) {
    auto before = clock->now_ms();
    EXPECT_EQ(result(c.line), "ok");
    EXPECT_EQ(clock->now_ms() - before, c.slept) << c.line;
  }
}

TEST_F(Selftest, WaitIdle) {
  auto before = clock->now_ms();
  EXPECT_EQ(result(R"({"op":"wait_idle","team":"t1"})"), "idle");
  EXPECT_EQ(clock->now_ms() - before, 1500);

  // A member of another project whose id starts alike does not count.
  runner::state_of(*state).runs.lock()->operator[]("t10/x").running = true;
  EXPECT_EQ(result(R"({"op":"wait_idle","team":"t1","timeout_s":0})"), "idle");

  runner::state_of(*state).runs.lock()->operator[]("t1/a1").running = true;
  before = clock->now_ms();
  EXPECT_EQ(result(R"({"op":"wait_idle","team":"t1","timeout_s":0})"), "timeout");
  EXPECT_EQ(clock->now_ms() - before, 1500);
  before = clock->now_ms();
  EXPECT_EQ(result(R"({"op":"wait_idle","team":"t1","timeout_s":3})"), "timeout");
  EXPECT_EQ(clock->now_ms() - before, 3500);

  // A queued message keeps it busy only with drain.
  {
    auto runs = runner::state_of(*state).runs.lock();
    (*runs)["t1/a1"].running = false;
    (*runs)["t1/a1"].queue.emplace_back();
  }
  EXPECT_EQ(result(R"({"op":"wait_idle","team":"t1","timeout_s":0})"), "idle");
  EXPECT_EQ(result(R"({"op":"wait_idle","team":"t1","timeout_s":0,"drain":true})"), "timeout");
  EXPECT_EQ(result(R"({"op":"wait_idle","team":"t1","timeout_s":0,"drain":"yes"})"), "idle");
}

TEST_F(Selftest, ReadsOfTheState) {
  runner::state_of(*state).runs.lock()->operator[]("t1/a1").running = true;
  auto status = result(R"({"op":"status"})");
  EXPECT_EQ(status["t1/a1"]["running"], true);
  EXPECT_EQ(status["t1/a1"]["queued"], 0);

  EXPECT_EQ(result(R"({"op":"limits"})"), Json::array());
  runner::Limit limit;
  limit.provider = "claude";
  limit.message = "later";
  runner::state_of(*state).limits.lock()->emplace("claude:", limit);
  auto limits = result(R"({"op":"limits"})");
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0]["provider"], "claude");
  EXPECT_EQ(limits[0]["message"], "later");

  auto config = result(R"({"op":"config"})");
  EXPECT_EQ(config["teams"][0]["id"], "t1");
  EXPECT_EQ(config["mcp_servers"][0]["env"]["KEY"], "");  // never the secret value

  *facts_of(*state).bridge_port.lock() = 4567;
  EXPECT_EQ(
      result(R"({"op":"fs_url","team":"t1","path":"src/a b.txt"})"),
      "http://127.0.0.1:4567/fs/" + bridge::project_file_token(facts_of(*state).file_token, "t1") + "/t1/src/a b.txt");
  EXPECT_EQ(result(R"({"op":"fs_url"})"),
            "http://127.0.0.1:4567/fs/" + bridge::project_file_token(facts_of(*state).file_token, "") + "//");
}

TEST_F(Selftest, SetProviderInMemoryOnly) {
  auto member = [&] { return facts_of(*state).config.copy().teams[0].agents[0]; };
  auto saved = read(dir / "config.json");
  EXPECT_EQ(result(R"({"op":"set_provider","team":"t1","agent":"a1","provider":"Gemini","model":"g2"})"), "ok");
  EXPECT_EQ(member().provider, config::Provider::gemini);
  EXPECT_EQ(member().model, "g2");
  EXPECT_EQ(member().permission, "");
  EXPECT_EQ(member().session_id, "");

  EXPECT_EQ(result(R"({"op":"set_provider","team":"t1","agent":"a1","provider":"nonsense","permission":"p"})"), "ok");
  EXPECT_EQ(member().provider, config::Provider::claude);
  EXPECT_EQ(member().permission, "p");
  EXPECT_EQ(member().model, "");
  EXPECT_EQ(result(R"({"op":"set_provider","team":"t1","agent":"a1","provider":"codex"})"), "ok");
  EXPECT_EQ(result(R"({"op":"set_provider","team":"t1","agent":"a1"})"), "ok");
  EXPECT_EQ(member().provider, config::Provider::claude);

  EXPECT_EQ(result(R"({"op":"set_provider","team":"nope","agent":"a1","provider":"codex"})"), "ok");
  EXPECT_EQ(member().provider, config::Provider::claude);
  EXPECT_EQ(read(dir / "config.json"), saved);
  EXPECT_TRUE(recorder.payloads("config").empty());
}

TEST_F(Selftest, PageOperations) {
  // No shell at all, then no main window.
  EXPECT_EQ(result(R"({"op":"dom"})"), "no window");
  services.eval_in_main = [](std::string, std::function<void(Result<Json>)> done) { done(Json(nullptr)); };
  services.has_main_window = [] { return false; };
  EXPECT_EQ(result(R"({"op":"dom"})"), "no window");

  page_answers([](const std::string& script, uint64_t n) -> std::optional<std::string> {
    if (script == "void 0") return std::nullopt;
    return "page " + std::to_string(n);
  });
  auto first = result(R"({"op":"dom","js":"document.title"})");
  ASSERT_TRUE(first.is_string());
  std::string n = first.get<std::string>().substr(5);
  EXPECT_NE(scripts.back().find("document.title"), std::string::npos);
  EXPECT_EQ(result(R"({"op":"dom","js":5})"), "page " + std::to_string(std::stoull(n) + 1));
  EXPECT_NE(scripts.back().find("document.body.innerText.slice(0, 3000)"), std::string::npos);

  // With no polls the answer is not waited for, even when the page gave one.
  EXPECT_EQ(result(R"({"op":"dom","wait_s":0})"), "no answer from window");

  // A "call" puts the command and its arguments into the script as JSON.
  EXPECT_EQ(result(R"({"op":"call","cmd":"get_state","args":{"a":"\"q\""}})"),
            "page " + std::to_string(std::stoull(n) + 3));
  EXPECT_NE(scripts.back().find(R"(window.molvane.invoke("get_state", {"a":"\"q\""}))"), std::string::npos);
}

TEST_F(Selftest, ALateOrEarlyReportNeverEndsTheWrongWait) {
  int nudges = 0;
  page_answers([&](const std::string& script, uint64_t n) -> std::optional<std::string> {
    if (script == "void 0") {
      ++nudges;
      return std::nullopt;
    }
    // An answer for the operation before this one.
    (void)call(*state, "selftest_report", Json{{"text", "stale"}, {"n", n - 1}});
    return std::nullopt;
  });
  auto before = clock->now_ms();
  EXPECT_EQ(result(R"({"op":"dom","wait_s":2})"), "no answer from window");
  EXPECT_EQ(clock->now_ms() - before, 2000);
  EXPECT_EQ(nudges, 2);
  EXPECT_EQ(result(R"({"op":"dom"})"), "no answer from window");
  EXPECT_EQ(nudges, 10);

  // A report with n 0 before a page operation is stored, and dropped when the next one starts.
  page_answers([](const std::string&, uint64_t) { return std::nullopt; });
  services.reports->report("early", 0);
  EXPECT_EQ(result(R"({"op":"dom","wait_s":1})"), "no answer from window");

  // The report's own arguments.
  EXPECT_FALSE(call(*state, "selftest_report", Json{{"n", 1}}));
  EXPECT_TRUE(call(*state, "selftest_report", Json{{"text", "x"}, {"n", nullptr}}));
  EXPECT_FALSE(call(*state, "selftest_report", Json{{"text", "x"}, {"n", -1}}));
}

TEST_F(Selftest, AFailedEvaluation) {
  services.has_main_window = [] { return true; };
  services.eval_in_main = [](std::string, std::function<void(Result<Json>)> done) {
    done(fail("window main has no page"));
  };
  EXPECT_EQ(result(R"({"op":"call","cmd":"get_state"})"), "eval failed: window main has no page");
}

TEST(SelftestScripts, ReportTheValueOrTheError) {
  auto script = selftest_page_script("1 + 1", 7);
  EXPECT_NE(script.find("await (\n1 + 1\n  )"), std::string::npos) << script;
  EXPECT_NE(script.find("\"ERR \" + e"), std::string::npos);
  EXPECT_NE(script.find(R"(window.molvane.invoke("selftest_report", { text, n: 7 }))"), std::string::npos);
  auto expr = selftest_call_expression("no_such", nullptr);
  EXPECT_NE(expr.find(R"(invoke("no_such", null))"), std::string::npos);
  EXPECT_NE(expr.find(R"("ERR " + (typeof e === "string" ? e : JSON.stringify(e)))"), std::string::npos);
}

TEST_F(Selftest, RunnerOverAnOpsFile) {
  auto ops = dir / "ops.txt";
  ASSERT_TRUE(write_file_atomic(
      ops,
      "{\"op\":\"sleep\",\"ms\":3}\r\n\n   \t\n\u3000\u00a0\u2003\n{\"op\":\"send\",\"team\":\"t1\",\"agent\":\"a1\","
      "\"text\":\"go\"}\nnot json\n{\"op\":\"fs_url\"}"));
  ASSERT_TRUE(write_file_atomic(dir / "ops.txt.out", "old content that must go\n"));
  selftest_ops_runner(*state, services, ops);
  auto out = read(dir / "ops.txt.out");
  auto port = std::to_string(*facts_of(*state).bridge_port.lock());
  EXPECT_EQ(out,
            "{\"op\":\"sleep\",\"result\":\"ok\"}\n"
            "{\"op\":\"send\",\"result\":\"sent\"}\n"
            "{\"op\":null,\"result\":\"unknown op \"}\n"
            "{\"op\":\"fs_url\",\"result\":\"http://127.0.0.1:" +
                port + "/fs/" + bridge::project_file_token(facts_of(*state).file_token, "") +
                "//\"}\n"
                "{\"op\":\"done\"}\n");

  // No ops file: nothing runs and no result file is made.
  selftest_ops_runner(*state, services, dir / "missing.txt");
  EXPECT_FALSE(fs::exists(dir / "missing.txt.out"));
  // Not UTF-8: the same.
  ASSERT_TRUE(write_file_atomic(dir / "bad.txt", "{\"op\":\"sleep\"}\n\xff\n"));
  selftest_ops_runner(*state, services, dir / "bad.txt");
  EXPECT_FALSE(fs::exists(dir / "bad.txt.out"));
}

TEST_F(Selftest, AStopEndsTheRunnerWithoutItsDoneLine) {
  auto ops = dir / "ops.txt";
  ASSERT_TRUE(
      write_file_atomic(ops, "{\"op\":\"sleep\",\"ms\":5}\n{\"op\":\"sleep\",\"ms\":7}\n{\"op\":\"status\"}\n"));
  std::stop_source stop;
  int waits = 0;
  // The runner's first second, the first sleep, then the stop comes during the second one.
  clock->on_wait = [&](int64_t) {
    if (++waits == 3) stop.request_stop();
  };
  selftest_ops_runner(*state, services, ops, stop.get_token());
  EXPECT_EQ(read(dir / "ops.txt.out"),
            "{\"op\":\"sleep\",\"result\":\"ok\"}\n"
            "{\"op\":\"sleep\",\"result\":\"stopped\"}\n");

  // Stopped before its first second is over, it never reads the file.
  fs::remove(dir / "ops.txt.out");
  selftest_ops_runner(*state, services, ops, stop.get_token());
  EXPECT_FALSE(fs::exists(dir / "ops.txt.out"));
}

}  // namespace
}  // namespace molvane::desk
