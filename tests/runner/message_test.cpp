// The turn message: sender headers, turn notes and their order, the record of instructions sent,
// the to-do list, and the "prompt" event logged once per unchanged instructions.
#include "runner/message.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/runner_fixture.hpp"
#include "runner/state.hpp"

namespace molvane::runner {
namespace {

namespace fs = std::filesystem;

// Leaves the other inbox fields at their defaults, so a test that needs attachments or the resumed
// flag sets them on the returned value before it goes into a batch.
runner::Inbox msg(std::string from, std::string text) {
  runner::Inbox m;
  m.from = std::move(from);
  m.text = std::move(text);
  return m;
}

// With MOLVANE_UPDATE_GOLDEN set to exactly "1", the actual text is written to the golden file and
// nothing is compared, so such a run passes whatever the message says and the changed file has to
// be read by eye. Without it, a golden file that can't be read is compared as "<missing>", which
// makes the test fail with the whole actual text in its output.
void expect_golden(const std::string& name, const std::string& actual) {
  fs::path file = fs::path(MOLVANE_SOURCE_DIR) / "tests" / "runner" / "golden" / name;
  const char* update = std::getenv("MOLVANE_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    ASSERT_TRUE(write_file_atomic(file, actual).has_value());
    return;
  }
  auto expected = read_file(file);
  EXPECT_EQ(actual, expected ? *expected : std::string("<missing>")) << "golden file " << name;
}

TEST(BatchText, SendersAndAttachments) {
  // The language is not an argument of batch_text: it stays as last set, so a test that switches
  // it must also switch it back.
  apply_lang("en");
  EXPECT_EQ(batch_text({msg("you", "Fix the header")}, "/w"), "Fix the header");
  EXPECT_EQ(batch_text({}, "/w"), "");
  // A lone owner message goes out bare, as above, but two of them each get a header, with a blank
  // line between the blocks.
  EXPECT_EQ(batch_text({msg("you", "one"), msg("you", "two")}, "/w"), "[From the owner]\none\n\n[From the owner]\ntwo");
  runner::Inbox shot = msg("you", "Look");
  // One relative and one absolute path: the first is joined to the working folder "/w", the second
  // must stay as it is.
  shot.attachments = {".molvane/attachments/a.png", "/abs/b.pdf"};
  EXPECT_EQ(owner_message_text("/w", shot),
            "Look\n\n[Files attached by the owner — open them with your file-reading or image-viewing tool before you "
            "answer]\n- /w/.molvane/attachments/a.png\n- /abs/b.pdf");
  // Three header forms: "system" becomes the Molvane header, a sender that starts with "CC:" is
  // put in brackets as it stands, and another member's name gets "From" before it.
  EXPECT_EQ(
      batch_text({msg("system", "Task 3 is ready"), msg("CC: Dev → QA", "done"), msg("Dev", "review please")}, "/w"),
      "[Molvane system]\nTask 3 is ready\n\n[CC: Dev → QA]\ndone\n\n[From Dev]\nreview please");
  apply_lang("th");
  EXPECT_EQ(batch_text({msg("system", "x"), msg("you", "y"), msg("Dev", "z")}, "/w"),
            "[ระบบ Molvane]\nx\n\n[จากเจ้าของ]\ny\n\n[จาก Dev]\nz");
  apply_lang("en");
  // Each note brings its own blank line after it, even when the message behind it is empty; with
  // no notes the message is left untouched.
  EXPECT_EQ(compose_turn_message({"a", "b"}, ""), "a\n\nb\n\n");
  EXPECT_EQ(compose_turn_message({}, "only"), "only");
}

TEST(ChangedInstructions, AddedAndDroppedLines) {
  apply_lang("en");
  // The two texts are compared line by line, without trailing white space and blank lines.
  // "same\r" and "same   " therefore count as one line, and what remains is "new line" as added
  // and "old line" as dropped.
  std::string note = changed_instructions_note("keep\nold line  \n\nsame\r\n", "keep\nsame   \n  \nnew line\n");
  EXPECT_EQ(note,
            "[Molvane system] Your standing instructions changed since this conversation began (for example, new "
            "entries in the project's knowledge). Keep to the new version:\nAdded or changed:\nnew line\nNo longer "
            "holds:\nold line");
  // A part with no lines loses its heading too, so added lines alone give no "No longer holds:".
  EXPECT_EQ(changed_instructions_note("a\n", "a\nb\n").find("No longer holds:"), std::string::npos);
  std::string many;
  for (int i = 0; i < 130; ++i) many += "line " + std::to_string(i) + "\n";
  std::string big = changed_instructions_note("", many + std::string(900, 'x'));
  EXPECT_NE(big.find("\nline 119"), std::string::npos);
  EXPECT_EQ(big.find("\nline 120"), std::string::npos);
  EXPECT_EQ(lines_not_in("a\n   \nb   ", "a\n"), (std::vector<std::string>{"b"}));
  // A single line is also limited: 900 characters are cut to 800 and an ellipsis marks the cut.
  EXPECT_TRUE(ends_with(changed_instructions_note("", std::string(900, 'x')), std::string(800, 'x') + "…"));
}

TEST(BoardNote, KeepsFortyOneLines) {
  apply_lang("en");
  std::string board;
  for (int i = 1; i <= 50; ++i) board += "#" + std::to_string(i) + " task\n";
  std::string note = board_note("Header:", board);
  auto lines = split(note, '\n');
  // Two heading lines, then 41 of the 50 tasks and one closing line that points to the full list:
  // 2 + 42 = 44. Task #1 sits at index 2, so #41 sits at index 42 and the pointer at 43.
  ASSERT_EQ(lines.size(), 2u + 42u);
  EXPECT_EQ(lines[0], "[Molvane system]");
  EXPECT_EQ(lines[1], "Header:");
  EXPECT_EQ(lines[42], "#41 task");
  EXPECT_EQ(lines[43], "… (see all of it with crew → tasks list)");
  // A short board gets no pointer line, and its final line break is dropped.
  EXPECT_EQ(board_note("H:", "a\nb\n"), "[Molvane system]\nH:\na\nb");
}

// Sets up team "t1" with a boss and a member "Dev" and builds turn messages for them. The team
// field is a copy taken at the end of SetUp, so a later change to the configuration does not reach
// the input that turn() passes on.
class TurnMessageTest : public testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    project = dir / "proj";
    fs::create_directories(project);
    add_team(*state, "t1", {"boss", "dev"});
    {
      // The block ends the lock on the configuration before the test body runs, where the code
      // under test may need the same lock.
      auto cfg = facts_of(*state).config.lock();
      cfg->teams[0].cwd = project.string();
      cfg->teams[0].boss_id = "boss";
      cfg->teams[0].agents[1].name = "Dev";
      cfg->teams[0].agents[1].model = "sonnet";
      team = cfg->teams[0];
    }
  }
  // The member argument is an index into the team's agents: 1, the default, is dev and 0 is the
  // boss.
  TurnMessage turn(const std::vector<runner::Inbox>& batch, const std::string& instructions, bool resume,
                   std::optional<std::string> workspace = std::nullopt, size_t member = 1) {
    TurnMessageInput input{.team = team,
                           .member = team.agents[member],
                           .batch = batch,
                           .instructions = instructions,
                           .cwd = project.string(),
                           .workspace_text = std::move(workspace),
                           .account = "main",
                           .resume = resume};
    return build_turn_message(*state, input, *asks, sources);
  }
  // Keeps the order in which the events were sent out, so index 0 belongs to the first turn of the
  // test.
  std::vector<Json> prompts() {
    std::vector<Json> out;
    for (auto& e : recorder.payloads("event"))
      if (e["kind"] == "prompt") out.push_back(e);
    return out;
  }
  // The name is made of the team id and the member id, so this is the record of dev, the default
  // member of turn().
  fs::path record() { return dir / "run" / "t1-dev-instructions.json"; }

