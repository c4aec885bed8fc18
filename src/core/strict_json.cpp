/*
 * Parses JSON text by recursive descent into a tree of StrictNode values, and converts between
 * that tree and Json. The tree keeps what Json would lose: where each value and key stands, a
 * number's text as written, and repeated keys. The parser moves one cursor through the text and
 * stops at the first error, which it records once while its methods return false up to the entry
 * point. The two conversions walk their input recursively and carry no positions across.
 */
#include "core/strict_json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <unordered_set>

#include "core/text.hpp"

namespace molvane {

// A linear search that returns the first of repeated keys, the same one strict_to_json keeps; null
// when there is none. The pointer goes into members, so changing that vector can leave it
// dangling.
const StrictNode* StrictNode::find(std::string_view key) const {
  for (const auto& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

std::string StrictJsonError::text() const {
  if (!pos.known()) return message;
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

namespace {

// Good for one run, as the cursor is not reset. The methods that read a value start with the
// cursor on its first character and leave it just past the last one. When one returns false,
// error_ is set and its output may be half filled, so callers must return at once.
class Parser {
 public:
  Parser(std::string_view text, StrictOptions options) : text_(text), options_(options) {}

  std::expected<StrictNode, StrictJsonError> run() {
    skip_blanks();
    StrictNode root;
    if (!value(root, 0)) return std::unexpected(error_);
    skip_blanks();
    // One value is the whole text: `1 2` fails at the 2, in column 3.
    if (at_ < text_.size()) {
      fail_at(StrictErrorKind::trailing_characters, "trailing characters");
      return std::unexpected(error_);
    }
    return root;
  }

 private:
  std::string_view text_;
  StrictOptions options_;
  std::size_t at_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
  StrictJsonError error_;

  JsonPos here() const { return {line_, column_}; }
  bool done() const { return at_ >= text_.size(); }
  // Does not check the end, so done() must be false before it is called; the same goes for
  // advance().
  char peek() const { return text_[at_]; }

  // Moves over one byte; columns count characters, so UTF-8 continuation bytes add none.
  void advance() {
    unsigned char c = static_cast<unsigned char>(text_[at_++]);
    // Only a line feed starts a line. A carriage return takes a column at the end of its line, so
    // CRLF and LF texts give the same positions for what stands before it.
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column_;
    }
  }

  // Returns false so that a caller can record the error and leave in one statement. Without a
  // known position the error is placed at the cursor.
  bool fail_at(StrictErrorKind kind, std::string message, JsonPos pos = {}) {
    error_.kind = kind;
    error_.message = std::move(message);
    error_.pos = pos.known() ? pos : here();
    return false;
  }

  bool unexpected_end(std::string_view what) {
    return fail_at(StrictErrorKind::syntax, fmt::format("EOF while parsing {}", what));
  }

  void skip_blanks() {
    while (!done()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        advance();
      else
        break;
    }
  }

  // A wrong letter is reported at the start of the word, so `nulx` fails at its n, while `nul` at
  // the end of the text is an early end. What follows the word is not looked at here: in `truex`
  // the caller trips over the x.
  bool literal(std::string_view word) {
    JsonPos start = here();
    for (char c : word) {
      if (done()) return unexpected_end("a value");
      if (peek() != c) return fail_at(StrictErrorKind::syntax, "expected value", start);
      advance();
    }
    return true;
  }

  // The first character alone decides the kind. Callers skip blanks beforehand, so the recorded
  // position is that of the value itself. depth counts the arrays and objects already open around
  // it.
  bool value(StrictNode& out, std::size_t depth) {
    if (done()) return unexpected_end("a value");
    out.pos = here();
    char c = peek();
    switch (c) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"':
        out.kind = StrictNode::Kind::string;
        return string(out.string);
      case 't':
        out.kind = StrictNode::Kind::boolean;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = StrictNode::Kind::boolean;
        out.boolean = false;
        return literal("false");
      case 'n':
        out.kind = StrictNode::Kind::null;
        return literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail_at(StrictErrorKind::syntax, "expected value");
    }
  }

  bool enter(std::size_t depth) {
    // Counts the container about to open. With max_depth 2, `[[1]]` passes and `[[[` fails at the
    // third bracket, because the check comes before the bracket is consumed. It also bounds how
    // deep value, array and object call each other.
    if (depth + 1 > options_.max_depth) return fail_at(StrictErrorKind::too_deep, "recursion limit exceeded");
    return true;
  }

  bool array(StrictNode& out, std::size_t depth) {
    if (!enter(depth)) return false;
    out.kind = StrictNode::Kind::array;
    advance();  // [
    skip_blanks();
    if (done()) return unexpected_end("a list");
    if (peek() == ']') {
      advance();
      return true;
    }
    for (;;) {
      out.items.emplace_back();
      // Reads straight into the new element. The reference stays good during the call because
      // nested values grow their own vectors, not this one.
      if (!value(out.items.back(), depth + 1)) return false;
      skip_blanks();
      if (done()) return unexpected_end("a list");
      if (peek() == ']') {
        advance();
        return true;
      }
      if (peek() != ',') return fail_at(StrictErrorKind::syntax, "expected `,` or `]`");
      advance();
      skip_blanks();
      // Caught here to get its own error kind and the bracket's position; value() would only say
      // "expected value". A text that ends after the comma is left for value() to report.
      if (!done() && peek() == ']') return fail_at(StrictErrorKind::trailing_comma, "trailing comma");
    }
  }

  bool object(StrictNode& out, std::size_t depth) {
    if (!enter(depth)) return false;
    out.kind = StrictNode::Kind::object;
    advance();  // {
    skip_blanks();
    if (done()) return unexpected_end("an object");
    if (peek() == '}') {
      advance();
      return true;
    }
    std::unordered_set<std::string> seen;
    for (;;) {
      if (done()) return unexpected_end("an object");
      if (peek() != '"') return fail_at(StrictErrorKind::syntax, "key must be a string");
      StrictMember member;
      member.key_pos = here();
      if (!string(member.key)) return false;
      if (options_.duplicates == Duplicates::reject && !seen.insert(member.key).second)
        return fail_at(StrictErrorKind::duplicate_key, fmt::format("duplicate key `{}`", member.key), member.key_pos);
      skip_blanks();
      if (done()) return unexpected_end("an object");
      if (peek() != ':') return fail_at(StrictErrorKind::syntax, "expected `:`");
      advance();
      skip_blanks();
      if (!value(member.value, depth + 1)) return false;
      // Moved in only after its value has been read, so a failed member does not reach the object.
      // The set above holds its own copy of the key.
      out.members.push_back(std::move(member));
      skip_blanks();
      if (done()) return unexpected_end("an object");
      if (peek() == '}') {
        advance();
        return true;
      }
      if (peek() != ',') return fail_at(StrictErrorKind::syntax, "expected `,` or `}`");
      advance();
      skip_blanks();
      if (!done() && peek() == '}') return fail_at(StrictErrorKind::trailing_comma, "trailing comma");
    }
  }

  // Needs exactly four digits in either case: 00e9 runs 0, 0, 14, 233. On failure the cursor stays
  // at the bad character.
  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (done()) return unexpected_end("a string");
      char c = peek();
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return fail_at(StrictErrorKind::syntax, "invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(d);
      advance();
    }
    return true;
  }

  // Appends to out without clearing it, so callers pass an empty string. The cursor must be on the
  // opening quote.
  bool string(std::string& out) {
    advance();  // opening quote
    for (;;) {
      if (done()) return unexpected_end("a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return true;
      }
      // Line breaks and tabs inside a string must come as escapes; the raw bytes are refused.
      if (c < 0x20)
        return fail_at(StrictErrorKind::syntax, "control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        advance();
        if (done()) return unexpected_end("a string");
        char e = peek();
        // The escape letter is consumed before the switch, so an invalid escape is reported one
        // character after it.
        advance();
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            std::uint32_t cp = 0;
            if (!hex4(cp)) return false;
            // A low surrogate is valid only as the second half of a pair, which the branch below
            // consumes itself; met here it has no first half.
            if (cp >= 0xDC00 && cp <= 0xDFFF)
              return fail_at(StrictErrorKind::syntax, "lone trailing surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (at_ + 1 >= text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u')
                return fail_at(StrictErrorKind::syntax, "lone leading surrogate in hex escape");
              advance();
              advance();
              std::uint32_t low = 0;
              if (!hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF)
                return fail_at(StrictErrorKind::syntax, "lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            utf8_append(out, static_cast<char32_t>(cp));
            break;
          }
          default:
            return fail_at(StrictErrorKind::syntax, "invalid escape");
        }
        continue;
      }
      // Copy one UTF-8 sequence, checking it.
      std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
      // The lead byte gives the expected length, or 0 when it cannot start a sequence. The length
      // test comes before substr, which would silently shorten a sequence cut off by the end of
      // the text.
      if (n == 0 || at_ + n > text_.size() || !is_valid_utf8(text_.substr(at_, n)))
        return fail_at(StrictErrorKind::syntax, "invalid unicode code point");
      out.append(text_.substr(at_, n));
      // Goes byte by byte through advance() so the column moves once for the whole sequence.
      for (std::size_t i = 0; i < n; ++i) advance();
    }
  }

  // Requires at least one digit: `1.` at the end of the text is an early end, `1.x` an invalid
  // number.
  bool digits() {
    if (done() || peek() < '0' || peek() > '9') {
      if (done()) return unexpected_end("a value");
      return fail_at(StrictErrorKind::syntax, "invalid number");
    }
    while (!done() && peek() >= '0' && peek() <= '9') advance();
    return true;
  }

  bool number(StrictNode& out) {
    out.kind = StrictNode::Kind::number;
    std::size_t start = at_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (done()) return unexpected_end("a value");
    // A leading zero must stand alone in the whole part: `0`, `-0` and `0.5` pass, `01` does not.
    if (peek() == '0') {
      advance();
      if (!done() && peek() >= '0' && peek() <= '9') return fail_at(StrictErrorKind::syntax, "invalid number");
    } else if (!digits()) {
      return false;
    }
    bool floating = false;
    if (!done() && peek() == '.') {
      floating = true;
      advance();
      if (!digits()) return false;
    }
    if (!done() && (peek() == 'e' || peek() == 'E')) {
      floating = true;
      advance();
      if (!done() && (peek() == '+' || peek() == '-')) advance();
      if (!digits()) return false;
    }
    std::string_view raw = text_.substr(start, at_ - start);
    // Kept exactly as written, so `1.50` and `1e2` can still be told from 1.5 and 100.
    out.number_text = std::string(raw);
    const char* first = raw.data();
    const char* last = raw.data() + raw.size();
    // Whole numbers are tried as 64-bit integers first, since a double cannot hold all of them
    // exactly. 18446744073709551615 still fits the unsigned type; one more does not and falls
    // through to the double below.
    if (!floating) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          // `-0` becomes unsigned zero, so negative_int always means a value below zero;
          // number_text still shows the sign.
          out.number = v == 0 ? StrictNode::Number::unsigned_int : StrictNode::Number::negative_int;
          out.negative_value = v;
          out.unsigned_value = 0;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out.number = StrictNode::Number::unsigned_int;
          out.unsigned_value = v;
          return true;
        }
      }
    }
    // A fraction, an exponent, or a whole number beyond 64 bits: a floating number.
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // A number such as 1e400 has no finite double. The error goes to out.pos, the number's start,
    // because the cursor is already past its end.
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d))
      return fail_at(StrictErrorKind::syntax, "number out of range", out.pos);
    out.number = StrictNode::Number::floating;
    out.float_value = d;
    return true;
  }
};

}  // namespace

