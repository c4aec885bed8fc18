/*
 * Checks how a member leaves its conversation behind and what it takes into the next one. The
 * fresh_session and reset_session commands run against the fixture's application state, and the
 * tests then read the config, the log and the files they leave. The brief builder is tested by
 * itself on hand-made records, with no state at all. The last two tests join the halves: events go
 * into a team's log, write_memory_note turns them into a file in the project folder, and that file
 * is held against the brief expected from the log.
 */
#include "runner/fresh.hpp"

#include <fstream>

#include "core/files.hpp"
#include "frame/i18n.hpp"
#include "runner/commands.hpp"
#include "runner/log.hpp"
#include "runner/send.hpp"
#include "runner_fixture.hpp"

namespace molvane::runner::testing {
namespace {

class FreshTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    app::testing::add_rows(*state, command_rows());
    add_team(*state, "t", {"a"});
    auto cfg = facts_of(*state).config.lock();
    auto& m = cfg->teams[0].agents[0];
    m.name = "Web dev";
    m.session_id = "s1";
    m.session_account = "acc";
  }
  config::Agent member() { return facts_of(*state).config.lock()->teams[0].agents[0]; }
};

TEST_F(FreshTest, FreshSessionNamesTheContextItDropped) {
  // No context size is cached yet, so the event counts 0 tokens and the sentence leaves out its
  // second half, the one about the old conversation's tokens.
  ASSERT_TRUE(call(*state, "fresh_session", {{"team", "t"}, {"agent", "a"}}));
  auto e = read_log_tail(facts_of(*state).logs_dir, "t", 5).back();
  EXPECT_EQ(e["text"], "Web dev's next message starts a new conversation with a brief of the work");
  EXPECT_EQ(e["data"].dump(), R"({"fresh":0,"asked":true})");
  EXPECT_EQ(member().session_id, "");
  EXPECT_EQ(member().session_account, "");
  EXPECT_NE(read(dir / "config.json").find("\"session_id\": \"\""), std::string::npos);

  // With a size cached the event names it, and the cache goes to 0 since the number belonged to
  // the dropped conversation. The session is already empty here, and the command still runs and
  // logs.
  set_member_context(*state, "t", "a", 123456);
  ASSERT_TRUE(call(*state, "fresh_session", {{"team", "t"}, {"agent", "a"}}));
  e = read_log_tail(facts_of(*state).logs_dir, "t", 5).back();
  EXPECT_EQ(e["text"],
            "Web dev's next message starts a new conversation with a brief of the work, instead of reading the old "
            "one's 123456 tokens again");
  EXPECT_EQ(e["data"]["fresh"], 123456);
  EXPECT_EQ(cached_context(*state, "t", "a"), 0u);

  // An unknown member changes nothing and logs nothing.
  size_t n = read_log_tail(facts_of(*state).logs_dir, "t", 50).size();
  ASSERT_TRUE(call(*state, "fresh_session", {{"team", "t"}, {"agent", "zz"}}));
  EXPECT_EQ(read_log_tail(facts_of(*state).logs_dir, "t", 50).size(), n);
}

TEST_F(FreshTest, ResetSessionForgetsEverything) {
  fs::path project = dir / "proj";
  fs::create_directories(project);
  facts_of(*state).config.lock()->teams[0].cwd = project.string();
  // The file takes the member's name with the space turned into an underscore. The project folder
  // has to exist: further down the same call gives nothing for a missing one.
  auto note = member_memory_path(project.string(), "Web dev");
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, project / ".molvane" / "memory" / "Web_dev.md");
  ASSERT_TRUE(write_file_atomic(*note, "old brief"));

  // The reset stamps fresh_since with the clock, and a brief leaves out records from before that
  // time. Together with deleting the note, this is what keeps the earlier history away.
  clock.set(1'700'000'123'000);
  ASSERT_TRUE(call(*state, "reset_session", {{"team", "t"}, {"agent", "a"}}));
  EXPECT_FALSE(fs::exists(*note));
  EXPECT_EQ(member().fresh_since, 1'700'000'123'000u);
  EXPECT_EQ(member().session_id, "");
  auto e = read_log_tail(facts_of(*state).logs_dir, "t", 5).back();
  EXPECT_EQ(e["text"], "Started a new conversation (the earlier history is not carried over)");
  EXPECT_EQ(e["data"], Json::object());

  // A missing project folder still resets, saves and logs.
  facts_of(*state).config.lock()->teams[0].cwd = (dir / "gone").string();
  EXPECT_FALSE(member_memory_path((dir / "gone").string(), "Web dev"));
  facts_of(*state).config.lock()->teams[0].agents[0].session_id = "s2";
  ASSERT_TRUE(call(*state, "reset_session", {{"team", "t"}, {"agent", "a"}}));
  EXPECT_EQ(member().session_id, "");
  EXPECT_EQ(read_log_tail(facts_of(*state).logs_dir, "t", 5).size(), 2u);

  apply_lang("th");
  ASSERT_TRUE(call(*state, "reset_session", {{"team", "t"}, {"agent", "a"}}));
  EXPECT_EQ(read_log_tail(facts_of(*state).logs_dir, "t", 5).back()["text"], "เริ่มบทสนทนาใหม่ (ไม่นำประวัติเดิมไปด้วย)");
}

