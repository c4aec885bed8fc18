// Standing instructions: the blocks and their conditions, the size limits, the readers of the
// project folder, and whole texts in Thai and English against golden files.
#include "runner/instructions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/project.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/runner_fixture.hpp"

namespace molvane::runner {
using namespace app;
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;

std::string slurp(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string("<missing>");
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(write_file_atomic(p, text).has_value()) << p;
}

// Counts matches that do not overlap: each search goes on behind the last match, so "aa" is found
// twice in "aaaa". The part must not be empty, as the position would then never move and the loop
// never end.
size_t count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string_view::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

// Compares with tests/runner/golden/<name>; MOLVANE_UPDATE_GOLDEN=1 rewrites the file instead.
void expect_golden(const std::string& name, const std::string& actual) {
  fs::path file = fs::path(MOLVANE_SOURCE_DIR) / "tests" / "runner" / "golden" / name;
  const char* update = std::getenv("MOLVANE_UPDATE_GOLDEN");
  // Only the exact value 1 updates. The file is then written and not compared, so such a run says
  // nothing about whether the text is right.
  if (update && std::string(update) == "1") {
    ASSERT_TRUE(write_file_atomic(file, actual).has_value());
    return;
  }
  EXPECT_EQ(actual, slurp(file)) << "golden file " << name;
}

config::Agent agent(std::string id, std::string name, std::string role, config::Provider provider) {
  config::Agent a = config::default_agent();
  a.id = std::move(id);
  a.name = std::move(name);
  a.role = std::move(role);
  a.provider = provider;
  return a;
}

KnowledgeItem item(uint64_t id, std::string kind, std::string text, std::string title = "") {
  return {.id = id,
          .kind = std::move(kind),
          .title = std::move(title),
          .text = std::move(text),
          .state = "active",
          .replaces = 0};
}

// A project of two: Lead, the boss, on Claude, and Dev on Codex. Reading the project folder and
// the design block are off at the start, so a test turns on what it looks at. Tests change team
// and then call build, which puts together a new text each time.
class InstructionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apply_lang("en");
    dir = make_temp_dir();
    project = dir / "shop";
    fs::create_directories(project);
    team = config::default_team();
    team.id = "t1";
    team.name = "Shop";
    team.cwd = project.string();
    team.boss_id = "lead";
    team.auto_context = false;
    team.design_first = false;
    team.agents = {agent("lead", "Lead", "Plans the work\r\nand reviews it", config::Provider::claude),
                   agent("dev", "Dev", "Writes the code", config::Provider::codex)};
  }
  // The language outlives the fixture, so it goes back to English after the Thai tests. The error
  // code form of remove_all keeps a failed removal from throwing.
  void TearDown() override {
    apply_lang("en");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Composes the text from plain values and no application state. The callback answers trunk for
  // the base branch, so no git is needed, and a text with trunk in it shows that the answer was
  // used and not a fixed main.
  std::string build(const config::Agent& member, std::vector<KnowledgeItem> knowledge = {},
                    std::vector<KnowledgeItem> owner = {}) {
    InstructionInput input{.team = team,
                           .member = member,
                           .knowledge = std::move(knowledge),
                           .owner_facts = std::move(owner),
                           .base_branch = [] { return std::string("trunk"); }};
    return compose_instructions(input);
  }
  // The temporary folder is not the same on every run.
  std::string portable(std::string text) { return replace_all(std::move(text), dir.string(), "<tmp>"); }

  fs::path dir;
  fs::path project;
  config::Team team;
};

TEST_F(InstructionsTest, HeadAndRosterNameTheTeamAndLeaveOutSelfAndAttempts) {
  team.agents.push_back(agent("try1", "Dev (try 1)", "Temporary", config::Provider::claude));
  team.agents.back().attempt = "a1";
  std::string text = build(team.agents[1]);
  // Dev's roster names Lead and not Dev itself. Lead's role is cut there to its first line, and
  // the carriage return goes too, so the list keeps to one line for a member.
  EXPECT_TRUE(starts_with(text,
                          "You are \"Dev\", a member of the team \"Shop\", which the owner (the user) directs through "
                          "the Molvane app.\nYour role:\nWrites the code\n\nThe team's coordinator (boss): Lead\n"
                          "Members of the team:\n- Lead: Plans the work\n\nTalking to teammates:"))
      << text.substr(0, 400);
  EXPECT_EQ(text.find("try 1"), std::string::npos);
}

