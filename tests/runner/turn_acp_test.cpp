// OpenCode, installed ACP agents and Gemini members end to end against scripted fakes that speak
// the agents' protocols: what the agent is sent, what lands in the log, the turn's outcome and
// that the agent's process is gone afterwards.
#include <signal.h>

#include <future>
#include <thread>

#include "agents/acp/backend.hpp"
#include "agents/acp/client.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/approvals.hpp"
#include "runner/log.hpp"
#include "runner/message.hpp"
#include "runner/runner_fixture.hpp"
#include "runner/state.hpp"
#include "runner/turn.hpp"
#include "runner/worker.hpp"
#include "support/eventually.hpp"

namespace molvane::runner::testing {
namespace {
using molvane::testing::eventually_value;

const std::string fakes = std::string(MOLVANE_SOURCE_DIR) + "/tests/fakes";

// One member, m1, whose provider the tests switch. run() calls run_turn directly, without queue or
// worker, so a test sees the TurnOutcome itself; what the agent was told is read back from the
// files that the fake leaves in fake_dir.
class AcpTurn : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    project = dir / "project";
    fake_dir = dir / "fake";
    fs::create_directories(project);
    ::setenv("FAKE_ACP_DIR", fake_dir.c_str(), 1);
    ::setenv("FAKE_ACP_MODE", "work", 1);
    ::setenv("FAKE_GEMINI_DIR", fake_dir.c_str(), 1);
    ::setenv("FAKE_GEMINI_SCRIPT", (fakes + "/gemini/turn.jsonl").c_str(), 1);
    *facts_of(*state).bridge_port.lock() = 4711;
    add_team(*state, "t1", {"m1"});
    auto cfg = facts_of(*state).config.lock();
    cfg->settings.opencode_path = fakes + "/acp-agent-fake";
    cfg->settings.gemini_path = fakes + "/gemini-fake";
    cfg->settings.ask_permission = false;  // a test that asks the owner turns it on
    auto& team = cfg->teams[0];
    team.cwd = project.string();
    team.agents[0].provider = config::Provider::opencode;
  }

  // The temporary lock lives until the end of the full expression, so change runs under it and
  // must not lock the config again.
  void set_member(const std::function<void(config::Agent&)>& change) {
    change(facts_of(*state).config.lock()->teams[0].agents[0]);
  }

  TurnOutcome run() {
    // Works on a copy, so the config is not locked while the turn runs; the turn itself writes to
    // the config, for example the session id.
    config::Team team = facts_of(*state).config.lock()->teams[0];
    return run_turn(*state, team, team.agents[0], {}, {new_inbox(*state, "you", "Please run the tests", Wake::yes)}, "",
                    Resume::no);
  }

  // The messages that the agent received, one JSON value per line and in order of arrival. A line
  // that is not JSON makes the parse throw, which fails the test.
  std::vector<Json> received() {
    std::vector<Json> out;
    for (const auto& line : split(read(fake_dir / "received.jsonl"), '\n'))
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  // The default in value() covers messages without a method, such as answers to the agent's own
  // requests.
  std::vector<Json> sent_method(const std::string& method) {
    std::vector<Json> out;
    for (auto& m : received())
      if (m.value("method", "") == method) out.push_back(m);
    return out;
  }
  std::vector<Json> events() {
    std::vector<Json> out;
    for (auto& e : read_log_tail(facts_of(*state).logs_dir, "t1", 1000))
      if (e["agent"] == "m1") out.push_back(e);
    return out;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e["kind"].get<std::string>());
    return out;
  }
  bool fake_alive() {
    std::string pid = trim_unicode(read(fake_dir / "pid"));
    // A pid file that is not there reads as "<missing>", on which std::stoi would throw, so that
    // counts as not alive. Signal 0 only asks whether the process exists.
    return !pid.empty() && pid != "<missing>" && ::kill(std::stoi(pid), 0) == 0;
  }

  fs::path project;
  fs::path fake_dir;
};