  fs::path project;
  config::Team team;
  TurnMessageSources sources;
};

TEST_F(TurnMessageTest, PromptEventLogsInstructionsOnceAndThenByReference) {
  auto first = turn({msg("you", "hello")}, "RULES v1", false);
  EXPECT_EQ(first.text, "hello");
  // "system" is the text the conversation began with and "sent" the latest text the member was
  // given. A fresh turn sets both to the same value.
  EXPECT_EQ(read(record()), R"({"system":"RULES v1","sent":"RULES v1"})");
  auto second = turn({msg("you", "again")}, "RULES v1", true);
  auto logged = prompts();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0]["id"], first.prompt_id);
  EXPECT_EQ(logged[0]["data"].dump(),
            R"({"provider":"claude","model":"sonnet","effort":"","account":"main","resume":false,"handoff":0,)"
            R"("from":["you"],"cwd":")" +
                project.string() + R"(","system":"RULES v1"})");
  // Unchanged instructions are not logged twice: the second event holds the id of the first in
  // "system_at". find_prompt_system gets from the second id back to the whole text through that
  // reference.
  EXPECT_EQ(logged[1]["data"]["system_at"], first.prompt_id);
  EXPECT_FALSE(logged[1]["data"].contains("system"));
  EXPECT_EQ(logged[1]["text"], "again");
  EXPECT_EQ(find_prompt_system(dir / "logs" / "t1.jsonl", second.prompt_id), std::optional<std::string>("RULES v1"));

  // After a restart the table is empty: the text is logged whole again.
  runner::state_of(*state).logged_prompts.lock()->clear();
  turn({msg("you", "third")}, "RULES v1", true);
  EXPECT_EQ(prompts()[2]["data"]["system"], "RULES v1");
}

