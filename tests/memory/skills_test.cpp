// Skills in and out: the SKILL.md reader, discovery in a skills tree under a HOME of the test's own,
// import into the knowledge, links through a scripted HTTP client, and export.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "memory/memory_fixture.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/http_stand_in.hpp"

using namespace molvane;
using namespace molvane::memory;
using molvane::app::testing::error_of;

namespace {

// The tests follow a skill from its SKILL.md text to a knowledge entry and back to a file. A file
// found in a folder or fetched from a link is parsed into name, description and body, composed
// into one text and stored with the place it came from, which later marks it as imported or finds
// it for an update. Export writes the project's own skills under names that start with molvane-,
// and discovery leaves such names out. The skill_md helper builds the input for most of this.
// Commands run against a HOME and an HTTP client that the tests control.
std::string skill_md(std::string_view name, std::string_view description = "", std::string_view body = "Steps.") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\n" +
         std::string(body) + "\n";
}

TEST(SkillMd, Reader) {
  // The input mixes a byte order mark, CRLF line ends and two layers of quotes round the name. The
  // folded description joins its lines with a blank, the capitalised key and the indented line are
  // ignored, and the body loses its leading dash along with the outer blanks.
  auto doc = parse_skill_md(
      "\xEF\xBB\xBF---\r\nname: \"'Deploy'\"\r\ndescription: >\r\n  first\r\n  second\r\n"
      "Name: ignored\r\n  indented: ignored\r\n---\r\n- do it\r\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->name, "Deploy");
  EXPECT_EQ(doc->description, "first second");
  EXPECT_EQ(doc->body, "do it");

  // Unlike the folded form above, the | form keeps the line break between the lines of the
  // description.
  auto block = parse_skill_md("---\nname: x\ndescription: |\n  one\n  two\nname: y\n---\nbody");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->description, "one\ntwo");
  EXPECT_EQ(block->name, "y");  // a later line replaces an earlier one

  // None of these gives a skill: the fence is missing or never closed, the name is empty, or its
  // key is in capitals. The last one has only two dashes after the byte order mark, so the text
  // ends before a whole fence.
  for (const char* none :
       {"", "--", "name: x", "---\nname: x\n", "---\nname:\n---\nbody", "---\nNAME: x\n---\n", "\xEF\xBB\xBF--"})
    EXPECT_FALSE(parse_skill_md(none)) << none;
}

TEST(SkillMd, ComposeCutsLongTexts) {
  EXPECT_EQ(compose_skill({"n", "", "body"}, "/p").text, "body");
  // The description goes before the body with an empty line between; without a description, as
  // above, there is no such gap.
  EXPECT_EQ(compose_skill({"n", "desc", "body"}, "/p").text, "desc\n\nbody");
  // The note on a cut text is compared in English, so the language has to be set first.
  apply_lang("en");
  EXPECT_EQ(compose_skill({"n", "", std::string(3800, 'x')}, "/p").text.size(), 3800u);
  // One byte over 3800 cuts the text back to 3600, not to 3800, and the note then names where the
  // whole can be read.
  EXPECT_EQ(compose_skill({"n", "", std::string(3801, 'x')}, "/p").text,
            std::string(3600, 'x') + "\n\n… (the whole of it: /p)");
}

class Skills : public memory::testing::MemoryTest {
 protected:
  // The base SetUp must run first, since home lies inside the test folder that the fixture
  // provides.
  void SetUp() override {
    MemoryTest::SetUp();
    home = dir / "home";
    fs::create_directories(home);
  }
  // A failed ASSERT here returns from put alone: the test is marked as failed but goes on with its
  // next line.
  void put(const fs::path& file, std::string_view text) { ASSERT_TRUE(write_file_atomic(file, text)); }

  fs::path home;
  // It takes effect when the fixture is built, before SetUp, so a test that sets no HOME of its
  // own cannot pick up skills from the home folder of whoever runs it.
  test_support::ScopedEnv home_env{"HOME", (fs::temp_directory_path() / "molvane-no-home").c_str()};
};

