/*
 * Exercises the project's check command, the waits on log files and the rules for project folders.
 * A check runs a shell command in the member's or the project's folder and returns its cleaned
 * output. A wait is registered by serve_wake, kept in memory and in run/waits.json, and looked at
 * by each call of check_waits, which messages the member when the expected line appears or the
 * time is up. The tests call check_waits themselves and move the clock by hand, so a deadline
 * passes without real waiting.
 */
#include <fstream>

#include "coord/ask.hpp"
#include "coord/checks.hpp"
#include "coord/folders.hpp"
#include "coord/waits.hpp"
#include "levers_fixture.hpp"
#include "support/held_write.hpp"

namespace molvane::coord::testing {
namespace {

TEST(ChecksText, TerminalCodesAndTails) {
  struct Case {
    std::string in, out;
  };
  // A code cut off by the end of the text is dropped. An escape not followed by a bracket loses
  // only itself, so "a", escape, "bXb" gives "aXb". Of two escapes in a row the first goes alone
  // and the second starts the code.
  for (const auto& c : std::vector<Case>{{"\x1b[31mred\x1b[0m", "red"},
                                         {"a\x1b[12", "a"},
                                         {"a\x1bXb", "aXb"},
                                         {"a\x1b\x1b[1mb", "ab"},
                                         {"end\x1b", "end"}})
    EXPECT_EQ(strip_terminal_codes(c.in), c.out) << c.in;
  // Text of exactly the limit stays whole; one byte more brings the cut and the ellipsis.
  EXPECT_EQ(tail_bytes(std::string(6000, 'x'), 6000), std::string(6000, 'x'));
  EXPECT_EQ(tail_bytes(std::string(6001, 'x'), 6000), "…" + std::string(6000, 'x'));
  // A cut inside a three-byte character moves on to the next one.
  std::string thai = "ก" + std::string(5999, 'x');
  // The Thai letter takes 3 bytes, so the text has 6002. Keeping the last 6000 would start at its
  // third byte, so the cut moves on and 5999 bytes remain.
  EXPECT_EQ(tail_bytes(thai, 6000), "…" + std::string(5999, 'x'));
}

class Checks : public LeversTest {};

TEST_F(Checks, ShellCommandOutputsAndLimits) {
  struct Case {
    std::string command;
    bool ok;
    std::string text;
  };
  // Standard output comes first and errors after it, with a line feed put between them only if the
  // first part does not end in one. So "a" and "b" give "a\nb", while "a\n" and "b\n" gain
  // nothing. CI is set to 1 for the command.
  for (const auto& c : std::vector<Case>{{"printf a; printf b >&2", true, "a\nb"},
                                         {"echo a; echo b >&2", true, "a\nb\n"},
                                         {"echo \"$CI\" \"quoted\"", true, "1 quoted\n"},
                                         {"exit 4", false, ""},
                                         // A grandchild holding the pipe does not hold the answer.
                                         {"sleep 60 & echo hi", true, "hi\n"}}) {
    CliOutput out = run_shell_command(*state, folder, c.command);
    EXPECT_EQ(out.ok, c.ok) << c.command;
    EXPECT_EQ(out.text, c.text) << c.command;
  }
  CliOutput stopped = run_shell_command(*state, folder, "echo started; (sleep 30; touch late) & sleep 30", 1);
  EXPECT_FALSE(stopped.ok);
  // A command that runs into the limit loses its output so far: "started" is not part of the text.
  EXPECT_EQ(stopped.text, "(stopped: it ran longer than 20 minutes)");
  CliOutput no_folder = run_shell_command(*state, folder / "gone", "true");
  EXPECT_FALSE(no_folder.ok);
  // A command that cannot be started comes back as a failed result with text, so callers need only
  // one way of handling failure.
  EXPECT_TRUE(no_folder.text.starts_with("Could not start the command: ")) << no_folder.text;
}

TEST_F(Checks, ToolRunsTheCommandAndLogsBothEnds) {
  add_team({{"dev", "code"}});
  // With no command set the member gets an error that says what to do, not a failed check.
  EXPECT_EQ(serve_checks(*state, "p", "dev").error(),
            "This project has no check command yet (the owner sets it in Project settings → Check command). Run the "
            "tests you have yourself for now.");
  // The spaces around the command and the colour codes in its output are there to be removed. The
  // exit status of 1 decides that the check failed.
  edit_team([](config::Team& t) { t.check_cmd = "  printf '\\033[31mok\\033[0m\\n'; pwd; exit 1 "; });
  auto r = serve_checks(*state, "p", "dev");
  ASSERT_TRUE(r);
  std::string cmd = "printf '\\033[31mok\\033[0m\\n'; pwd; exit 1";
  // The expected folder is the canonical one because pwd prints the path with links resolved. The
  // hint about a lesson follows the output of this failed run.
  EXPECT_EQ(*r, "The project's checks (`" + cmd + "`) FAILED.\n\nok\n" + fs::canonical(folder).string() +
                    "\n\n\n(Once it passes, if the cause is something the team could get wrong again, write it as a "
                    "lesson with crew → knowledge, kind \"lesson\".)");
  auto info = log_of("info");
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0]["data"], Json({{"checks", "running"}}));
  EXPECT_EQ(info[1]["text"], "Checks failed (" + cmd + ", 0 s)");
  EXPECT_EQ(info[1]["data"]["checks"], "failed");
}