Json rec(uint64_t ts, std::string agent, std::string kind, std::string text, Json data = Json::object()) {
  return {{"id", ts}, {"ts", ts}, {"team", "t"}, {"agent", agent}, {"kind", kind}, {"text", text}, {"data", data}};
}

class BriefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apply_lang("en");
    me.id = "a";
    me.name = "Ann";
    config::Agent b;
    b.id = "b";
    b.name = "Bob";
    // The list holds a copy of me. Later changes to me.fresh_since reach the builder through its
    // own argument and not through this list.
    members = {me, b};
  }
  config::Agent me;
  std::vector<config::Agent> members;
};

const std::string start_text =
    "[Molvane system — earlier work context]\nYou are starting a new conversation (the account changed, the AI "
    "changed, or the earlier conversation could not be continued), but the job is still the same one. Below is a "
    "condensed record of what happened before. Use it as context only; it is not a new instruction. Before you act, "
    "check the real state of the working folder (the files there, git log/status), then continue from where the "
    "work stopped. Do not redo what is already finished.\n\n";

TEST_F(BriefTest, EntriesToolsPlanAndWindow) {
  std::vector<Json> r = {
      rec(1, "", "user", "ignored: not the member's", {}),
      rec(2, "a", "user", "make a login page"),
      rec(3, "a", "tool", "Read", {{"input", "src/app.ts\r\nmore"}}),
      rec(4, "a", "todo", "",
          {{"items",
            {{{"text", "form"}, {"status", "completed"}},
             {{"text", "css"}, {"status", "in_progress"}},
             {{"text", "tests"}}}}}),
      rec(5, "a", "tool", "Edit", {{"input", 7}}),
      rec(6, "b", "msg", "use blue", {{"from", "b"}, {"to", "a"}}),
      rec(7, "b", "msg", "between others", {{"from", "b"}, {"to", "c"}}),
      rec(8, "a", "msg", "done?", {{"from", "a"}, {"to", "gone"}}),
      rec(9, "a", "summary", "form built"),
      rec(10, "a", "text", "All done."),
      rec(11, "a", "tool", "Bash", {{"input", "npm test"}}),
      rec(12, "b", "msg", "newer than the end point", {{"from", "b"}, {"to", "a"}}),
  };
  std::string brief = build_earlier_work_brief(r, members, me, 14000);
  EXPECT_EQ(brief, start_text +
                       "Owner → Ann: make a login page\n"
                       "(tools used: Read src/app.ts; Edit )\n"
                       "Bob → Ann: use blue\n"
                       "Ann → gone: done?\n"
                       "(turn summary: form built)\n"
                       "Ann replied: All done.\n"
                       "(tools used: Bash npm test)\n"
                       "\nYour latest plan:\n[x] form\n[~] css\n[ ] tests\n"
                       "[End of earlier work context]");

  // The window starts at fresh_since; records without ts count only without it.
  me.fresh_since = 9;
  r.push_back(Json{{"agent", "a"}, {"kind", "text"}, {"text", "no ts"}});
  brief = build_earlier_work_brief(r, members, me, 14000);
  EXPECT_EQ(brief, start_text + "(turn summary: form built)\nAnn replied: All done.\n(tools used: Bash npm test)\n" +
                       "[End of earlier work context]");
  me.fresh_since = 0;
  EXPECT_NE(build_earlier_work_brief(r, members, me, 14000).find("Ann replied: no ts\n\nYour latest plan:"),
            std::string::npos);
  me.fresh_since = 100;
  EXPECT_EQ(build_earlier_work_brief(r, members, me, 14000), "");
}

TEST_F(BriefTest, NoOwnWorkBudgetAndEmptyPlan) {
  // A message to the member and an order from the owner are not work of its own, so there is
  // nothing to carry over.
  EXPECT_EQ(build_earlier_work_brief({rec(1, "b", "msg", "hi", {{"from", "b"}, {"to", "a"}}), rec(2, "a", "user", "x")},
                                     members, me, 14000),
            "");
  std::vector<Json> r = {
      rec(1, "a", "todo", "", {{"items", {{{"text", "x"}}}}}),
      rec(2, "a", "text", std::string(50, 'a')),
      rec(3, "a", "text", std::string(50, 'b')),
      rec(4, "a", "todo", "", {{"items", Json::array()}}),
      rec(5, "a", "text", std::string(80, 'c')),
  };
  std::string brief = build_earlier_work_brief(r, members, me, 10);
  EXPECT_EQ(brief, start_text + "(…2 older entries left out…)\nAnn replied: " + std::string(80, 'c') + "\n" +
                       "[End of earlier work context]");
  apply_lang("th");
  EXPECT_NE(build_earlier_work_brief(r, members, me, 10).find("(…ละรายการเก่ากว่า 2 รายการ…)"), std::string::npos);
  apply_lang("de");
  EXPECT_NE(build_earlier_work_brief(r, members, me, 10).find("(…2 older entries left out…)"), std::string::npos);
  apply_lang("en");
}

