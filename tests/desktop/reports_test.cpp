// Report files, the notices, the history export and the page's CSP reports.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "app/project.hpp"
#include "core/text.hpp"
#include "desktop/desktop.hpp"
#include "desktop/reports.hpp"
#include "frame/i18n.hpp"
#include "support/app_fixture.hpp"
#include "support/env.hpp"

namespace molvane::desktop {
using namespace app;
namespace {

using app::testing::call;
using app::testing::DataDir;
using app::testing::make_temp_dir;

// Letters, numbers, spaces, "-" and "_" stay and anything else becomes "-", so a name can bring
// neither a path separator nor an extension of its own. For the 80 blanks and "word", the cut
// keeps only the blanks, the trim leaves nothing and "report" takes its place.
TEST(ReportStem, Cases) {
  struct Case {
    std::string name;
    std::string stem;
  };
  const Case cases[] = {
      {"Usage: June/2026", "Usage- June-2026"},
      {"", "report"},
      {"    ", "report"},
      {"a\tb\nc", "a-b-c"},
      {"  spaced out  ", "spaced out"},
      {"รายงาน ประจำปี_๒๕๖๙", "รายงาน ประจำปี_๒๕๖๙"},  // Thai letters, vowel signs and digits stay
      {"ใช้งาน", "ใช-งาน"},                           // a tone mark is neither alphabetic nor numeric
      {"ok-name_1", "ok-name_1"},
      {"½ Ⅻ", "½ Ⅻ"},                             // other and letter numbers
      {std::string(80, ' ') + "word", "report"},  // the cut comes before the trim
      {"x.html", "x-html"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_file_stem(c.name), c.stem) << c.name;
  // The limit of 80 counts characters, not bytes, as the Thai names would need.
  EXPECT_EQ(char_count(report_file_stem(std::string(100, 'a'))), 80u);
}

class Reports : public DataDir {
 protected:
  // The headless variable is set before load(), so the state starts without opening anything on
  // the desktop. The test that wants a real attempt turns run_mode.headless off itself.
  void SetUp() override {
    DataDir::SetUp();
    ::setenv("MOLVANE_HEADLESS", "1", 1);
    apply_lang("en");
    rows = desktop_command_rows();
    state = load();
  }
  // The project folder is empty unless add_project() was called. Passing an error code keeps a
  // failed removal from throwing out of the teardown.
  void TearDown() override {
    std::error_code ec;
    if (!project.empty()) fs::remove_all(project, ec);
    DataDir::TearDown();
  }
  // Puts a team straight into the configuration in memory, with a new temporary folder as its
  // working folder. Only the latest folder is remembered for removal, so call it once per test.
  void add_project(const std::string& id) {
    project = make_temp_dir();
    facts_of(*state).config.with([&](config::Config& c) {
      config::Team t = config::default_team();
      t.id = id;
      t.cwd = project.string();
      c.teams.push_back(t);
    });
  }
  std::shared_ptr<AppState> state;
  fs::path project;
};

TEST_F(Reports, ReportIsWrittenAndReplacedHeadless) {
  auto first = call(*state, "open_report", {{"name", "Usage: June/2026"}, {"html", "<p>one</p>"}});
  ASSERT_TRUE(first) << first.error();
  fs::path file = dir / "reports" / "Usage- June-2026.html";
  EXPECT_EQ(*first, file.string());
  // The same name gives the same file, and the new text replaces the old one.
  auto second = call(*state, "open_report", {{"name", "Usage: June/2026"}, {"html", "<p>two</p>"}});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read(file), "<p>two</p>");
}

// With no program for web pages (nor a file manager), the report is still saved and its place given.
TEST_F(Reports, AReportNothingCanOpenIsSavedAndNamed) {
  // One empty folder stands in for the data, configuration and program paths, so no handler or
  // opener can be found there.
  const fs::path empty = dir / "empty";
  fs::create_directories(empty);
  test_support::ScopedEnv data_home("XDG_DATA_HOME", empty.string());
  test_support::ScopedEnv data_dirs("XDG_DATA_DIRS", empty.string());
  test_support::ScopedEnv config_home("XDG_CONFIG_HOME", empty.string());
  test_support::ScopedEnv path("PATH", empty.string());
  // The address names a socket that does not exist, so a file manager cannot be reached over D-Bus
  // either.
  test_support::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (empty / "no-bus").string());
  // Without this the command would take the headless way and the missing programs would prove
  // nothing.
  facts_of(*state).run_mode.headless = false;
  auto r = call(*state, "open_report", {{"name", "problem-report 2026-12-29"}, {"html", "<p>report</p>"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (dir / "reports" / "problem-report 2026-12-29.html").string());
  EXPECT_EQ(read(dir / "reports" / "problem-report 2026-12-29.html"), "<p>report</p>");
}

TEST_F(Reports, MissingNoticesNameThePath) {
  // The executable need not exist: only its folder matters, as the starting point of the search.
  // The error names the place beside it, while the file is then found under share/molvane next to
  // bin.
  facts_of(*state).exe_path = dir / "bin" / "molvane";
  auto r = call(*state, "open_notices");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (dir / "bin" / "THIRD-PARTY-NOTICES.txt").string() + " is missing");
  ASSERT_TRUE(write_file_atomic(dir / "share" / "molvane" / "THIRD-PARTY-NOTICES.txt", "notices"));
  auto found = call(*state, "open_notices");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (dir / "share" / "molvane" / "THIRD-PARTY-NOTICES.txt").string());
}

TEST_F(Reports, NoticesShippedWithTheSources) {
  auto text = read_file(fs::path(MOLVANE_SOURCE_DIR) / "THIRD-PARTY-NOTICES.txt");
  ASSERT_TRUE(text);
  // The names are searched with their exact case, so the spelling here must match the notices.
  for (const char* lib : {"nlohmann", "fmt", "OpenSSL", "curl", "cpp-httplib", "SQLite", "zlib", "RE2", "libsecret",
                          "GTK", "WebKitGTK", "GLib", "ICU", "React"})
    EXPECT_NE(text->find(lib), std::string::npos) << lib;
}

// Goes through an unknown team, a team without a log and a team with one, in that order, because
// each step adds to the state of the one before.
TEST_F(Reports, ExportHistoryCases) {
  auto unknown = call(*state, "export_history", {{"team", "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Project folder not found");

  add_project("p1");
  auto none = call(*state, "export_history", {{"team", "p1"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "There is no history yet");
  // A refused export must not leave an empty folder in the owner's project.
  EXPECT_FALSE(fs::exists(project / ".molvane"));

  ASSERT_TRUE(append_line(facts_of(*state).logs_dir / "p1.jsonl", R"({"id":1})"));
  auto first = call(*state, "export_history", {{"team", "p1"}});
  ASSERT_TRUE(first) << first.error();
  // The answer holds the resolved path, so the expected one is resolved too; a temporary folder
  // reached through a symbolic link would differ otherwise.
  EXPECT_EQ(*first, (fs::canonical(project) / ".molvane" / "history.jsonl").string());
  ASSERT_TRUE(append_line(facts_of(*state).logs_dir / "p1.jsonl", R"({"id":2})"));
  ASSERT_TRUE(call(*state, "export_history", {{"team", "p1"}}));
  // Compared with the whole log after a second export. Had the export appended, the file would
  // hold three lines instead of two.
  EXPECT_EQ(read(project / ".molvane" / "history.jsonl"), read(facts_of(*state).logs_dir / "p1.jsonl"));
}

// The record has a fixed set and order of fields. A value that is not text, like the 5, becomes
// empty, "extra" is dropped and the 500 letters are cut to 300. Input that is not an object still
// gives a full record with empty texts.
TEST(CspRecord, TextsAreCutAndOthersDropped) {
  Json r =
      csp_record({{"directive", "script-src"}, {"sample", std::string(500, 'x')}, {"blocked", 5}, {"extra", "y"}}, 42);
  EXPECT_EQ(r.dump(),
            R"({"at":42,"directive":"script-src","blocked":"","source":"","sample":")" + std::string(300, 'x') + "\"}");
  EXPECT_EQ(csp_record("not an object", 7).dump(), R"({"at":7,"directive":"","blocked":"","source":"","sample":""})");
  // The letter takes three bytes in UTF-8, so 400 of them are 1200 bytes. A cut at 300 bytes would
  // leave only 100 characters.
  std::string thai;
  for (int i = 0; i < 400; ++i) thai += "ก";
  EXPECT_EQ(char_count(csp_record({{"sample", thai}}, 1)["sample"].get<std::string>()), 300u);  // characters, not bytes
}

TEST_F(Reports, CspReportsStopAtTheLimit) {
  // Sends one report more than the limit. The extra one is answered like the others, so the page
  // cannot tell that it was not written.
  for (uint32_t i = 0; i < csp_report_limit + 1; ++i) {
    auto r = call(*state, "csp_report", {{"report", {{"directive", "img-src"}, {"blocked", std::to_string(i)}}}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
  }
  auto lines = split(read(facts_of(*state).logs_dir / "csp.jsonl"), '\n');
  ASSERT_EQ(lines.size(), csp_report_limit + 1);  // the last is empty after the final line feed
  EXPECT_EQ(lines.back(), "");
  Json last = Json::parse(lines[csp_report_limit - 1]);
  // Reports are numbered from 0, so the last one kept is the limit less one. This text is fixed at
  // 199 and has to change together with csp_report_limit.
  EXPECT_EQ(last["blocked"], "199");
  // The time comes from the clock here, so only a lower bound can be checked.
  EXPECT_GT(last["at"].get<uint64_t>(), 1'600'000'000'000u);
}

}  // namespace
}  // namespace molvane::desktop