TEST_F(InstructionsTest, PlaceInTheTeamDecidesTheQuestionPlanAndBossBlocks) {
  team.plan_first = true;
  team.design_first = true;
  // These search texts begin with a line break, so they match only at the start of a line and not
  // in the middle of a sentence.
  const std::string ask_boss = "\nQuestions for the owner: do not ask the owner yourself.";
  const std::string ask_alone = "\nQuestions for the owner go through you alone:";
  const std::string plan = "\nA plan before big work";
  const std::string design = "\nDesign before building";
  const std::string boss = "\nChanging the team and its settings:";
  struct Case {
    std::string boss_id;
    size_t member;
    bool asks_boss;
    bool is_boss;
  };
  // Boss set and another member; no boss at all (everyone is the boss); a boss id naming nobody.
  for (const Case& c : {Case{"lead", 1, true, false}, Case{"lead", 0, false, true}, Case{"", 1, false, true},
                        Case{"gone", 1, false, false}}) {
    // The last case shows that two separate things are decided. A member sends its questions to
    // the boss when the boss is someone else in the team; it gets the blocks for the boss when the
    // id is empty or its own. With the id gone, Dev gets the plan, design and question blocks but
    // not the one for changing the team.
    team.boss_id = c.boss_id;
    std::string text = build(team.agents[c.member]);
    SCOPED_TRACE(c.boss_id + "/" + team.agents[c.member].id);
    EXPECT_EQ(text.find(ask_boss) != std::string::npos, c.asks_boss);
    EXPECT_EQ(text.find(ask_alone) != std::string::npos, !c.asks_boss);
    EXPECT_EQ(text.find(plan) != std::string::npos, !c.asks_boss);
    EXPECT_EQ(text.find(design) != std::string::npos, !c.asks_boss);
    EXPECT_EQ(text.find(boss) != std::string::npos, c.is_boss);
    EXPECT_EQ(text.find("\nThe boss coordinates;") != std::string::npos, c.is_boss);
  }
  team.boss_id = "gone";
  EXPECT_NE(build(team.agents[1]).find("The team's coordinator (boss): -\n"), std::string::npos);
}

TEST_F(InstructionsTest, ClaudeOnlyBlocksAndProviderDependentBossBlocks) {
  std::string claude = build(team.agents[0]);
  std::string codex = build(team.agents[1]);
  for (std::string_view block :
       {"\nGit: these instructions carry no git status", "\nWide searches (finding", "\nLook-only tool calls"}) {
    EXPECT_NE(claude.find(block), std::string::npos) << block;
    EXPECT_EQ(codex.find(block), std::string::npos) << block;
  }
  EXPECT_EQ(claude.find("Members on OpenCode"), std::string::npos);
  team.agents.push_back(agent("free", "Free", "Docs", config::Provider::opencode));
  EXPECT_NE(build(team.agents[0]).find("\nMembers on OpenCode can work for free"), std::string::npos);
  team.effort_cap = "medium";
  std::string capped = build(team.agents[0]);
  EXPECT_NE(capped.find("\nThe owner set the most effort for this project to medium: a task or member set higher runs "
                        "at medium. When a task truly needs more, ask the owner first.\n"),
            std::string::npos);
}

TEST_F(InstructionsTest, BriefIsTrimmedAndCutRulesStayAsStored) {
  team.brief = "   \n  ";
  team.rules = "  ";
  std::string none = build(team.agents[1]);
  EXPECT_EQ(none.find("The project brief"), std::string::npos);
  EXPECT_EQ(none.find("Team rules:"), std::string::npos);

  // The spaces are trimmed before the cut: of the 5000 letters 4000 stay, and an ellipsis marks
  // the rest. The rules are not trimmed, so their two leading spaces stay, and their own line
  // break comes before the one the block adds.
  team.brief = "  " + std::string(5000, 'b') + "  ";
  team.rules = "  keep it small\n";
  std::string text = build(team.agents[1]);
  EXPECT_NE(text.find("\nThe project brief (from the owner):\n" + std::string(4000, 'b') + "…\n"), std::string::npos);
  EXPECT_TRUE(ends_with(text, "\nTeam rules:\n  keep it small\n\n"));
}

