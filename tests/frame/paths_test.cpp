#include <gtest/gtest.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "frame/paths.hpp"

using namespace molvane;
namespace fs = std::filesystem;

TEST(Slug, KeepsLettersNumbersAndHyphenOneForOne) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"Front End", "Front_End"},
           {"a  b", "a__b"},
           {"dev-2", "dev-2"},
           {"v1.2/x", "v1_2_x"},
           {"MiXeD", "MiXeD"},
           {" lead ", "_lead_"},
           {"a_b", "a_b"},
           {"tab\there", "tab_here"},
           // Thai: consonants, vowel signs above and below (U+0E31, U+0E34..U+0E3A), U+0E46, U+0E4D and the
           // digits stay; the tone marks and the other signs U+0E47..U+0E4C are not Alphabetic.
           {"สมชาย", "สมชาย"},
           {"นักพัฒนา", "นักพัฒนา"},
           {"ผู้นำ", "ผู_นำ"},  // ู (U+0E39) stays, the tone mark ้ (U+0E49) does not
           {"น้ำ", "น_ำ"},
           {"ก่ก้ก๊ก๋", "ก_ก_ก_ก_"},
           {"ก็ก์ก์", "ก_ก_ก_"},
           {"กํ", "กํ"},  // U+0E4D
           {"ๆ", "ๆ"},  // U+0E46
           {"ดุจ", "ดุจ"},
           {"ทีม๑๒๓", "ทีม๑๒๓"},
           {"ฯ", "ฯ"},             // U+0E2F is a letter (Lo)
           {"๏ทีม๚", "_ทีม_"},       // U+0E4F and U+0E5A are punctuation
           {"Zoë", "Zoë"},         // one character
           {"Zoe\u0308", "Zoe_"},  // a separate combining accent
           {"José-ñ", "José-ñ"},
           {"bot🤖", "bot_"},
           {"👍🏽", "__"},  // an emoji and its skin tone: two characters
           {"x²", "x²"},
           {"½", "½"},
           {"Ⅻ-ⅷ", "Ⅻ-ⅷ"},  // Roman numerals (Nl)
           {"٣٤", "٣٤"},    // Arabic-Indic digits
           {"日本語チーム", "日本語チーム"},
           {"Привет мир", "Привет_мир"},
           {"a\u00A0b", "a_b"},  // no-break space
           {"a—b", "a_b"},
           {"C++", "C__"},
           {"a\xFF"
            "b",
            "a_b"},  // an invalid byte counts as one character
       }) {
    EXPECT_EQ(slug(c.in), c.out) << c.in;
  }
}

TEST(SlashPath, TurnsBackslashes) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {R"(\\server\share)", "//server/share"},
           {R"(C:\a/b\c)", "C:/a/b/c"},
           {R"(C:\dir\)", "C:/dir/"},
           {R"(c:\\a\\.\..\b)", "c://a//./../b"},
           {"/home/me/proj", "/home/me/proj"},
           {R"(\\?\C:\a)", "//?/C:/a"},
       }) {
    EXPECT_EQ(slash_path(c.in), c.out) << c.in;
  }
}

TEST(PathText, ReplacesInvalidBytesAndSlashes) {
  EXPECT_EQ(path_text(fs::path("/tmp/a\\b")), "/tmp/a/b");
  EXPECT_EQ(path_text(fs::path("/tmp/x\xFFy")), "/tmp/x\xEF\xBF\xBDy");
  EXPECT_EQ(path_text(fs::path("relative/ไทย")), "relative/ไทย");
}

TEST(CanonicalText, ResolvesLinksAndReportsTheSystemError) {
  fs::path base = fs::temp_directory_path() / ("molvane-canon-" + random_hex(6));
  fs::create_directories(base / "Real Dir" / "sub");
  fs::create_directory_symlink(base / "Real Dir", base / "link");
  auto real = canonical_text(base / "Real Dir");
  ASSERT_TRUE(real) << real.error();
  EXPECT_EQ(canonical_text(base / "link"), real);
  EXPECT_EQ(canonical_text(base / "link" / "sub" / ".." / "."), real);
  EXPECT_EQ(canonical_text_owned(base / "Real Dir/"), real);
  EXPECT_EQ(real->front(), '/');
  EXPECT_FALSE(real->starts_with(R"(\\?\)"));

  auto missing = canonical_text(base / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  // Relative paths are taken from the working folder.
  fs::path cwd = fs::current_path();
  fs::current_path(base);
  EXPECT_EQ(canonical_text("Real Dir"), real);
  fs::current_path(cwd);
  fs::remove_all(base);
}

TEST(ParseAi, ReadsProviderNamesAsPeopleTypeThem) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  for (const auto& c : std::vector<Case>{
           {"claude", "claude"},
           {"Claude", "claude"},
           {"CLAUDE", "claude"},
           {"codex", "codex"},
           {"GPT", "codex"},
           {"ChatGPT", "codex"},
           {"gemini", "gemini"},
           {"Agy", "gemini"},
           {"AntiGravity", "gemini"},
           {"opencode", "opencode"},
           {"open-code", "opencode"},
           {"Open Code", "opencode"},
           {"OPENCODE", "opencode"},
           {"ＣＬＡＵＤＥ", std::nullopt},  // full-width letters lower to full-width
           {" claude", std::nullopt},
           {"claude ", std::nullopt},
           {"open  code", std::nullopt},
           {"openai", std::nullopt},
           {"acp", std::nullopt},
           {"", std::nullopt},
           {"open_code", std::nullopt},
           {"claude\xFF", std::nullopt},
           {"GEMİNİ", std::nullopt},
       }) {
    EXPECT_EQ(parse_ai(c.in), c.out) << c.in;
  }
}