TEST_F(Skills, TreeWalkRules) {
  const fs::path codex = home / ".codex" / "skills";
  // One folder more than the walk returns. The zero-padded names make text order equal number
  // order, so s300 is the one left out.
  for (int i = 0; i < 301; ++i) put(codex / fmt::format("s{:03}", i) / "SKILL.md", skill_md(fmt::format("s{}", i)));
  std::vector<std::string> paths;
  find_skill_files(codex, 1, paths);
  ASSERT_EQ(paths.size(), 300u);
  EXPECT_EQ(paths.front(), (codex / "s000" / "SKILL.md").string());
  EXPECT_EQ(paths.back(), (codex / "s299" / "SKILL.md").string());

  const fs::path hermes = home / ".hermes" / "skills";
  put(hermes / "group" / "deep" / "SKILL.md", skill_md("deep"));
  put(hermes / "has" / "SKILL.md", skill_md("has"));
  // The walk stops at a folder that has its own SKILL.md, so this inner one is not reported.
  put(hermes / "has" / "inner" / "SKILL.md", skill_md("inner"));
  put(hermes / ".hidden" / "x" / "SKILL.md", skill_md("hidden"));
  // A SKILL.md directly in the root is no skill; only folders below it count.
  put(hermes / "SKILL.md", skill_md("top"));
  fs::create_directories(dir / "elsewhere" / "linked");
  put(dir / "elsewhere" / "linked" / "SKILL.md", skill_md("linked"));
  // A linked folder is not entered, but a real folder whose SKILL.md is a link does count and is
  // reported under the link's own path.
  fs::create_directory_symlink(dir / "elsewhere" / "linked", hermes / "link");
  fs::create_directories(hermes / "filelink");
  fs::create_symlink(dir / "elsewhere" / "linked" / "SKILL.md", hermes / "filelink" / "SKILL.md");
  // The vector still holds the 300 paths of the first walk, which would spoil the exact comparison
  // below.
  paths.clear();
  find_skill_files(hermes, 2, paths);
  EXPECT_EQ(paths, (std::vector<std::string>{(hermes / "filelink" / "SKILL.md").string(),
                                             (hermes / "group" / "deep" / "SKILL.md").string(),
                                             (hermes / "has" / "SKILL.md").string()}));
  paths.clear();
  find_skill_files(hermes, 1, paths);
  EXPECT_EQ(paths.size(), 2u);  // depth 1 does not reach group/deep
}