std::expected<StrictNode, StrictJsonError> parse_strict_json(std::string_view text, StrictOptions options) {
  return Parser(text, options).run();
}

// Gives a tree of the same shape as the parser would, but with positions left at their defaults.
// Number texts come from dump(), so they show Json's spelling and not that of any source text. The
// recursion has no depth check of its own: it goes as deep as the value does.
StrictNode strict_from_json(const Json& value) {
  StrictNode n;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      n.kind = StrictNode::Kind::null;
      break;
    case Json::value_t::boolean:
      n.kind = StrictNode::Kind::boolean;
      n.boolean = value.get<bool>();
      break;
    case Json::value_t::number_unsigned:
      n.kind = StrictNode::Kind::number;
      n.number = StrictNode::Number::unsigned_int;
      n.unsigned_value = value.get<std::uint64_t>();
      n.number_text = value.dump();
      break;
    case Json::value_t::number_integer: {
      n.kind = StrictNode::Kind::number;
      std::int64_t v = value.get<std::int64_t>();
      // A signed Json number may still be zero or positive. It is stored as unsigned, as the
      // parser does, so equal values get the same number kind from both sources.
      if (v >= 0) {
        n.number = StrictNode::Number::unsigned_int;
        n.unsigned_value = static_cast<std::uint64_t>(v);
      } else {
        n.number = StrictNode::Number::negative_int;
        n.negative_value = v;
      }
      n.number_text = value.dump();
      break;
    }
    case Json::value_t::number_float:
      n.kind = StrictNode::Kind::number;
      n.number = StrictNode::Number::floating;
      n.float_value = value.get<double>();
      n.number_text = value.dump();
      break;
    case Json::value_t::string:
      n.kind = StrictNode::Kind::string;
      n.string = value.get<std::string>();
      break;
    case Json::value_t::array:
      n.kind = StrictNode::Kind::array;
      n.items.reserve(value.size());
      for (const auto& item : value) n.items.push_back(strict_from_json(item));
      break;
    case Json::value_t::object:
      n.kind = StrictNode::Kind::object;
      n.members.reserve(value.size());
      // Members come in the order Json iterates them, which need not be that of the text it was
      // parsed from.
      for (auto it = value.begin(); it != value.end(); ++it)
        n.members.push_back(StrictMember{it.key(), {}, strict_from_json(it.value())});
      break;
    // Binary data has no JSON form, so its content is dropped and a null stands in its place.
    case Json::value_t::binary:
      n.kind = StrictNode::Kind::null;
      break;
  }
  return n;
}