TEST_F(TurnMessageTest, ResumedTurnWithChangedInstructionsGetsTheNote) {
  turn({msg("you", "start")}, "Head\nK1 one\n", false);
  // A resumed turn compares the new instructions with "sent" in the record. The first two lines
  // are in both texts, so the note names K2 alone.
  auto changed = turn({msg("you", "go on")}, "Head\nK1 one\nK2 two\n", true);
  EXPECT_EQ(changed.text,
            "[Molvane system] Your standing instructions changed since this conversation began (for example, new "
            "entries in the project's knowledge). Keep to the new version:\nAdded or changed:\nK2 two\n\ngo on");
  // Just "sent" moves on. "system" keeps the opening text, while the new "sent" is what stops the
  // next turn from repeating the note.
  EXPECT_EQ(read(record()), R"({"system":"Head\nK1 one\n","sent":"Head\nK1 one\nK2 two\n"})");
  // The prompt event stands for what the conversation began with.
  EXPECT_EQ(prompts()[1]["data"]["system_at"], prompts()[0]["id"]);
  // Told once: the same text again adds no note.
  EXPECT_EQ(turn({msg("you", "more")}, "Head\nK1 one\nK2 two\n", true).text, "more");
  // A broken record counts as absent: no note, the record starts again.
  ASSERT_TRUE(write_file_atomic(record(), "{not json").has_value());
  EXPECT_EQ(turn({msg("you", "x")}, "Other", true).text, "x");
  EXPECT_EQ(read(record()), R"({"system":"Other","sent":"Other"})");
}

TEST_F(TurnMessageTest, NotesComeInTheirOrderOnAFreshTurn) {
  sources.earlier_work_brief = [](const std::vector<Json>& events, const std::vector<config::Agent>& members,
                                  const config::Agent& member, size_t limit) {
    EXPECT_EQ(limit, 14000u);
    EXPECT_EQ(members.size(), 2u);
    EXPECT_TRUE(member.id == "dev" || member.id == "boss");
    return "Earlier: " + std::to_string(events.size()) + " records";
  };
  asks->answers.board_tasks = [](const fs::path&, const std::string& team) {
    EXPECT_EQ(team, "t1");
    BoardTask open{.id = 1,
                   .title = "Cart",
                   .detail = "",
                   .status = "doing",
                   .assignee = "dev",
                   .model = "",
                   .model_ai = "",
                   .effort = ""};
    return std::vector<BoardTask>{open};
  };
  // The member argument shows whose view was asked for: "dev" for the member's own tasks, and
  // "all" when no member was passed, as for the boss.
  asks->answers.render_board = [](const std::vector<BoardTask>& tasks, const std::vector<config::Agent>&,
                                  const std::optional<std::string>& member) {
    return "doing:\n#" + std::to_string(tasks[0].id) + " " + tasks[0].title + " (" + member.value_or("all") + ")\n";
  };
  // The resumed flag of a message is separate from the resume argument of the turn. Here the
  // conversation is fresh, yet the interrupted message still brings the note about checking
  // earlier work.
  runner::Inbox resumed = msg("Lead", "continue the cart");
  resumed.resumed = true;
  auto m = turn({resumed, msg("system", "Task 1 is yours")}, "I", false, "The latest work in main conflicts.");
  // The order is: interruption note, workspace note, brief of earlier work, board, and last the
  // batch itself. "0 records" also shows that the turn's own prompt event is not counted in its
  // brief.
  EXPECT_EQ(m.text,
            "[Molvane system]\nYour previous turn was interrupted (the app closed, or quota ran out partway through). "
            "Check what has already been done in the working folder (git status / the files there), then continue "
            "from that point. Do not start all over again.\n\n[Molvane system]\nThe latest work in main "
            "conflicts.\n\nEarlier: 0 records\n\n[Molvane system]\nYour tasks on the board now (no need to list them "
            "again before you start):\ndoing:\n#1 Cart (dev)\n\n[From Lead]\ncontinue the cart\n\n[Molvane "
            "system]\nTask 1 is yours");
  // The handoff size is the length of the brief alone, 18 characters here, without the other notes
  // or the blank line after it.
  EXPECT_EQ(m.handoff, char_count("Earlier: 0 records"));
  EXPECT_EQ(prompts()[0]["data"]["handoff"], m.handoff);
  EXPECT_EQ(prompts()[0]["data"]["from"], Json::array({"Lead", "system"}));

  // The boss sees the whole board; when every task is done there is no board note.
  auto boss = turn({msg("you", "plan")}, "I", false, std::nullopt, 0);
  EXPECT_NE(
      boss.text.find("The board as it is now (no need to list it again before you start):\ndoing:\n#1 Cart (all)"),
      std::string::npos);
  asks->answers.board_tasks = [](const fs::path&, const std::string&) {
    BoardTask done{.id = 1,
                   .title = "Cart",
                   .detail = "",
                   .status = "done",
                   .assignee = "dev",
                   .model = "",
                   .model_ai = "",
                   .effort = ""};
    return std::vector<BoardTask>{done};
  };
  EXPECT_EQ(turn({msg("you", "plan")}, "I", false, std::nullopt, 0).text.find("board"), std::string::npos);
}