// Follows one good turn from end to end: the environment and arguments, the handshake, the
// session, the answers to the agent's own requests, the log, and the clean-up.
TEST_F(AcpTurn, OpenCodeMemberTurnAgainstTheFakeAgent) {
  TurnOutcome outcome = run();
  // An outcome that is not done is either an error or a failure, so the message takes its text
  // from whichever is there.
  ASSERT_TRUE(outcome.done()) << (outcome.error() ? outcome.error()->text : outcome.failed()->text);
  EXPECT_TRUE(outcome.acted);

  auto env = Json::parse(read(fake_dir / "env.json"));
  // Compared as exact text, so the order of the keys counts too.
  EXPECT_EQ(env["OPENCODE_CONFIG_CONTENT"],
            R"({"permission":{"edit":"allow","bash":"ask","webfetch":"ask"},"share":"disabled","autoupdate":false})");
  EXPECT_EQ(env["MOLVANE_AGENT"], "m1");
  EXPECT_EQ(Json::parse(read(fake_dir / "args.json")), Json::array({"acp"}));

  auto lines = received();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0]["id"], 1);
  // The handshake has to come first. It declares neither file access nor a terminal, which is why
  // the agent's fs/read_text_file request is refused later on.
  EXPECT_EQ(lines[0]["method"], "initialize");
  EXPECT_EQ(dump_compact(lines[0]["params"]["clientCapabilities"]),
            R"({"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false})");
  EXPECT_EQ(lines[0]["params"]["clientInfo"]["name"], "molvane");
  auto opened = sent_method("session/new");
  ASSERT_EQ(opened.size(), 1u);
  // The session is opened with one MCP server of the program's own, so a crew call by the agent
  // comes back through the bridge.
  const Json& crew = opened[0]["params"]["mcpServers"][0];
  EXPECT_EQ(crew["name"], "crew");
  EXPECT_EQ(crew["args"], Json::array({"--mcp-bridge"}));
  EXPECT_EQ(opened[0]["params"]["cwd"], project.string());

  // The agent's own requests: the file read is refused; the permission, with nobody asked and no
  // standing rule covering it, rejected.
  bool refused_read = false;
  bool answered_permission = false;
  // An answer repeats the id of the agent's request, which may be a string like r1 or a number
  // like 77, so ids are compared as Json. Leaving out lines with a method keeps the client's own
  // numbered requests from being taken for answers. The code -32601 is JSON-RPC's "method not
  // found".
  for (auto& m : lines) {
    if (m.value("id", Json()) == "r1")
      refused_read =
          dump_compact(m["error"]) == R"({"code":-32601,"message":"fs/read_text_file is not offered by this client"})";
    if (m.value("id", Json()) == 77 && !m.contains("method"))
      answered_permission = dump_compact(m["result"]) == R"({"outcome":{"outcome":"selected","optionId":"no1"}})";
  }
  EXPECT_TRUE(refused_read);
  EXPECT_TRUE(answered_permission);

  // The log: the hidden crew call shows nothing; the usage closes the turn.
  std::vector<std::string> expected = {"prompt", "thinking", "text", "tool", "tool_result", "todo", "text", "usage"};
  EXPECT_EQ(kinds(), expected);
  auto log = events();
  EXPECT_EQ(log[1]["text"], "Planning the work");
  EXPECT_EQ(log[2]["text"], "Running the tests.");
  EXPECT_EQ(log[3]["text"], "shell");
  EXPECT_EQ(log[3]["data"]["input"], "npm test");
  EXPECT_EQ(log[4]["text"], "3 passing");
  EXPECT_EQ(log[5]["data"]["items"][1]["text"], "Fix the form");
  EXPECT_EQ(log[6]["text"], "All green.");
  EXPECT_EQ(dump_compact(log[7]["data"]["turn"]["input"]), "120");
  EXPECT_EQ(log[7]["data"]["output_tokens"], 7);
  // The shell call is counted, the hidden crew call is not.
  EXPECT_EQ(log[7]["data"]["tool_calls"], 1);

  // The stream saw the same records; the session is kept; the agent is gone.
  size_t streamed = 0;
  for (auto& e : recorder.payloads("event"))
    if (e["agent"] == "m1") ++streamed;
  EXPECT_EQ(streamed, log.size());
  // The id that the agent gave its session is written back to the member in the config, where a
  // later turn can find it.
  EXPECT_EQ(facts_of(*state).config.lock()->teams[0].agents[0].session_id, "s-1");
  EXPECT_FALSE(fake_alive());
  // An entry left behind would let a teammate's message be delivered into a turn that is over.
  EXPECT_EQ(runner::state_of(*state).live_stdin.lock()->count("t1/m1"), 0u);
}

// Asked permission goes to the owner as an approval; once allowed, the agent's allow option is chosen.
TEST_F(AcpTurn, APermissionRequestWaitsForTheOwnersApproval) {
  facts_of(*state).config.lock()->settings.ask_permission = true;
  // The turn blocks until the approval is decided, so it runs on a thread of its own while this
  // one plays the owner.
  auto turn = std::async(std::launch::async, [this] { return run(); });
  Json listed = eventually_value([&] { return list_approvals(*state); }, [](const Json& l) { return !l.empty(); });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["tool"], "Bash");
  EXPECT_EQ(listed[0]["args"]["command"], "rm -rf build");
  // The id from the list ties the decision to the waiting request; turn.get() can return only
  // after this.
  decide_approval(*state, listed[0]["id"].get<std::string>(), "allow", "");
  TurnOutcome outcome = turn.get();
  ASSERT_TRUE(outcome.done());
  // The same request 77 as in the test above, where it was answered with no1.
  bool allowed = false;
  for (auto& m : received())
    if (m.value("id", Json()) == 77 && !m.contains("method"))
      allowed = dump_compact(m["result"]) == R"({"outcome":{"outcome":"selected","optionId":"ok1"}})";
  EXPECT_TRUE(allowed);
}