TEST_F(InstructionsTest, KnowledgeKeepsTheNewestThatFitAndCountsTheRest) {
  std::vector<KnowledgeItem> items;
  for (uint64_t i = 1; i <= 100; ++i)
    items.push_back(item(i, "", "decision " + std::to_string(i) + " " + std::string(200, 'x')));
  // Too long to fit at all: skipped while the older, shorter ones still come.
  items.push_back(item(101, "", std::string(9000, 'y')));
  items.push_back(item(102, "lesson", "never push\non Friday"));
  // This entry and the next are left out before anything is counted: one is no longer active, the
  // other names entry 5 as the one it replaces. Neither is among the older entries that the last
  // line of the block counts.
  items.push_back({.id = 103, .kind = "", .title = "", .text = "old", .state = "dropped", .replaces = 0});
  items.push_back({.id = 104, .kind = "", .title = "", .text = "replacing", .state = "active", .replaces = 5});
  std::string block = knowledge_block(items);
  // Each decision line is 2 + len("K<n>") + 1 + len("decision <n> ") + 200 bytes: about 218; 36 fit in 8000.
  EXPECT_NE(block.find("- K100 decision 100 "), std::string::npos);
  EXPECT_EQ(block.find("- K101"), std::string::npos);
  EXPECT_EQ(block.find("K103"), std::string::npos);
  EXPECT_EQ(block.find("K104"), std::string::npos);
  size_t shown = count(block, "- K");
  size_t lines_bytes = 0;
  for (auto& line : split(block, '\n'))
    if (starts_with(line, "- K")) lines_bytes += line.size();
  EXPECT_LE(lines_bytes, 8000u);
  // Left out: the decisions that did not fit, the long one and, when no room was left, the lesson.
  size_t lesson_shown = block.find("- K102 never push on Friday") != std::string::npos ? 1 : 0;
  // 102 entries count, K1 to K102. With the lesson shown there are 37 lines, which leaves 65: K1
  // to K64 and the long K101.
  EXPECT_NE(block.find("(" + std::to_string(101 + 1 - shown) + " older entries: crew → knowledge list)\n"),
            std::string::npos)
      << block.substr(block.size() - 200);
  EXPECT_EQ(shown, 36u + lesson_shown);
  // Oldest first in the text.
  EXPECT_LT(block.find("- K65 "), block.find("- K100 "));
  EXPECT_TRUE(starts_with(block,
                          "\nThe project's knowledge (what the team has settled; everyone keeps to it — if one "
                          "no longer holds, tell the boss):\n- K"));
}

TEST_F(InstructionsTest, SkillsEndAtTheFirstThatDoesNotFitAndOwnerFactsLikewise) {
  std::vector<KnowledgeItem> items = {item(1, "skill", "\n  short step  \nmore", "Tiny"),
                                      item(2, "skill", "one step", std::string(3000, 'T')),
                                      item(3, "skill", "  Run the release script\n  then tag", "Release")};
  std::string block = skills_block(items);
  // Unlike the knowledge block, which steps over an entry that is too long, this list stops there.
  // From an entry that fits, only the first line with text is printed, trimmed, so the second step
  // about the tag does not show.
  EXPECT_NE(block.find("\n- K3 Release — Run the release script\n"), std::string::npos) << block;
  EXPECT_EQ(block.find("K2 "), std::string::npos);
  EXPECT_EQ(block.find("K1 "), std::string::npos);  // older, shorter, but the list ended at K2
  EXPECT_NE(skills_block({items[0]}).find("\n- K1 Tiny — short step\n"), std::string::npos);
  std::string step = skills_block({item(4, "skill", std::string(100, 'a'), "Long step")});
  EXPECT_NE(step.find("- K4 Long step — " + std::string(90, 'a') + "…\n"), std::string::npos);

  std::string owner = owner_facts_block({item(1, "", "writes Thai"), item(2, "lesson", "likes\nsmall PRs")});
  EXPECT_EQ(owner,
            "\nAbout the owner (preferences and ways of working the owner has confirmed; they hold in every project "
            "unless the brief or the project's rules say otherwise):\n- writes Thai\n- likes small PRs\n");
}

