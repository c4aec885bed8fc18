/*
 * Drives routines by request and by the clock, and carries one pause hand-over from its command to
 * the written document. Times are passed straight into routines_pass in seconds, so no test waits
 * for a time of day. The clock tests call load_routine_runs before the first pass, as at an app
 * start; routines.json then carries the record of runs across a reload. Results are read back from
 * the members' messages, the log and the files. The hand-over test needs its steps in order: the
 * command, a member's note, then the writer run through run_one.
 */
#include <ctime>
#include <fstream>

#include "coord/handover.hpp"
#include "coord/handover_pause.hpp"
#include "coord/routines.hpp"
#include "levers_fixture.hpp"
#include "runner/stop.hpp"
#include "support/app_fixture.hpp"

namespace molvane::coord::testing {
namespace {

class Routines : public LeversTest {
 protected:
  void SetUp() override {
    LeversTest::SetUp();
    // app::testing::call finds a command by its name, so both tables must be in the state before a
    // test calls routine_run or pause_handover.
    app::testing::add_rows(*state, routines_command_rows());
    app::testing::add_rows(*state, handover_pause_command_rows());
  }
  // The local hour and minute at the clock's time, as "H:M".
  std::string local_at(uint64_t secs, int* weekday = nullptr) {
    // Neither part is padded: five past nine gives "9:5", not "09:05", so the tests that use it as
    // a routine's time also cover the short form. localtime_r follows the machine's zone, which
    // keeps them independent of where they run.
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm local{};
    localtime_r(&t, &local);
    if (weekday) *weekday = local.tm_wday;
    return std::to_string(local.tm_hour) + ":" + std::to_string(local.tm_min);
  }
  void add_routine(config::Routine r) {
    edit_team([&](config::Team& t) { t.routines.push_back(r); });
  }
};

TEST_F(Routines, RunNowNeedsASavedRoutineWithText) {
  add_team({{"boss", "lead"}}, "boss");
  // Text made only of blanks counts as no message, even though the routine is found and switched
  // on.
  add_routine({.id = "empty", .on = true, .at = "9:00", .text = "  "});
  auto r = app::testing::call(*state, "routine_run", {{"team", "p"}, {"id", "nope"}});
  EXPECT_EQ(r.error(), "Routine not found: save the settings first");
  r = app::testing::call(*state, "routine_run", {{"team", "p"}, {"id", "empty"}});
  EXPECT_EQ(r.error(), "This routine has no message yet");
  // No member has the id "nobody", so the message falls to the lead, boss.
  add_routine({.id = "r1", .member = "nobody", .text = "standup\nsecond line", .every = 30});
  r = app::testing::call(*state, "routine_run", {{"team", "p"}, {"id", "r1"}});
  ASSERT_TRUE(r);
  auto got = messages_to("boss");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "[Routine, every 30 min]\nstandup\nsecond line");
  // The message carries both lines of the text, the log entry only the first.
  EXPECT_EQ(log_of("info").back()["text"], "Routine run now and sent to Name-boss: standup");
  // A run on request leaves no record, so it does not use up the day's run by the clock.
  EXPECT_FALSE(fs::exists(dir / "routines.json"));
}

TEST_F(Routines, ADailyRoutineDueNowIsSentOnceAndRecorded) {
  add_team({{"boss", "lead"}, {"dev", "code"}}, "boss");
  uint64_t now = static_cast<uint64_t>(clock.now_ms() / 1000);
  int weekday = 0;
  std::string at = local_at(now, &weekday);
  // The blanks around the time are dropped before it is compared and shown: the message below
  // reads "[Routine, H:M]" without them.
  add_routine({.id = "daily", .on = true, .at = " " + at + " ", .member = "dev", .text = "report"});
  // The modulo wraps Saturday to Sunday (6 + 1 = 7, 7 % 7 = 0), so the listed day is never today.
  // Its time does match, which leaves the weekday as the reason it stays silent.
  add_routine({.id = "other-day",
               .on = true,
               .at = at,
               .days = {static_cast<uint8_t>((weekday + 1) % 7)},
               .member = "dev",
               .text = "not today"});
  // A time with a third part, such as "9:5:00", does not count as 9:5; the routine is never sent.
  add_routine({.id = "bad-at", .on = true, .at = at + ":00", .member = "dev", .text = "never"});
  load_routine_runs(*state);
  routines_pass(*state, now, now);
  // Fifteen seconds later can still be the same minute, so matching the time alone would send the
  // report twice.
  routines_pass(*state, now + 15, now);
  auto got = messages_to("dev");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "[Routine, " + at + "]\nreport");
  EXPECT_TRUE(got[0].wake);
  std::time_t t = static_cast<std::time_t>(now);
  std::tm local{};
  localtime_r(&t, &local);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  // The value is the local date of the run. Comparing the whole file also shows that the two
  // routines that were not sent left no entry.
  EXPECT_EQ(read(dir / "routines.json"), Json({{"daily", day}}).dump());
  // After a restart on the same day it is not sent again.
  load_routine_runs(*state);
  routines_pass(*state, now + 30, now);
  EXPECT_EQ(messages_to("dev").size(), 1u);
}

