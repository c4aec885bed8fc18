#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

using namespace molvane;

TEST(Text, CutsByCharactersNotBytes) {
  struct Case {
    std::string in;
    size_t n;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {"hello", 5, "hello"},
           {"hello!", 5, "hello…"},
           {"สวัสดีครับ", 4, "สวัส…"},
           {"", 3, ""},
           {"ab", 0, "…"},
       }) {
    EXPECT_EQ(cut_chars(c.in, c.n), c.out) << c.in;
  }
  EXPECT_EQ(char_count("สวัสดี"), 6u);
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8("plain ไทย 😀"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_EQ(to_valid_utf8("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
}

// The edges of each lead byte's second-byte range: the shortest forms, the surrogates, U+10FFFF.
TEST(Text, Utf8SequenceEdges) {
  struct Case {
    std::string bytes;
    size_t length;  // 0: not a sequence
  };
  for (const auto& c : std::vector<Case>{
           {"\x7F", 1},
           {"\x80", 0},
           {"\xC1\xBF", 0},  // overlong
           {"\xC2\x80", 2},
           {"\xDF\xBF", 2},
           {"\xDF\xC0", 0},
           {"\xE0\x9F\xBF", 0},  // overlong
           {"\xE0\xA0\x80", 3},
           {"\xEC\xBF\xBF", 3},
           {"\xED\x9F\xBF", 3},
           {"\xED\xA0\x80", 0},  // a surrogate
           {"\xEE\x80\x80", 3},
           {"\xE1\x80\x7F", 0},
           {"\xF0\x8F\xBF\xBF", 0},  // overlong
           {"\xF0\x90\x80\x80", 4},
           {"\xF3\xBF\xBF\xBF", 4},
           {"\xF4\x8F\xBF\xBF", 4},
           {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
           {"\xF5\x80\x80\x80", 0},
           {"\xF0\x90\x80", 0},  // cut short
       }) {
    EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8("ok " + c.bytes + " ok"), c.length != 0) << testing::PrintToString(c.bytes);
  }
}

// Long runs of ASCII are taken many bytes at a time: a bad byte anywhere in such a run still counts.
TEST(Text, Utf8ValidityAcrossWordBoundaries) {
  std::string ascii(37, 'a');
  for (size_t at = 0; at < ascii.size(); ++at) {
    std::string bad = ascii;
    bad[at] = '\xFF';
    EXPECT_FALSE(is_valid_utf8(bad)) << at;
  }
  EXPECT_TRUE(is_valid_utf8(ascii + "ไทย" + ascii));
  EXPECT_FALSE(is_valid_utf8(ascii + "\xE0\xB8"));  // cut at the end
}

TEST(Text, TrimUnicodeTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {" a b ", "a b"},
      {"\u00a0ตรวจ\u3000", "ตรวจ"},
      {"\u2003x\u2003y\u2003", "x\u2003y"},
      {"\u200bx", "\u200bx"},  // a zero-width space is no white space
      {"😀 ", "😀"},
      {" \xFF a ", "\xEF\xBF\xBD a"},  // invalid bytes are still repaired
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

// Outside text that goes into a message in one line: no kind of line break, nor any other control
// character, survives, and the cut comes after the trim.
TEST(Text, SingleLineTable) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a\nb", 10, "a b"},
      {"a\r\nb", 10, "a  b"},
      {"a\rb\vc\fd\te", 10, "a b c d e"},
      {std::string("a\0b", 3), 10, "a b"},
      {"a\x1b[2Jb\x7f", 10, "a [2Jb"},
      {"a\u0085b\u2028c\u2029d", 10, "a b c d"},
      {"a\u009bb", 10, "a b"},  // C1's CSI
      {"\n\n  Fix it \r\n", 10, "Fix it"},
      {"ตรวจสอบ\nระบบ", 7, "ตรวจสอบ…"},
      {"\n" + std::string(5, 'x'), 3, "xxx…"},
      {"a\xFF!", 10, "a\xEF\xBF\xBD!"},
      {"a\u00a0b\u200bc", 10, "a\u00a0b\u200bc"},  // blanks that are not line breaks stay
  };
  for (const auto& c : cases) EXPECT_EQ(single_line(c.in, c.max), c.out) << c.in;
}

TEST(Text, ParseCountTable) {
  struct Case {
    std::string in;
    std::optional<uint64_t> out;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"+12", 12},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_count(c.in), c.out) << c.in;
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTmp) {
  auto dir = fs::temp_directory_path() / ("core-files-" + random_hex(4));
  auto path = dir / "sub" / "doc.json";
  ASSERT_TRUE(write_file_atomic(path, "first"));
  ASSERT_TRUE(write_json_file(path, Json{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(*read_file(path), "{\n  \"b\": 1,\n  \"a\": 2\n}");
  EXPECT_FALSE(fs::exists(dir / "sub" / "doc.json.tmp"));
  ASSERT_TRUE(append_line(dir / "log.jsonl", "{}"));
  ASSERT_TRUE(append_line(dir / "log.jsonl", "[]"));
  EXPECT_EQ(*read_file(dir / "log.jsonl"), "{}\n[]\n");
  EXPECT_FALSE(read_file(dir / "missing"));
  fs::remove_all(dir);
}

// A read that fails for want of descriptors says nothing of the bytes: the document is neither set
// aside nor replaced, and the failure names the file. In a child whose descriptors run out, so the
// rest of the tests keep theirs.
TEST(Files, ADocumentThatCannotBeReadForWantOfDescriptorsIsNoDamage) {
  auto dir = fs::temp_directory_path() / ("core-unread-" + random_hex(4));
  fs::create_directories(dir);
  auto path = dir / "goals.json";
  ASSERT_TRUE(write_file_atomic(path, "{\"kept\":1}"));
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    if (errno != EMFILE) ::_exit(3);
    auto replaced = replace_document(path, "{}", [](std::string_view text) { return text.starts_with("{"); }, 0);
    if (replaced) ::_exit(4);
    if (replaced.error() != "goals.json: " + errno_text(EMFILE)) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(*read_file(path), "{\"kept\":1}");
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);  // nothing set aside
  fs::remove_all(dir);
}

// A pipe or a folder at a store's name is an error at once, never a wait and never "empty".
TEST(Files, AStoreThatIsNoRegularFileIsRefusedWithoutWaiting) {
  auto dir = fs::temp_directory_path() / ("core-store-" + random_hex(4));
  fs::create_directories(dir / "folder.json");
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  EXPECT_FALSE(read_store_file(dir / "pipe.json"));
  EXPECT_FALSE(read_store_file(dir / "folder.json"));
  EXPECT_EQ(read_store_file(dir / "missing.json").value(), std::nullopt);
  ASSERT_TRUE(write_file_atomic(dir / "doc.json", "{}"));
  EXPECT_EQ(read_store_file(dir / "doc.json").value(), std::optional<std::string>("{}"));
  // Any document's read: a pipe is refused at once, not waited on.
  EXPECT_EQ(read_file(dir / "pipe.json").error(), "not a regular file");
  // A store far past any real one is not read whole.
  {
    int fd = ::open((dir / "huge.json").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(store_file_max_bytes + 1)), 0);
    ::close(fd);
  }
  EXPECT_EQ(read_store_file(dir / "huge.json").error(), "larger than 64 MiB");
  // A folder in a store's place is moved aside whole, so the store can be written again.
  ASSERT_TRUE(write_file_atomic(dir / "folder.json" / "inside", "kept"));
  auto aside = set_aside_broken(dir / "folder.json", 1'700'000'000'000, DamagedOriginal::keep);
  ASSERT_TRUE(aside) << aside.error();
  EXPECT_EQ(aside->filename(), "folder.broken-1700000000.json");
  EXPECT_EQ(read_file(*aside / "inside").value_or(""), "kept");
  EXPECT_FALSE(fs::exists(dir / "folder.json"));
  fs::remove_all(dir);
}

// Damaged documents replaced within one second each keep their own copy; the one that reads is simply
// replaced, and `keep` leaves the damaged name as it was.
TEST(Files, DamagedDocumentsAreKeptAsideNeverOverEachOther) {
  auto dir = fs::temp_directory_path() / ("core-damaged-" + random_hex(4));
  fs::create_directories(dir);
  auto path = dir / "doc.json";
  auto reads = [](std::string_view text) { return text.starts_with("{"); };
  const int64_t now = 1'700'000'000'500;
  for (std::string damaged : {"one", "two", "three"}) {
    ASSERT_TRUE(write_file_atomic(path, damaged));
    ASSERT_TRUE(replace_document(path, "{}", reads, now));
    EXPECT_EQ(*read_file(path), "{}");
  }
  ASSERT_TRUE(replace_document(path, "{\"a\":1}", reads, now));
  EXPECT_EQ(*read_file(dir / "doc.broken-1700000000.json"), "one");
  EXPECT_EQ(*read_file(dir / "doc.broken-1700000000-1.json"), "two");
  EXPECT_EQ(*read_file(dir / "doc.broken-1700000000-2.json"), "three");
  EXPECT_FALSE(fs::exists(dir / "doc.broken-1700000000-3.json"));

  ASSERT_TRUE(write_file_atomic(path, "four"));
  auto kept = set_aside_broken(path, now, DamagedOriginal::keep);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->filename(), "doc.broken-1700000000-3.json");
  EXPECT_EQ(*read_file(path), "four");
  ASSERT_TRUE(write_file_atomic(path, "{}"));
  EXPECT_EQ(*read_file(*kept), "four");
  EXPECT_EQ(set_aside_broken(dir / "missing.json", now).value(), fs::path());
  fs::remove_all(dir);
}