TEST_F(InstructionsTest, WorkspacesBlockOnlyWhenSomeoneIsIsolated) {
  std::string none = build(team.agents[0]);
  EXPECT_EQ(none.find("Separate workspaces"), std::string::npos);
  // One isolated member is enough for the block, and its content depends on the reader. Lead reads
  // of Dev's branch and how to merge it. Dev reads of its own folder and branch and nothing of
  // merging, since it is not the boss, and nothing of other branches, since nobody else is
  // isolated.
  team.agents[1].isolated = true;
  team.agents[1].cwd = "/data/worktrees/t1/Dev";
  std::string boss = build(team.agents[0]);
  EXPECT_NE(boss.find("\nSeparate workspaces (git worktree):\n- Other members' work is on separate branches and is "
                      "not in `trunk` until it is merged: Dev → `molvane/Dev`. You can look at it with `git diff "
                      "trunk...<branch>`\n- You are the one who merges work: once a member's work has passed review, "
                      "use `crew` → `merge_work` (member = their name) to merge it into `trunk`\n"),
            std::string::npos);
  std::string dev = build(team.agents[1]);
  EXPECT_NE(dev.find("- You work in a folder of your own (/data/worktrees/t1/Dev) on branch `molvane/Dev`."),
            std::string::npos);
  EXPECT_EQ(dev.find("Other members' work"), std::string::npos);
  EXPECT_EQ(dev.find("merge_work"), std::string::npos);
  team.agents[1].cwd.clear();  // ticked, but no worktree made yet
  EXPECT_EQ(build(team.agents[1]).find("folder of your own"), std::string::npos);
}

TEST_F(InstructionsTest, RuleFilesSkipTheAgentsOwnFileAndKeepTheBudget) {
  team.auto_context = true;
  put(project / "CLAUDE.md", "claude rules");
  put(project / "AGENTS.md", "agents rules");
  put(project / "GEMINI.md", "claude rules");  // a copy of CLAUDE.md: left out
  put(project / "CONVENTIONS.md", std::string(7000, 'c'));
  // This file and CONVENTIONS.md are over the limit of 6000 for one file, so each is cut even
  // though the total has room for more. After both, 3986 of the 16000 remain.
  put(project / ".cursorrules", std::string(9800, 'r'));
  // The two members skip different files: the one on Claude does not get CLAUDE.md, the one on
  // Codex does not get AGENTS.md. GEMINI.md is dropped as a copy even in the text for Claude,
  // where CLAUDE.md itself is not printed.
  std::string claude = build(team.agents[0]);
  EXPECT_EQ(claude.find("`CLAUDE.md`"), std::string::npos);
  EXPECT_NE(claude.find("\nProject rules from `AGENTS.md` (kept in the project folder; follow them as you would the "
                        "team rules):\nagents rules\n"),
            std::string::npos);
  EXPECT_EQ(claude.find("`GEMINI.md`"), std::string::npos);
  // 16000 − 12 (AGENTS.md) − 6001 (.cursorrules cut to 6000 and "…") leaves 9987: CONVENTIONS.md
  // is cut to 6000 as well.
  EXPECT_NE(claude.find("`.cursorrules`"), std::string::npos);
  EXPECT_NE(claude.find(std::string(6000, 'r') + "…\n"), std::string::npos);
  EXPECT_NE(claude.find(std::string(6000, 'c') + "…\n"), std::string::npos);
  std::string codex = build(team.agents[1]);
  EXPECT_NE(codex.find("`CLAUDE.md`"), std::string::npos);
  EXPECT_EQ(codex.find("`AGENTS.md`"), std::string::npos);
}