// Takes the way through queue and worker instead of run(). The worker puts the status lines around
// the turn: running comes first, and idle follows directly after the usage.
TEST_F(AcpTurn, MessageToAnOpenCodeMemberEndsIdle) {
  seams->turn_runner = member_worker;
  post_message(*state, "t1", "m1", new_inbox(*state, "you", "Please run the tests", Wake::yes));
  run_spawned(ThreadKind::worker);
  auto log = events();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.front()["text"], "running");
  EXPECT_EQ(log.back()["kind"], "status");
  EXPECT_EQ(log.back()["text"], "idle");
  EXPECT_EQ(log[log.size() - 2]["kind"], "usage");
}

// The turn is rescued in the same session: one session/set_config_option switches to big-pickle,
// then the prompt is sent again. That makes two prompts and one switch.
TEST_F(AcpTurn, UnavailableModelFallsBackOnce) {
  ::setenv("FAKE_ACP_MODE", "fallback", 1);
  set_member([](config::Agent& a) { a.model = "gpt-x"; });
  TurnOutcome outcome = run();
  ASSERT_TRUE(outcome.done());
  auto configured = sent_method("session/set_config_option");
  ASSERT_EQ(configured.size(), 1u);
  EXPECT_EQ(configured[0]["params"]["value"], "big-pickle");
  auto prompts = sent_method("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  // The second prompt must repeat the first, or the fallback model would work on something else
  // than what was asked.
  EXPECT_EQ(prompts[0]["params"]["prompt"], prompts[1]["params"]["prompt"]);
  bool noticed = false;
  // The variable is set anew for each info entry, so the last one in the log decides.
  for (auto& e : events())
    if (e["kind"] == "info")
      noticed = e["text"] == "gpt-x is not available right now: this turn used big-pickle instead" &&
                e["data"] == Json::object({{"fallback", "big-pickle"}});
  EXPECT_TRUE(noticed);
}

// Coordination reports the cap as reached and names a free model. The notice is the second log
// entry, before the agent's output, and names both models so that the owner sees what was
// replaced.
TEST_F(AcpTurn, OpenRouterCapRunsTheFreeModel) {
  asks->answers.openrouter_cap_reached = [](app::AppState&) { return true; };
  asks->answers.free_model = [](app::AppState&) { return std::optional<std::string>("openrouter/free-1"); };
  set_member([](config::Agent& a) { a.model = "openrouter/big-1"; });
  ASSERT_TRUE(run().done());
  auto log = events();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1]["kind"], "info");
  EXPECT_EQ(log[1]["text"],
            "Today's OpenRouter cap is reached: this turn runs on openrouter/free-1 (free) instead of "
            "openrouter/big-1");
  EXPECT_EQ(dump_compact(log[1]["data"]), R"({"openrouter_cap":true,"fallback":"openrouter/free-1"})");
}

// Two bad ends that must be told apart: a missing sign-in is a failure with advice for the owner,
// while an agent that breaks off is an error.
TEST_F(AcpTurn, SignInAndBrokenAgents) {
  ::setenv("FAKE_ACP_MODE", "signin", 1);
  TurnOutcome signin = run();
  ASSERT_TRUE(signin.failed());
  // Not transient, because trying again is no use until the owner has signed in.
  EXPECT_FALSE(signin.failed()->transient);
  EXPECT_EQ(signin.failed()->text,
            "OpenCode needs a sign-in first: use that agent's own login in Terminal, then try again "
            "(Authentication required): not signed in");
  EXPECT_FALSE(fake_alive());

  // Lines that are not JSON-RPC, then an early exit: a clear error, with what the agent said.
  ::setenv("FAKE_ACP_MODE", "garbage", 1);
  TurnOutcome garbage = run();
  ASSERT_TRUE(garbage.error());
  EXPECT_TRUE(starts_with(garbage.error()->text, "OpenCode ended before it answered the turn's message: "))
      << garbage.error()->text;
  // The agent's own words are part of the message, since the general sentence alone would not say
  // what broke.
  EXPECT_NE(garbage.error()->text.find("fake agent: something broke"), std::string::npos);
}

