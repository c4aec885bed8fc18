// Project context, prototype templates and sample folders.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "app/project.hpp"
#include "core/files.hpp"
#include "desktop/context.hpp"
#include "desktop/desktop.hpp"
#include "frame/i18n.hpp"
#include "support/app_fixture.hpp"

namespace molvane::desktop {
using namespace app;
namespace {

using app::testing::call;
using app::testing::DataDir;
using app::testing::make_temp_dir;

using app::testing::error_of;

// Fixture for the commands that read or fill a project folder; each test gets a loaded state and
// an empty target folder of its own.
class Context : public DataDir {
 protected:
  void SetUp() override {
    DataDir::SetUp();
    // The tests compare whole messages, so the language is fixed to English.
    apply_lang("en");
    rows = desktop_command_rows();
    state = load();
    target = make_temp_dir();
  }
  void TearDown() override {
    // The error_code form keeps a failed removal from throwing, so the base teardown still runs.
    std::error_code ec;
    fs::remove_all(target, ec);
    DataDir::TearDown();
  }
  // One entry of the "files" argument. Json::array is spelt out because a braced pair that starts
  // with a string can be read as an object member. The text is a Json so that a test can pass a
  // wrong type.
  static Json pair(std::string name, Json text) { return Json::array({std::move(name), std::move(text)}); }
  // The default is a small file set the placement accepts; tests vary only the index page, which
  // decides whether a template counts as having a prototype.
  Json page_files(std::string index = "<h1>hi</h1>") {
    return Json::array({pair("index.html", index), pair("app.js", "go()")});
  }
  std::shared_ptr<AppState> state;
  fs::path target;  // outside the data directory, as a project folder must be
};

TEST_F(Context, ProjectContextCountsCharacters) {
  // An unknown team is no error: the answer has its usual shape with both lists empty.
  auto unknown = call(*state, "project_context", {{"team", "nope"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->dump(), R"({"files":[],"facts":[]})");

  facts_of(*state).config.with([&](config::Config& c) {
    config::Team t = config::default_team();
    t.id = "p1";
    t.cwd = target.string();
    c.teams.push_back(t);
  });
  // Ten Thai letters of three bytes each in UTF-8: 30 bytes must be reported as 10 characters.
  ASSERT_TRUE(write_file_atomic(target / "AGENTS.md", "กขคงจฉชซฌญ"));
  ASSERT_TRUE(write_file_atomic(target / "go.mod", "module x\n"));
  auto r = call(*state, "project_context", {{"team", "p1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["files"].dump(), R"([{"name":"AGENTS.md","chars":10}])");
  ASSERT_EQ((*r)["facts"].size(), 2u);
  EXPECT_EQ((*r)["facts"][1], "Also found: Go");
}

TEST_F(Context, ProjectWithoutFolderReadsNothing) {
  // The team's cwd is left at its default, which stands for a project without a folder.
  facts_of(*state).config.with([&](config::Config& c) {
    config::Team t = config::default_team();
    t.id = "p0";
    c.teams.push_back(t);
  });
  // The desk's own working folder holds rule files; a project without a folder must not show them.
  ASSERT_TRUE(write_file_atomic(target / "CLAUDE.md", "desk rules"));
  // An empty folder path joined with a file name is relative and would be looked up in the working
  // folder. Moving there makes such a lookup find CLAUDE.md and fail the test.
  fs::path before = fs::current_path();
  fs::current_path(target);
  auto r = call(*state, "project_context", {{"team", "p0"}});
  // Moved back before the assertion, which can leave the test early, and before the teardown
  // deletes the folder.
  fs::current_path(before);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"files":[],"facts":[]})");
}

// Keys have 1 to 40 characters, from lowercase letters, digits and hyphens. Only the form is
// tested: forty times "z" passes, though it names no real template.
TEST_F(Context, TemplateKeyCases) {
  struct Case {
    std::string key;
    bool known;
  };
  const Case cases[] = {
      {"", false},    {std::string(41, 'a'), false}, {"Todo", false}, {"to/do", false}, {"to do", false},
      {"todo", true}, {std::string(40, 'z'), true},  {"a-1-b", true}, {"-", true},
  };
  // The accepted keys all place into the same target, which works because each placement takes a
  // new numbered folder.
  for (const auto& c : cases) {
    auto r = call(*state, "template_place", {{"dir", target.string()}, {"key", c.key}, {"files", page_files()}});
    if (c.known)
      EXPECT_TRUE(r) << c.key << ": " << r.error();
    else
      EXPECT_EQ(error_of(r), "Unknown template") << c.key;
  }
}

// Files that do not qualify are left out without an error, and the rest are still placed. The
// limit is 524288 bytes, or 512 KiB: data.js sits exactly on it and ABOUT.md is one byte over.
TEST_F(Context, TemplatePlacesNumberedPrototypes) {
  Json files = Json::array({pair("index.html", "<h1>hi</h1>"), pair("style.css", "body{}"), pair("Index.html", "no"),
                            pair("notes.txt", "no"), pair("data.js", std::string(524288, 'd')),
                            pair("ABOUT.md", std::string(524289, 'a'))});
  auto first = call(*state, "template_place", {{"dir", target.string()}, {"key", "todo"}, {"files", files}});
  ASSERT_TRUE(first) << first.error();
  // The answer is relative to the project folder and names the page to open.
  EXPECT_EQ(*first, "prototype/index.html");
  EXPECT_EQ(read(target / "prototype" / "index.html"), "<h1>hi</h1>");
  EXPECT_TRUE(fs::exists(target / "prototype" / "style.css"));
  EXPECT_EQ(fs::file_size(target / "prototype" / "data.js"), 524288u);  // exactly the limit is written
  EXPECT_FALSE(fs::exists(target / "prototype" / "ABOUT.md"));
  EXPECT_FALSE(fs::exists(target / "prototype" / "notes.txt"));
  EXPECT_FALSE(fs::exists(target / "prototype" / "Index.html"));

  // The name "prototype" is taken now, so the next free number is used and nothing is overwritten.
  auto second =
      call(*state, "template_place", {{"dir", target.string()}, {"key", "todo"}, {"files", page_files("<h1>2</h1>")}});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "prototype-2/index.html");
  EXPECT_EQ(read(target / "prototype" / "index.html"), "<h1>hi</h1>");  // the first is untouched
  // A plain file takes a name as well.
  ASSERT_TRUE(write_file_atomic(target / "prototype-3", "x"));
  // The folders prototype and prototype-2 and the file prototype-3 exist, so 4 is the first free
  // number. On a failed call value_or gives an empty string, which shows up as a mismatch.
  EXPECT_EQ(
      call(*state, "template_place", {{"dir", target.string()}, {"key", "todo"}, {"files", page_files()}}).value_or(""),
      "prototype-4/index.html");
}

TEST_F(Context, TemplateRefusals) {
  // An index page of nothing but white space counts as no prototype, even with app.js beside it.
  auto blank =
      call(*state, "template_place", {{"dir", target.string()}, {"key", "todo"}, {"files", page_files(" \n\t \n")}});
  EXPECT_EQ(error_of(blank), "This template has no prototype files");
  // The ideographic, no-break and em spaces take several bytes in UTF-8, so a check for ASCII
  // blanks alone would take this page for content.
  auto wide_blank = call(*state, "template_place",
                         {{"dir", target.string()}, {"key", "todo"}, {"files", page_files("\u3000\u00a0\u2003\n")}});
  EXPECT_EQ(error_of(wide_blank), "This template has no prototype files");
  auto no_index = call(*state, "template_place",
                       {{"dir", target.string()}, {"key", "todo"}, {"files", Json::array({pair("app.js", "x")})}});
  EXPECT_EQ(error_of(no_index), "This template has no prototype files");
  // Each refusal so far must come before any folder is made. This has to stand ahead of the plain
  // file written further down.
  EXPECT_TRUE(fs::is_empty(target));

  auto relative = call(*state, "template_place", {{"dir", "projects/x"}, {"key", "todo"}, {"files", page_files()}});
  EXPECT_EQ(error_of(relative), "The folder must be a full path, e.g. ~/Projects/name");
  auto system = call(*state, "template_place", {{"dir", "/usr/share/x"}, {"key", "todo"}, {"files", page_files()}});
  EXPECT_TRUE(error_of(system).starts_with("That folder cannot be a project folder: it lies in /usr, a system folder"));
  // The fixture's own data directory is off limits, and so is everything below it.
  auto data = call(*state, "template_place", {{"dir", (dir / "x").string()}, {"key", "todo"}, {"files", page_files()}});
  EXPECT_EQ(error_of(data), "That folder cannot be a project folder. Choose a folder of its own, e.g. ~/Projects/name");
  ASSERT_TRUE(write_file_atomic(target / "file", "x"));
  auto file =
      call(*state, "template_place", {{"dir", (target / "file").string()}, {"key", "todo"}, {"files", page_files()}});
  EXPECT_EQ(error_of(file), "A file (not a folder) already has that name");

  // Wrongly shaped arguments. Folder and key are good in each case, so the error can only come
  // from decoding "files", and its text names the first thing that does not fit.
  struct Bad {
    Json files;
    std::string why;
  };
  const Bad bad_files[] = {
      {Json("x"), "invalid type: string \"x\", expected a sequence"},
      {Json::array({Json::array({"index.html"})}), "invalid length 1, expected a tuple of size 2"},
      {Json::array({pair("index.html", 5)}), "invalid type: integer `5`, expected a string"},
      {Json::array({Json::array({"a", "b", "c"})}), "invalid length 3, expected a tuple of size 2"},
      {Json::array({Json::object()}), "invalid type: map, expected a tuple of size 2"},
  };
  for (const auto& bad : bad_files) {
    auto r = call(*state, "template_place", {{"dir", target.string()}, {"key", "todo"}, {"files", bad.files}});
    EXPECT_EQ(error_of(r), "invalid args `files` for command `template_place`: " + bad.why);
  }
}

// Guards the templates in the source tree: a file whose name or size the placement would silently
// skip makes the counts differ and fails here.
TEST_F(Context, ShippedTemplatesPlaceWhole) {
  fs::path root = fs::path(MOLVANE_SOURCE_DIR) / "templates";
  size_t templates = 0;
  for (const auto& t : fs::directory_iterator(root)) {
    if (!t.is_directory()) continue;
    ++templates;
    std::string key = t.path().filename().string();
    Json files = Json::array();
    size_t count = 0;
    for (const auto& f : fs::directory_iterator(t.path())) {
      files.push_back(pair(f.path().filename().string(), read(f.path())));
      ++count;
    }
    // Each template gets a project folder of its own, not made beforehand, so its files always
    // land in "prototype" without a number.
    auto r = call(*state, "template_place", {{"dir", (target / key).string()}, {"key", key}, {"files", files}});
    ASSERT_TRUE(r) << key << ": " << r.error();
    size_t placed = 0;
    // The bool adds 1 for a regular file and 0 for anything else.
    for (const auto& f : fs::directory_iterator(target / key / "prototype")) placed += f.is_regular_file();
    EXPECT_EQ(placed, count) << key << " holds a file the placement does not take";
  }
  // Without this, an empty templates folder would pass, since the loop would check nothing.
  EXPECT_GE(templates, 2u);
}

// Calls the rule directly, with home and data folder as arguments, so neither HOME nor a loaded
// state plays a part.
TEST(ProjectFolderCheck, Cases) {
  fs::path home = make_temp_dir();
  fs::path data = home / ".local" / "share" / "molvane";
  const std::string full = "The folder must be a full path, e.g. ~/Projects/name";
  const std::string refused =
      "That folder cannot be a project folder. Choose a folder of its own, e.g. ~/Projects/name";
  // Builds the message for a path under a system folder; it names the top folder that was hit,
  // such as "lib64" for /lib64/x.
  auto system = [](std::string_view top) {
    return "That folder cannot be a project folder: it lies in /" + std::string(top) +
           ", a system folder (the system folders are /bin, /boot, /dev, /etc, /lib…, /opt, /proc, /root, /run, "
           "/sbin, /snap, /sys, /usr, /var). Choose a folder of its own, e.g. ~/Projects/name";
  };
  apply_lang("en");
  struct Case {
    std::string folder;
    std::optional<std::string> error;
  };
  // Blanks around a path are trimmed and "~" stands for home. Home itself, its parent, hidden
  // folders and the data folder are refused, as is a path with "..", even where it would end in an
  // allowed place. /mnt and /srv are refused only as such: folders deeper down, such as
  // /srv/www/shop, are fine, while /var/www/shop falls under a system folder.
  const Case cases[] = {
      {"", full},
      {"   ", full},
      {"relative/x", full},
      {"~", refused},
      {"~/", refused},
      {home.parent_path().string(), refused},
      {"/", refused},
      {"~/Projects/../x", refused},
      {"~/.config/x", refused},
      {(data / "p").string(), refused},
      {"/etc/x", system("etc")},
      {"/usr/local/src/x", system("usr")},
      {"/var", system("var")},
      {"/var/www/shop", system("var")},
      {"/opt/shop", system("opt")},
      {"/lib64/x", system("lib64")},
      {"/mnt", refused},
      {"/srv", refused},
      {"/mnt/disk/shop", std::nullopt},
      {"/srv/www/shop", std::nullopt},
      {"~/Projects/shop", std::nullopt},
      {" ~/Projects/shop\t", std::nullopt},
      {(home.parent_path() / "elsewhere-project").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    // The raw text goes in, blanks and "~" included, because trimming and expanding are part of
    // what is checked.
    auto r = check_project_folder(c.folder, home.string(), data);
    if (c.error)
      EXPECT_EQ(error_of(r), *c.error) << c.folder;
    else
      EXPECT_TRUE(r) << c.folder << ": " << r.error();
  }
  // The result is the resolved path, hence the canonical home on the right. Projects/shop itself
  // does not exist and need not.
  EXPECT_EQ(check_project_folder("~/Projects/shop", home.string(), data).value_or(""),
            fs::canonical(home) / "Projects" / "shop");
  // With no home folder known, even an absolute path is turned down, with the message about full
  // paths.
  EXPECT_EQ(error_of(check_project_folder("/tmp/x", "", data)), full);
  fs::remove_all(home);
}

// A sample folder is only named: nothing is made until the project is created.
TEST_F(Context, SampleFoldersAreNamedNotMade) {
  const char* old = std::getenv("HOME");
  // Copied at once, because a later setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("HOME", target.c_str(), 1);
  auto first = call(*state, "sample_folder");
  // Asking twice gives the same name, since the first answer neither made nor reserved anything.
  auto again = call(*state, "sample_folder");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (target / "Molvane" / "todo-sample").string());
  EXPECT_EQ(again.value_or(""), *first);
  EXPECT_FALSE(fs::exists(target / "Molvane"));
  // Taken by a folder, then by a project whose folder is not made yet.
  fs::create_directories(target / "Molvane" / "todo-sample");
  facts_of(*state).config.with([&](config::Config& c) {
    config::Team t = config::default_team();
    t.id = "p2";
    t.cwd = (target / "Molvane" / "todo-sample-2").string();
    c.teams.push_back(t);
  });
  auto third = call(*state, "sample_folder");
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(third.value_or(""), (target / "Molvane" / "todo-sample-3").string());
  EXPECT_FALSE(fs::exists(target / "Molvane" / "todo-sample-3"));
}

// The line under the new project's folder, by the rules project creation applies, and the folder
// made only by make_project_folder.
TEST_F(Context, NewProjectFolderStates) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  // Resolved up front, so that paths built from it match the resolved ones the commands return,
  // even if the temporary folder is reached through a link.
  fs::path home = fs::canonical(target);
  ::setenv("HOME", home.c_str(), 1);
  // An empty .git folder is enough for the state "git"; no real repository is needed.
  fs::create_directories(home / "repo" / ".git");
  fs::create_directories(home / "plain");
  ASSERT_TRUE(write_file_atomic(home / "plain" / "a.txt", "a"));
  ASSERT_TRUE(write_file_atomic(home / "file.txt", "x"));
  fs::create_directories(home / ".config" / "x");
  // Both links sit in an allowed place but lead into a refused one, so the rules must be applied
  // to the resolved path, not to the path as typed.
  fs::create_symlink("/etc", home / "to-etc");
  fs::create_symlink(home / ".config", home / "to-hidden");
  fs::create_directories(home / "taken");
  facts_of(*state).config.with([&](config::Config& c) {
    config::Team t = config::default_team();
    t.id = "p1";
    t.name = "Shop";
    t.cwd = (home / "taken").string();
    c.teams.push_back(t);
  });
  const std::string refused =
      "not allowed: That folder cannot be a project folder. Choose a folder of its own, e.g. ~/Projects/name";
  struct Case {
    std::string path;
    std::string state;
    std::string text;
  };
  // An empty text marks the system folder case, whose long message is compared only by its
  // beginning.
  const Case cases[] = {
      {(home / "repo").string(), "git", "exists, a git repository"},
      {"~/repo", "git", "exists, a git repository"},
      {(home / "plain").string(), "folder", "exists, 1 items"},
      {(home / "new" / "shop").string(), "missing", "will be created"},
      {(home / ".config" / "x").string(), "refused", refused},
      {(home / "to-hidden" / "x").string(), "refused", refused},
      {(home / "to-etc" / "shop").string(), "refused", ""},
      {(home / "file.txt").string(), "refused", "not allowed: A file (not a folder) already has that name"},
      {(home / "taken").string(), "refused", "not allowed: That folder is already the folder of the project “Shop”"},
      {"relative/x", "refused", "not allowed: The folder must be a full path, e.g. ~/Projects/name"},
      {(dir / "p").string(), "refused", refused},
  };
  for (const auto& c : cases) {
    // A refused folder is still a successful call: the verdict is in "state" and "text", so a form
    // can show it while the user types.
    auto r = call(*state, "check_project_folder", {{"path", c.path}});
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ((*r)["state"], c.state) << c.path;
    if (!c.text.empty())
      EXPECT_EQ((*r)["text"], c.text) << c.path;
    else
      EXPECT_TRUE(
          (*r)["text"].get<std::string>().starts_with("not allowed: That folder cannot be a project folder: it "
                                                      "lies in /etc"))
          << (*r)["text"];
  }
  // The check answered "will be created" for new/shop, yet must not have made even its parent.
  EXPECT_FALSE(fs::exists(home / "new"));

  // Missing parents are made along with the folder.
  auto made = call(*state, "make_project_folder", {{"path", (home / "new" / "shop").string()}});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, (home / "new" / "shop").string());
  EXPECT_TRUE(fs::is_directory(home / "new" / "shop"));
  // A folder that already exists is accepted as it is.
  EXPECT_TRUE(call(*state, "make_project_folder", {{"path", (home / "repo").string()}}));
  // Making a folder applies the same refusals as the check, but here they are errors.
  for (const auto& path : {home / "to-etc" / "shop", home / "to-hidden" / "y", home / "taken"})
    EXPECT_FALSE(call(*state, "make_project_folder", {{"path", path.string()}})) << path;
  // The link to-hidden points at .config, so this is where a folder made through it would have
  // appeared.
  EXPECT_FALSE(fs::exists(home / ".config" / "y"));
  ::setenv("HOME", saved.c_str(), 1);
}

// A failed call would become null, which is not equal to the empty array.
TEST_F(Context, PermFoldersIsAlwaysEmpty) { EXPECT_EQ(call(*state, "perm_folders").value_or(nullptr), Json::array()); }

}  // namespace
}  // namespace molvane::desktop
