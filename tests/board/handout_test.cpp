// Handing out ready tasks and open work, the start message, the pull requests due and the current
// task of a member.
#include "board/handout.hpp"

#include <algorithm>
#include <map>

#include "board_fixture.hpp"
#include "runner/state.hpp"

namespace molvane::board::testing {
namespace {

Task open_task(uint32_t id, std::vector<std::string> to, std::vector<uint32_t> deps = {}) {
  Task t = make_task(id, "todo", "", std::move(deps));
  t.open_to = std::move(to);
  return t;
}

TEST(OpenWork, PickTheLowestTaskOpenToTheMember) {
  struct Case {
    std::vector<Task> tasks;
    std::string member;
    std::optional<uint32_t> want;
  };
  Task tried = open_task(1, {"*"});
  tried.best = Best{};
  std::vector<Case> cases = {
      {{open_task(4, {"b"}), open_task(2, {"b"})}, "b", 2},
      {{open_task(3, {"*"})}, "b", 3},
      {{open_task(3, {"*"})}, "a", std::nullopt},  // "*" leaves out the boss
      {{open_task(3, {"a"})}, "a", 3},
      {{open_task(3, {})}, "b", std::nullopt},
      {{make_task(1, "review"), open_task(3, {"b"}, {1})}, "b", std::nullopt},
      {{make_task(1, "done"), open_task(3, {"b"}, {1})}, "b", 3},
      {{tried}, "b", std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(pick_open_task(cases[i].tasks, cases[i].member, "a"), cases[i].want) << i;
}

TEST(PullRequests, DueOnlyWhenATaskJustReachedReviewOrDone) {
  std::vector<Task> tasks = {make_task(1, "review", "b"), make_task(2, "done", "b"), make_task(3, "review", "b"),
                             make_task(4, "review", "")};
  for (auto& t : tasks) t.pr = true;
  StatusTable before = {{1, "doing"}, {2, "review"}, {4, "doing"}};
  EXPECT_EQ(pr_due(tasks, before), (std::vector<std::pair<uint32_t, std::string>>{{1, "b"}}));
  EXPECT_TRUE(pr_due(tasks, {}).empty());
}

TEST(StartText, AllFiveParts) {
  apply_lang("en");
  Task dep1 = make_task(1, "done");
  dep1.note = "the schema is in db/";
  Task t = make_task(3, "todo", "b", {1, 2});
  t.detail = "Build it.";
  t.pr = true;
  std::string text = task_start_text({dep1, make_task(2, "done"), t}, t);
  auto parts = split(replace_all(text, "\n\n", "\x1f"), '\x1f');
  ASSERT_EQ(parts.size(), 5u) << text;
  EXPECT_EQ(parts[0], "Task T3 on the project's task board is yours and can start now: task 3");
  EXPECT_EQ(parts[1], "Build it.");
  EXPECT_EQ(parts[2], "What it waited on is done: T1, T2\n- T1: the schema is in db/");
  EXPECT_TRUE(parts[3].starts_with("This task becomes a pull request"));
  EXPECT_TRUE(parts[4].starts_with("When you start, set it to doing"));
}

TEST_F(BoardTest, IdleMembersTakeOpenWorkInMemberOrder) {
  add_project("a");
  Board b;
  b.tasks = {open_task(5, {"b", "c"}), open_task(2, {"b", "c"}), open_task(7, {"*"})};
  store(b);
  // c has a message waiting, so it is not idle.
  runner::post_message(*state, "p", "c", runner::new_inbox(*state, "you", "hi", runner::Wake::no));
  clock.set(1'700'000'500'000);
  start_ready_tasks(*state, "p");
  Board after = board();
  EXPECT_EQ(find_task(after, 2)->assignee, "b");
  EXPECT_EQ(find_task(after, 2)->updated, 1'700'000'500'000u);
  EXPECT_EQ(find_task(after, 2)->status, "todo");
  EXPECT_EQ(find_task(after, 5)->assignee, "");
  EXPECT_EQ(find_task(after, 7)->assignee, "");  // the boss never takes "*" work
  auto q = queue_of("b");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].from, "system");
  EXPECT_EQ(q[0].task, 2u);
  EXPECT_TRUE(q[0].text.starts_with("Task T2 on the project's task board is yours and can start now: task 2"));
  EXPECT_EQ(board_events(), 1u);

  // c's queue empties: during a hand-over it still takes nothing, afterwards it takes T5.
  runner::state_of(*state).runs.lock()->erase(runner::member_key("p", "c"));
  bool handover = true;
  board_asks->answers.handover_in_progress = [&](app::AppState&, const std::string&) { return handover; };
  start_ready_tasks(*state, "p");
  EXPECT_EQ(find_task(board(), 5)->assignee, "");
  handover = false;
  start_ready_tasks(*state, "p");
  EXPECT_EQ(find_task(board(), 5)->assignee, "c");
}

// A start message goes out with an id the task records first; the member's turn that answers that
// message (and no other) marks the task as got, and the record is on disk.
TEST_F(BoardTest, AStartMessageIsRecordedWithItsTask) {
  add_project("a");
  ASSERT_TRUE(change_board(*state, "p", [](Board& b, const config::Team&, uint64_t) -> Result<ReadyPairs> {
    b.tasks.push_back(make_task(3, "todo", "b"));
    return ReadyPairs{{"b", 3}};
  }));
  auto q = queue_of("b");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].task, 3u);
  const Task* t = find_task(board(), 3);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->handout, q[0].id);
  EXPECT_EQ(t->handout_to, "b");
  EXPECT_FALSE(t->handout_answered);

  note_handout_answered(*state, "p", 3, q[0].id + 1);  // another message tied to the task
  EXPECT_FALSE(find_task(board(), 3)->handout_answered);
  note_handout_answered(*state, "p", 3, q[0].id);
  EXPECT_TRUE(find_task(board(), 3)->handout_answered);
  EXPECT_EQ(find_task(board(), 3)->handout, q[0].id);
}

