/*
 * Text helpers for names and paths: Unicode lower-casing through ICU, slugs for names, paths as
 * forward-slash text, and the mapping of AI names to their fixed spelling. slug relies on
 * is_unicode_alnum to choose what it keeps, and parse_ai on unicode_lower to ignore case. Both
 * canonical_text functions end in path_text, so resolved paths come out in one form.
 */
#include "frame/paths.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "core/files.hpp"
#include "core/text.hpp"

namespace molvane {

namespace {

bool slug_keeps(char32_t c) { return c == U'-' || is_unicode_alnum(c); }

}  // namespace

bool is_unicode_alnum(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  // The alphabetic property also covers combining vowel signs such as Thai U+0E34, which a test
  // for letters alone would miss.
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::optional<std::string> unicode_lower(std::string_view text) {
  std::string valid = to_valid_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  // This first call only measures: with no buffer, the overflow status is the expected answer and
  // len16 receives the length needed.
  u_strFromUTF8(nullptr, 0, &len16, valid.data(), static_cast<int32_t>(valid.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string src(static_cast<size_t>(len16), u'\0');
  status = U_ZERO_ERROR;
  // The buffer has no room for a terminator, which ICU reports as a warning; U_FAILURE does not
  // count it.
  u_strFromUTF8(src.data(), len16, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;

  // Lower-casing can lengthen a text, hence the spare room. If that is too little, n holds the
  // length needed and the second round uses it.
  std::u16string lower(src.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), src.data(), len16, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.assign(static_cast<size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    lower.resize(static_cast<size_t>(n));
    break;
  }

  // One UTF-16 unit needs at most three bytes in UTF-8, and a surrogate pair four for its two
  // units, so this is always enough.
  std::string out(lower.size() * 3, '\0');
  int32_t n8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &n8, lower.data(), static_cast<int32_t>(lower.size()),
              &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<size_t>(n8));
  return out;
}

std::string slug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Dots, slashes and blanks all become underscores: "my team/1.2" gives "my_team_1_2".
  for (char32_t c : utf8_decode(text)) utf8_append(out, slug_keeps(c) ? c : U'_');
  return out;
}

std::string slash_path(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string path_text(const std::filesystem::path& path) { return slash_path(to_valid_utf8(path.native())); }

Result<std::string> canonical_text(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result, which must be released with free. It fails
  // when the path does not exist.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return fail(errno_text(errno));
  return path_text(real.get());
}

Result<std::string> canonical_text_owned(std::filesystem::path path) { return canonical_text(path); }

std::optional<std::string> parse_ai(std::string_view text) {
  auto lower = unicode_lower(text);
  if (!lower) return std::nullopt;
  const std::string& t = *lower;
  if (t == "claude") return "claude";
  if (t == "codex" || t == "gpt" || t == "chatgpt") return "codex";
  if (t == "gemini" || t == "agy" || t == "antigravity") return "gemini";
  if (t == "opencode" || t == "open-code" || t == "open code") return "opencode";
  return std::nullopt;
}

}  // namespace molvane