// While routines.json is there and does not read (a folder in its place, damaged text), no routine
// runs by the clock: one that already ran today would run again. The project is told why once, a
// run on request still goes, and once the file reads the day's record holds.
TEST_F(Routines, LastRunsThatDoNotReadHoldTheClockRoutines) {
  add_team({{"boss", "lead"}, {"dev", "code"}}, "boss");
  uint64_t now = static_cast<uint64_t>(clock.now_ms() / 1000);
  add_routine({.id = "daily", .on = true, .at = local_at(now), .member = "dev", .text = "report"});
  add_routine({.id = "tick", .on = true, .member = "dev", .text = "look", .every = 5});
  std::time_t t = static_cast<std::time_t>(now);
  std::tm local{};
  localtime_r(&t, &local);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  // The two kinds are recorded differently: a daily routine by its id with a date, an interval one
  // under its id plus "@every" with the seconds of its last run.
  const std::string saved = Json({{"daily", day}, {"tick@every", std::to_string(now)}}).dump();
  struct Case {
    const char* name;
    bool folder;
    std::string why;
  };
  for (const Case& c :
       {Case{"a folder", true, "not a regular file"}, Case{"damaged", false, "its contents are damaged"}}) {
    SCOPED_TRACE(c.name);
    // The first round leaves a folder at this path, which has to go before the second can write a
    // file there.
    fs::remove_all(dir / "routines.json");
    if (c.folder)
      fs::create_directory(dir / "routines.json");
    else
      ASSERT_TRUE(write_file_atomic(dir / "routines.json", "{\"daily\":"));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(load_routine_runs(*state));
    // A start 3600 s back makes the five-minute routine overdue as well, so the silence comes from
    // the unread file and not from the interval.
    routines_pass(*state, now, now - 3600);
    routines_pass(*state, now + 15, now - 3600);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "routines.json could not be read (" + c.why + "); no routine runs by the clock until it reads\n");
    EXPECT_TRUE(messages_to("dev").empty());
    auto told = log_of("error");
    // The log keeps growing over the rounds: one entry after the first, two after the second,
    // though each round makes two passes.
    ASSERT_EQ(told.size(), c.folder ? 1u : 2u);
    EXPECT_EQ(told.back()["text"],
              "Routines do not run by the clock: routines.json could not be read (" + c.why +
                  "); fix or remove that file in the data folder (a routine can still be run now)");
    EXPECT_EQ(c.folder, fs::is_directory(dir / "routines.json"));
  }
  ASSERT_TRUE(app::testing::call(*state, "routine_run", {{"team", "p"}, {"id", "daily"}}));
  EXPECT_EQ(messages_to("dev").size(), 1u);
  ASSERT_TRUE(write_file_atomic(dir / "routines.json", saved));
  // There is no load_routine_runs before this pass: the pass itself has to read the repaired file.
  routines_pass(*state, now + 30, now - 3600);
  EXPECT_EQ(messages_to("dev").size(), 1u);  // ran today already; the interval's period is not up
  EXPECT_EQ(read(dir / "routines.json"), saved);
}

