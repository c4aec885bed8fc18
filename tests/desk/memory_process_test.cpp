// Team memory in the real desk, as the page calls it: knowledge and owner facts saved, history
// searched, a skill found under HOME, brought in, fetched from a link through a test copy's
// stand-in, and written out again.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "support/desk_run.hpp"
#include "support/http_stand_in.hpp"

using namespace molvane;
using molvane::testing::RunningDesk;

namespace fs = std::filesystem;

namespace {

// Lays out a project folder, a HOME with one skill and a config.json naming team t1, then starts
// one desk process on them and sends it commands in turn. The files must exist before the desk
// starts, since it is pointed at them by its data folder and HOME. The commands share that desk's
// memory, so their order matters: later numbers and lists depend on what earlier calls saved.
TEST(MemoryProcess, KnowledgeOwnerFactsSearchAndSkills) {
  const fs::path dir = fs::temp_directory_path() / ("molvane-memory-process-" + random_hex(6));
  const fs::path project = dir / "project";
  const fs::path home = dir / "home";
  fs::create_directories(project);
  ASSERT_TRUE(write_file_atomic(home / ".claude" / "skills" / "deploy" / "SKILL.md",
                                "---\nname: Deploy To Staging\ndescription: Ship it to staging\n---\nRun make.\n"));
  ASSERT_TRUE(write_file_atomic(dir / "config.json", R"({"teams":[{"id":"t1","name":"Alpha","cwd":")" +
                                                         project.string() +
                                                         R"(","agents":[]}],"settings":{"lang":"en"}})"));
  // With no Content-Length, the closing connection marks the end of the body. The reply is fixed,
  // so only the request checked further down shows which path was asked for.
  test_support::HttpStandIn raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n---\nname: Linked\n---\nFrom a link.\n");
  auto desk = std::make_unique<RunningDesk>(
      MOLVANE_TEST_DESK, dir, std::vector<EnvVar>{{"HOME", home.string()}, {"MOLVANE_SKILLS_RAW_URL", raw.url("")}});
  ASSERT_TRUE(desk->ready()) << desk->stderr_text();
  // Uses EXPECT because ASSERT cannot return from a lambda that yields a value; with no answer it
  // gives a null Json, which the comparisons below then report.
  auto value = [&](const std::string& cmd, const Json& args) {
    auto a = desk->invoke(cmd, args);
    EXPECT_TRUE(a && (*a)["ok"] == true) << cmd << ": " << (a ? a->dump() : "no answer");
    return a ? (*a)["value"] : Json();
  };

  EXPECT_EQ(value("knowledge_add", {{"team", "t1"}, {"text", "Run tests before review"}, {"kind", "lesson"}}), 1);
  EXPECT_EQ(value("knowledge_get", {{"team", "t1"}})["items"][0]["state"], "active");
  EXPECT_EQ(value("owner_add", {{"text", "Writes in Thai"}}), 1);
  EXPECT_EQ(value("owner_get", Json::object())["items"][0]["text"], "Writes in Thai");
  EXPECT_EQ(value("search_history", {{"query", "x"}}), Json::array());

  Json found = value("skills_found", {{"team", "t1"}});
  // Stops here on any other count, because found[0] is read next.
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["source"], "Claude Code");
  EXPECT_EQ(value("skills_import", {{"team", "t1"}, {"paths", {found[0]["path"]}}}), 1);
  EXPECT_EQ(value("skills_found", {{"team", "t1"}})[0]["imported"], true);
  EXPECT_EQ(value("skills_import_url", {{"team", "t1"}, {"url", "https://github.com/o/r/tree/main/linked"}}),
            "Skill Linked brought in: every member uses it from its next turn");
  // The link's /tree/ part is dropped and SKILL.md added: /o/r/tree/main/linked is fetched as
  // /o/r/main/linked/SKILL.md.
  EXPECT_TRUE(raw.request().starts_with("GET /o/r/main/linked/SKILL.md ")) << raw.request();

  // Only the project's own skill is written out: the two brought in stay where they came from.
  EXPECT_EQ(value("knowledge_add", {{"team", "t1"}, {"text", "Steps"}, {"kind", "skill"}, {"title", "Release"}}), 4);
  EXPECT_EQ(value("skills_export", {{"team", "t1"}}), (Json{{"written", {".claude/skills/molvane-release/SKILL.md"}}}));
  auto exported = read_file(project / ".claude/skills/molvane-release/SKILL.md");
  ASSERT_TRUE(exported);
  EXPECT_TRUE(exported->starts_with("---\nname: molvane-release\ndescription: \"Release — Steps\"\n---\n"))
      << *exported;

  // The desk goes first, as it works in the folder removed next.
  desk.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
