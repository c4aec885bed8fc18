// The SQL tokens the read check looks at. Each rule errs towards code: a text read as code that the
// server reads as a string at most refuses a harmless read, the other way round would let a call by.
#include "db/lexer.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace molvane::db {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_high(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool starts_word(char c) { return is_letter(c) || c == '_' || is_high(c); }
bool in_word(char c) { return starts_word(c) || is_digit(c) || c == '$'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A U&"…" name with its escapes read: the escape character and four hex digits, or it, "+" and six.
std::string unicode_name(std::string_view raw, char escape) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != escape) {
      out += raw[i];
      continue;
    }
    if (i + 1 < raw.size() && raw[i + 1] == escape) {
      out += escape;
      ++i;
      continue;
    }
    size_t at = i + 1, digits = 4;
    if (at < raw.size() && raw[at] == '+') ++at, digits = 6;
    uint32_t cp = 0;
    size_t n = 0;
    for (; n < digits && at + n < raw.size() && hex_value(raw[at + n]) >= 0; ++n)
      cp = cp * 16 + static_cast<uint32_t>(hex_value(raw[at + n]));
    if (n < digits || cp > 0x10FFFF) {
      out += raw[i];  // the server refuses it; kept as written
      continue;
    }
    put_utf8(out, cp);
    i = at + digits - 1;
  }
  return out;
}

class Lexer {
 public:
  Lexer(std::string_view text, const SqlLexing& lexing) : s_(text), x_(lexing) {}

  std::vector<SqlToken> run() {
    while (i_ < s_.size()) step();
    return std::move(out_);
  }

 private:
  bool at(std::string_view what) const { return s_.substr(i_, what.size()) == what; }
  char peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  void push(SqlToken::Kind kind, std::string text) { out_.push_back({kind, std::move(text)}); }

  void step() {
    char c = s_[i_];
    if (is_blank(c)) {
      ++i_;
    } else if (at("--") && (!x_.dash_comment_needs_blank || i_ + 2 >= s_.size() ||
                            static_cast<unsigned char>(s_[i_ + 2]) <= 0x20)) {
      line_comment();
    } else if (c == '#' && x_.hash_comments) {
      line_comment();
    } else if (at("/*")) {
      block_comment();
    } else if (c == '\'') {
      ++i_;
      push(SqlToken::Kind::string, quoted('\'', x_.backslash_escapes));
    } else if (c == '"') {
      // A name or (MySQL without ANSI_QUOTES) a string: either way its inside is no code.
      ++i_;
      push(SqlToken::Kind::name, quoted('"', x_.backslash_escapes));
    } else if (c == '`') {
      ++i_;
      push(SqlToken::Kind::name, quoted('`', false));
    } else if (c == '[' && x_.bracket_names) {
      size_t end = s_.find(']', i_ + 1);
      if (end == std::string_view::npos) end = s_.size();
      push(SqlToken::Kind::name, std::string(s_.substr(i_ + 1, end - i_ - 1)));
      i_ = std::min(end + 1, s_.size());
    } else if (c == '$' && x_.dollar_quotes && dollar_quote()) {
      // read as a string
    } else if (is_digit(c) || (c == '.' && is_digit(peek(1)))) {
      number();
    } else if (starts_word(c)) {
      word();
    } else {
      push(SqlToken::Kind::symbol, std::string(1, c));
      ++i_;
    }
  }

  void line_comment() {
    size_t end = s_.find('\n', i_);
    i_ = end == std::string_view::npos ? s_.size() : end + 1;
  }

  void block_comment() {
    int depth = 0;
    while (i_ < s_.size()) {
      if (at("/*") && (depth == 0 || x_.nested_comments)) {
        ++depth;
        i_ += 2;
      } else if (at("*/")) {
        i_ += 2;
        if (--depth == 0) return;
      } else {
        ++i_;
      }
    }
  }

