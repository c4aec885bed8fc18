// Adding, changing and removing tasks: numbering, rights, limits, the waits-on rules and readiness;
// task references, member references and the model choice.
#include "board/rules.hpp"

#include "board_fixture.hpp"

namespace molvane::board::testing {
namespace {

// Each member runs on a different provider, which the model rules depend on. An empty boss gives a
// team without one.
config::Team team_of(const std::string& boss = "a") {
  config::Team t = config::default_team();
  t.id = "p";
  t.boss_id = boss;
  for (auto [id, name, provider] :
       std::vector<std::tuple<std::string, std::string, config::Provider>>{{"a", "Ann", config::Provider::claude},
                                                                           {"b", "Bob", config::Provider::codex},
                                                                           {"c", "Mia", config::Provider::gemini}}) {
    config::Agent m = config::default_agent();
    m.id = id;
    m.name = name;
    m.provider = provider;
    m.model = name + "-model";
    t.agents.push_back(m);
  }
  return t;
}

const Caller boss{CallerKind::boss, "a"};
const Caller bob{CallerKind::member, "b"};
const Caller owner = Caller::owner();

// Sets the title and leaves the other fields unset; an unset field means "not given", which is
// different from given but empty.
TaskFields titled(std::string title) {
  TaskFields f;
  f.title = std::move(title);
  return f;
}

class Rules : public ::testing::Test {
 protected:
  void SetUp() override { apply_lang("en"); }
  config::Team team = team_of();
};

TEST_F(Rules, NumbersFollowTheLargerOfNextAndTheHighestTask) {
  struct Case {
    uint32_t next;
    std::vector<uint32_t> ids;
    uint32_t want;
  };
  // The new number is one above the larger value: next 7 against T9 gives 10, next 12 against T9
  // gives 13. Afterwards next holds the number just given, so removing the highest task does not
  // free its number.
  for (const auto& c : std::vector<Case>{{0, {}, 1}, {7, {2, 9}, 10}, {12, {9}, 13}}) {
    Board b;
    b.next = c.next;
    for (auto id : c.ids) b.tasks.push_back(make_task(id, "todo"));
    auto added = add_task(b, owner, team, titled("x"), 5);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->id, c.want);
    EXPECT_EQ(b.next, c.want);
    EXPECT_EQ(b.tasks.back().created, 5u);
    EXPECT_EQ(b.tasks.back().by, "you");
  }
}

TEST_F(Rules, AddRefusalsAndCleaning) {
  Board full;
  // Finished tasks count towards the limit too: 999 leave room for one more, and the add after the
  // 1000th is refused.
  for (uint32_t i = 1; i <= 999; ++i) full.tasks.push_back(make_task(i, "done"));
  EXPECT_TRUE(add_task(full, owner, team, titled("x"), 1));
  EXPECT_EQ(add_task(full, owner, team, titled("y"), 1).error(), "The board is full: remove finished tasks first");

  // The last number is given once; the next add does not wrap around to 0.
  Board last;
  last.next = 4294967294u;
  EXPECT_EQ(add_task(last, owner, team, titled("x"), 1)->id, 4294967295u);
  EXPECT_EQ(add_task(last, owner, team, titled("y"), 1).error(), "The board is full: remove finished tasks first");

  Board b;
  EXPECT_EQ(add_task(b, owner, team, titled("   "), 1).error(), "A task needs a title");
  EXPECT_EQ(add_task(b, owner, team, {}, 1).error(), "A task needs a title");
  TaskFields f = titled("x");
  // States are matched with their case, unlike member names.
  f.status = "Done";
  EXPECT_EQ(add_task(b, owner, team, f, 1).error(), "Unknown state 'Done': use todo, doing, review, done or blocked");
  f = titled("x");
  // Bob's new task would go to Bob whoever he names, as shown further down, yet a name that
  // matches nobody is still an error.
  f.assignee = "nobody";
  EXPECT_EQ(add_task(b, bob, team, f, 1).error(), "There is no member named 'nobody' in the team");
  f = titled("x");
  // A new task has no number yet, so 0 is answered as the task itself and not as one missing from
  // the board.
  f.deps = std::vector<uint32_t>{0};
  EXPECT_EQ(add_task(b, owner, team, f, 1).error(), "A task cannot wait on itself");
  f.deps = std::vector<uint32_t>{4};
  EXPECT_EQ(add_task(b, owner, team, f, 1).error(), "There is no task T4 on the board");
  f = titled("x");
  f.why_model = "fast";
  EXPECT_EQ(add_task(b, bob, team, f, 1).error(), "Only the boss or the owner chooses a task's model");
  // The refusals come before the task is put on the board, so a failed add leaves no half-made
  // task behind.
  EXPECT_TRUE(b.tasks.empty());

  f = titled(std::string(250, 'x'));
  // From a member these three fields are dropped without an error, while a model choice, as tried
  // above, refuses the whole add.
  f.assignee = "Ann";
  f.pr = true;
  f.open_to = std::vector<std::string>{"Ann"};
  ASSERT_TRUE(add_task(b, bob, team, f, 1));
  const Task& t = b.tasks.back();
  EXPECT_EQ(t.title, std::string(200, 'x') + "…");
  EXPECT_EQ(t.assignee, "b");  // a member's task is its own
  EXPECT_FALSE(t.pr);
  EXPECT_TRUE(t.open_to.empty());
  EXPECT_EQ(t.by, "b");
}

TEST_F(Rules, OpenToAndWaitsOnAreNormalised) {
  Board b;
  b.tasks = {make_task(1, "todo"), make_task(3, "todo")};
  TaskFields f = titled("x");
  // "bob" and "b" are the same member and count once, the blank is skipped and "@Mia" becomes her
  // id. The waits-on list loses its double 3 and comes out sorted.
  f.open_to = std::vector<std::string>{"bob", "b", " ", "@Mia"};
  f.deps = std::vector<uint32_t>{3, 3, 1};
  ASSERT_TRUE(add_task(b, owner, team, f, 1));
  EXPECT_EQ(b.tasks.back().open_to, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(b.tasks.back().deps, (std::vector<uint32_t>{1, 3}));
  // "ANYONE" swallows the whole list: "*" stands alone, and the unknown "nobody" beside it is no
  // error.
  f.open_to = std::vector<std::string>{"bob", "ANYONE", "nobody"};
  f.deps.reset();
  ASSERT_TRUE(add_task(b, owner, team, f, 1));
  EXPECT_EQ(b.tasks.back().open_to, (std::vector<std::string>{"*"}));
}

TEST_F(Rules, WaitsOnCircleIsRefusedAndExistingCirclesEnd) {
  Board b;
  // T5 waits on T4 and T4 on T3, so letting T3 wait on T5 would close the circle through T4.
  b.tasks = {make_task(3, "todo"), make_task(4, "todo", "", {3}), make_task(5, "todo", "", {4})};
  TaskFields f;
  f.deps = std::vector<uint32_t>{5};
  EXPECT_EQ(update_task(b, owner, team, 3, f, 1).error(),
            "T5 already waits on T3 (directly or further down): that would be a circle");
  // A circle already on the board elsewhere still gets an answer.
  Board c;
  c.tasks = {make_task(1, "todo", "", {2}), make_task(2, "todo", "", {1}), make_task(7, "todo")};
  // Collects the tasks already visited. The walk goes from 1 to 2 and back to 1, and would go
  // round forever without it.
  std::set<uint32_t> seen;
  EXPECT_FALSE(waits_on_reaches(c, 1, 7, seen));
  // Joining onto a circle is allowed, because neither T1 nor T2 leads back to T7.
  f.deps = std::vector<uint32_t>{1};
  EXPECT_TRUE(update_task(c, owner, team, 7, f, 1));
}

TEST_F(Rules, MemberRightsOnUpdate) {
  Board b;
  b.tasks = {make_task(1, "todo", "b"), make_task(2, "todo", "c"), make_task(3, "todo")};
  struct Case {
    uint32_t id;
    TaskFields fields;
    std::string want;  // empty: allowed
  };
  TaskFields status;
  status.status = "review";
  status.note = "did it";
  TaskFields reassign;
  reassign.assignee = "Mia";
  TaskFields take;
  take.assignee = "Bob";
  // The same title the task already has: for a member, giving the field at all is refused, changed
  // or not.
  TaskFields title = titled("task 1");
  TaskFields why;
  why.why_model = "x";
  const std::string not_yours = "This task is not yours: you can only change your own tasks";
  std::vector<Case> cases = {
      {1, status, ""},
      {2, status, not_yours},
      {1, reassign, "Only the boss or the owner can reassign a task (a member may take one that nobody has)"},
      {3, take, ""},
      {1, title,
       "Only the boss or the owner can change the title, detail or what a task waits on; tell the boss if it should "
       "change"},
      {1, why, "Only the boss or the owner chooses a task's model"},
      {9, status, "There is no task T9 on the board"},
  };
  for (const auto& c : cases) {
    // Each case starts from the same board, so an allowed change such as taking T3 does not reach
    // the next one.
    Board copy = b;
    auto r = update_task(copy, bob, team, c.id, c.fields, 1);
    EXPECT_EQ(r ? "" : r.error(), c.want) << c.id;
    if (!r) {
      // Every right is checked before the first write; a refused update must leave the board equal
      // to what it was.
      EXPECT_EQ(copy, b);
    }
  }
  EXPECT_EQ(remove_task(b, bob, 1).error(), "Only the boss or the owner can remove a task");
}

TEST_F(Rules, StatusChangesStampTimesChecksNeedAndHistory) {
  Board b;
  Task t = make_task(1, "review", "b");
  t.checks = "passed";
  t.need = "a key";
  t.model = "gpt-x";
  t.model_ai = "codex";
  t.turns = 3;
  b.tasks = {t};
  TaskFields note;
  note.note = "n";
  // An update without a status keeps the checks' result, but the need is cleared.
  ASSERT_TRUE(update_task(b, owner, team, 1, note, 10));
  EXPECT_EQ(b.tasks[0].checks, "passed");
  EXPECT_EQ(b.tasks[0].need, "");
  EXPECT_EQ(b.tasks[0].model, "gpt-x");  // Bob runs on codex: the model stays
  TaskFields doing;
  doing.status = "doing";
  ASSERT_TRUE(update_task(b, owner, team, 1, doing, 20));
  // Setting the same state again moves updated to 30 but not doing_since, which stays at the 20 of
  // the real change. The checks went when the task left review.
  ASSERT_TRUE(update_task(b, owner, team, 1, doing, 30));
  EXPECT_EQ(b.tasks[0].doing_since, 20u);
  EXPECT_EQ(b.tasks[0].checks, "");
  EXPECT_EQ(b.tasks[0].updated, 30u);
  TaskFields done;
  done.status = "done";
  ASSERT_TRUE(update_task(b, owner, team, 1, done, 40));
  // Done a second time adds no second entry, and the history keeps the time 40 of the first.
  ASSERT_TRUE(update_task(b, owner, team, 1, done, 50));
  ASSERT_EQ(b.history.size(), 1u);
  EXPECT_EQ(b.history[0], (Finished{1, "task 1", "b", "codex", "gpt-x", "", 3, 0, 0, 40}));

  // Handed to a Claude member, the Codex model goes with its effort and reason.
  TaskFields to_ann;
  to_ann.assignee = "a";
  b.tasks[0].why_model = "w";
  ASSERT_TRUE(update_task(b, owner, team, 1, to_ann, 60));
  EXPECT_EQ(b.tasks[0].model + b.tasks[0].model_ai + b.tasks[0].why_model, "");

  // These 61 tasks and T1 make 62 finished entries. The history holds 60, so the two oldest, T1
  // and T2, fall out and T3 is in front.
  for (uint32_t i = 2; i <= 62; ++i) {
    b.tasks.push_back(make_task(i, "todo"));
    ASSERT_TRUE(update_task(b, owner, team, i, done, i));
  }
  EXPECT_EQ(b.history.size(), 60u);
  EXPECT_EQ(b.history.front().id, 3u);
}

TEST_F(Rules, ReadinessAndRemoval) {
  Board b;
  b.tasks = {make_task(2, "todo"), make_task(3, "todo", "b", {2, 4}), make_task(4, "done"), make_task(5, "todo", "a")};
  // T2 is free to start but has no member, and T3 still waits on T2, which leaves T5 alone.
  EXPECT_EQ(ready_assigned(b.tasks), (ReadyTable{{5, "a"}}));
  // Removing T2 also takes it out of T3's waits-on list. What is left there, T4, is done, so T3
  // became ready by this call and is returned; T5 was ready before and is not named again.
  auto ready = remove_task(b, boss, 2);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, (ReadyPairs{{"b", 3}}));
  EXPECT_EQ(find_task(b, 3)->deps, (std::vector<uint32_t>{4}));
  // For someone with the right to remove, an unknown number is no error and makes nothing ready.
  EXPECT_EQ(*remove_task(b, boss, 99), ReadyPairs{});
  // The boss does not hand its own new task to itself; a member does.
  TaskFields mine = titled("x");
  mine.assignee = "a";
  EXPECT_TRUE(add_task(b, boss, team, mine, 1)->ready.empty());
  // The boss's task took number 6, so Bob's is 7.
  EXPECT_EQ(add_task(b, bob, team, titled("y"), 1)->ready, (ReadyPairs{{"b", 7}}));
}

TEST(TaskRefs, ReadLikePeopleWriteThem) {
  for (Json ok : {Json("T7"), Json("t7"), Json("#7"), Json("T+7"), Json(" 7 "), Json(7), Json("Tt#7")})
    EXPECT_EQ(parse_task_ref(ok), 7u) << ok;
  // 4294967296 is one more than 32 bits hold. It is refused as a number and as text, where a plain
  // cast would make it 0.
  for (Json bad : {Json("T-7"), Json("seven"), Json(-7), Json(7.5), Json(), Json("T"), Json("12a"), Json(""),
                   Json(4294967296ull), Json("4294967296")})
    EXPECT_FALSE(parse_task_ref(bad)) << bad;
}

TEST(TaskRefs, BatchWaitsOnNamesEarlierTasksAndSkipsTheRest) {
  // "#1" and "#+2" count within the batch and give 11 and 12, while 2 and "T5" are board numbers.
  // "#3" and "#0" point at no earlier task. 4294967297 cut to 32 bits would wrongly read as T1, so
  // it is skipped. The order given is kept.
  Json w = Json::array({"#1", "#3", "#0", 2, "T5", -1, 1.5, nullptr, 4294967297ull, "#+2"});
  EXPECT_EQ(read_batch_waits_on(w, {11, 12}), (std::vector<uint32_t>{11, 2, 5, 12}));
}

TEST_F(Rules, MemberReferences) {
  EXPECT_EQ(resolve_member(team, " BOSS ").value(), "a");
  EXPECT_EQ(resolve_member(team, "@Mia").value(), "c");
  EXPECT_EQ(resolve_member(team, "mia").value(), "c");
  // Without a boss the word is looked up like any other name, and the error repeats it as it was
  // typed.
  EXPECT_EQ(resolve_member(team_of(""), "Boss").error(), "There is no member named 'Boss' in the team");
}

TEST_F(Rules, ModelChoiceAgainstTheCatalogue) {
  // The gaps are part of the test: opus and the codex models list no efforts, and gemini is not in
  // the catalogue at all.
  Json catalogue = {{"claude", {{{"id", "opus"}}, {{"id", "sonnet"}, {"efforts", {"low", "high"}}}}},
                    {"codex", {{{"id", "gpt-5"}}, {{"id", "gpt-5-mini"}}}}};
  auto choose = [&](std::string member, std::string model, std::string effort) {
    auto r = choose_model(catalogue, team.agents, member, model, effort);
    return r ? r->model + "|" + r->effort + "|" + r->model_ai : r.error();
  };
  // A blank model and effort mean no choice, so no member is needed yet.
  EXPECT_EQ(choose("", " ", ""), "||");
  EXPECT_EQ(choose("", "opus", ""), "Choose the member first (assignee): the model depends on the AI it runs on");
  EXPECT_EQ(choose("a", "Claude-Opus-4", "High"), "claude-opus-4|high|claude");
  // A full name starting with "claude-" passes although the catalogue lists nothing like it; the
  // short "haiku" must be one of the listed ids.
  EXPECT_EQ(choose("a", "claude-haiku-9", ""), "claude-haiku-9||claude");
  EXPECT_EQ(choose("a", "haiku", ""), "Ann runs on Claude, which offers: opus, sonnet (\"haiku\" is not one of them)");
  EXPECT_EQ(choose("a", "sonnet", "max"), "Effort \"max\" is not offered here: low, high");
  EXPECT_EQ(choose("b", "gpt-4", ""),
            "Bob runs on ChatGPT, which offers: gpt-5, gpt-5-mini (\"gpt-4\" is not one of them)");
  // With no efforts listed for a model there is nothing to check against and the word goes
  // through; sonnet has a list, so "max" was refused.
  EXPECT_EQ(choose("b", "gpt-5", "whatever"), "gpt-5|whatever|codex");
  EXPECT_EQ(choose("c", "", "low"), "Gemini has no separate effort: a model's name carries it");
  // The member is looked up by id here. A name must go through resolve_member first, or it counts
  // as no member chosen.
  EXPECT_EQ(choose("Ann", "opus", ""), "Choose the member first (assignee): the model depends on the AI it runs on");
}

}  // namespace
}  // namespace molvane::board::testing
