#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <set>

#include "runner/log.hpp"
#include "runner/state.hpp"
#include "runner_fixture.hpp"
#include "support/no_descriptors.hpp"

namespace molvane::runner::testing {
namespace {

using QueueTest = RunnerTest;

runner::Inbox msg(std::string from, std::string text, bool wake, uint64_t id, uint64_t at = 5) {
  runner::Inbox m;
  m.from = std::move(from);
  m.text = std::move(text);
  m.wake = wake;
  m.id = id;
  m.at = at;
  return m;
}

TEST_F(QueueTest, PendingLayout) {
  save_pending(*state);
  EXPECT_EQ(read(dir / "pending.json"), "{}");

  {
    auto runs = runner::state_of(*state).runs.lock();
    auto& run = (*runs)["t1/a"];
    run.running = true;
    run.batch = {msg("system", "sys", true, 1), msg("you", "do it", true, 2)};
    run.queue = {msg("system", "later", true, 3)};
    run.queue.back().resumed = false;
    (*runs)["t1/b"].batch = {msg("system", "only system", true, 4)};
    (*runs)["t1/idle"];  // neither batch nor queue: left out
    runner::Inbox full = msg("Name-b", "สวัสดี \"x\"", false, 0, 9);
    full.hop = 3;
    full.attachments = {"a.png"};
    full.task = 4;
    full.news = true;
    full.news_secs = 120;
    (*runs)["t2/c"].queue = {full, msg("you", "plain", true, 0, 7)};
    (*runs)["t2/c"].queue.back().record = 41;
  }
  save_pending(*state);
  EXPECT_EQ(
      read(dir / "pending.json"),
      R"({"t1/a":[{"from":"you","text":"do it","hop":0,"wake":true,"resumed":true,"attachments":[],"at":5,"id":2},)"
      R"({"from":"system","text":"later","hop":0,"wake":true,"resumed":false,"attachments":[],"at":5,"id":3}],)"
      R"("t1/b":[],)"
      R"("t2/c":[{"from":"Name-b","text":"สวัสดี \"x\"","hop":3,"wake":false,"resumed":false,"attachments":["a.png"],)"
      R"("task":4,"at":9,"news":true,"news_secs":120},)"
      R"({"from":"you","text":"plain","hop":0,"wake":true,"resumed":false,"attachments":[],"at":7,"record":41}]})");
  EXPECT_FALSE(fs::exists(dir / "pending.json.tmp"));