TEST_F(Skills, FoundAndImportedFromTheHomeFolders) {
  test_support::ScopedEnv env("HOME", home.c_str());
  const fs::path deploy = home / ".claude" / "skills" / "deploy" / "SKILL.md";
  // The description is one character over what the list shows: the listing cuts it to 300 and adds
  // a mark, while the import keeps all 301.
  put(deploy, skill_md("Deploy To Staging", std::string(301, 'd'), "Run make deploy."));
  // The body alone is 262145 bytes, which puts the file over the size limit, so it is not listed.
  put(home / ".agents" / "skills" / "big" / "SKILL.md", skill_md("big", "", std::string(262'145, 'b')));
  // The name in the front matter decides here, not the folder: it starts with molvane- as exported
  // skills do, so it is left out.
  put(home / ".agents" / "skills" / "own" / "SKILL.md", skill_md("molvane-own"));
  put(project / ".claude" / "skills" / "local" / "SKILL.md", skill_md("Local"));

  Json found = *call("skills_found", {{"team", "p1"}});
  ASSERT_EQ(found.size(), 2u) << found.dump();
  EXPECT_EQ(found[0]["source"], ".claude/skills");
  EXPECT_EQ(found[1], (Json{{"path", deploy.string()},
                            {"name", "Deploy To Staging"},
                            {"description", std::string(300, 'd') + "…"},
                            {"source", "Claude Code"},
                            {"imported", false}}));

  // Only paths that discovery itself lists are imported. The second path is passed over without an
  // error, and the result counts the one skill brought in.
  EXPECT_EQ(*call("skills_import", {{"team", "p1"}, {"paths", {deploy.string(), "/not/listed/SKILL.md"}}}), 1);
  Json again = *call("skills_found", {{"team", "p1"}});
  EXPECT_EQ(again[1]["imported"], true);
  auto doc = load_knowledge(project);
  ASSERT_EQ(doc.items.size(), 1u);
  EXPECT_EQ(doc.items[0].kind, "skill");
  EXPECT_EQ(doc.items[0].state, "active");
  EXPECT_EQ(doc.items[0].title, "Deploy To Staging");
  EXPECT_EQ(doc.items[0].why, "brought in from Claude Code");
  EXPECT_EQ(doc.items[0].from, deploy.string());
  EXPECT_EQ(doc.items[0].text, std::string(301, 'd') + "\n\nRun make deploy.");
  EXPECT_EQ(error_of(call("skills_found", {{"team", "nope"}})), "Project not found");

  // The same skill in a second folder is a duplicate whose entry then names the second path.
  const fs::path codex = home / ".codex" / "skills" / "deploy" / "SKILL.md";
  // Title case and description both differ from the first file, so it is the title, compared
  // without regard to case, that makes this a duplicate.
  put(codex, skill_md("deploy to staging", "other"));
  EXPECT_EQ(*call("skills_import", {{"team", "p1"}, {"paths", {codex.string()}}}), 1);
  doc = load_knowledge(project);
  ASSERT_EQ(doc.items.size(), 1u);
  EXPECT_EQ(doc.items[0].from, codex.string());
}

TEST_F(Skills, ProjectWithoutAFolderListsTheHomeFoldersOnly) {
  test_support::ScopedEnv env("HOME", home.c_str());
  put(home / ".claude" / "skills" / "a" / "SKILL.md", skill_md("A"));
  put(project / ".claude" / "skills" / "b" / "SKILL.md", skill_md("B"));
  // A folder of blanks counts as none, so the skill under the project's real folder stays out of
  // the list. The lock lasts for this statement only and is released before the commands run.
  facts_of(*state).config.lock()->teams[0].cwd = "  ";
  Json found = *call("skills_found", {{"team", "p1"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["name"], "A");
  EXPECT_EQ(error_of(call("skills_export", {{"team", "p1"}})), "This project has no folder yet");
}

TEST(SkillLinks, Addresses) {
  const SkillHosts hosts;
  const std::string raw = "https://raw.githubusercontent.com/";
  // Blanks round a link, its query, fragment and closing slash are dropped, and SKILL.md is added
  // unless the path already ends in it, so even README.md is treated as a folder. A skills.sh page
  // names no folder, so it gives two candidates in the order they are tried.
  const std::pair<const char*, std::vector<std::string>> good[] = {
      {" https://github.com/o/r/tree/main/skills/x/?tab=1#top ", {raw + "o/r/main/skills/x/SKILL.md"}},
      {"https://github.com/o/r/blob/v1/x/SKILL.md", {raw + "o/r/v1/x/SKILL.md"}},
      {"https://github.com/o/r/blob/v1/README.md", {raw + "o/r/v1/README.md/SKILL.md"}},
      {"https://raw.githubusercontent.com/o/r/main", {raw + "o/r/main/SKILL.md"}},
      {"https://skills.sh/o/r/deploy", {raw + "o/r/HEAD/skills/deploy/SKILL.md", raw + "o/r/HEAD/deploy/SKILL.md"}},
  };
  for (const auto& [link, want] : good) {
    auto got = skill_addresses(link, hosts);
    ASSERT_TRUE(got) << link;
    EXPECT_EQ(*got, want) << link;
  }
  apply_lang("en");
  // Refused are a scheme other than lower-case https, a bare repository, GitHub pages other than
  // tree and blob, a skills.sh path with an extra part, percent escapes, empty or .. parts,
  // letters outside ASCII and unknown hosts.
  for (const char* bad :
       {"http://github.com/o/r/tree/main/x", "HTTPS://github.com/o/r/tree/main/x", "https://github.com/o/r",
        "https://github.com/o/r/commits/main", "https://skills.sh/o/r/x/y", "https://github.com/o/r/tree/main/a%20b",
        "https://github.com/o/r/tree/main//x", "https://github.com/o/r/tree/main/..",
        "https://github.com/o/r/tree/main/ภาษา", "https://example.com/o/r/tree/main/x"})
    EXPECT_EQ(skill_addresses(bad, hosts).error(),
              "This link cannot be used: paste a link to a SKILL.md or a skill's folder on GitHub, or a skill's page "
              "on skills.sh")
        << bad;
}

TEST(SkillLinks, StandInOnlyInATestCopy) {
  // The replacement address is ignored unless a data folder is set too, so on its own it cannot
  // redirect the downloads.
  EXPECT_EQ(skill_hosts(RunMode{.skills_raw_url = "http://127.0.0.1:9"}).raw_base, "https://raw.githubusercontent.com");
  EXPECT_EQ(skill_hosts(RunMode{.data_dir = "/tmp/x", .skills_raw_url = "http://127.0.0.1:9"}).raw_base,
            "http://127.0.0.1:9");
}

TEST(SkillLinks, FetchTriesTheAddressesInTurn) {
  apply_lang("en");
  // The client's function reads this map at each request, so the test changes what the server
  // holds by editing it; an address not in it answers 404.
  std::map<std::string, HttpResponse> answers;
  test_support::ScriptedHttpClient http([&](const HttpRequest& r) -> Result<HttpResponse> {
    // One byte beyond the limit is enough to tell a file that is too large from one that fits
    // exactly.
    EXPECT_EQ(r.max_body_bytes, max_skill_bytes + 1);
    EXPECT_EQ(r.redirects, HttpRequest::Redirects::https_only);
    EXPECT_EQ(r.timeout_ms, 20'000);
    auto it = answers.find(r.url);
    if (it == answers.end()) return HttpResponse{.status = 404};
    return it->second;
  });
  const SkillHosts hosts;
  // The first candidate, under skills/deploy, never gets an answer, so each fetch in this test has
  // to go past a 404 to reach this one.
  const std::string second = "https://raw.githubusercontent.com/o/r/HEAD/deploy/SKILL.md";
  EXPECT_EQ(fetch_skill(http, "https://skills.sh/o/r/deploy", hosts).error(),
            "No SKILL.md was found at this link (404 Not Found)");
  answers[second] = {.status = 200, .body = skill_md("Deploy")};
  auto got = fetch_skill(http, "https://skills.sh/o/r/deploy", hosts);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->from, second);
  EXPECT_EQ(got->doc.name, "Deploy");

  answers[second] = {.status = 200, .body = "no front matter"};
  EXPECT_EQ(fetch_skill(http, "https://skills.sh/o/r/deploy", hosts).error(),
            "This file is not a SKILL.md (no name in its front matter)");
  // The declared length is one byte over the limit and is enough to refuse the file, although the
  // body itself is tiny.
  answers[second] = {.status = 200, .headers = {{"content-length", "262145"}}, .body = skill_md("x")};
  EXPECT_EQ(fetch_skill(http, "https://skills.sh/o/r/deploy", hosts).error(), "This SKILL.md is too large");
  // The filler brings the file to exactly max_skill_bytes, front matter included. That size is
  // accepted, and one byte more is refused.
  std::string exact = skill_md("x", "", "");
  exact += std::string(max_skill_bytes - exact.size(), 'b');
  answers[second] = {.status = 200, .body = exact};
  EXPECT_TRUE(fetch_skill(http, "https://skills.sh/o/r/deploy", hosts));
  answers[second] = {.status = 200, .body = exact + "b"};
  EXPECT_EQ(fetch_skill(http, "https://skills.sh/o/r/deploy", hosts).error(), "This SKILL.md is too large");
}

TEST(SkillLinks, TheRealClientStopsReadingPastTheLimit) {
  apply_lang("en");
  CurlHttpClient curl;
  {
    // The answer has no Content-Length and ends when the connection closes, so its size shows only
    // while the body is read. The inner block ends this server before the next one starts.
    test_support::HttpStandIn server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + skill_md("x") +
                                     std::string(300'000, 'b'));
    EXPECT_EQ(
        fetch_skill(curl, "https://raw.githubusercontent.com/o/r/main", SkillHosts{.raw_base = server.url("")}).error(),
        "This SKILL.md is too large");
  }
  test_support::HttpStandIn server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + skill_md("Small"));
  auto got =
      fetch_skill(curl, "https://raw.githubusercontent.com/o/r/main/small", SkillHosts{.raw_base = server.url("")});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->doc.name, "Small");
  // The source is the address really fetched, on the local server, so only its path is compared.
  EXPECT_TRUE(got->from.ends_with("/o/r/main/small/SKILL.md")) << got->from;
}

class SkillsFromLinks : public memory::testing::MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    // The function captures the fixture and reads body at the time of the request, so assigning
    // body changes the file behind the same address.
    http = std::make_shared<test_support::ScriptedHttpClient>([this](const HttpRequest& r) -> Result<HttpResponse> {
      if (r.url == address) return HttpResponse{.status = 200, .body = body};
      return HttpResponse{.status = 404};
    });
    facts_of(*state).http = http;
  }
  const std::string link = "https://github.com/o/r/tree/main/deploy";
  const std::string address = "https://raw.githubusercontent.com/o/r/main/deploy/SKILL.md";
  std::string body = skill_md("Deploy", "Ships it", std::string(4001, 's'));
  std::shared_ptr<test_support::ScriptedHttpClient> http;
};

TEST_F(SkillsFromLinks, PeekImportAndUpdate) {
  Json peek = *call("skills_peek_url", {{"url", link}});
  EXPECT_EQ(peek["name"], "Deploy");
  // The preview shows the first 4000 characters of the 4001 and a mark. It only looks: no
  // knowledge file appears.
  EXPECT_EQ(peek["body"], std::string(4000, 's') + "…");
  EXPECT_EQ(peek["from"], address);
  EXPECT_FALSE(fs::exists(knowledge_json()));

  EXPECT_EQ(*call("skills_import_url", {{"team", "p1"}, {"url", link}}),
            "Skill Deploy brought in: every member uses it from its next turn");
  auto doc = load_knowledge(project);
  ASSERT_EQ(doc.items.size(), 1u);
  EXPECT_EQ(doc.items[0].from, address);
  EXPECT_EQ(doc.items[0].why, "brought in from " + address);
  // The cut at 3600 applies to the composed text: "Ships it" and the empty line take 10 bytes,
  // which leaves 3590 of the body.
  EXPECT_TRUE(doc.items[0].text.starts_with("Ships it\n\n" + std::string(3590, 's')));
  EXPECT_TRUE(doc.items[0].text.ends_with("s\n\n… (the whole of it: " + address + ")")) << doc.items[0].text;

  // The name changes but the address stays. The entry is found by its address, so it is renamed
  // and its text replaced instead of a second one being added.
  body = skill_md("Deploy v2", "", "new steps");
  EXPECT_EQ(*call("skills_import_url", {{"team", "p1"}, {"url", link}}), "Skill Deploy v2 brought up to date");
  doc = load_knowledge(project);
  ASSERT_EQ(doc.items.size(), 1u);
  EXPECT_EQ(doc.items[0].title, "Deploy v2");
  EXPECT_EQ(doc.items[0].text, "new steps");
  EXPECT_EQ(recorder.payloads("knowledge").size(), 2u);

  const size_t asked = http->requests().size();
  EXPECT_EQ(error_of(call("skills_import_url", {{"team", "nope"}, {"url", link}})), "Project not found");
  EXPECT_EQ(http->requests().size(), asked);  // nothing fetched for an unknown project
}

TEST(SkillExport, Slugs) {
  // Letters are lowered, and each run of other characters becomes one dash, dropped at the ends.
  // Letters outside ASCII count as other, so É is lost. With fewer than three characters left, as
  // for "ab", the entry number makes the name.
  const std::tuple<const char*, uint32_t, const char*> cases[] = {
      {"Deploy To Staging", 1, "molvane-deploy-to-staging"},
      {"  --Deploy__to!!staging-- ", 1, "molvane-deploy-to-staging"},
      {"ขั้นตอนการปล่อย", 7, "molvane-skill-7"},
      {"ab", 3, "molvane-skill-3"},
      {"ÉCOLE x", 2, "molvane-cole-x"},
  };
  for (const auto& [title, id, slug] : cases) EXPECT_EQ(skill_slug(title, id), slug) << title;
  EXPECT_EQ(skill_slug(std::string(60, 'A'), 1), "molvane-" + std::string(48, 'a'));
}

TEST_F(Skills, ExportWritesTheProjectsOwnSkills) {
  auto add = [&](std::string title, std::string text) {
    auto id = call("knowledge_add", {{"team", "p1"}, {"text", text}, {"kind", "skill"}, {"title", title}});
    EXPECT_TRUE(id) << id.error();
  };
  add("Deploy To Staging", "first");
  add("deploy to staging!", "other");  // the same folder name: the entry number follows
  add("Imported", "x");
  add("Archived", "y");
  add("Evil\nname: injected", "z");
  // The stored document is edited directly to set up three cases: a text with quotes, a backslash
  // and blank lines in front, an entry with a source, and an archived one. The last two must not
  // be exported.
  ASSERT_TRUE(change_knowledge(*state, "p1", [](Knowledge& doc, uint64_t) -> Result<void> {
    doc.items[0].text = "\n\n   Run \"make\" \\ deploy\nthen check";
    doc.items[2].from = "/somewhere/SKILL.md";
    doc.items[3].state = "archived";
    return ok();
  }));

  Json written = *call("skills_export", {{"team", "p1"}});
  EXPECT_EQ(written, (Json{{"written",
                            {".claude/skills/molvane-deploy-to-staging/SKILL.md",
                             ".claude/skills/molvane-deploy-to-staging-2/SKILL.md",
                             ".claude/skills/molvane-evil-name-injected/SKILL.md"}}}));
  // The description takes the first line of the text that is not blank and swaps double quotes and
  // backslashes for ' and /, since either would upset the quoted value. The body below keeps them.
  EXPECT_EQ(file_text(project / ".claude/skills/molvane-deploy-to-staging/SKILL.md"),
            "---\nname: molvane-deploy-to-staging\ndescription: \"Deploy To Staging —    Run 'make' / deploy\"\n---\n\n"
            "# Deploy To Staging\n\nRun \"make\" \\ deploy\nthen check\n");
  // The line break in the title becomes a blank, so "name: injected" stays inside the quoted
  // description and cannot become a key of its own.
  const std::string evil = file_text(project / ".claude/skills/molvane-evil-name-injected/SKILL.md");
  EXPECT_EQ(evil.substr(0, evil.find("\n---\n")),
            "---\nname: molvane-evil-name-injected\ndescription: \"Evil name: injected — z\"");
  // Exported skills are not offered for import again.
  test_support::ScopedEnv env("HOME", home.c_str());
  EXPECT_EQ(*call("skills_found", {{"team", "p1"}}), Json::array());
  // A second export gives the same names: folders written before do not push a skill on to a
  // numbered one.
  EXPECT_EQ(*call("skills_export", {{"team", "p1"}}), written);
}

}  // namespace
