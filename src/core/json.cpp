/*
 * Reads and writes JSON text on top of nlohmann's library. Incoming text passes a nesting check
 * before it is parsed, and the parser's exceptions become error results. On output, invalid UTF-8
 * is replaced instead of throwing, and the hand-written string writer falls back to the library
 * for such text so that both give the same bytes.
 */
#include "core/json.hpp"

#include "core/swar.hpp"
#include "core/text.hpp"

namespace molvane {

Result<void> check_json_depth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped byte, so \" does not end the string. A backslash at the very end just
      // ends the loop.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With max_depth 2, "[[[" fails at byte 2.
      if (++depth > max_depth)
        return fail("JSON nested deeper than " + std::to_string(max_depth) + " levels at byte " + std::to_string(i));
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The guard in the condition keeps a stray closing bracket from wrapping the unsigned count.
      --depth;
    }
  }
  return ok();
}

Result<Json> parse_json(std::string_view text) {
  TRY(check_json_depth(text));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const size_t start = out.size();
  out.push_back('"');
  size_t run = 0;  // start of the bytes that go out as they are
  for (size_t i = 0; i < text.size();) {
    // Plain ASCII many bytes at a time.
    i = swar::next_of<swar::Stop::unplain>(text, i);
    if (i >= text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A run of such characters (a word of Thai) is checked in one go.
      do {
        size_t n = utf8_sequence_length(text, i);
        if (n == 0) {
          // Invalid UTF-8 is left to the library's own replacement.
          out.resize(start);
          // Only this string's partial output was dropped; what the caller had in `out` stays. The
          // dump brings its own quotes.
          out += dump_compact(Json(std::string(text)));
          return;
        }
        i += n;
      } while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80);
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // For a"b the run "a" is copied here, the escape follows, and the last append writes "b".
    out.append(text.data() + run, i - run);
    run = i + 1;
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

// The fallback also covers a value that is no string and an `obj` that is no object.
std::string json_str(const Json& obj, std::string_view key, std::string_view fallback) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// Unlike json_str, this tells a missing string from an empty one.
std::optional<std::string> json_opt_str(const Json& obj, std::string_view key) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace molvane