TEST_F(InstructionsTest, BigMentionedDocumentsGetTablesOfContents) {
  team.auto_context = true;
  std::string doc;
  // Five hundred sections of two lines each make 1000 lines and 46392 bytes, which is over the
  // minimum of 30720 and prints as 45 KB after whole division by 1024.
  for (int i = 1; i <= 500; ++i) doc += "## Part " + std::to_string(i) + "\n" + std::string(80, 'x') + "\n";
  put(project / "docs" / "design.md", doc);
  put(project / "notes.md", std::string(30720, 'n'));  // exactly the minimum: not big
  team.brief = "Read ./docs/design.md, and also notes.md. Again: docs/design.md.";
  std::string text = build(team.agents[1]);
  EXPECT_NE(
      text.find("\nTables of contents of the project's big documents (made and kept up to date by the app): read "
                "the table of contents first, then open only the lines you need with sed -n 'FROM,TOp' <file>, "
                "never the whole file:\n- docs/design.md → .molvane/wiki/docs__design.md.toc.md (300 sections)\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("notes.md →"), std::string::npos);
  std::string toc = slurp(project / ".molvane" / "wiki" / "docs__design.md.toc.md");
  EXPECT_TRUE(
      starts_with(toc, "# Table of contents of `docs/design.md` (1000 lines, " + std::to_string(doc.size() / 1024) +
                           " KB)\nMade by Molvane from the file; it is made again when the file changes. Open "
                           "only the lines you need: sed -n 'FROM,TOp' docs/design.md\n\n- L1–2 · ## Part 1\n"));
  EXPECT_EQ(count(toc, "\n- L"), 300u);
  EXPECT_NE(toc.find("- L599–600 · ## Part 300\n"), std::string::npos);
  // Unchanged text: the file is not written again.
  auto before = fs::last_write_time(project / ".molvane" / "wiki" / "docs__design.md.toc.md");
  // The time is set back an hour, so that a new write would show even where file times are coarse.
  // It is read again afterwards because the stored time may be rounded.
  fs::last_write_time(project / ".molvane" / "wiki" / "docs__design.md.toc.md", before - std::chrono::hours(1));
  auto older = fs::last_write_time(project / ".molvane" / "wiki" / "docs__design.md.toc.md");
  build(team.agents[1]);
  EXPECT_EQ(fs::last_write_time(project / ".molvane" / "wiki" / "docs__design.md.toc.md"), older);
}

TEST(TocSections, HeadingsFencesAndPlainChunks) {
  // The text before the first heading becomes a section of its own, titled with an ellipsis. A
  // heading may have spaces before it, but a # inside the fence, four of them in a row, or one
  // with no space behind it do not start a section. Each section runs to the line before the next
  // heading: 1–2, 3–7 and 8–10.
  auto sections =
      toc_sections("intro\n\n# Title\ntext\n```\n# not a heading\n```\n  ### Deep   \n#### too deep\n#nospace\n");
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].title, "(…)");
  EXPECT_EQ(sections[0].first, 1u);
  EXPECT_EQ(sections[0].last, 2u);
  EXPECT_EQ(sections[1].title, "# Title");
  EXPECT_EQ(sections[1].first, 3u);
  EXPECT_EQ(sections[1].last, 7u);
  EXPECT_EQ(sections[2].title, "### Deep");
  EXPECT_EQ(sections[2].first, 8u);
  EXPECT_EQ(sections[2].last, 10u);

  std::string plain;
  for (int i = 1; i <= 450; ++i)
    plain += (i == 1 || i == 201 ? std::string("   ") : "line " + std::to_string(i)) + "\n";
  auto chunks = toc_sections(plain);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].title, "line 2");
  EXPECT_EQ(chunks[1].first, 201u);
  EXPECT_EQ(chunks[1].last, 400u);
  EXPECT_EQ(chunks[1].title, "line 202");
  EXPECT_EQ(chunks[2].last, 450u);
  EXPECT_EQ(toc_sections("# " + std::string(200, 'h'))[0].title, "# " + std::string(118, 'h') + "…");
}

