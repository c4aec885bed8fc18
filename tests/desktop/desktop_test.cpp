// The desktop conveniences: theme, showing files, preview checks, the test-copy flag, speech.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/project.hpp"
#include "desktop/desktop.hpp"
#include "frame/i18n.hpp"
#include "support/app_fixture.hpp"
#include "support/env.hpp"
#include "support/loopback.hpp"

namespace molvane::desktop {
using namespace app;
namespace {

using app::testing::call;
using app::testing::DataDir;
using app::testing::make_temp_dir;

using app::testing::error_of;

// Fixture with one project, "p1", whose folder lies apart from the data directory.
class Desktop : public DataDir {
 protected:
  void SetUp() override {
    DataDir::SetUp();
    apply_lang("en");
    rows = desktop_command_rows();
    state = load();
    project = make_temp_dir();
    state->config.with([&](config::Config& c) {
      config::Team t = config::default_team();
      t.id = "p1";
      t.cwd = project.string();
      c.teams.push_back(t);
    });
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(project, ec);
    DataDir::TearDown();
  }
  std::string theme() {
    // The lambda returns the string by value, so the text is copied out and stays valid after
    // with() has ended.
    return state->config.with([](config::Config& c) { return c.settings.theme; });
  }
  std::shared_ptr<AppState> state;
  fs::path project;
};

// A valid new name is stored, sends one "config" event and raises SettingsChanged once; a repeated
// or invalid one does neither.
TEST_F(Desktop, ThemeIsSavedOnlyWhenValidAndChanged) {
  int marks = 0;
  state->events.subscribe<SettingsChanged>([&](AppState&, const SettingsChanged&) { ++marks; });
  // Drops what was recorded while the state was set up, so the counts below start at zero.
  recorder.clear();
  ASSERT_TRUE(call(*state, "set_theme", {{"theme", "midnight"}}));
  EXPECT_EQ(theme(), "midnight");
  EXPECT_EQ(recorder.payloads("config").size(), 1u);
  EXPECT_EQ(marks, 1);
  ASSERT_TRUE(call(*state, "set_theme", {{"theme", "midnight"}}));  // the same name: nothing
  EXPECT_EQ(recorder.payloads("config").size(), 1u);
  // Names are 1 to 20 lowercase ASCII letters. An invalid one is ignored: the call succeeds with
  // null, and the old theme stays.
  for (std::string bad : std::vector<std::string>{"", std::string(21, 'a'), "Dark", "dark2", "high-contrast", "ดำ"}) {
    auto r = call(*state, "set_theme", {{"theme", bad}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_EQ(theme(), "midnight");
  EXPECT_EQ(recorder.payloads("config").size(), 1u);
  // Twenty letters is the longest name taken. No list of themes is consulted, so a made-up name is
  // saved too.
  ASSERT_TRUE(call(*state, "set_theme", {{"theme", std::string(20, 'z')}}));
  EXPECT_EQ(theme(), std::string(20, 'z'));
}

TEST_F(Desktop, RevealFileRefusals) {
  fs::create_directories(project / "src");
  fs::path outside = make_temp_dir();
  ASSERT_TRUE(write_file_atomic(outside / "secret.txt", "x"));
  // The link's own path lies inside the project but its target does not, so only a check on the
  // resolved path can refuse it.
  fs::create_symlink(outside, project / "link-out");
  // A name beside the project that nothing else uses, so the check below sees only what the call made.
  const std::string beside = "reveal-" + outside.filename().string();
  struct Case {
    std::string team;
    std::string path;
    std::string error;
  };
  // The order of the steps shows in the errors: a path that leaves the project is refused before
  // folders are made, while inside it the parent folders are made first and only then is the file
  // missed.
  const Case cases[] = {
      {"none", "a.txt", "Project folder not found"},
      {"p1", "src", "File not found"},  // a folder
      {"p1", "missing/new/a.txt", "File not found"},
      {"p1", "../" + beside + "/a.txt", "Outside the project folder"},
      {"p1", (outside / "secret.txt").string(), "Outside the project folder"},
      {"p1", "link-out/secret.txt", "Outside the project folder"},
      {"p1", "src/..", "Invalid file name"},
      {"p1", "src/.", "Invalid file name"},
  };
  for (const auto& c : cases) {
    auto r = call(*state, "reveal_file", {{"team", c.team}, {"path", c.path}});
    EXPECT_EQ(error_of(r), c.error) << c.path;
  }
  EXPECT_TRUE(fs::is_directory(project / "missing" / "new"));  // made before the file was looked for
  // The refused "../" path must not have left a folder next to the project.
  EXPECT_FALSE(fs::exists(project.parent_path() / beside));
  fs::remove_all(outside);
}

// The parent folders are made so that the caller can write at once, but the file itself is left to
// the caller.
TEST_F(Desktop, WritePathResolvesInsideTheProject) {
  auto p = project_write_path(*state, "p1", "a/b/c.txt");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, fs::canonical(project) / "a" / "b" / "c.txt");
  EXPECT_TRUE(fs::is_directory(project / "a" / "b"));
  EXPECT_FALSE(fs::exists(*p));
}

TEST(LocalWebUrl, Cases) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost:5173/", true},
      {"https://127.0.0.1", true},
      {"http://[::1]:8080/x", true},
      {"http://App.Localhost:3000", true},
      {"HTTP://LOCALHOST", true},
      {"http://user@localhost/", true},
      {"http://example.com", false},
      {"ftp://localhost", false},
      {"plain words", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.2", false},
      {"", false},
      {"http://localhost:99999", false},
      // Addresses of this machine written otherwise are the same addresses.
      {"http://127.1:8080/", true},
      {"http://0x7f000001/", true},
      {"http://2130706433/", true},
      {"http://0177.0.0.1/", true},
      {"http://127.0.0.1./", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://%6cocalhost/", true},
      {"http://256.0.0.1/", false},
      {"http://1.2.3.4.5/", false},
      {"http://[::2]/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_web_url(c.url), c.local) << c.url;
}

TEST(PreviewUp, AnswersWhetherALocalPortListens) {
  // Room in the backlog for every connect below, none of them accepted.
  auto [fd, port] = test_support::listen_on_loopback(16);
  // Without a listening socket there is no port to test, so the test ends here.
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(preview_up(fmt::format("http://localhost:{}/", port)));
  EXPECT_TRUE(preview_up(fmt::format("http://127.0.0.1:{}", port)));
  for (auto spelt : {"127.1", "0x7f000001", "2130706433", "%6cocalhost"})
    EXPECT_TRUE(preview_up(fmt::format("http://{}:{}/", spelt, port))) << spelt;
  ::close(fd);
  // Nothing listens any more, however the address is written.
  for (auto spelt : {"127.0.0.1", "127.1", "0x7f000001", "2130706433", "[0:0:0:0:0:0:0:1]", "%6cocalhost"})
    EXPECT_FALSE(preview_up(fmt::format("http://{}:{}/", spelt, port))) << spelt;
  // False is kept for local web addresses where nothing listens. Any other address counts as up:
  // the .invalid domain never resolves, so a true answer here cannot come from a connection.
  EXPECT_TRUE(preview_up("https://example.invalid/"));
  EXPECT_TRUE(preview_up("ftp://localhost/"));
  EXPECT_TRUE(preview_up("just some words"));
  EXPECT_TRUE(url_answers("file:///nowhere"));
}

TEST_F(Desktop, SmallAnswers) {
  // No speech is produced here, and the answer false says so without an error.
  EXPECT_EQ(call(*state, "speak", {{"text", "hello"}, {"lang", "en"}}).value_or(nullptr), false);
  // "lang" is required: leaving it out fails while the arguments are decoded.
  auto no_lang = call(*state, "speak", {{"text", "hello"}});
  ASSERT_FALSE(no_lang);
  EXPECT_EQ(no_lang.error(), "invalid args `lang` for command `speak`: command speak missing required key lang");

  struct Case {
    std::optional<std::string> data_dir;
    bool test_copy;
  };
  // A variable that is set but empty makes a test copy; one that is not valid UTF-8 counts like an
  // unset one.
  for (const auto& c : {Case{"", true}, Case{"\xff\xfe", false}, Case{std::nullopt, false}}) {
    test_support::ScopedEnv env("MOLVANE_DATA_DIR", c.data_dir);
    // The fixture's state was made before the variable changed, so each case loads its own.
    auto s = load_app_state(dir);
    ASSERT_TRUE(s);
    // This state does not come from the fixture's load(), so the commands have to be added by hand
    // before call() can find them.
    app::testing::add_rows(**s, rows);
    ::setenv("MOLVANE_DATA_DIR", "/elsewhere", 1);  // read once, when the state was made
    // The variable now holds the same value in every pass, so reading it this late could not give
    // both true and false.
    EXPECT_EQ(call(**s, "is_test_copy").value_or(nullptr), c.test_copy) << c.data_dir.value_or("(unset)");
  }
}

}  // namespace
}  // namespace molvane::desktop
