// The forward reader of a log's lines: where a read from inside the file begins, where it ends, the
// lines it repairs, and the file as long as it was when opened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/files.hpp"
#include "runner/log_lines.hpp"
#include "runner_fixture.hpp"

namespace molvane::runner::testing {
namespace {

std::vector<std::string> lines_of(const LogLines& lines, uint64_t from, uint64_t to) {
  std::vector<std::string> out;
  EXPECT_TRUE(lines.each(from, to, [&](std::string_view line) {
    out.emplace_back(line);
    return true;
  }));
  return out;
}

TEST(LogLines, ReadingFromInsideTheFileBeginsWithTheNextWholeLine) {
  const fs::path dir = make_temp_dir();
  const fs::path file = dir / "p1.jsonl";
  // a: 0..3, b: 4..7, then NULs 8..10, c: 11..14, d at 15 without its line feed.
  const std::string text = std::string("aaa\nbbb\n\0\0\0ccc\nddd", 18);
  ASSERT_TRUE(write_file_atomic(file, text));
  const LogLines lines(file);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines.size(), text.size());
  using L = std::vector<std::string>;
  struct Case {
    uint64_t from, to;
    L want;
  };
  const std::vector<Case> cases = {
      {0, 18, {"aaa", "bbb", "ccc", "ddd"}},
      {1, 18, {"bbb", "ccc", "ddd"}},  // inside a
      {3, 18, {"bbb", "ccc", "ddd"}},  // on a's line feed
      {4, 18, {"bbb", "ccc", "ddd"}},  // b's first byte: a line begins there
      {5, 18, {"ccc", "ddd"}},         // inside b
      {9, 18, {"ccc", "ddd"}},         // inside the NULs
      {11, 18, {"ccc", "ddd"}},        // c's first byte
      {12, 18, {"ddd"}},
      {16, 18, {}},           // inside the last line
      {0, 6, {"aaa", "bb"}},  // what lies before the end, a line cut there too
      {0, 4, {"aaa"}},
      {0, 100, {"aaa", "bbb", "ccc", "ddd"}},  // never past the length it was opened with
      {18, 18, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(lines, c.from, c.to), c.want) << c.from << ".." << c.to;
  ASSERT_TRUE(append_line(file, "eee"));
  EXPECT_EQ(lines_of(lines, 0, UINT64_MAX).back(), "ddd");
  EXPECT_EQ(lines_of(LogLines(file), 0, UINT64_MAX).back(), "dddeee");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(LogLines, BytesThatAreNotUtf8AreReplacedAndAnAnswerOfFalseStops) {
  const fs::path dir = make_temp_dir();
  const fs::path file = dir / "p1.jsonl";
  ASSERT_TRUE(write_file_atomic(file, "caf\xE9\r\n\xE0\xB8\n\xE0\xB8\x81\nlast\n"));
  std::vector<std::string> seen;
  EXPECT_TRUE(LogLines(file).each([&](std::string_view line) {
    seen.emplace_back(line);
    return seen.size() < 3;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"caf\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xE0\xB8\x81"}));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(LogLines, OnlyAPlainFileOpens) {
  const fs::path dir = make_temp_dir();
  ASSERT_EQ(::mkfifo((dir / "fifo.jsonl").c_str(), 0600), 0);
  for (const char* name : {"fifo.jsonl", "missing.jsonl", "."}) {
    const LogLines lines(dir / name);
    EXPECT_FALSE(lines) << name;
    EXPECT_FALSE(lines.each([](std::string_view) { return true; })) << name;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace molvane::runner::testing