TEST(Crypto, KnownDigestsAndTokens) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hmac_sha256_hex("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_EQ(random_uuid().size(), 36u);
  EXPECT_EQ(random_hex(16).size(), 32u);
  std::string back;
  ASSERT_TRUE(base64_decode(base64_encode("any bytes\x01"), back));
  EXPECT_EQ(back, "any bytes\x01");
}

TEST(Json, NestingBeyondTheLimitIsRefusedBeforeParsing) {
  auto nested = [](std::size_t depth, char open, std::string_view inner = "") {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open == '[' ? "[" : "{\"a\":";
    s += inner.empty() ? (open == '[' ? "" : "1") : inner;
    for (std::size_t i = 0; i < depth; ++i) s += open == '[' ? ']' : '}';
    return s;
  };
  for (char open : {'[', '{'}) {
    SCOPED_TRACE(open);
    auto deep = parse_json(nested(100000, open));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().rfind("JSON nested deeper than 512 levels", 0), 0u) << deep.error();
    EXPECT_FALSE(parse_json(std::string(100000, open)));  // unclosed as well
    EXPECT_TRUE(parse_json(nested(max_json_depth, open)));
    EXPECT_FALSE(parse_json(nested(max_json_depth + 1, open)));
  }
  // Brackets inside strings are text, escaped quotes included.
  std::string brackets = "\"\\\"" + std::string(100000, '[') + "\"";
  auto text = parse_json("[" + brackets + "]");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ((*text)[0].get<std::string>().size(), 100001u);
  // Stray closers can't buy extra depth.
  EXPECT_FALSE(check_json_depth("]]]]" + std::string(max_json_depth + 1, '[')));
}