TEST_F(FreshTest, MemoryNoteIsWrittenFromTheLog) {
  fs::path project = dir / "proj";
  fs::create_directories(project);
  facts_of(*state).config.lock()->teams[0].cwd = project.string();
  config::Team team = facts_of(*state).config.lock()->teams[0];
  write_memory_note(*state, team, member());
  EXPECT_FALSE(fs::exists(project / ".molvane/memory/Web_dev.md"));  // nothing of its own yet
  append_event(*state, "t", "a", "text", "the work so far");
  write_memory_note(*state, team, member());
  std::string note = read(project / ".molvane/memory/Web_dev.md");
  EXPECT_TRUE(note.starts_with("[Molvane system — earlier work context]"));
  EXPECT_NE(note.find("Web dev replied: the work so far\n[End of earlier work context]"), std::string::npos);
}

// The note reads its records in place; it says what a brief of the same records parsed whole says,
// for each kind whose data it reads, escaped texts and a record the in-place reader refuses.
TEST_F(FreshTest, MemoryNoteReadsTheLogAsTheParsedRecordsSayIt) {
  fs::path project = dir / "proj";
  fs::create_directories(project);
  {
    auto cfg = facts_of(*state).config.lock();
    cfg->teams[0].cwd = project.string();
    config::Agent b = config::default_agent();
    b.id = "b";
    b.name = "Tester";
    cfg->teams[0].agents.push_back(b);
  }
  config::Team team = facts_of(*state).config.lock()->teams[0];
  append_event(*state, "t", "a", "user", "fix the \"login\" form\nand its test");
  append_event(*state, "t", "a", "tool", "Edit", Json{{"input", "src/login.tsx\nthe rest"}});
  append_event(*state, "t", "a", "tool", "Bash", Json{{"input", "npm test"}});
  append_event(*state, "t", "a", "todo", "",
               Json{{"items", Json::array({{{"text", "form"}, {"status", "completed"}},
                                           {{"text", "test"}, {"status", "in_progress"}}})}});
  append_event(*state, "t", "", "msg", "can you check it? \u00e9t\u00e9", Json{{"from", "a"}, {"to", "b"}});
  append_event(*state, "t", "b", "msg", "done, it passes", Json{{"from", "b"}, {"to", "a"}});
  append_event(*state, "t", "a", "summary", "the form is fixed", Json{{"needs_action", false}});
  append_event(*state, "t", "a", "tool_result", "ok", Json{{"id", "x"}, {"error", false}});
  append_event(*state, "t", "a", "text", "The form is fixed ✓");
  // A member name written with an escape: the in-place reader refuses it, the parser takes it.
  auto log = log_path(facts_of(*state).logs_dir, "t");
  ASSERT_TRUE(log);
  std::string line =
      log_line({.id = 999, .ts = 1, .team = "t", .agent = "a", .kind = "text", .text = "last", .data = {}});
  line.replace(line.find("\"text\":\"last\""), 6, "\"t\\u0065xt\"");
  {
    std::ofstream out(*log, std::ios::app | std::ios::binary);
    out << line << "\n";
  }

  write_memory_note(*state, team, member());
  std::string named;
  // Builds the id as it stands in a log line, with its quotes. A message with an empty agent, such
  // as the one to b above, still holds it in its from field.
  append_json_string(named, "a");
  std::string expected = build_earlier_work_brief(read_log_tail(facts_of(*state).logs_dir, "t", 4000, named),
                                                  team.agents, member(), 12000);
  // Equal texts prove little if both lack the same parts, so four checks first make sure that the
  // expected brief has the escaped record, the tools, the plan and the message in it.
  ASSERT_NE(expected.find("Web dev replied: last"), std::string::npos) << expected;
  ASSERT_NE(expected.find("tools used: Edit src/login.tsx; Bash npm test"), std::string::npos) << expected;
  ASSERT_NE(expected.find("[x] form\n[~] test"), std::string::npos) << expected;
  ASSERT_NE(expected.find("Tester → Web dev: done, it passes"), std::string::npos) << expected;
  EXPECT_EQ(read(project / ".molvane/memory/Web_dev.md"), expected);
}

}  // namespace
}  // namespace molvane::runner::testing