TEST_F(Routines, AnIntervalRoutineWaitsAFullPeriodAndForAnIdleMember) {
  add_team({{"boss", "lead"}}, "boss");
  add_routine({.id = "tick", .on = true, .text = "look", .every = 1});
  load_routine_runs(*state);
  uint64_t start = 1'700'000'000;
  routines_pass(*state, start, start);
  // After 4 minutes nothing is sent although every is 1; at 5 minutes it is. The message still
  // shows the configured "every 1 min".
  routines_pass(*state, start + 4 * 60, start);
  EXPECT_TRUE(messages_to("boss").empty());
  routines_pass(*state, start + 5 * 60, start);
  auto got = messages_to("boss");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "[Routine, every 1 min]\nlook");
  // The member has a waiting message now, so it is not idle: nothing more is sent.
  routines_pass(*state, start + 11 * 60, start);
  EXPECT_EQ(messages_to("boss").size(), 1u);
  // The record stays at 1700000300, the time of the one send: the pass that found the member busy
  // did not move it.
  EXPECT_EQ(Json::parse(read(dir / "routines.json"))["tick@every"], std::to_string(start + 5 * 60));
}

TEST_F(Routines, PauseHandoverWritesTheDocument) {
  add_team({{"boss", "lead"}, {"dev", "code"}}, "boss");
  edit_team([](config::Team& t) { t.brief = " Build the shop "; });
  auto r = app::testing::call(*state, "pause_handover", {{"team", "p"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "The members are writing their notes; then the app writes .molvane/HANDOVER.md and pauses the team");
  EXPECT_EQ(app::testing::call(*state, "pause_handover", {{"team", "p"}}).error(), "A hand-over is already going on");
  // An unknown project gets its own error, even while another project's hand-over is going on.
  EXPECT_EQ(app::testing::call(*state, "pause_handover", {{"team", "gone"}}).error(), "Project not found");
  EXPECT_TRUE(handover_in_progress(*state, "p"));
  ASSERT_EQ(messages_to("dev").size(), 1u);
  EXPECT_EQ(messages_to("dev")[0].text.rfind("[Molvane system] The owner is pausing the team", 0), 0u);
  ASSERT_TRUE(serve_handover(*state, "p", "dev", "half done: the cart"));
  // The members never become idle here (their messages wait), so the writer goes on at 600 s.
  ASSERT_TRUE(run_one(runner::ThreadKind::handover_writer));
  EXPECT_FALSE(handover_in_progress(*state, "p"));
  std::string doc = read(folder / ".molvane" / "HANDOVER.md");
  EXPECT_EQ(doc.rfind("# Hand-over — Proj\n\nWritten by Molvane on ", 0), 0u);
  EXPECT_NE(doc.find("## Brief\n\nBuild the shop\n\n"), std::string::npos);
  EXPECT_EQ(doc.find("## Task board"), std::string::npos);
  // A member who gave no note is still listed, with a placeholder in its place.
  EXPECT_NE(
      doc.find("## The members' notes\n\n### Name-boss (boss)\n\n(no note given)\n\n### Name-dev\n\nhalf done: the "
               "cart\n\n"),
      std::string::npos);
  EXPECT_NE(doc.find("## Going on\n\nOpen this file and the notes in .molvane/handover/"), std::string::npos);
  auto info = log_of("info");
  ASSERT_FALSE(info.empty());
  // The count is of notes received, not of members: two members, one note.
  EXPECT_EQ(info.back()["data"], Json({{"handover", "done"}, {"file", ".molvane/HANDOVER.md"}, {"notes", 1}}));
  EXPECT_EQ(info.back()["text"], "The team is paused; the hand-over is in .molvane/HANDOVER.md");
  EXPECT_TRUE(fs::exists(folder / ".molvane" / "handover" / "Name-dev.md"));
}

}  // namespace
}  // namespace molvane::coord::testing