// The limit is 120 seconds on the test clock. Every 50 ms of real waiting moves that clock on by
// the whole limit, so the test is quick; doing it in a loop also covers a turn that had not begun
// to count at the first step.
TEST_F(AcpTurn, SilentAgentIsEndedAfterTheFirstAnswerLimit) {
  ::setenv("FAKE_ACP_MODE", "silence", 1);
  auto turn = std::async(std::launch::async, [this] { return run(); });
  // The clock moves only when the test says; the reader looks at it while the agent is quiet.
  while (turn.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    clock.advance(agents::acp_first_answer_ms);
  TurnOutcome outcome = turn.get();
  ASSERT_TRUE(outcome.error());
  EXPECT_EQ(outcome.error()->text, "OpenCode gave no answer within 120 seconds of starting, so the turn was ended");
  // The agent was still running when the limit passed, so the turn had to end the process itself.
  EXPECT_FALSE(fake_alive());
}

// An installed agent is described by its entry alone: command, arguments, environment and the name
// shown to the owner.
TEST_F(AcpTurn, InstalledAgentRunsFromItsEntry) {
  {
    auto cfg = facts_of(*state).config.lock();
    // SetUp puts FAKE_ACP_MODE=work in the test's environment and this entry says signin. The
    // sign-in failure below therefore shows that the entry's value wins.
    cfg->settings.acp_agents = {config::Installed{.id = "fa",
                                                  .name = "Fake Agent",
                                                  .version = "1",
                                                  .command = fakes + "/acp-agent-fake",
                                                  .args = {"--stdio"},
                                                  .env = {{"FAKE_ACP_MODE", "signin"}},
                                                  .website = ""}};
    cfg->teams[0].agents[0].provider = config::Provider::acp;
    // The member points at the entry by its id, while messages to the owner use the entry's name,
    // Fake Agent.
    cfg->teams[0].agents[0].acp = "fa";
  }
  TurnOutcome outcome = run();
  EXPECT_EQ(Json::parse(read(fake_dir / "args.json")), Json::array({"--stdio"}));
  ASSERT_TRUE(outcome.failed());
  EXPECT_TRUE(starts_with(outcome.failed()->text, "Fake Agent needs a sign-in first"));

  // An id without an entry gives an error outcome that tells the owner what is wrong with the
  // member.
  set_member([](config::Agent& a) { a.acp = "missing"; });
  TurnOutcome missing = run();
  ASSERT_TRUE(missing.error());
  EXPECT_TRUE(starts_with(missing.error()->text, "This member's agent is not installed on this computer"));
}

// The fake plays back a recorded stream, from which the same kinds of log entries must come as
// from an ACP agent. Both tools get a result of their own, and the usage closes the turn.
TEST_F(AcpTurn, GeminiMemberReadsItsStream) {
  set_member([](config::Agent& a) {
    a.provider = config::Provider::gemini;
    a.model = "gemini-2.5-pro";
  });
  TurnOutcome outcome = run();
  ASSERT_TRUE(outcome.done()) << (outcome.error() ? outcome.error()->text : "");
  std::vector<std::string> expected = {"prompt", "text", "tool", "tool_result", "tool", "tool_result", "usage"};
  EXPECT_EQ(kinds(), expected);
  auto log = events();
  EXPECT_EQ(log[1]["text"], "Checking the tests.");
  EXPECT_EQ(log[2]["text"], "shell");
  // The failed command is marked by error in the data, next to the id g2 of its call.
  EXPECT_EQ(log[3]["data"], Json::parse(R"({"id":"g2","error":true})"));
  EXPECT_EQ(log[4]["text"], "write_file");
  // The agent's bare refusal gets a sentence in front that says what it means here and where the
  // owner can change it.
  EXPECT_TRUE(starts_with(log[5]["text"].get<std::string>(),
                          "This member's permission level does not allow this (it can be changed in Project "
                          "settings)\npermission check failed: write denied"));
  // The time differs from run to run, so ms is taken from the record itself; everything else, key
  // order included, is compared as text.
  EXPECT_EQ(dump_compact(log[6]["data"]["turn"]), R"({"input":1500,"output":20,"cost":0.0,"ms":)" +
                                                      dump_compact(log[6]["data"]["turn"]["ms"]) +
                                                      R"(,"model":"gemini-2.5-pro","ai":"gemini"})");
  // As with the ACP agents, the session id found in the stream is kept with the member.
  EXPECT_EQ(facts_of(*state).config.lock()->teams[0].agents[0].session_id, "conv-9");
}

}  // namespace
}  // namespace molvane::runner::testing
