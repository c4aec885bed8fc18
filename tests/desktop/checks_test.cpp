// Tool version checks against scripted stand-ins, and the import of the Claude agent's MCP servers.
#include <gtest/gtest.h>

#include <regex>

#include "desktop/checks.hpp"
#include "desktop/desktop.hpp"
#include "support/app_fixture.hpp"

namespace molvane::desktop {
using namespace app;
namespace {

using app::testing::call;
using app::testing::DataDir;

const fs::path fakes = fs::path(MOLVANE_SOURCE_DIR) / "tests" / "fakes";

TEST(ToolVersion, Cases) {
  // The fakes come first, so a system tool of the same name cannot win the lookup.
  std::string path = fakes.string() + ":/usr/bin:/bin";
  struct Case {
    std::string program;
    // No value means the program could not be run or failed; an empty string means it ran well and
    // printed nothing.
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"tool-version", "2.1.7 (Fake Code)"},                     // trimmed at both ends
      {(fakes / "tool-version").string(), "2.1.7 (Fake Code)"},  // a full path
      {"tool-silent", ""},                                       // nothing printed is still a version
      {"tool-broken", std::nullopt},                             // exit 1
      {"no-such-tool-anywhere", std::nullopt},
      {"", std::nullopt},
  };
  PosixLauncher launcher;
  for (const auto& c : cases) EXPECT_EQ(tool_version(launcher, c.program, path), c.answer) << c.program;
  // Looked up only on the given search PATH.
  EXPECT_EQ(tool_version(launcher, "tool-version", "/usr/bin:/bin"), std::nullopt);
}

class Checks : public DataDir {
 protected:
  void SetUp() override {
    DataDir::SetUp();
    rows = desktop_command_rows();
  }
};

// The settings cover three outcomes: text, silence and failure. No setting is given for git, so
// the last checks need a real git on the machine.
TEST_F(Checks, CheckToolsRunsTheSettingsPrograms) {
  auto state = load();
  facts_of(*state).config.with([](config::Config& c) {
    c.settings.claude_path = (fakes / "tool-version").string();
    c.settings.codex_path = (fakes / "tool-silent").string();
    c.settings.gemini_path = (fakes / "tool-broken").string();
    c.settings.opencode_path = "";
  });
  auto r = call(*state, "check_tools");
  ASSERT_TRUE(r) << r.error();
  // The expected order is not alphabetical, so this also pins that the answer keeps the order in
  // which its keys were added.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"claude", "codex", "gemini", "opencode", "git"}));
  EXPECT_EQ((*r)["claude"], "2.1.7 (Fake Code)");
  EXPECT_EQ((*r)["codex"], "");
  EXPECT_TRUE((*r)["gemini"].is_null());
  EXPECT_TRUE((*r)["opencode"].is_null());
  ASSERT_TRUE((*r)["git"].is_string());
  EXPECT_TRUE((*r)["git"].get<std::string>().starts_with("git version")) << (*r)["git"];
}

class ClaudeImport : public DataDir {
 protected:
  // Goes through a real file, since the importer takes a path. The write is checked with EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  Json import(const std::string& text) {
    EXPECT_TRUE(write_file_atomic(dir / ".claude.json", text));
    return import_claude_mcp_from(dir / ".claude.json");
  }
};

// Bad input gives an empty list, not an error: a missing file, text that is no JSON, a top level
// or "mcpServers" of the wrong type, and a byte that is not valid UTF-8.
TEST_F(ClaudeImport, UnusableFilesGiveNothing) {
  EXPECT_EQ(import_claude_mcp_from(dir / "missing.json"), Json::array());
  for (std::string text :
       std::vector<std::string>{"not json", "[]", R"({"projects":{}})", R"({"mcpServers":[{"command":"x"}]})",
                                std::string("{\"mcpServers\":{\"a\":{\"command\":\"\xff\"}}}")})
    EXPECT_EQ(import(text), Json::array()) << text;
}

// Records follow the file's order, and even "odd", which is no object, becomes one with empty
// fields.
TEST_F(ClaudeImport, MembersBecomeServerRecords) {
  Json out = import(R"({
    "numStartups": 4,
    "mcpServers": {
      "web": {"url": "https://mcp.example/sse"},
      "odd": "just text",
      "files": {"command": "npx", "args": ["-y", 7, "server-files"], "type": "stdio",
                "env": {"ZED": "z", "ALPHA": 5}}
    }
  })");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["name"], "web");
  EXPECT_EQ(out[0]["url"], "https://mcp.example/sse");
  EXPECT_EQ(out[0]["command"], "");
  EXPECT_EQ(out[0]["args"], Json::array());
  EXPECT_EQ(out[0]["env"], Json::object());
  EXPECT_EQ(out[1]["name"], "odd");
  EXPECT_EQ(out[1]["command"], "");
  // The number 7 is dropped from the arguments, so the later ones move up.
  EXPECT_EQ(out[2]["args"], (Json{"-y", "server-files"}));
  // Unlike in the arguments, a value that is no string keeps its key and becomes empty. The keys
  // come out sorted, though the file names ZED first.
  EXPECT_EQ(out[2]["env"].dump(), R"({"ALPHA":"","ZED":"z"})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : out[2].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "command", "args", "env", "url"}));
  // The fixed 4 is the UUID version, and [89ab] the variant bits.
  std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& s : out) EXPECT_TRUE(std::regex_match(s["id"].get<std::string>(), uuid4)) << s["id"];
  EXPECT_NE(out[0]["id"], out[1]["id"]);
  EXPECT_NE(out[1]["id"], out[2]["id"]);
}

TEST_F(ClaudeImport, CommandReadsTheHomeFolder) {
  rows = desktop_command_rows();
  auto state = load();
  // The command takes no path: it looks in the folder HOME names, which is set to this one below.
  ASSERT_TRUE(write_file_atomic(dir / ".claude.json", R"({"mcpServers":{"one":{"command":"run-one"}}})"));
  ::setenv("HOME", dir.c_str(), 1);
  auto r = call(*state, "import_claude_mcp");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["command"], "run-one");
  EXPECT_TRUE(fs::exists(dir / ".claude.json"));
}

}  // namespace
}  // namespace molvane::desktop