  // The inside of a quoted string or name whose opening quote has been read; a doubled quote is one.
  std::string quoted(char quote, bool backslashes) {
    std::string text;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (backslashes && c == '\\') {
        if (i_ + 1 < s_.size()) text += s_[i_ + 1];
        i_ += 2;
      } else if (c == quote) {
        if (peek(1) == quote) {
          text += quote;
          i_ += 2;
        } else {
          ++i_;
          return text;
        }
      } else {
        text += c;
        ++i_;
      }
    }
    i_ = s_.size();
    return text;
  }

  // $tag$ … $tag$ where the tag is empty or a word that does not start with a digit or "$".
  bool dollar_quote() {
    size_t end = i_ + 1;
    if (end < s_.size() && starts_word(s_[end]))
      while (end < s_.size() && in_word(s_[end]) && s_[end] != '$') ++end;
    if (end >= s_.size() || s_[end] != '$') return false;
    std::string_view tag = s_.substr(i_, end - i_ + 1);
    size_t close = s_.find(tag, end + 1);
    size_t stop = close == std::string_view::npos ? s_.size() : close;
    push(SqlToken::Kind::string, std::string(s_.substr(end + 1, stop - end - 1)));
    i_ = close == std::string_view::npos ? s_.size() : close + tag.size();
    return true;
  }

  // Digits, a point and an exponent; letters after them start a word of their own (a server that reads
  // "1load_file" as one name calls no function by it, one that does not would call load_file).
  void number() {
    size_t start = i_;
    while (i_ < s_.size() && (is_digit(s_[i_]) || s_[i_] == '.')) ++i_;
    if ((peek() == 'e' || peek() == 'E') &&
        (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
      i_ += 2;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    push(SqlToken::Kind::number, std::string(s_.substr(start, i_ - start)));
  }

  void word() {
    size_t start = i_;
    while (i_ < s_.size() && in_word(s_[i_])) ++i_;
    std::string w = lowered(s_.substr(start, i_ - start));
    if (x_.escape_strings && w == "e" && peek() == '\'') {
      ++i_;
      push(SqlToken::Kind::string, quoted('\'', true));
    } else if (x_.unicode_names && w == "u" && peek() == '&' && peek(1) == '"') {
      i_ += 2;
      std::string raw = quoted('"', false);
      push(SqlToken::Kind::name, unicode_name(raw, unicode_escape().value_or('\\')));
    } else if (x_.unicode_names && w == "u" && peek() == '&' && peek(1) == '\'') {
      i_ += 2;
      push(SqlToken::Kind::string, quoted('\'', false));
    } else {
      push(SqlToken::Kind::word, std::move(w));
    }
  }

  // After a U&"…" name: a following UESCAPE 'c' names its escape character, and is read past.
  std::optional<char> unicode_escape() {
    size_t j = i_;
    while (j < s_.size() && is_blank(s_[j])) ++j;
    if (lowered(s_.substr(j, 7)) != "uescape" || (j + 7 < s_.size() && in_word(s_[j + 7]))) return std::nullopt;
    j += 7;
    while (j < s_.size() && is_blank(s_[j])) ++j;
    if (j + 2 < s_.size() && s_[j] == '\'' && s_[j + 2] == '\'') {
      i_ = j + 3;
      return s_[j + 1];
    }
    return std::nullopt;
  }

  std::string_view s_;
  const SqlLexing& x_;
  size_t i_ = 0;
  std::vector<SqlToken> out_;
};

}  // namespace

std::vector<SqlToken> sql_tokens(std::string_view text, const SqlLexing& lexing) { return Lexer(text, lexing).run(); }

std::vector<std::string> called_functions(std::string_view text, const SqlLexing& lexing) {
  std::vector<SqlToken> tokens = sql_tokens(text, lexing);
  std::vector<std::string> out;
  for (size_t i = 1; i < tokens.size(); ++i) {
    const SqlToken& before = tokens[i - 1];
    if (tokens[i].kind == SqlToken::Kind::symbol && tokens[i].text == "(" &&
        (before.kind == SqlToken::Kind::word || before.kind == SqlToken::Kind::name))
      out.push_back(lowered(before.text));
  }
  return out;
}

bool calls_listed_function(std::string_view text, const SqlLexing& lexing, std::span<const std::string_view> list) {
  for (const std::string& name : called_functions(text, lexing)) {
    if (lexing.names_fold_accents && std::any_of(name.begin(), name.end(), is_high)) return true;
    for (std::string_view entry : list) {
      bool prefix = !entry.empty() && entry.back() == '*';
      if (prefix ? name.starts_with(entry.substr(0, entry.size() - 1)) : name == entry) return true;
    }
  }
  return false;
}

}  // namespace molvane::db
