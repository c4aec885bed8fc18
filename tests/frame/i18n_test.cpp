/*
 * Checks how the language code picks a text, maps the system's locale to a language code and reads
 * the embedded translation tables. Tests that touch the language or the locale variables run in a
 * fixture that clears the variables first and puts everything back afterwards, since both are
 * state of the whole process. The table tests leave that state alone and read the embedded files
 * directly, holding them to one set of keys, matching placeholders and one line ending.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "core/embed.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"

MOLVANE_DECLARE_EMBED(i18n)

using namespace molvane;

namespace {

// Saves and restores the locale variables, and the current language, around each test.
class LangEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kVars) {
      const char* v = std::getenv(n);
      // The value is copied before the variable is removed, because getenv's pointer need not
      // survive unsetenv. An unset variable is kept as nullopt, apart from one set to an empty
      // text, so TearDown can restore either.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
    lang_ = current_lang();
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kVars); ++i) {
      if (saved_[i])
        ::setenv(kVars[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(kVars[i]);
    }
    // Without this, the language one test picked would carry into the next, and the check for "th"
    // before the first apply_lang would depend on the order the tests run in.
    apply_lang(lang_);
  }
  static constexpr const char* kVars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> saved_;
  std::string lang_;
};

// A set, so a translation may move or repeat a placeholder but not lose, add or rename one. "(and
// {n} more)" gives {"{n}"}; "{0}" does not count, as a name must begin with a letter or an
// underscore.
std::set<std::string> placeholders(const std::string& text) {
  std::set<std::string> out;
  static const std::regex re(R"(\{[A-Za-z_][A-Za-z0-9_]*\})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

}  // namespace

TEST_F(LangEnv, PicksThaiEnglishOrTheTable) {
  EXPECT_EQ(current_lang(), "th");  // until the first apply_lang
  EXPECT_EQ(tr("หยุดไว้", " (paused)"), "หยุดไว้");

  apply_lang("th");
  EXPECT_EQ(tr(" (หยุดชั่วคราว)", " (paused)"), " (หยุดชั่วคราว)");  // even though tables have the entry
  apply_lang("en");
  EXPECT_EQ(tr(" (หยุดชั่วคราว)", " (paused)"), " (paused)");

  apply_lang("de");
  EXPECT_EQ(tr(" (หยุดชั่วคราว)", " (paused)"), " (pausiert)");
  // The English text is the key, and also the answer when the table has no entry. The Thai text
  // plays no part in the lookup, which is why "x" can stand in its place in the next check.
  EXPECT_EQ(tr("ไม่มีแปล", "Nothing translates this"), "Nothing translates this");
  EXPECT_EQ(tr("x", "Could not save to the Keychain:"), "Im Keychain konnte nicht gesichert werden:");
  EXPECT_EQ(tr("x", "(paused)"), "(paused)");  // exact match only: no trimming

  apply_lang("ja");
  EXPECT_EQ(tr("(และอีก {n})", "(and {n} more)"), "（ほか {n} 件）");
  // The caller fills the placeholder in the picked text, the same way in every language.
  EXPECT_EQ(replace_all(tr("(และอีก {n})", "(and {n} more)"), "{n}", "2"), "（ほか 2 件）");
  EXPECT_EQ(tr("x", "Could not save to the Keychain:"), "Keychainに保存できませんでした：");
  apply_lang("pt-BR");
  EXPECT_EQ(tr("x", "(and {n} more)"), "(e mais {n})");
  EXPECT_EQ(tr("x", "Could not save to the Keychain:"), "Não foi possível salvar no Keychain:");

  // Switching back and forth keeps the kept tables.
  apply_lang("de");
  EXPECT_EQ(tr("x", " (paused)"), " (pausiert)");
}

TEST_F(LangEnv, NotThaiAndApplyLang) {
  for (auto code : lang_codes) {
    apply_lang(code);
    EXPECT_EQ(current_lang(), code);
    // English counts as not Thai too, though it has no table of its own.
    EXPECT_EQ(not_thai(), code != "th") << code;
  }
  for (std::string_view bad : {"xx", "pt-br", "DE", "", " de"}) {
    // Starting from "th" shows that the bad code itself switches to English, and that the language
    // is not simply left as it was.
    apply_lang("th");
    apply_lang(bad);
    EXPECT_EQ(current_lang(), "en") << bad;
  }
}

TEST_F(LangEnv, ResolveKeepsCodesAndDetectsOtherwise) {
  ::setenv("LANG", "ja_JP.UTF-8", 1);
  EXPECT_EQ(resolve_lang("de"), "de");
  EXPECT_EQ(resolve_lang("zh-Hant"), "zh-Hant");
  // Not an exact code: the text itself is ignored and the system's language is used.
  EXPECT_EQ(resolve_lang("DE"), "ja");
  EXPECT_EQ(resolve_lang("german"), "ja");
  EXPECT_EQ(resolve_lang(""), "ja");
}

TEST_F(LangEnv, DetectedValuesMapToCodes) {
  struct Case {
    const char* value;
    const char* code;
  };
  // Encoding and "@" suffixes are ignored, so "de_DE.UTF-8@euro" gives "de". Chinese splits by
  // script or region: TW, HK and MO give "zh-Hant", plain "zh" and CN give "zh-Hans". The older
  // codes "tl", "iw" and "in" give "fil", "he" and "id", and a language not on offer, such as
  // "nb", gives "en".
  for (const auto& c : std::vector<Case>{
           {"pt-BR", "pt-BR"},
           {"pt-PT", "pt-BR"},
           {"pt_BR.UTF-8", "pt-BR"},
           {"en_US.UTF-8", "en"},
           {"zh-TW", "zh-Hant"},
           {"zh-HK", "zh-Hant"},
           {"zh-Hant-TW", "zh-Hant"},
           {"zh_MO", "zh-Hant"},
           {"zh-CN", "zh-Hans"},
           {"zh", "zh-Hans"},
           {"zh_CN.GB2312", "zh-Hans"},
           {"fil-PH", "fil"},
           {"tl-PH", "fil"},
           {"iw-IL", "he"},
           {"in-ID", "id"},
           {"es-419", "es"},
           {"nb-NO", "en"},
           {"de_DE@euro", "de"},
           {"de_DE.UTF-8@euro", "de"},
           {"th_TH.UTF-8", "th"},
           {"sr-Latn-RS", "en"},
           {"fr_CA", "fr"},
           {"ur_PK", "ur"},
           {"", "en"},
       }) {
    EXPECT_EQ(lang_from_culture(c.value), c.code) << c.value;
    ::setenv("LANG", c.value, 1);
    // SetUp removed LC_ALL and LC_MESSAGES, so LANG alone decides here.
    EXPECT_EQ(resolve_lang("auto"), c.code) << c.value;
  }
}

TEST_F(LangEnv, CultureComesFromLcAllThenLcMessagesThenLang) {
  EXPECT_EQ(system_ui_culture(), "");
  EXPECT_EQ(resolve_lang(""), "en");  // nothing set

  ::setenv("LANG", "fr_FR.UTF-8", 1);
  // Each variable set from here on outranks those before it, which keep their values, so every
  // change in the answer shows the precedence.
  EXPECT_EQ(resolve_lang(""), "fr");
  ::setenv("LC_MESSAGES", "ko_KR.UTF-8", 1);
  EXPECT_EQ(resolve_lang(""), "ko");
  ::setenv("LC_ALL", "vi_VN", 1);
  EXPECT_EQ(resolve_lang(""), "vi");

  // "C" and "POSIX" say nothing, so the next variable is asked.
  ::setenv("LC_ALL", "C", 1);
  EXPECT_EQ(resolve_lang(""), "ko");
  ::setenv("LC_MESSAGES", "C.UTF-8", 1);
  EXPECT_EQ(resolve_lang(""), "fr");
  ::setenv("LANG", "POSIX", 1);
  EXPECT_EQ(resolve_lang(""), "en");
  ::setenv("LC_MESSAGES", "", 1);
  ::setenv("LANG", "uk_UA.UTF-8", 1);
  // An empty LC_MESSAGES is passed over like an unset one, and LC_ALL still holds "C", so the
  // search gets as far as LANG.
  EXPECT_EQ(resolve_lang(""), "uk");
}

TEST(I18nTables, EveryOtherLanguageHasAWellFormedTable) {
  const auto& table = embedded::i18n();
  std::vector<std::string> expected;
  // tr receives the Thai and the English text from its caller, so these two languages need no
  // table.
  for (auto code : lang_codes)
    if (code != "th" && code != "en") expected.push_back(std::string(code) + ".json");
  std::sort(expected.begin(), expected.end());
  auto paths = embedded_paths(table);
  // Exact equality catches a missing table, a stray extra file and paths that are not in sorted
  // order.
  ASSERT_EQ(std::vector<std::string>(paths.begin(), paths.end()), expected);

  std::optional<std::vector<std::string>> keys;
  for (const auto& name : expected) {
    SCOPED_TRACE(name);
    auto text = embedded_file(table, name);
    ASSERT_TRUE(text);
    // Reads one byte past the view on purpose: the embedded data must keep a zero there, outside
    // the size it reports.
    EXPECT_EQ(text->data()[text->size()], '\0');
    auto count = [&](std::string_view what) {
      size_t n = 0;
      for (size_t at = text->find(what); at != std::string_view::npos; at = text->find(what, at + 1)) ++n;
      return n;
    };
    // Each CR LF contains one LF, so equal counts mean that no line ends with a bare LF.
    EXPECT_EQ(count("\n"), count("\r\n")) << "lines end with CR LF";
    auto doc = parse_json(*text);
    ASSERT_TRUE(doc && doc->is_object());
    std::vector<std::string> these;
    for (const auto& [k, v] : doc->items()) {
      ASSERT_TRUE(v.is_string()) << k;
      EXPECT_FALSE(v.get<std::string>().empty()) << k;
      // Callers replace placeholders by name, so one misspelled in a translation would stay on
      // screen unfilled.
      EXPECT_EQ(placeholders(v.get<std::string>()), placeholders(k)) << k;
      these.push_back(k);
    }
    EXPECT_TRUE(std::is_sorted(these.begin(), these.end())) << "keys in code-point order";
    // The first table becomes the reference, and the others are compared with it key by key, order
    // included.
    if (!keys) keys = these;
    EXPECT_EQ(these, *keys) << "every table has the same keys";
    for (std::string_view named : {" (paused)", "(and {n} more)", "Could not save to the Keychain:"})
      EXPECT_TRUE(doc->contains(named)) << named;
  }
}

TEST(Embed, LooksUpWholePathsOnly) {
  const auto& table = embedded::i18n();
  EXPECT_EQ(table.name, "i18n");
  EXPECT_TRUE(embedded_file(table, "de.json"));
  // Near misses: no extension, a trailing space, a leading slash, other letter case, and names
  // that no table has.
  for (std::string_view miss : {"", "de", "de.json ", "/de.json", "DE.json", "zz.json", "zz-last.json"})
    EXPECT_FALSE(embedded_file(table, miss)) << miss;
  EmbedTable empty{"none", {}};
  EXPECT_FALSE(embedded_file(empty, "de.json"));
  EXPECT_TRUE(embedded_paths(empty).empty());
}
