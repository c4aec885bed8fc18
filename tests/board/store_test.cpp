// The board file: the strict reader, the exact writer, the set-aside of a damaged file, the journal
// that makes a change lasting before the file is written again, the values of the page and the
// cloud copies, and the usage count of a task.
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "board/state.hpp"
#include "board_fixture.hpp"
#include "core/crypto.hpp"
#include "support/eventually.hpp"
#include "support/held_write.hpp"

namespace molvane::board::testing {
namespace {

using molvane::testing::eventually;
using molvane::testing::HeldClock;

TEST(BoardText, EmptyBoardIsFourLinesWithoutFinalBreak) {
  EXPECT_EQ(board_file_text(Board{}), "{\n  \"next\": 0,\n  \"tasks\": []\n}");
  EXPECT_EQ(board_compact(Board{}), R"({"next":0,"tasks":[]})");
}

TEST(BoardText, PlainTaskHasElevenKeysAndOptionalOnesAppearWhenSet) {
  Task t = make_task(3, "todo");
  EXPECT_EQ(dump_compact(task_to_json(t)),
            R"({"id":3,"title":"task 3","detail":"","status":"todo","assignee":"","deps":[],"note":"","by":"",)"
            R"("created":0,"updated":0,"checks":""})");
  t.model = "m";
  t.turns = 2;
  t.pr = true;
  t.proof = {"a.txt"};
  t.best = Best{};
  t.title = "ไทย \"q\" \x01\n";
  std::string text = dump_compact(task_to_json(t));
  EXPECT_NE(text.find(R"("title":"ไทย \"q\" \u0001\n")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("checks":"","model":"m","turns":2,"best":{"candidates":[],"attempts":[],"ask":false,)"
                      R"("winner":"","why":"","by":"","asked":false},"pr":true,"proof":["a.txt"]})"),
            std::string::npos)
      << text;
}

TEST(BoardText, HistoryIsWrittenOnlyWhenNotEmptyWithAllTenKeys) {
  Board b;
  b.history.push_back(Finished{.id = 1, .title = "x", .ts = 5});
  EXPECT_EQ(dump_compact(board_to_json(b)["history"][0]),
            R"({"id":1,"title":"x","member":"","ai":"","model":"","effort":"","turns":0,"tokens":0,"fails":0,"ts":5})");
}

TEST(BoardRead, BadDocumentsAreRefusedWhole) {
  const char* bad[] = {
      "",
      "   ",
      "\xEF\xBB\xBF{\"next\":0,\"tasks\":[]}",
      "{\"next\":0,\"tasks\":[]} x",
      "{\"next\":3.0}",
      "{\"next\":1,\"next\":2}",
      "{\"next\":-1}",
      "{\"tasks\":[{\"id\":4294967296}]}",
      "{\"tasks\":[{\"title\":null}]}",
      "{\"tasks\":[{\"turns\":\"2\"}]}",
      "{\"tasks\":[{\"turns\":2.0}]}",
      "{\"tasks\":null}",
      "{\"tasks\":[null]}",
      "{\"history\":null}",
      "{\"tasks\":[{\"deps\":[1,-2]}]}",
      "{\"tasks\":[{\"pr\":1}]}",
      "[]",
      "{\"tasks\":[{\"title\":\"\xff\"}]}",
  };
  for (const char* text : bad) EXPECT_FALSE(board_from_text(text)) << text;
}

TEST(BoardRead, OptionalKeysUnknownKeysAndNullBest) {
  auto b = board_from_text(R"({"odd":1,"tasks":[{"id":3,"best":null,"extra":{"x":1},"status":"weird"},{}]})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->next, 0u);
  ASSERT_EQ(b->tasks.size(), 2u);
  EXPECT_EQ(b->tasks[0].id, 3u);
  EXPECT_FALSE(b->tasks[0].best);
  EXPECT_EQ(b->tasks[0].status, "weird");
  EXPECT_EQ(b->tasks[1], Task{});
  std::string written = board_file_text(*b);
  EXPECT_EQ(written.find("odd"), std::string::npos);
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_EQ(written.find("best"), std::string::npos);
}

TEST(BoardRead, ValuesRoundTripAndFromJsonIsStrict) {
  Board b;
  b.next = 9;
  Task t = make_task(9, "doing", "a", {1, 2});
  t.best = Best{.candidates = {{"a", "claude", "m", "high"}}, .attempts = {{.agent = "x", .fails = 1}}, .ask = true};
  t.open_to = {"*"};
  t.tokens = 1ull << 40;
  b.tasks.push_back(t);
  b.history.push_back(Finished{.id = 2, .ts = 1});
  auto back = board_from_json(board_to_json(b));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
  auto file = board_from_text(board_file_text(b));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, b);
  EXPECT_EQ(parse_json(board_compact(b)).value(), board_to_json(b));

  EXPECT_FALSE(board_from_json(Json()));
  EXPECT_FALSE(board_from_json(Json("x")));
  EXPECT_FALSE(board_from_json(Json(3)));
  EXPECT_FALSE(board_from_json(Json{{"next", 3.0}}));
  EXPECT_FALSE(board_from_json(Json{{"next", -1}}));
  EXPECT_TRUE(board_from_json(Json::object()));
}

TEST_F(BoardTest, FileIsReadLeftAloneAndSetAsideOnlyWhenReplaced) {
  EXPECT_EQ(board_compact(board("abc")), R"({"next":0,"tasks":[]})");
  EXPECT_FALSE(fs::exists(dir / "boards"));

  for (std::string text : {"{\"next\": 3.0, \"tasks\": []}", "{\"next\":1,\"next\":1}", "\xEF\xBB\xBF{}"}) {
    ASSERT_TRUE(write_file_atomic(board_file(), text));
    EXPECT_EQ(board(), Board{}) << text;
    EXPECT_EQ(read(board_file()), text);
  }
  clock.set(1'700'000'123'000);
  Board b;
  b.next = 1;
  ASSERT_TRUE(save_board(dir, "p", b, 1'700'000'123));
  EXPECT_EQ(read(dir / "boards" / "p.broken-1700000123.json"), "\xEF\xBB\xBF{}");
  EXPECT_EQ(board().next, 1u);
  EXPECT_FALSE(fs::exists(dir / "boards" / "p.json.tmp"));
  // A readable board is simply replaced.
  ASSERT_TRUE(save_board(dir, "p", Board{}, 1'700'000'124));
  EXPECT_FALSE(fs::exists(dir / "boards" / "p.broken-1700000124.json"));
  // A second damaged board in the same second keeps its own copy beside the first.
  ASSERT_TRUE(write_file_atomic(board_file(), "{\"next\": -1}"));
  ASSERT_TRUE(save_board(dir, "p", b, 1'700'000'123));
  EXPECT_EQ(read(dir / "boards" / "p.broken-1700000123.json"), "\xEF\xBB\xBF{}");
  EXPECT_EQ(read(dir / "boards" / "p.broken-1700000123-1.json"), "{\"next\": -1}");
}

TEST_F(BoardTest, IdsThatCannotBeFileNamesHaveNoBoard) {
  ASSERT_TRUE(save_board(dir, "a.b", Board{.next = 2}, 1));
  EXPECT_TRUE(fs::exists(dir / "boards" / "a.b.json"));
  for (std::string id : std::vector<std::string>{"", ".", "..", "x/y", "x\\y", std::string("x\0y", 3), "../p"}) {
    EXPECT_FALSE(save_board(dir, id, Board{.next = 2}, 1)) << id;
    EXPECT_EQ(load_board(dir, id), Board{}) << id;
  }
  EXPECT_EQ(fs::directory_iterator(dir / "boards")->path().filename(), "a.b.json");
}

// The file's text made again only for the tasks that changed is the whole text, byte for byte.
TEST(BoardFileText, KeptTaskTextsMakeTheSameFile) {
  Task full = make_task(2, "doing", "b", {1});
  full.title = "ตรวจ \"quoted\"\nline";
  full.best = Best{.candidates = {{.member = "a"}}, .attempts = {{.agent = "x", .name = "X"}}};
  full.proof = {"a.png"};
  Board many{.next = 3, .tasks = {make_task(1, "todo"), full}};
  Board with_history = many;
  with_history.history.push_back({.id = 9, .title = "old", .member = "a"});
  const std::vector<Board> boards = {Board{}, Board{.next = 1, .tasks = {make_task(1, "todo")}}, many, with_history};
  TaskTexts texts;
  for (const auto& b : boards) {
    EXPECT_EQ(board_file_text(b, texts), board_file_text(b));
    Board changed = b;
    if (!changed.tasks.empty()) changed.tasks.back().note = "changed";
    EXPECT_EQ(board_file_text(changed, texts), board_file_text(changed));
    EXPECT_EQ(texts.size(), changed.tasks.size());
  }
}

TEST_F(BoardTest, UsageCountsTurnsAndTokensOnlyForTasksOnTheBoard) {
  Board b;
  b.tasks.push_back(make_task(1, "doing", "b"));
  b.tasks[0].updated = 77;
  store(b);
  add_task_usage(*state, "p", 2, 10);
  EXPECT_EQ(board_events(), 0u);
  add_task_usage(*state, "p", 1, 0);
  EXPECT_EQ(board_events(), 1u);
  auto t = board().tasks[0];
  EXPECT_EQ(t.turns, 1u);
  EXPECT_EQ(t.tokens, 0u);
  EXPECT_EQ(t.updated, 77u);
  auto payload = recorder.payloads("board_change").back();
  EXPECT_EQ(payload["team"], "p");
  EXPECT_EQ(payload["tasks"], Json::array({task_to_json(board().tasks[0])}));
}

// What the page says of a task worked on but not moved: who ran its last turn, when that ended, and
// how many turns in a row left it as it was. A turn during which the task changed starts again.
TEST_F(BoardTest, UsageRecordsTurnsThatLeftTheTaskAsItWas) {
  Board b;
  b.tasks.push_back(make_task(1, "doing", "korn"));
  b.tasks[0].updated = 1000;
  store(b);
  struct Case {
    uint64_t started;
    std::optional<uint64_t> updated_meanwhile;
    int64_t ended;
    uint32_t quiet;
  };
  const std::vector<Case> cases = {
      {2000, std::nullopt, 2700, 1},                              // nothing changed it
      {3000, std::nullopt, 3700, 2}, {4000, 4500, 4700, 0},       // changed during the turn (a move, an update)
      {5000, std::nullopt, 5700, 1}, {0, std::nullopt, 6000, 0},  // a turn of unknown start counts as changing it
  };
  for (const auto& c : cases) {
    clock.set(c.ended);
    if (c.updated_meanwhile) {
      Board now = board();
      now.tasks[0].updated = *c.updated_meanwhile;
      store(now);
    }
    add_task_usage(*state, "p", 1, 5, {.member = "korn", .started = c.started});
    const Task t = board().tasks[0];
    EXPECT_EQ(t.quiet_turns, c.quiet) << c.started;
    EXPECT_EQ(t.worked_by, "korn");
    EXPECT_EQ(t.worked_at, static_cast<uint64_t>(c.ended));
  }
  // The record travels with the task to the page and back from the file.
  Json sent = recorder.payloads("board_change").back()["tasks"][0];
  EXPECT_EQ(sent["worked_by"], "korn");
  EXPECT_EQ(sent["worked_at"], 6000u);
  EXPECT_FALSE(sent.contains("quiet_turns"));
  Board again = board();
  again.tasks[0].quiet_turns = 3;
  auto read_back = board_from_json(board_to_json(again));
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ(*read_back, again);
}

TEST_F(BoardTest, TwoThreadsAddingUsageLoseNothing) {
  Board b;
  b.tasks.push_back(make_task(1, "doing", "b"));
  store(b);
  auto work = [this] {
    for (int i = 0; i < 100; ++i) add_task_usage(*state, "p", 1, 3);
  };
  std::thread one(work), two(work);
  one.join();
  two.join();
  EXPECT_EQ(board().tasks[0].turns, 200u);
  EXPECT_EQ(board().tasks[0].tokens, 600u);
}

TEST_F(BoardTest, PutBoardStoresAsGivenAndSendsIt) {
  Board b;
  b.next = 1;
  b.tasks.push_back(make_task(5, "odd"));
  ASSERT_TRUE(put_board(*state, "p", b));
  EXPECT_EQ(board(), b);
  EXPECT_EQ(board_events(), 1u);
  EXPECT_FALSE(put_board(*state, "..", b));
  EXPECT_EQ(board_events(), 1u);
}

TEST_F(BoardTest, TheNewerBoardWinsTwoRacingSavesAndNoLockIsHeldWhileOneWrites) {
  Board old{.next = 1};
  store(old);
  auto held = std::make_shared<HeldClock>();
  facts_of(*state).clock = held;
  Board first{.next = 2}, second{.next = 3};
  first.tasks.push_back(make_task(1, "todo"));
  second.tasks.push_back(make_task(1, "doing", "b"));

  held->arm();  // the first save reads the time for its write with its copy taken: it stops there
  std::thread writer([&] { EXPECT_TRUE(put_board(*state, "p", first)); });
  held->wait_held();
  // Meanwhile the project's store takes a change and hands it to the running writer; its caller
  // waits for the write that holds it.
  std::atomic<bool> second_back = false;
  Result<void> second_saved = ok();
  std::thread waiter([&] {
    second_saved = put_board(*state, "p", second);
    second_back = true;
  });
  while (current_board(*state, "p") != second) std::this_thread::yield();
  EXPECT_EQ(board(), old);  // neither is on disk yet
  EXPECT_FALSE(second_back);
  held->release();
  writer.join();
  waiter.join();
  EXPECT_TRUE(second_saved) << second_saved.error();
  EXPECT_EQ(read(board_file()), board_file_text(second));
  EXPECT_EQ(current_board(*state, "p"), second);
}

TEST_F(BoardTest, TheStoreReadsTheFileAgainWhenItChangedUnderIt) {
  Board b;
  b.tasks.push_back(make_task(1, "doing", "b"));
  store(b);
  add_task_usage(*state, "p", 1, 5);
  EXPECT_EQ(current_board(*state, "p").tasks[0].turns, 1u);
  // Another writer (a hand edit, a copy put back) replaces the file: the next change starts there.
  b.tasks[0].tokens = 100;
  store(b);
  add_task_usage(*state, "p", 1, 5);
  EXPECT_EQ(board().tasks[0].turns, 1u);
  EXPECT_EQ(board().tasks[0].tokens, 105u);
  ASSERT_TRUE(write_file_atomic(board_file(), "not a board"));
  EXPECT_EQ(current_board(*state, "p"), Board{});
}

// ---- the journal: a change lasts once its line is synced; the file is written whole behind

class BoardJournalTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    add_project("a");
    Board b{.next = 13};
    for (uint32_t i = 1; i <= 12; ++i) b.tasks.push_back(make_task(i, "todo", "b"));
    store(b);
  }
  fs::path journal_file() { return dir / "boards" / "p.journal"; }
  void note(uint32_t id, const std::string& text) {
    auto answer = serve_tasks(*state, "p", "a", Json{{"action", "update"}, {"id", task_code(id)}, {"note", text}});
    ASSERT_TRUE(answer) << answer.error();
  }
  // The data folder as a kill of the desk now would leave it, in a folder of its own.
  fs::path disk_now(const std::string& name) {
    fs::path copy = dir / name;
    fs::create_directories(copy);
    fs::copy(dir / "boards", copy / "boards", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return copy;
  }
};

TEST_F(BoardJournalTest, AnsweredChangeIsThereAfterAKillBeforeTheFileIsWritten) {
  const std::string before = read(board_file());
  note(5, "half done");
  note(7, "started");
  const Board now = current_board(*state, "p");
  EXPECT_EQ(find_task(now, 5)->note, "half done");

  fs::path killed = disk_now("killed");
  EXPECT_EQ(read(killed / "boards" / "p.json"), before);  // the file is not written again per change
  EXPECT_NE(read(killed / "boards" / "p.journal"), "");
  EXPECT_EQ(load_board(killed, "p"), now);
  // A start there reads the same through its store, and its next change goes on from it.
  state_of(*state).stores.lock()->erase("p");
  EXPECT_EQ(current_board(*state, "p"), now);
  note(9, "next");
  EXPECT_EQ(find_task(board(), 9)->note, "next");
  EXPECT_EQ(find_task(board(), 5)->note, "half done");
}

TEST_F(BoardJournalTest, ATornLastLineIsPassedOverAndTheRestApplied) {
  note(5, "kept");
  const Board now = current_board(*state, "p");
  const std::string journal = read(journal_file());
  // A line cut short by the kill, and one cut right after its braces began.
  for (std::string torn : {R"({"seq":99,"next":13,"tasks":[{"id":5,"note":"lost")", "{"}) {
    ASSERT_TRUE(write_file_atomic(journal_file(), journal + torn));
    EXPECT_EQ(load_board(dir, "p"), now) << torn;
  }
  // The next change is not appended behind the torn line (it would be lost in it): the file is
  // written whole and the journal cut.
  state_of(*state).stores.lock()->erase("p");
  note(6, "after the kill");
  EXPECT_EQ(read(journal_file()), "");
  const Board after = current_board(*state, "p");
  EXPECT_EQ(find_task(after, 5)->note, "kept");
  EXPECT_EQ(find_task(after, 6)->note, "after the kill");
  EXPECT_EQ(board(), after);
  EXPECT_EQ(read(board_file()), board_file_text(after));
}

// Every point a whole write behind can stop at leaves a file and journal that give the board, and
// replaying what the file holds already changes nothing.
TEST_F(BoardJournalTest, EveryStopOfTheWholeWriteGivesTheBoardAndReplayTwiceChangesNothing) {
  const std::string old_file = read(board_file());
  note(3, "one");
  note(4, "two");
  const std::string journal = read(journal_file());
  const Board two = current_board(*state, "p");
  ASSERT_TRUE(settle_board(*state, "p"));
  const std::string new_file = read(board_file());
  EXPECT_EQ(new_file, board_file_text(two));  // byte for byte what a whole write gives
  EXPECT_EQ(read(journal_file()), "");
  note(8, "three");
  const std::string after = read(journal_file());  // names the new text, then the third change
  const Board three = current_board(*state, "p");
  const uint64_t seq = replay_journal(old_file, journal).seq;
  const std::string marker = dump_compact(Json{{"base", sha256_hex(new_file)}, {"seq", seq}}) + "\n";
  const std::string third = after.substr(after.find('\n') + 1);

  struct Case {
    const char* stop;
    std::string file, journal;
    const Board& gives;
  };
  const std::vector<Case> cases = {
      {"before the whole write", old_file, journal, two},
      {"its text named, the file not moved", old_file, journal + marker, two},
      {"the file moved, the journal not cut", new_file, journal + marker, two},
      {"cut", new_file, "", two},
      {"a change after it, the file not moved", old_file, journal + marker + third, three},
      {"a change after it, the file moved", new_file, journal + marker + third, three},
      {"a change after it, cut", new_file, after, three},
  };
  for (const auto& c : cases) {
    Replayed once = replay_journal(c.file, c.journal);
    EXPECT_EQ(once.board, c.gives) << c.stop;
    EXPECT_TRUE(once.clean) << c.stop;
    // The journal again over what it gave, written whole: nothing more changes.
    EXPECT_EQ(replay_journal(board_file_text(once.board), c.journal).board, c.gives) << c.stop;
    ASSERT_TRUE(write_file_atomic(board_file(), c.file));
    ASSERT_TRUE(write_file_atomic(journal_file(), c.journal));
    EXPECT_EQ(load_board(dir, "p"), c.gives) << c.stop;
    EXPECT_EQ(load_board(dir, "p"), c.gives) << c.stop;
  }
  // Another text in the file (a hand edit, a copy put back): the journal's changes are not its own.
  ASSERT_TRUE(write_file_atomic(board_file(), board_file_text(Board{.next = 40})));
  EXPECT_EQ(load_board(dir, "p"), Board{.next = 40});
}

TEST_F(BoardJournalTest, ManyChangesAreWrittenIntoTheFileBehind) {
  Board b = board();
  for (int i = 0; i < 256; ++i) add_task_usage(*state, "p", 1, 1);
  b.tasks[0].turns = 256;
  b.tasks[0].tokens = 256;
  b.tasks[0].worked_at = static_cast<uint64_t>(clock.now_ms());
  // The state's file writer takes the journal into the file and cuts it, no caller waiting on it.
  eventually([&] { return read(journal_file()) == ""; }, std::chrono::seconds(60));
  EXPECT_EQ(read(journal_file()), "");
  EXPECT_EQ(board(), b);
  EXPECT_EQ(read(board_file()), board_file_text(b));
}

// A whole write behind that cuts the journal empty while a change's line is on its way: the line
// must still follow a line naming the file it builds on, or a kill then loses it.
TEST_F(BoardJournalTest, AChangeAnsweredWhileTheJournalIsCutLastsThrough) {
  std::atomic<bool> done{false};
  std::mutex between;  // the copy below is taken between two whole writes, never inside one
  std::atomic<bool> copying{false};
  std::thread behind([&] {
    while (!done) {
      {
        std::lock_guard g(between);
        (void)settle_board(*state, "p");
      }
      while (copying) std::this_thread::yield();
    }
  });
  std::string lost;
  for (int i = 0; i < 300 && lost.empty(); ++i) {
    const std::string text = "n" + std::to_string(i);
    note(static_cast<uint32_t>(1 + i % 12), text);
    // The folder as a kill would leave it now: the answered change is there.
    copying = true;
    std::lock_guard g(between);
    copying = false;
    fs::path copy = dir / "copy";
    fs::remove_all(copy);
    fs::create_directories(copy / "boards");
    for (const char* name : {"p.json", "p.journal"})
      if (fs::exists(dir / "boards" / name)) fs::copy_file(dir / "boards" / name, copy / "boards" / name);
    if (find_task(load_board(copy, "p"), static_cast<uint32_t>(1 + i % 12))->note != text) lost = text;
  }
  done = true;
  behind.join();
  EXPECT_EQ(lost, "");
  fs::remove_all(dir / "copy");
}

// A full disk: a line that does not go in answers a failure, and what lasts is what was answered.
TEST_F(BoardJournalTest, AChangeWhoseLineDoesNotFitAnswersAFailure) {
  note(5, "kept");
  const Board kept = current_board(*state, "p");
  struct sigaction ignore{}, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = fs::file_size(journal_file()) + 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The first line is cut short; the next is written whole, which does not fit either.
  std::vector<bool> answered;
  for (const char* text : {"first lost", "second lost"})
    answered.push_back(
        serve_tasks(*state, "p", "a", Json{{"action", "update"}, {"id", task_code(6)}, {"note", text}}).has_value());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_EQ(answered, (std::vector<bool>{false, false}));
  EXPECT_EQ(load_board(dir, "p"), kept);
  EXPECT_EQ(current_board(*state, "p"), kept);
  note(7, "room again");
  EXPECT_EQ(find_task(load_board(dir, "p"), 7)->note, "room again");
  EXPECT_EQ(find_task(load_board(dir, "p"), 6)->note, find_task(kept, 6)->note);
  EXPECT_EQ(find_task(load_board(dir, "p"), 5)->note, "kept");
}

TEST_F(BoardJournalTest, AJournalThatIsALinkIsNeitherReadNorWrittenThrough) {
  fs::path outside = dir / "outside.txt";
  // What the link leads to would change T5 if it were read.
  const std::string text = read(board_file());
  const std::string lure = dump_compact(Json{{"base", sha256_hex(text)}, {"seq", 0}}) + "\n" +
                           dump_compact(Json{{"seq", 1},
                                             {"next", 13},
                                             {"tasks", Json::array({task_to_json(make_task(5, "done"))})},
                                             {"removed", Json::array()}}) +
                           "\n";
  ASSERT_TRUE(write_file_atomic(outside, lure));
  fs::create_symlink(outside, journal_file());
  EXPECT_EQ(find_task(load_board(dir, "p"), 5)->status, "todo");
  EXPECT_EQ(find_task(current_board(*state, "p"), 5)->status, "todo");
  note(5, "not through the link");
  EXPECT_EQ(read(outside), lure);
  EXPECT_FALSE(fs::is_symlink(journal_file()));
  EXPECT_EQ(find_task(board(), 5)->note, "not through the link");
  EXPECT_EQ(find_task(board(), 5)->status, "todo");
}

}  // namespace
}  // namespace molvane::board::testing
