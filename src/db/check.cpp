// Whether a statement only reads, from its text alone; Redis and MongoDB judge their own through their engine.
#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "db/db.hpp"
#include "db/engine.hpp"
#include "db/lexer.hpp"

namespace molvane::db {

namespace {

std::u32string lower(std::u32string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
  return s;
}

// Trimmed, "(" taken off the front, lower-cased.
std::u32string prepared(std::string_view text) {
  std::u32string s = utf8_decode(trim_unicode(text));
  size_t open = 0;
  while (open < s.size() && s[open] == '(') ++open;
  return lower(s.substr(open));
}

std::u32string first_word(const std::u32string& s) {
  size_t end = 0;
  while (end < s.size() && !is_unicode_space(s[end]) && s[end] != ';') ++end;
  return s.substr(0, end);
}

std::vector<std::string> words_of(const std::u32string& s) {
  std::vector<std::string> out;
  std::u32string word;
  for (char32_t c : s) {
    if (is_sql_word_char(c)) {
      word += c;
    } else if (!word.empty()) {
      out.push_back(utf8_encode(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(utf8_encode(word));
  return out;
}

constexpr std::array<std::string_view, 15> write_words = {"insert", "update", "delete", "create",  "revoke",
                                                          "attach", "vacuum", "drop",   "call",    "copy",
                                                          "alter",  "grant",  "merge",  "replace", "truncate"};

}  // namespace

bool sql_reads_only(std::string_view text) {
  std::u32string s = prepared(text);
  while (!s.empty() && (is_unicode_space(s.back()) || s.back() == ';')) s.pop_back();
  if (s.find(U';') != std::u32string::npos) return false;
  // MySQL runs the inside of /*! … */ and MariaDB that of /*M! … */ as part of the statement.
  if (s.find(U"/*!") != std::u32string::npos || s.find(U"/*m!") != std::u32string::npos) return false;
  std::string first = utf8_encode(first_word(s));
  auto words = words_of(s);
  auto has_word = [&](auto pred) { return std::any_of(words.begin(), words.end(), pred); };
  auto is_into = [](const std::string& w) { return w == "into"; };
  if (first == "show") return true;
  if (first == "select" || first == "values" || first == "table") return !has_word(is_into);
  // DESCRIBE and DESC name a table or, as EXPLAIN does, a statement: that statement is judged.
  if (first == "with" || first == "explain" || first == "desc" || first == "describe")
    return !has_word([&](const std::string& w) {
      return is_into(w) || std::find(write_words.begin(), write_words.end(), w) != write_words.end();
    });
  if (first == "pragma") return s.find(U'=') == std::u32string::npos;
  return false;
}

std::string first_word_of(std::string_view text) { return utf8_encode(first_word(prepared(text))); }

bool is_sql_word_char(char32_t c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

bool has_write_stage(const Json& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items())
      if (key == "$merge" || key == "$out" || has_write_stage(member)) return true;
    return false;
  }
  if (value.is_array())
    return std::any_of(value.begin(), value.end(), [](const Json& v) { return has_write_stage(v); });
  return false;
}

bool SqlEngine::reads_only(std::string_view text) const {
  if (!sql_reads_only(text)) return false;
  // A call with a side effect outside the transaction, or one that reaches the server's files, is a
  // change the read-only transaction does not stop.
  for (const SqlLexing& lexing : lexings())
    if (calls_listed_function(text, lexing, effect_functions())) return false;
  return true;
}

bool reads_only(std::string_view kind, std::string_view text) {
  const Engine* engine = engine_for(kind);
  return engine ? engine->reads_only(text) : sql_reads_only(text);
}

}  // namespace molvane::db