namespace molvane {
namespace {

TEST(PercentDecode, Cases) {
  struct Case {
    std::string_view in;
    PlusIsSpace plus;
    std::string_view out;
  };
  const Case cases[] = {
      {"%2e%2E/a", PlusIsSpace::no, "../a"}, {"100%", PlusIsSpace::no, "100%"},    {"%zz%4", PlusIsSpace::no, "%zz%4"},
      {"a+b", PlusIsSpace::no, "a+b"},       {"a+b%2B", PlusIsSpace::yes, "a b+"}, {"%e0%b8%81", PlusIsSpace::no, "ก"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus), c.out) << c.in;
}

TEST(PercentEncode, Cases) {
  struct Case {
    std::string_view in;
    std::string_view keep;
    std::string_view out;
  };
  const Case cases[] = {
      {"C0123.4-5_6~7", "-._~", "C0123.4-5_6~7"},
      {"a b/c?d=e&f#%+", "-._~", "a%20b%2Fc%3Fd%3De%26f%23%25%2B"},
      {"é", "-._~", "%C3%A9"},
      {std::string_view("a\0b", 3), "-._~", "a%00b"},
      {"dev-user.1", "", "dev%2Duser%2E1"},
      {"/home/a b/x.txt", "/-._~", "/home/a%20b/x.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in, c.keep), c.out) << c.in;
  EXPECT_EQ(percent_decode(percent_encode("ก ~%x")), "ก ~%x");
}

}  // namespace
}  // namespace molvane
