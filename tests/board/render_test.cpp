// The board text for prompts.
#include "board/render.hpp"

#include "board_fixture.hpp"

namespace molvane::board::testing {
namespace {

std::vector<config::Agent> people() {
  std::vector<config::Agent> out;
  // Tests below also use ids that are not in this pair, such as "gone" and "zed"; the board text
  // then shows the raw id where a name would stand.
  for (auto [id, name] : std::vector<std::pair<std::string, std::string>>{{"a", "Ann"}, {"b", "Bob"}}) {
    config::Agent m = config::default_agent();
    m.id = id;
    m.name = name;
    out.push_back(m);
  }
  return out;
}

class Render : public ::testing::Test {
 protected:
  void SetUp() override { apply_lang("en"); }
};

TEST_F(Render, EmptyAllDoneAndSectionOrder) {
  EXPECT_EQ(render_board({}, people(), std::nullopt), "The task board is empty");
  EXPECT_EQ(render_board({make_task(1, "todo", "a")}, people(), std::string("b")), "The task board is empty");
  EXPECT_EQ(render_board({make_task(1, "done"), make_task(2, "done"), make_task(3, "done")}, people(), std::nullopt),
            "Task board: 3 of 3 done");
  // T4 stands before T2 on purpose: inside a section the board's own order is kept, not the
  // number's. T5 is done and T6 has a status without a section, so both count towards the 6 but
  // get no line.
  std::vector<Task> tasks = {make_task(1, "todo", "a"), make_task(4, "doing", "b"), make_task(2, "doing", "gone"),
                             make_task(3, "review"),    make_task(5, "done", "b"),  make_task(6, "odd")};
  EXPECT_EQ(render_board(tasks, people(), std::nullopt),
            "Task board: 1 of 6 done\n"
            "- T4 [doing] Bob — task 4\n"
            "- T2 [doing] gone — task 2\n"
            "- T3 [review] - — task 3\n"
            "- T1 [todo] Ann — task 1");
  // The filter comes before the counting: Bob has T4 and T5, so the total is 2 and not 6.
  EXPECT_EQ(render_board(tasks, people(), std::string("b")), "Task board: 1 of 2 done\n- T4 [doing] Bob — task 4");
}

TEST_F(Render, PiecesInTheirOrder) {
  // T4 is done and drops out of the waits; T9 is not on the board at all and still counts as
  // waited on.
  Task t = make_task(7, "blocked", "", {4, 5, 9});
  t.open_to = {"*", "b", "zed"};
  t.proof = {"a", "b"};
  t.checks = "failed";
  t.model = "opus";
  t.effort = "high";
  // 202 characters with the line break, which turns into a space; the cut falls after 200, so that
  // space stays before the "…". The note below is exactly at its limit of 160 and stays whole.
  t.need = std::string(199, 'n') + "\nxy";
  t.note = std::string(160, 'o');
  t.best =
      Best{.candidates = {{}, {}},
           .attempts = {{.name = "a", .state = "working"}, {.name = "b", .state = "finished", .checks = "passed"}}};
  std::vector<Task> tasks = {make_task(4, "done"), make_task(5, "todo"), t};
  auto line_of_t7 = [&] { return split(render_board(tasks, people(), std::nullopt), '\n')[1]; };
  std::string line = line_of_t7();
  EXPECT_EQ(line,
            "- T7 [blocked] - — task 7 (waits on T5, T9) · open work, for: anyone, Bob, zed · proof 2 · "
            "checks failed · opus·high · needs: " +
                std::string(199, 'n') + " … · " + std::string(160, 'o') +
                " · several ways: a working, b finished/passed");
  // Without attempts the two candidates are counted instead. One more "o" makes the note 161 long,
  // so it is cut, and the open work piece goes although open_to is still filled.
  tasks.back().best->attempts.clear();
  tasks.back().note += "o";
  tasks.back().assignee = "a";
  tasks.back().status = "doing";
  line = line_of_t7();
  EXPECT_NE(line.find(std::string(160, 'o') + "… · tried 2 ways"), std::string::npos) << line;
  EXPECT_EQ(line.find("open work"), std::string::npos);
}

}  // namespace
}  // namespace molvane::board::testing
