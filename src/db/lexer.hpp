#pragma once
// The tokens of an SQL text as its server reads them apart, as far as the read check needs: strings,
// quoted names and comments taken out, so that a function named inside a string is no call and a
// quoted or schema-qualified one still is.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace molvane::db {

// How an engine's server reads a text apart. Where a server's own settings change it (MySQL's
// backslashes), the engine checks the text once for each way.
struct SqlLexing {
  bool nested_comments = false;           // "/* /* */ */" is one comment (PostgreSQL)
  bool hash_comments = false;             // "#" opens a comment to the line's end (MySQL)
  bool dash_comment_needs_blank = false;  // "--" opens a comment only before a blank or control character (MySQL)
  bool dollar_quotes = false;             // $tag$ … $tag$ (PostgreSQL)
  bool escape_strings = false;            // E'…' reads backslash escapes (PostgreSQL)
  bool unicode_names = false;             // U&"…" spells characters as \XXXX, or with UESCAPE's (PostgreSQL)
  bool bracket_names = false;             // [name] (SQLite)
  bool backslash_escapes = false;         // a backslash escapes in '…' and "…" (MySQL unless NO_BACKSLASH_ESCAPES)
  bool names_fold_accents = false;        // function names match case- and accent-blind (MySQL)
};

struct SqlToken {
  enum class Kind { word, name, string, number, symbol };
  Kind kind = Kind::symbol;
  // A word lower-cased (ASCII letters), a quoted name unquoted, a string's content, a symbol's character.
  std::string text;
};

// The text's tokens; comments and blanks are dropped. An unclosed string, name or comment runs to the
// end (the server refuses such a text).
std::vector<SqlToken> sql_tokens(std::string_view text, const SqlLexing& lexing);

// The functions the text calls: a word or a quoted name (the last part of a qualified one) directly
// followed by "(", lower-cased.
std::vector<std::string> called_functions(std::string_view text, const SqlLexing& lexing);

// Whether the text calls a function of `list` (lower-case names; an entry ending in "*" names every
// function it begins). Under names_fold_accents a name with letters outside ASCII counts as listed.
bool calls_listed_function(std::string_view text, const SqlLexing& lexing, std::span<const std::string_view> list);

}  // namespace molvane::db