// At start, a task goes out again only to a member that never got it: its start message's turn did
// not answer (by the board's record, or by the log when the board missed it), or a task waiting to
// begin has no start message on record for it. Each such member's log says its work was picked up.
TEST_F(BoardTest, AStartHandsOutOnlyWhatTheMemberNeverGot) {
  add_project("");
  const auto task = [](uint32_t id, const char* status, const char* member, uint64_t handout, const char* to,
                       bool answered) {
    Task t = make_task(id, status, member);
    t.handout = handout;
    t.handout_to = to;
    t.handout_answered = answered;
    return t;
  };
  Board b;
  b.tasks = {
      task(1, "doing", "b", 101, "b", true),    // got it
      task(2, "doing", "c", 102, "c", false),   // its turn was cut: again
      task(3, "todo", "a", 0, "", false),       // ready, never sent: out
      task(4, "doing", "a", 0, "", false),      // taken up without a start message
      task(5, "doing", "b", 105, "b", false),   // answered by the log's record
      task(6, "todo", "b", 106, "c", false),    // sent to the member before: out to b
      task(7, "review", "c", 107, "c", false),  // not the member's to start
  };
  store(b);
  fs::create_directories(facts_of(*state).logs_dir);
  ASSERT_TRUE(
      write_file_atomic(facts_of(*state).logs_dir / "p.jsonl",
                        R"({"id":1,"ts":1,"team":"p","agent":"b","kind":"usage","text":"","data":{"answered":[105]}})"
                        "\n"));
  resume_unfinished_work(*state);

  std::map<std::string, std::vector<uint32_t>> given;
  for (const char* m : {"a", "b", "c"})
    for (const auto& message : queue_of(m)) given[m].push_back(message.task);
  EXPECT_EQ(given, (std::map<std::string, std::vector<uint32_t>>{{"a", {3}}, {"b", {6}}, {"c", {2}}}));
  std::vector<std::string> told;
  for (const auto& e : recorder.payloads("event"))
    if (e["kind"] == "info") told.push_back(e["agent"].get<std::string>());
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"a", "b", "c"}));
  const Board after = board();
  EXPECT_EQ(find_task(after, 2)->handout, queue_of("c")[0].id);
  EXPECT_EQ(find_task(after, 3)->handout_to, "a");
  EXPECT_EQ(find_task(after, 6)->handout_to, "b");

  // Once those turns answer, a start after that hands nothing out.
  for (const char* m : {"a", "b", "c"})
    for (const auto& message : queue_of(m)) note_handout_answered(*state, "p", message.task, message.id);
  runner::state_of(*state).runs.lock()->clear();
  resume_unfinished_work(*state);
  for (const char* m : {"a", "b", "c"}) EXPECT_TRUE(queue_of(m).empty()) << m;
}

TEST_F(BoardTest, CurrentTaskPrefersTheBatchThenTheLatestDoing) {
  Board b;
  Task t5 = make_task(5, "todo", "b");
  Task t7 = make_task(7, "todo", "c");
  Task d1 = make_task(1, "doing", "b");
  d1.updated = 10;
  Task d2 = make_task(2, "doing", "b");
  d2.updated = 10;
  b.tasks = {t5, t7, d1, d2};
  store(b);
  EXPECT_EQ(current_task(dir, "p", "b", {5, 7})->id, 5u);
  EXPECT_EQ(current_task(dir, "p", "b", {9})->id, 2u);  // equal times: the later one on the board
  EXPECT_FALSE(current_task(dir, "p", "a", {}));
}

}  // namespace
}  // namespace molvane::board::testing