// The way back to Json, which drops positions and number texts: a number is rebuilt from its
// stored value, not from number_text.
Json strict_to_json(const StrictNode& node) {
  switch (node.kind) {
    case StrictNode::Kind::null:
      return nullptr;
    case StrictNode::Kind::boolean:
      return node.boolean;
    case StrictNode::Kind::number:
      switch (node.number) {
        case StrictNode::Number::unsigned_int:
          return node.unsigned_value;
        case StrictNode::Number::negative_int:
          return node.negative_value;
        case StrictNode::Number::floating:
          return node.float_value;
      }
      // Reached only when the number kind matches none of the cases above.
      return nullptr;
    case StrictNode::Kind::string:
      return node.string;
    case StrictNode::Kind::array: {
      // Made an array explicitly so that an empty list gives [] and not null; the object case
      // below does the same for {}.
      Json a = Json::array();
      for (const auto& item : node.items) a.push_back(strict_to_json(item));
      return a;
    }
    case StrictNode::Kind::object: {
      Json o = Json::object();
      // The first of repeated keys wins, in line with find(): {"a":1,"a":2} gives {"a":1}.
      // Assigning without the check would keep the last.
      for (const auto& m : node.members)
        if (!o.contains(m.key)) o[m.key] = strict_to_json(m.value);
      return o;
    }
  }
  return nullptr;
}

}  // namespace molvane