// The command runs in the member's own folder if one is set. An id that is not in the team falls
// back to the project's folder.
TEST_F(Checks, MembersOwnFolderAndABlankCommand) {
  add_team({{"dev", "code"}});
  fs::create_directories(folder / "own");
  edit_team([&](config::Team& t) {
    t.check_cmd = "pwd";
    t.agents[0].cwd = (folder / "own").string();
  });
  CheckResult own = run_project_checks(*state, team_copy(*state, "p").value(), "dev");
  EXPECT_TRUE(own.passed);
  EXPECT_EQ(own.output, fs::canonical(folder / "own").string() + "\n");
  CheckResult other = run_project_checks(*state, team_copy(*state, "p").value(), "nobody");
  EXPECT_EQ(other.output, fs::canonical(folder).string() + "\n");
  edit_team([](config::Team& t) { t.check_cmd = "  "; });
  size_t before = log().size();
  CheckResult blank = run_project_checks(*state, team_copy(*state, "p").value(), "dev");
  // A command of blanks counts as no check at all: it passes, gives no output and writes nothing
  // to the log.
  EXPECT_TRUE(blank.passed);
  EXPECT_EQ(blank.output, "");
  EXPECT_EQ(log().size(), before);
}

// The tests call serve_wake as member dev of project p through the short helper, and append to
// logs the way a running program would.
class Waits : public LeversTest {
 protected:
  Result<std::string> wake(Json body) { return serve_wake(*state, "p", "dev", body); }
  void append(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::app | std::ios::binary);
    out << text;
  }
  std::string outside = "Only a file inside the project or in a temporary folder (/tmp) can be waited on";
};