TEST_F(TurnMessageTest, MemoryFileStandsInForTheBriefAndTodosFollowTheTurn) {
  // The memory file is found by the member's name, "Dev", not by the id "dev". Its text takes the
  // place of the brief and its 20 characters become the handoff size.
  ASSERT_TRUE(write_file_atomic(project / ".molvane" / "memory" / "Dev.md", "What I did last time").has_value());
  auto fresh = turn({msg("you", "hi")}, "I", false);
  EXPECT_EQ(fresh.text, "What I did last time\n\nhi");
  EXPECT_EQ(fresh.handoff, 20u);

  append_event(*state, "t1", "dev", "todo", "",
               Json{{"items", Json::array({Json{{"text", "a"}, {"status", "pending"}}})}});
  // The list is emptied in memory while the log still holds it, so the resumed turn can only have
  // taken it from the log.
  runner::state_of(*state).runs.lock()->at("t1/dev").todos = Json::array();
  turn({msg("you", "go")}, "I", true);
  EXPECT_EQ(runner::state_of(*state).runs.lock()->at("t1/dev").todos,
            Json::array({Json{{"text", "a"}, {"status", "pending"}}}));
  // A fresh turn starts with an empty list although the to-do record is still in the log.
  turn({msg("you", "new")}, "I", false);
  EXPECT_EQ(runner::state_of(*state).runs.lock()->at("t1/dev").todos, Json::array());
}

TEST_F(TurnMessageTest, ALogRecordOfAnotherShapeIsPassedOverWhenTheTodosAreFound) {
  append_event(*state, "t1", "dev", "todo", "", Json{{"items", Json::array({"a"})}});
  // A record whose kind and agent are not texts (an older or damaged line) is no to-do record.
  ASSERT_TRUE(append_line(dir / "logs" / "t1.jsonl", R"({"id":99,"kind":7,"agent":["dev"],"data":{}})"));
  // The odd record was written after the good one, so the search for the latest list has to get
  // past it without failing. The item "a" is a plain text, not an object, and comes back
  // unchanged.
  turn({msg("you", "go")}, "I", true);
  EXPECT_EQ(runner::state_of(*state).runs.lock()->at("t1/dev").todos, Json::array({"a"}));
}

// Whole messages in both languages: a resumed turn with changed instructions, an interrupted batch,
// a workspace note, mixed senders and an attachment.
class TurnMessageGolden : public TurnMessageTest {
 protected:
  // The first turn writes the record that the second is compared with: "Old rule" goes and K2
  // comes, so the note has both of its parts. The workspace text follows the current language,
  // which must therefore be set before this is called.
  std::string run_case() {
    turn({msg("you", "start")}, "You are Dev.\nK1 Prices in cents.\nOld rule\n", false);
    runner::Inbox owner = msg("you", "ช่วยแก้หน้าตะกร้า / Fix the cart page");
    owner.attachments = {"shots/cart.png"};
    owner.resumed = true;
    std::vector<runner::Inbox> batch = {owner, msg("CC: Lead → QA", "cart is next"), msg("QA", "two tests fail")};
    auto m = turn(
        batch, "You are Dev.\nK1 Prices in cents.\nK2 Totals include VAT.\n", true,
        not_thai() ? "Your separate workspace could not be created. Tell the boss." : "สร้างพื้นที่งานแยกไม่สำเร็จ แจ้ง boss");
    // The relative attachment is shown under the project folder, which lies in the test's own
    // directory; a fixed word in its place keeps the golden file the same wherever the test runs.
    return replace_all(m.text, project.string(), "<project>");
  }
};

TEST_F(TurnMessageGolden, English) { expect_golden("message_resumed_en.txt", run_case()); }
TEST_F(TurnMessageGolden, Thai) {
  // Set here in the body because SetUp has just chosen English, and set back at the end so that
  // later tests don't inherit Thai.
  apply_lang("th");
  expect_golden("message_resumed_th.txt", run_case());
  apply_lang("en");
}

}  // namespace
}  // namespace molvane::runner