TEST_F(InstructionsTest, MentionedDocsAndReadFileUnder) {
  put(project / "BIG.MD", std::string(40000, 'a'));
  put(project / "huge.txt", std::string(50000, 'a'));
  put(project / "dir.md" / "inner.md", "x");
  put(dir / "outside.md", std::string(40000, 'o'));
  put(project / "exact.md", std::string(100, 'e'));
  put(project / "more.md", std::string(101, 'm'));
  // A size of exactly the limit is not enough: exact.md with 100 bytes stays out and more.md with
  // 101 comes in. The result is ordered from the largest, with BIG.MD listed once although it is
  // named twice. The folder called dir.md and the file outside the project are passed over.
  auto docs = mentioned_docs(project,
                             {"see ./BIG.MD, `huge.txt`; dir.md and ../outside.md", "(BIG.MD). exact.md more.md"}, 100);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0], (std::pair<std::string, uint64_t>{"huge.txt", 50000}));
  EXPECT_EQ(docs[1], (std::pair<std::string, uint64_t>{"BIG.MD", 40000}));
  EXPECT_EQ(docs[2], (std::pair<std::string, uint64_t>{"more.md", 101}));

  put(project / "blank.md", "  \n\t");
  put(project / "ok.md", "\n  hello \n");
  // The link lies in the project but leads out of it, so its name alone looks like a file of the
  // project. The place it leads to decides, and nothing is read.
  fs::create_symlink(dir / "outside.md", project / "link.md");
  EXPECT_EQ(read_file_under(project, "ok.md"), std::optional<std::string>("hello"));
  EXPECT_EQ(read_file_under(project, "blank.md"), std::nullopt);
  EXPECT_EQ(read_file_under(project, "../outside.md"), std::nullopt);
  EXPECT_EQ(read_file_under(project, "link.md"), std::nullopt);
  EXPECT_EQ(read_file_under(project, "dir.md"), std::nullopt);
}

TEST_F(InstructionsTest, DescribeProjectFolder) {
  fs::create_directories(project / "node_modules");
  fs::create_directories(project / ".git");
  put(project / ".env", "x");
  EXPECT_TRUE(describe_project_folder(project).empty());
  fs::create_directories(project / ".github");
  fs::create_directories(project / "build");
  fs::create_directories(project / "src");
  put(project / "Makefile", "all:");
  put(project / "build.gradle", "");
  put(project / "build.gradle.kts", "");
  std::string scripts = "{\"name\":\"x\",\"scripts\":{";
  // Twenty scripts go in, the second with a command of 95 letters. Fourteen come out, in the order
  // of the file and not of the alphabet, which would put s10 after s1, and the long command is cut
  // to 90.
  for (int i = 1; i <= 20; ++i)
    scripts += (i > 1 ? "," : "") + std::string("\"s") + std::to_string(i) + "\":\"" +
               (i == 2 ? std::string(95, 'c') : "run") + "\"";
  put(project / "package.json", scripts + "}}");
  auto facts = describe_project_folder(project);
  ASSERT_EQ(facts.size(), 3u);
  EXPECT_EQ(facts[0],
            "Top level of the project folder: .github/  Makefile  build.gradle  build.gradle.kts  package.json  src/");
  EXPECT_TRUE(starts_with(
      facts[1], "Commands in package.json: `npm run s1` = run · `npm run s2` = " + std::string(90, 'c') + "… · "));
  EXPECT_EQ(count(facts[1], "`npm run "), 14u);
  EXPECT_TRUE(ends_with(facts[1], "`npm run s14` = run"));
  EXPECT_EQ(facts[2], "Also found: Gradle, Gradle, Makefile");

  for (int i = 0; i < 45; ++i) put(project / ("f" + std::to_string(100 + i)), "");
  auto many = describe_project_folder(project);
  EXPECT_TRUE(ends_with(many[0], "  (+11)")) << many[0];  // 51 names, 40 shown
}

TEST_F(InstructionsTest, CursorRulesAndDuplicates) {
  for (int i = 1; i <= 8; ++i)
    put(project / ".cursor" / "rules" / ("r" + std::to_string(i) + ".mdc"), "rule " + std::to_string(i));
  put(project / ".cursor" / "rules" / "a.txt", "txt");
  put(project / ".cursor" / "rules" / "b.MD", "caps");
  put(project / "CLAUDE.md", "same");
  put(project / "AGENTS.md", "same");
  auto files = read_agent_rule_files(project);
  std::vector<std::string> names;
  for (auto& [name, text] : files) names.push_back(name);
  // AGENTS.md has the text of CLAUDE.md and is dropped; the first of the two equal files keeps its
  // place. From the rules folder six files come, so r7 and r8 are left out, and neither a.txt nor
  // b.MD is taken, although both names would sort before r1.
  EXPECT_EQ(names, (std::vector<std::string>{"CLAUDE.md", ".cursor/rules/r1.mdc", ".cursor/rules/r2.mdc",
                                             ".cursor/rules/r3.mdc", ".cursor/rules/r4.mdc", ".cursor/rules/r5.mdc",
                                             ".cursor/rules/r6.mdc"}));
}