TEST_F(Waits, RegistrationRulesAndLimits) {
  add_team({{"dev", "code"}});
  EXPECT_EQ(wake({{"path", "  "}}).error(), "Give the path of the log file");
  EXPECT_EQ(wake({{"path", "/etc/x.log"}}).error(), outside);
  // The path would end at x.log inside the project, yet it is refused with the same text.
  EXPECT_EQ(wake({{"path", "logs/../x.log"}}).error(), outside);
  // A link inside the project that leads out is judged by where it leads.
  fs::create_symlink("/etc", folder / "out");
  EXPECT_EQ(wake({{"path", "out/run.log"}}).error(), outside);

  struct Case {
    Json minutes;
    uint64_t want;
  };
  // Whole numbers are held between 1 and 240, so 0 becomes 1 and 1000 becomes 240. A negative
  // number, a fraction or text gives 60, and so does 30.0, because it is not stored as an integer.
  for (const auto& c : std::vector<Case>{{0, 1}, {1000, 240}, {-5, 60}, {2.5, 60}, {30.0, 60}, {"9", 60}}) {
    ASSERT_TRUE(wake({{"path", "logs/a.log"}, {"timeout_min", c.minutes}, {"until", "  "}}));
    auto w = waits_snapshot(*state);
    // Each pass registers the same file again, and that replaces the earlier wait instead of
    // adding one.
    ASSERT_EQ(w.size(), 1u);
    // Times are in milliseconds, so the 1000 case gives 240 * 60000 = 14400000.
    EXPECT_EQ(w[0].deadline - w[0].since, c.want * 60'000) << c.minutes.dump();
    EXPECT_EQ(w[0].until, "exit=");
    // A relative path is kept as a full one below the project folder, and a blank until becomes
    // "exit=".
    EXPECT_EQ(w[0].path, (folder / "logs/a.log").string());
  }
  auto r = wake({{"path", "logs/b.log"}, {"note", std::string(301, 'n')}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "You are woken with the end of the log when a line with \"exit=\" is in " +
                    (folder / "logs/b.log").string() +
                    " (or after 60 minutes). End this turn now; do not wait in a loop");
  EXPECT_EQ(waits_snapshot(*state).back().note, std::string(300, 'n') + "…");
  ASSERT_TRUE(wake({{"path", "/tmp/c.log"}}));
  // The logs a, b and c already fill the three places. Registering c again below still works,
  // since it replaces its own wait.
  EXPECT_EQ(wake({{"path", "/tmp/d.log"}}).error(), "A member can wait on at most 3 files at a time");
  EXPECT_TRUE(wake({{"path", "/tmp/c.log"}, {"until", "done"}}));
  EXPECT_EQ(waits_snapshot(*state).size(), 3u);
  // Kept in run/waits.json, keys in their order.
  auto stored = read_waits_file(dir);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored.back().until, "done");
  // The text of the file is compared, as parsing it would lose sight of the key order.
  EXPECT_EQ(read(dir / "run" / "waits.json").rfind("[{\"team\":\"p\",\"agent\":\"dev\",\"path\":", 0), 0u);
}

// The first write of waits.json is held while a second change comes in. Both must be in the file
// at the end, with neither save writing an older list over a newer one.
TEST_F(Waits, TwoRacingSavesEndWithTheNewestList) {
  molvane::testing::HeldWrite held(dir / "run" / "waits.json");
  auto add = [this](std::string path) {
    // The path is copied into the returned function because that runs after add has returned.
    return [this, path] {
      update_waits(*state, [&](std::vector<Wait>& waits) { waits.push_back({"p", "dev", path, "exit=", "", 1, 2}); });
    };
  };
  molvane::testing::HeldRace race(held, add("/tmp/a.log"));
  // The condition waits until both entries are in memory, so the checks below look at a moment
  // when the second change is made but not yet written.
  race.second(add("/tmp/b.log"), [&] { return waits_snapshot(*state).size() == 2; });
  EXPECT_TRUE(read_waits_file(dir).empty());  // not on disk yet
  EXPECT_FALSE(race.second_returned());       // it waits for the write that holds its change
  race.release();
  EXPECT_TRUE(race.second_returned());
  auto stored = read_waits_file(dir);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored, waits_snapshot(*state));
}

TEST_F(Waits, TheWatcherWakesTheMemberWhenTheLineComes) {
  add_team({{"dev", "code"}});
  fs::path log_file = folder / "run.log";
  for (int i = 1; i <= 100; ++i) append(log_file, "line " + std::to_string(i) + "\n");
  ASSERT_TRUE(wake({{"path", "run.log"}, {"note", "check it"}}));
  // None of the hundred lines contains "exit=", so this look sends nothing and keeps the wait.
  check_waits(*state);
  EXPECT_TRUE(messages_to("dev").empty());
  EXPECT_EQ(waits_snapshot(*state).size(), 1u);
  append(log_file, "exit=0");  // no line feed after it
  check_waits(*state);
  auto got = messages_to("dev");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, "system");
  EXPECT_TRUE(got[0].wake);
  std::string tail;
  for (int i = 72; i <= 100; ++i) tail += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(got[0].text, "[Molvane system] The run you were waiting for has ended: " + log_file.string() +
                             "\nYour note: check it\nEnd of the log:\n" + tail + "exit=0");
  // A wait fires once. It leaves the memory and the file together, so a later look would not wake
  // the member again.
  EXPECT_TRUE(waits_snapshot(*state).empty());
  EXPECT_EQ(read(dir / "run" / "waits.json"), "[]");
}

TEST_F(Waits, AMissingFileFiresAtTheDeadlineAndAGoneMemberGetsNothing) {
  add_team({{"dev", "code"}, {"qa", "tests"}});
  ASSERT_TRUE(wake({{"path", "never.log"}, {"timeout_min", 1}}));
  ASSERT_TRUE(serve_wake(*state, "p", "qa", {{"path", "never.log"}, {"timeout_min", 1}}));
  // Removes qa, the last in the list, after its wait was registered.
  edit_team([](config::Team& t) { t.agents.pop_back(); });
  check_waits(*state);
  // Before the deadline both waits stay, even the one whose member is gone.
  EXPECT_EQ(waits_snapshot(*state).size(), 2u);
  // The timeout of 1 minute is 60000 milliseconds, so this step reaches the deadline exactly, and
  // that is enough to fire.
  clock.advance(60'000);
  check_waits(*state);
  auto got = messages_to("dev");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "[Molvane system] The time you set is up and " + (folder / "never.log").string() +
                             " has not ended: see whether it is stuck\n(the file is not there)");
  EXPECT_TRUE(messages_to("qa").empty());
  // The wait of the removed member is dropped without a message, so it does not stay in the list
  // for good.
  EXPECT_TRUE(waits_snapshot(*state).empty());
}

