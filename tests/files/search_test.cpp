// The project search with real git grep and grep.
#include <gtest/gtest.h>

#include <algorithm>

#include "files/files_fixture.hpp"
#include "files/search.hpp"

namespace molvane::files::testing {
namespace {

// Runs the search on a plain folder and then on the same folder as a git repository, and feeds the
// hit parser raw grep output directly. The switch happens at git_init() inside the first test, so
// the expected hits depend on which side of it a search stands. The parser test needs no files.
class SearchTest : public FilesTest {
 protected:
  std::vector<std::string> found(const std::string& query) {
    auto r = search_project(*state, "t1", query);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    std::vector<std::string> out;
    if (r)
      for (const auto& h : *r)
        out.push_back(h["path"].get<std::string>() + ":" + std::to_string(h["line"].get<uint64_t>()));
    std::sort(out.begin(), out.end());  // grep goes in the folders' own order
    return out;
  }
};

TEST_F(SearchTest, LiteralAndCaseInsensitiveInBothModes) {
  // "AB.x" would match if the query were read as an extended regular expression, so its absence
  // from the hits shows a literal search.
  write(project / "src" / "a.txt", "nothing\n  sum = a+b.[X] here\nAB.x\n");
  write(project / "node_modules" / "n.txt", "a+b.[x]\n");
  write(project / ".molvane" / "history.jsonl", "a+b.[x]\n");
  // Plain mode: grep -r; the history file is searched, node_modules never.
  EXPECT_EQ(found("A+B.[x]"), (std::vector<std::string>{".molvane/history.jsonl:1", "src/a.txt:2"}));
  git_init();
  write(project / ".gitignore", "ignored.txt\nnode_modules/\n");
  write(project / "ignored.txt", "a+b.[x]\n");
  auto hits = *search_project(*state, "t1", "A+B.[x]");
  ASSERT_EQ(hits.size(), 1u);
  // The history file gives no hit in this mode, and the line's leading spaces are trimmed.
  EXPECT_EQ(hits[0], Json({{"path", "src/a.txt"}, {"line", 2}, {"text", "sum = a+b.[X] here"}}));
  EXPECT_EQ(*search_project(*state, "t1", "   "), Json::array());
  EXPECT_EQ(*search_project(*state, "t1", "matches nowhere"), Json::array());
  // The project is checked before the blank query, which alone would give an empty list.
  EXPECT_EQ(search_project(*state, "nobody", " ").error(), "Project folder not found");
}

TEST_F(SearchTest, HitParsing) {
  std::string long_text(300, 'y');
  // Only the first two colons separate fields, "+7" counts as 7, and "d:1" is dropped for lacking
  // a text field.
  Json hits = parse_search_hits("./a.txt:3:x:y:z\nnot a hit\nb:x:bad number\nc:+7:" + long_text + "\r\nd:1\n");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], Json({{"path", "a.txt"}, {"line", 3}, {"text", "x:y:z"}}));
  EXPECT_EQ(hits[1]["line"], 7);
  EXPECT_EQ(hits[1]["text"], std::string(220, 'y') + "…");
  std::string many;
  for (int i = 1; i <= 1000; ++i) many += "f:" + std::to_string(i) + ":x\n";
  Json capped = parse_search_hits(many);
  ASSERT_EQ(capped.size(), 400u);
  EXPECT_EQ(capped[399]["line"], 400);
}

}  // namespace
}  // namespace molvane::files::testing