  // Reading it back gives the same messages (defaults for the keys left out).
  auto back = read_pending_text(read(dir / "pending.json"));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ((*back)["t2/c"].size(), 2u);
  const auto& m = (*back)["t2/c"][0];
  EXPECT_EQ(m.hop, 3u);
  EXPECT_EQ(m.task, 4u);
  EXPECT_EQ(m.news_secs, 120u);
  EXPECT_TRUE(m.news);
  EXPECT_EQ(m.attachments, std::vector<std::string>{"a.png"});
  EXPECT_EQ((*back)["t2/c"][1].id, 0u);
  EXPECT_EQ((*back)["t2/c"][1].record, 41u);
  EXPECT_EQ(m.record, 0u);
}

TEST_F(QueueTest, ReadingPendingIsAllOrNothing) {
  std::string good = R"({"from":"you","text":"x","hop":0,"wake":true})";
  struct Case {
    std::string text;
    bool reads;
  };
  std::vector<Case> cases = {
      {"{\"t/a\":[" + good + "]}", true},
      {R"({"t/a":[{"from":"you","text":"x","hop":0,"wake":true,"extra":{"k":[1]}}]})", true},
      {"{\"t/a\":[" + good + "],\"t/b\":[{\"from\":\"you\",\"text\":\"x\",\"wake\":true}]}", false},  // no hop
      {R"({"t/a":[{"from":"you","text":"x","hop":0,"wake":true,"wake":false}]})", false},
      {R"({"t/a":[{"from":"you","text":"x","hop":1.0,"wake":true}]})", false},
      {R"({"t/a":[{"from":"you","text":"x","hop":-1,"wake":true}]})", false},
      {R"({"t/a":[{"from":"you","text":"x","hop":4294967296,"wake":true}]})", false},
      {R"({"t/a":[{"from":"you","text":"x","hop":0,"wake":true,"resumed":null}]})", false},
      {R"({"t/a":[{"from":"you","text":"x","hop":0,"wake":true,"attachments":[1]}]})", false},
      {"{\"t/a\":[" + good + "]} x", false},
      {R"({"t/a":{}})", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_pending_text(c.text).has_value(), c.reads) << c.text;
}

TEST_F(QueueTest, NothingIsWrittenOnceClosingHasBegun) {
  add_team(*state, "t1", {"a"});
  post_message(*state, "t1", "a", new_inbox(*state, "you", "first", Wake::no));
  std::string before = read(dir / "pending.json");
  facts_of(*state).closing.store(true);
  post_message(*state, "t1", "a", new_inbox(*state, "you", "second", Wake::no));
  EXPECT_EQ(read(dir / "pending.json"), before);
}

TEST_F(QueueTest, FailedWriteKeepsTheOldFileAndSaysSo) {
  add_team(*state, "t1", {"a"});
  post_message(*state, "t1", "a", new_inbox(*state, "you", "first", Wake::no));
  std::string before = read(dir / "pending.json");
  // A folder where the temporary file must go makes the write fail.
  fs::create_directory(dir / "pending.json.tmp");
  ::testing::internal::CaptureStderr();
  post_message(*state, "t1", "a", new_inbox(*state, "you", "second", Wake::no));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read(dir / "pending.json"), before);
  EXPECT_TRUE(err.starts_with("save pending: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(QueueTest, PostedMessageIsSavedBeforeTheKick) {
  add_team(*state, "t1", {"a"});
  std::string seen_at_turn;
  seams->turn_runner = [&](WorkerStart) { seen_at_turn = read(dir / "pending.json"); };
  runner::Inbox m = new_inbox(*state, "you", "hello", Wake::yes);
  uint64_t id = m.id;
  post_message(*state, "t1", "a", m);
  run_spawned(ThreadKind::worker);
  auto saved = read_pending_text(seen_at_turn);
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ((*saved)["t1/a"].size(), 1u);
  EXPECT_EQ((*saved)["t1/a"][0].id, id);
  EXPECT_TRUE((*saved)["t1/a"][0].resumed);
}

TEST_F(QueueTest, MessageIdsAreUniqueAndStartAtTheClock) {
  uint64_t a = new_inbox(*state, "you", "x", Wake::yes).id;
  uint64_t b = new_inbox(*state, "you", "y", Wake::yes).id;
  EXPECT_NE(a, b);
  EXPECT_GE(a, 1'700'000'000'000ull * 1000);
  EXPECT_EQ(system_inbox(*state, "z").from, "system");
}

TEST_F(QueueTest, TeamBusy) {
  add_team(*state, "t1", {"a"});
  EXPECT_FALSE(team_busy(*state, "t1"));
  post_message(*state, "t1", "a", new_inbox(*state, "Name-b", "no wake", Wake::no));
  EXPECT_FALSE(team_busy(*state, "t1"));
  post_message(*state, "t1", "a", new_inbox(*state, "Name-b", "wake, gathering", Wake::yes));
  EXPECT_TRUE(team_busy(*state, "t1"));
  EXPECT_FALSE(team_busy(*state, "t"));  // a prefix of another project is not that project
}

TEST_F(QueueTest, ResumeTakesUpWhatStillExists) {
  add_team(*state, "t1", {"a", "b"});
  ASSERT_TRUE(write_file_atomic(
      dir / "pending.json",
      R"({"t1/a":[{"from":"you","text":"one","hop":0,"wake":true,"resumed":true,"attachments":[],"at":1,"id":11},)"
      R"({"from":"Name-b","text":"two","hop":2,"wake":true,"resumed":false,"attachments":[],"at":2,"id":12}],)"
      R"("gone/a":[{"from":"you","text":"x","hop":0,"wake":true,"attachments":[],"at":1}],)"
      R"("t1/gone":[{"from":"you","text":"x","hop":0,"wake":true,"attachments":[],"at":1}],)"
      R"("t1/b":[],)"  // a cut batch of the desk's own messages only: nothing to pick up
      R"("nokey":[{"from":"you","text":"x","hop":0,"wake":true,"attachments":[],"at":1}]})"));
  resume_pending(*state);
  auto turns = started_turns();
  ASSERT_EQ(turns.size(), 1u);
  ASSERT_EQ(turns[0].batch.size(), 2u);
  EXPECT_EQ(turns[0].batch[0].text, "one");
  EXPECT_EQ(turns[0].batch[1].text, "two");
  EXPECT_EQ(turns[0].member.id, "a");
  auto events = recorder.payloads("event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "info");
  EXPECT_EQ(events[0]["agent"], "a");
  EXPECT_EQ(dump_compact(events[0]["data"]), "{}");
  EXPECT_EQ(runner::state_of(*state).runs.lock()->count("gone/a"), 0u);
}

// The desk died after a's answer was logged and before pending.json lost its batch: the log's record
// of the answer keeps the batch from running again, and the file is saved without it. b's batch, whose
// answer names only its first message, runs its second; a message merely queued always runs.
TEST_F(QueueTest, ABatchWhoseAnswerIsLoggedIsNotTakenUpAgain) {
  add_team(*state, "t1", {"a", "b", "c"});
  fs::create_directories(facts_of(*state).logs_dir);
  ASSERT_TRUE(write_file_atomic(
      facts_of(*state).logs_dir / "t1.jsonl",
      R"({"id":1,"ts":1,"team":"t1","agent":"a","kind":"text","text":"done","data":{}})"
      "\n"
      R"({"id":2,"ts":1,"team":"t1","agent":"a","kind":"usage","text":"","data":{"turns":1,"answered":[11,12]}})"
      "\n"
      R"({"id":3,"ts":1,"team":"t1","agent":"b","kind":"usage","text":"","data":{"answered":[21,31]}})"
      "\n"
      R"({"id":4,"ts":1,"team":"t1","agent":"c","kind":"text","text":"\"answered\":[31]","data":{}})"
      "\n"));
  const auto saved = [](uint64_t id, bool resumed) {
    return fmt::format(
        R"({{"from":"you","text":"m{}","hop":0,"wake":true,"resumed":{},"attachments":[],"at":1,"id":{}}})", id,
        resumed, id);
  };
  ASSERT_TRUE(write_file_atomic(dir / "pending.json", "{\"t1/a\":[" + saved(11, true) + "," + saved(12, true) +
                                                          "],\"t1/b\":[" + saved(21, true) + "," + saved(22, true) +
                                                          "],\"t1/c\":[" + saved(31, true) + "]}"));
  hold_pending_saves(*state);
  resume_pending(*state);

  auto turns = started_turns();
  ASSERT_EQ(turns.size(), 2u);
  std::map<std::string, std::vector<uint64_t>> ran;
  for (const auto& t : turns)
    for (const auto& m : t.batch) ran[t.member.id].push_back(m.id);
  EXPECT_EQ(ran, (std::map<std::string, std::vector<uint64_t>>{{"b", {22}}, {"c", {31}}}));
  std::set<std::string> told;
  for (const auto& e : recorder.payloads("event"))
    if (e["kind"] == "info") told.insert(e["agent"].get<std::string>());
  EXPECT_EQ(told, (std::set<std::string>{"b", "c"}));
  const std::string file = read(dir / "pending.json");
  for (const char* gone : {"\"m11\"", "\"m12\"", "\"m21\""}) EXPECT_EQ(file.find(gone), std::string::npos) << file;
}

// While config.json could not be read, the members it hides keep their saved messages in the file
// as they were; a readable configuration that lacks them drops them.
TEST_F(QueueTest, MessagesOfMembersAnUnreadableConfigHidesStayInTheFile) {
  const std::string hidden =
      R"([{"from":"you","text":"keep me","hop":0,"wake":true,"resumed":true,"attachments":[],"at":1,"id":11,"later":1}])";
  add_team(*state, "t1", {"a"});
  for (bool damaged : {true, false}) {
    facts_of(*state).config_damaged = damaged;
    runner::state_of(*state).unseen_pending.lock()->clear();
    ASSERT_TRUE(write_file_atomic(dir / "pending.json", R"({"t9/x":)" + hidden + "}"));
    hold_pending_saves(*state);
    resume_pending(*state);
    post_message(*state, "t1", "a", new_inbox(*state, "you", "new", Wake::no));
    auto saved = parse_json(read(dir / "pending.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["t1/a"].size(), 1u);
    EXPECT_EQ(saved->contains("t9/x"), damaged) << saved->dump();
    if (damaged) EXPECT_EQ((*saved)["t9/x"], parse_json(hidden).value());
    EXPECT_TRUE(started_turns().empty());
    runner::state_of(*state).runs.lock()->clear();
  }
}

TEST_F(QueueTest, ResumeOfABrokenFileDoesNothing) {
  add_team(*state, "t1", {"a"});
  std::string broken = R"({"t1/a":[{"from":"you","text":"x","wake":true}]})";
  ASSERT_TRUE(write_file_atomic(dir / "pending.json", broken));
  ::testing::internal::CaptureStderr();
  resume_pending(*state);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(started_turns().empty());
  EXPECT_TRUE(recorder.payloads("event").empty());
}

// A damaged pending.json is set aside under its own name before anything can replace it, and a
// copy set aside earlier in the same second is never overwritten.
TEST_F(QueueTest, DamagedPendingIsKeptAsideAndNeverReplaced) {
  const std::string good = R"({"from":"you","text":"x","hop":0,"wake":true,"attachments":[],"at":1,"id":11})";
  const std::vector<std::string> damaged = {
      "{\"t1/a\":[" + good.substr(0, 30),                               // cut off
      "\xEF\xBB\xBF{\"t1/a\":[" + good + "]}",                          // a byte-order mark
      R"({"t1/a":[{"from":"you","text":"x","hop":0.0,"wake":true}]})",  // 0.0 for an integer
  };
  add_team(*state, "t1", {"a"});
  const std::string secs = std::to_string(clock.now_ms() / 1000);
  const fs::path first = dir / ("pending.broken-" + secs + ".json");
  for (size_t i = 0; i < damaged.size(); ++i) {
    ASSERT_TRUE(write_file_atomic(dir / "pending.json", damaged[i]));
    hold_pending_saves(*state);
    ::testing::internal::CaptureStderr();
    resume_pending(*state);
    std::string err = ::testing::internal::GetCapturedStderr();
    fs::path kept = i == 0 ? first : dir / ("pending.broken-" + secs + "-" + std::to_string(i) + ".json");
    EXPECT_EQ(read(kept), damaged[i]) << i;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(kept.filename().string()), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir / "pending.json")) << i;
    // The next save writes a new file; what was kept stays as it was.
    post_message(*state, "t1", "a", new_inbox(*state, "you", "later", Wake::no));
    EXPECT_NE(read(dir / "pending.json").find("later"), std::string::npos);
    EXPECT_EQ(read(first), damaged[0]);
    runner::state_of(*state).runs.lock()->clear();
  }
  EXPECT_TRUE(started_turns().empty());
}

using molvane::testing::NoFreeDescriptors;

// A pending.json that is there but does not read (a folder in its place, no descriptor left) is
// neither taken for empty nor written over; a later save reads it again, and once it reads its
// messages come back ahead of those posted meanwhile.
TEST_F(QueueTest, PendingThatDoesNotReadIsNotWrittenOverAndIsTakenUpLater) {
  const std::string saved =
      R"({"t1/a":[{"from":"you","text":"saved","hop":0,"wake":false,"attachments":[],"at":1,"id":11}]})";
  add_team(*state, "t1", {"a"});
  for (bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "a folder" : "no descriptor");
    if (folder)
      fs::create_directory(dir / "pending.json");
    else
      ASSERT_TRUE(write_file_atomic(dir / "pending.json", saved));
    hold_pending_saves(*state);
    ::testing::internal::CaptureStderr();
    if (folder) {
      resume_pending(*state);
    } else {
      NoFreeDescriptors none;
      resume_pending(*state);
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("pending.json could not be read"), std::string::npos) << err;
    post_message(*state, "t1", "a", new_inbox(*state, "you", "during", Wake::no));
    if (folder) {
      EXPECT_TRUE(fs::is_directory(dir / "pending.json"));
      fs::remove(dir / "pending.json");
      ASSERT_TRUE(write_file_atomic(dir / "pending.json", saved));
    }
    post_message(*state, "t1", "a", new_inbox(*state, "you", "after", Wake::no));
    const std::string now = read(dir / "pending.json");
    ASSERT_NE(now.find("saved"), std::string::npos) << now;
    EXPECT_LT(now.find("saved"), now.find("during")) << now;
    EXPECT_LT(now.find("during"), now.find("after")) << now;
    runner::state_of(*state).runs.lock()->clear();
    fs::remove(dir / "pending.json");
  }
}

// Still unread when the desk closes: the file is kept beside under its own name and this run's
// messages are written.
TEST_F(QueueTest, PendingStillUnreadAtExitIsKeptAside) {
  add_team(*state, "t1", {"a"});
  const std::string saved =
      R"({"t1/a":[{"from":"you","text":"saved","hop":0,"wake":false,"attachments":[],"at":1,"id":11}]})";
  ASSERT_TRUE(write_file_atomic(dir / "pending.json", saved));
  hold_pending_saves(*state);
  ::testing::internal::CaptureStderr();
  {
    NoFreeDescriptors none;
    resume_pending(*state);
  }
  {
    // The reading fails once more at exit.
    NoFreeDescriptors none;
    save_last_pending(*state);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  const fs::path kept = dir / ("pending.broken-" + std::to_string(clock.now_ms() / 1000) + ".json");
  EXPECT_EQ(read(kept), saved) << err;
  EXPECT_NE(err.find("kept aside as " + kept.filename().string()), std::string::npos) << err;
}

TEST_F(QueueTest, EarlyPostsDoNotReplaceTheSavedMessages) {
  add_team(*state, "t1", {"a"});
  ASSERT_TRUE(write_file_atomic(
      dir / "pending.json",
      R"({"t1/a":[{"from":"Name-b","text":"saved","hop":0,"wake":false,"attachments":[],"at":1,"id":11}]})"));
  hold_pending_saves(*state);
  // A long-lived thread posts before the start-up step has run.
  post_message(*state, "t1", "a", new_inbox(*state, "Name-b", "early", Wake::no));
  EXPECT_NE(read(dir / "pending.json").find("saved"), std::string::npos);
  resume_pending(*state);
  std::string now = read(dir / "pending.json");
  EXPECT_LT(now.find("saved"), now.find("early")) << now;
  auto runs = runner::state_of(*state).runs.lock();
  ASSERT_EQ((*runs)["t1/a"].queue.size(), 2u);
}

// ---- a crash between posting and the turn --------------------------------------------------------

// In a child: builds its own state on `dir` with the test's clock and runner seams, does `work`,
// tells the parent through the pipe and waits to be killed.
pid_t crash_child(const fs::path& dir, const std::shared_ptr<Clock>& clock, const std::shared_ptr<Seams>& seams,
                  const std::function<void(app::AppState&)>& work, int& read_end) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto s = app::load_app_state(dir, {.emitter = nullptr, .clock = clock, .launcher = nullptr});
    if (!s) ::_exit(3);
    app::facts_of(**s).runner_seams = seams;
    work(**s);
    char ok = 'k';
    (void)!::write(fds[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  read_end = fds[0];
  return pid;
}

void kill_when_ready(pid_t pid, int read_end) {
  char c = 0;
  ASSERT_EQ(::read(read_end, &c, 1), 1);
  ::close(read_end);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
}

TEST_F(QueueTest, KilledDeskTakesTheWorkUpAgainOnce) {
  add_team(*state, "t1", {"a", "b"}, 30);
  app::persist_config(*state);
  state.reset();

  int read_end = -1;
  pid_t pid = crash_child(
      dir, clock_owner, seams,
      [&](app::AppState& s) {
        // b is mid-turn on the owner's message, with a teammate's message waiting behind it; a has
        // a teammate's message still gathering.
        post_message(s, "t1", "b", new_inbox(s, "you", "build the page", Wake::yes));  // the worker never runs
        post_message(s, "t1", "b", new_inbox(s, "Name-a", "here is the API", Wake::yes));
        post_message(s, "t1", "a", new_inbox(s, "Name-b", "review please", Wake::yes));
      },
      read_end);
  kill_when_ready(pid, read_end);

  auto saved = read_pending_text(read(dir / "pending.json"));
  ASSERT_TRUE(saved.has_value()) << read(dir / "pending.json");
  ASSERT_EQ((*saved)["t1/b"].size(), 2u);
  ASSERT_EQ((*saved)["t1/a"].size(), 1u);
  uint64_t owner_id = (*saved)["t1/b"][0].id;
  uint64_t mate_id = (*saved)["t1/b"][1].id;
  uint64_t later_id = (*saved)["t1/a"][0].id;
  EXPECT_EQ((*saved)["t1/b"][0].text, "build the page");
  EXPECT_TRUE((*saved)["t1/b"][0].resumed);
  EXPECT_FALSE((*saved)["t1/b"][1].resumed);

  // The restart.
  state = load();
  hold_pending_saves(*state);
  resume_pending(*state);
  auto turns = started_turns();
  // b resumes at once (its batch was interrupted), with the waiting message behind it; a's
  // teammate message is due only after gathering, so it is scheduled.
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].member.id, "b");
  ASSERT_EQ(turns[0].batch.size(), 2u);
  EXPECT_EQ(turns[0].batch[0].id, owner_id);
  EXPECT_EQ(turns[0].batch[1].id, mate_id);
  EXPECT_EQ(spawned_count(ThreadKind::delayed_kick), 1u);

  finish_turn(*state, "t1", "b");
  clock.advance(30'000'000);  // long past every gathering delay
  run_spawned(ThreadKind::delayed_kick);
  turns = started_turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1].member.id, "a");
  ASSERT_EQ(turns[1].batch.size(), 1u);
  EXPECT_EQ(turns[1].batch[0].id, later_id);
  finish_turn(*state, "t1", "a");

  // Each message ran exactly once and nothing is left.
  EXPECT_EQ(started_turns().size(), 2u);
  EXPECT_EQ(read(dir / "pending.json"), "{}");
}

TEST_F(QueueTest, KilledRightAfterPostingLosesNothing) {
  add_team(*state, "t1", {"a"});
  app::persist_config(*state);
  state.reset();
  int read_end = -1;
  seams->turn_runner = nullptr;  // the child never starts a turn
  pid_t pid = crash_child(
      dir, clock_owner, seams,
      [](app::AppState& s) { post_message(s, "t1", "a", new_inbox(s, "you", "เริ่มงานเลย", Wake::yes)); }, read_end);
  kill_when_ready(pid, read_end);
  seams->turn_runner = [this](WorkerStart start) {
    std::lock_guard g(mutex);
    turns.push_back(std::move(start));
  };

  state = load();
  resume_pending(*state);
  auto turns = started_turns();
  ASSERT_EQ(turns.size(), 1u);
  ASSERT_EQ(turns[0].batch.size(), 1u);
  EXPECT_EQ(turns[0].batch[0].text, "เริ่มงานเลย");
}

}  // namespace
}  // namespace molvane::runner::testing
