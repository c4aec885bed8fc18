// The forward reader of a log's lines: where a read from inside the file begins, where it ends, the
// lines it repairs, and the file as long as it was when opened.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <span>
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

std::vector<std::string> marked_of(const LogLines& lines, uint64_t from, uint64_t to,
                                   std::span<const std::string_view> marks) {
  std::vector<std::string> out;
  EXPECT_TRUE(lines.each_marked(from, to, marks, [&](std::string_view line) {
    out.emplace_back(line);
    return true;
  }));
  return out;
}

// What each() gives, kept when a line holds a mark: the answer each_marked must give.
std::vector<std::string> filtered(const LogLines& lines, uint64_t from, uint64_t to,
                                  std::span<const std::string_view> marks) {
  std::vector<std::string> out;
  for (auto& line : lines_of(lines, from, to))
    if (std::ranges::any_of(marks, [&](std::string_view m) { return line.find(m) != std::string::npos; }))
      out.push_back(std::move(line));
  return out;
}

TEST(LogLines, MarkedLinesAreTheLinesEachGivesThatHoldAMark) {
  const fs::path dir = make_temp_dir();
  const fs::path file = dir / "p1.jsonl";
  // Lines across the blocks of the search (a power of two of at most 1 MiB) and the pieces of
  // each_parsed, a hole of NULs (also inside a line and across a
  // block's end), "\r\n", bytes that are not UTF-8, a line past the cap and marks at a line's ends.
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i) {
    const char* kind = i % 3 == 0 ? "usage" : i % 3 == 1 ? "tool" : "tool_result";
    text +=
        fmt::format(R"({{"ts":{},"kind":"{}","text":"{}"}})", i, kind, std::string(static_cast<size_t>(i % 700), 'x'));
    text += i % 11 == 0 ? "\r\n" : "\n";
    if (i % 97 == 0) text += "\xff\xfe\"kind\":\"usage\" broken\n";
    if (i % 131 == 0) text += std::string("{\"kind\":\"tool\"\0\0{\"kind\":\"usage\"}\n", 30);
  }
  const size_t block_end = (text.size() / (1u << 20) + 2) * (1u << 20);
  text += std::string(block_end - 3 - text.size(), 'y') + std::string(6, '\0') +
          R"("kind":"tool")"
          "\n";
  text += R"("kind":"usage")" + std::string(longest_log_line, 'z') + "\n";
  text += R"({"kind":"usage","last":1})";
  ASSERT_TRUE(write_file_atomic(file, text));
  const LogLines lines(file);
  ASSERT_TRUE(lines);
  constexpr std::array<std::string_view, 1> usage = {R"("kind":"usage")"};
  constexpr std::array<std::string_view, 2> kinds = {R"("kind":"usage")", R"("kind":"tool")"};
  constexpr std::array<std::string_view, 2> unlike = {"broken", R"("last")"};  // no opening in common
  const uint64_t size = lines.size();
  using Marks = std::span<const std::string_view>;
  for (Marks marks : {Marks(usage), Marks(kinds), Marks(unlike)})
    for (auto [from, to] : std::vector<std::pair<uint64_t, uint64_t>>{{0, size},
                                                                      {1, size},
                                                                      {(1u << 20) - 1, size},
                                                                      {(1u << 20) + 7, (2u << 20) + 3},
                                                                      {size - 40, size},
                                                                      {0, 100}})
      EXPECT_EQ(marked_of(lines, from, to, marks), filtered(lines, from, to, marks))
          << marks.front() << " " << from << ".." << to;
  EXPECT_EQ(marked_of(lines, 0, size, kinds).back(), R"({"kind":"usage","last":1})");
  // An answer of false stops.
  int seen = 0;
  EXPECT_TRUE(lines.each_marked(0, size, usage, [&](std::string_view) { return ++seen < 5; }));
  EXPECT_EQ(seen, 5);
  // Parsed on several threads: the same records in the same order, what parse leaves out left out.
  auto parse = [](std::string_view line) -> std::optional<Json> {
    auto value = parse_json(line);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
  };
  for (Marks marks : {Marks(usage), Marks(kinds), Marks(unlike)})
    for (auto [from, to] : std::vector<std::pair<uint64_t, uint64_t>>{{0, size}, {(1u << 20) + 7, size - 40}}) {
      std::vector<Json> want;
      for (const auto& line : filtered(lines, from, to, marks))
        if (auto record = parse(line)) want.push_back(std::move(*record));
      std::vector<Json> got;
      EXPECT_TRUE(lines.each_parsed(from, to, marks, parse, [&](Json& record) {
        got.push_back(std::move(record));
        return true;
      }));
      EXPECT_EQ(got, want) << marks.front() << " " << from << ".." << to;
    }
  std::vector<Json> first;
  EXPECT_TRUE(lines.each_parsed(0, size, kinds, parse, [&](Json& record) {
    first.push_back(record);
    return first.size() < 3000;
  }));
  ASSERT_EQ(first.size(), 3000u);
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