// The whole text for the boss of a busy project and for an isolated member, in both languages.
class InstructionsGolden : public InstructionsTest {
 protected:
  // Turns on many settings that add blocks, so that the golden texts cover them together. The
  // document arch.md has 36482 bytes, enough to pass the minimum for a table of contents. Dev's
  // own folder holds only a README.md, so the two folders can be told apart in the texts.
  void SetUp() override {
    InstructionsTest::SetUp();
    team.brief = "A small online shop. The design is in docs/arch.md.";
    team.rules = "Write tests first.";
    team.autopilot = true;
    team.plan_first = true;
    team.design_first = true;
    team.preview_url = "http://localhost:5173";
    team.proof_first = true;
    team.effort_cap = "high";
    team.auto_context = true;
    config::DbConn db;
    db.id = "d1";
    db.ai = "read";
    team.dbs.push_back(db);
    team.agents.push_back(agent("free", "ผู้ช่วย", "เขียนเอกสาร\nและเทส", config::Provider::opencode));
    team.agents[1].isolated = true;
    team.agents[1].cwd = (dir / "worktrees" / "t1" / "Dev").string();
    put(project / "package.json", R"({"scripts":{"dev":"vite","test":"vitest run"}})");
    put(project / "Makefile", "all:\n");
    put(project / "AGENTS.md", "Use two spaces.");
    put(project / "CLAUDE.md", "Answer briefly.");
    fs::create_directories(project / "src");
    std::string arch = "Intro line\n";
    for (int i = 1; i <= 40; ++i) arch += "## Area " + std::to_string(i) + "\n" + std::string(900, '.') + "\n";
    put(project / "docs" / "arch.md", arch);
    fs::create_directories(dir / "worktrees" / "t1" / "Dev");
    put(dir / "worktrees" / "t1" / "Dev" / "README.md", "dev copy");
    knowledge = {item(1, "", "Prices are kept in cents."), item(2, "lesson", "Run the linter before review."),
                 item(3, "skill", "1. npm run build\n2. upload dist", "Deploy the shop"),
                 item(4, "", "ราคาเก็บเป็นสตางค์")};
    owner = {item(1, "", "Prefers Thai in chat.")};
  }
  std::vector<KnowledgeItem> knowledge;
  std::vector<KnowledgeItem> owner;
};

TEST_F(InstructionsGolden, BossEnglish) {
  expect_golden("instructions_boss_en.txt", portable(build(team.agents[0], knowledge, owner)));
}
TEST_F(InstructionsGolden, BossThai) {
  // Has to come after SetUp, which sets English, and before build, which writes the text in the
  // language of the moment.
  apply_lang("th");
  expect_golden("instructions_boss_th.txt", portable(build(team.agents[0], knowledge, owner)));
}
TEST_F(InstructionsGolden, IsolatedMemberEnglish) {
  expect_golden("instructions_member_en.txt", portable(build(team.agents[1], knowledge, owner)));
}
TEST_F(InstructionsGolden, IsolatedMemberThai) {
  apply_lang("th");
  expect_golden("instructions_member_th.txt", portable(build(team.agents[1], knowledge, owner)));
}

// Through the state: the base branch comes from git in the project folder; no git gives "main".
class StandingInstructionsState : public testing::RunnerTest {};

TEST_F(StandingInstructionsState, BaseBranchFallsBackToMain) {
  apply_lang("en");
  fs::path project = dir / "proj";
  fs::create_directories(project);
  add_team(*state, "t1", {"a", "b"});
  config::Team team;
  {
    // The block ends the lock before standing_instructions is called with the state. The team is
    // copied inside it, after the two changes, so that the copy has both.
    auto cfg = facts_of(*state).config.lock();
    cfg->teams[0].cwd = project.string();
    cfg->teams[0].agents[1].isolated = true;
    team = cfg->teams[0];
  }
  // The folder was made without a git repository, so there is no branch to ask for and main is
  // used. The isolated member's branch is called after its name, Name-b, and not after its id, b.
  std::string text = standing_instructions(*state, team, team.agents[0]);
  EXPECT_NE(text.find("is not in `main` until it is merged: Name-b → `molvane/Name-b`."), std::string::npos);
}

}  // namespace
}  // namespace molvane::runner