TEST_F(Waits, ALinkMadeAfterRegisteringIsNotRead) {
  add_team({{"dev", "code"}});
  // The file need not exist yet, so the check made at registration cannot be the last word on
  // where the path leads.
  ASSERT_TRUE(wake({{"path", "later.log"}, {"timeout_min", 1}}));
  // The log becomes a link out of the allowed folders after the wait was registered.
  fs::create_symlink("/etc/hostname", folder / "later.log");
  check_waits(*state);
  EXPECT_TRUE(messages_to("dev").empty());
  clock.advance(60'000);
  check_waits(*state);
  auto got = messages_to("dev");
  ASSERT_EQ(got.size(), 1u);
  // The path is judged again when the file is read. A link that leads out counts as a missing
  // file, so nothing from its target gets into the message.
  EXPECT_NE(got[0].text.find("(the file is not there)"), std::string::npos);
}

TEST(Folders, ProjectFolderRules) {
  apply_lang("en");
  std::string tmpl = (fs::temp_directory_path() / "molvane-folders-XXXXXX").string();
  // mkdtemp replaces the X characters in the buffer it is given, so tmpl holds the real folder
  // name from here on.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // The temporary folder can itself lie behind a link, so the canonical path is used for the home
  // and data folders.
  fs::path home = fs::canonical(tmpl) / "home";
  fs::path data = fs::canonical(tmpl) / "data";
  fs::create_directories(home / "Projects");
  fs::create_directories(data);
  std::ofstream(home / "Projects" / "file.txt") << "x";
  std::string refused = "That folder cannot be a project folder. Choose a folder of its own, e.g. ~/Projects/name";
  // The full list the refusal names is shown by the desktop's folder check.
  auto system = [](std::string_view top) {
    return "That folder cannot be a project folder: it lies in /" + std::string(top) + ", a system folder";
  };
  struct Case {
    std::string folder;
    std::optional<std::string> error;
  };
  // System folders are matched without regard to case, and the message repeats the name as it was
  // given, as with Etc. Under the home folder the case counts: ~/Library is refused and ~/library
  // is accepted. A folder that does not exist yet is fine, even several levels down.
  std::vector<Case> cases = {
      {"~", refused},
      {"/usr", system("usr")},
      {"/lib64/x", system("lib64")},
      {"/Etc/x", system("Etc")},
      {"/proc/1", system("proc")},
      {"~/.local/x", refused},
      {"~/Library/x", refused},
      {(data / "x").string(), refused},
      {"~/Projects/file.txt", "A file (not a folder) already has that name"},
      {"x/y", "The folder must be a full path, e.g. ~/Projects/name"},
      {"~/library/x", std::nullopt},
      {"~/Projects/new/deeper", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = check_project_folder(c.folder, home.string(), data);
    // The text for a system folder goes on after the expected part, so only its start is compared;
    // the other errors must match in full.
    if (c.error && c.error->ends_with("a system folder"))
      EXPECT_TRUE(!r && r.error().starts_with(*c.error)) << c.folder << ": " << (r ? "<ok>" : r.error());
    else if (c.error)
      EXPECT_EQ(r ? std::string("<ok>") : r.error(), *c.error) << c.folder;
    else
      EXPECT_TRUE(r) << c.folder;
  }
  // Characters unfit for a folder name become dashes, and spaces and dots at the ends are removed.
  // A dot in the middle stays, and a name made only of dots and spaces ends up empty.
  EXPECT_EQ(safe_folder_name(" a:b?c "), "a-b-c");
  EXPECT_EQ(safe_folder_name(" . . "), "");
  EXPECT_EQ(safe_folder_name("ร้าน.ค้า."), "ร้าน.ค้า");
  EXPECT_EQ(folder_status(home / "missing"), "not there yet: the app creates it");
  // The count of 1 is the file.txt made above.
  EXPECT_EQ(folder_status(home / "Projects"), "exists, 1 items");
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace molvane::coord::testing
