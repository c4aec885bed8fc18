/*
 * Speaks the Redis protocol over a plain or TLS socket and turns replies into JSON. Connecting
 * opens a non-blocking socket, adds TLS when asked, greets with HELLO 3, falls back to RESP2 for
 * an old server and then selects the database. A command is written whole as an array of byte
 * strings, and its answer is parsed recursively out of one receive buffer. Socket, buffer and
 * deadline live in a shared Impl, so commands on a connection must follow one another. Waits on
 * the socket go through one function, which is where a stop or the deadline takes effect.
 */
#include "db/redis/redis.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/text.hpp"
#include "db/db.hpp"
#include "frame/i18n.hpp"

namespace molvane::db {

namespace {

using Clock = std::chrono::steady_clock;

// A stop is seen within one slice of any wait.
constexpr int poll_slice_ms = 100;
// Covers connecting, TLS, HELLO and SELECT together, not each of them.
constexpr auto handshake_limit = std::chrono::seconds(8);
// A reply bigger than these is refused rather than held in memory.
constexpr std::size_t max_reply_bytes = 64u << 20;
// Counts parts rather than values: a bulk string uses two, one for its header line and one for its
// body.
constexpr std::size_t max_reply_items = 1u << 20;
// Limits how much is buffered while looking for the end of a line; bulk bodies are read by length
// and have the byte limit instead.
constexpr std::size_t max_line_bytes = 64u << 10;
// Parsing recurses once per level, so this also bounds the stack a reply can use.
constexpr int max_reply_depth = 64;

std::string stopped_text() { return tr("หยุดแล้วตามที่คุณขอ", "Stopped, as you asked"); }

// Takes the oldest entry of OpenSSL's per-thread error queue and empties the rest, so that a later
// call does not report them. The queue can be empty when the failure came from the socket, hence
// the fallback text.
std::string ssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Expects the host without brackets: "::1" is a literal, "[::1]" is not. The answer decides
// whether the certificate is checked against an address or a name.
bool is_ip_literal(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

bool is_redis_read_command(std::string_view word) {
  // Only ASCII letters are raised, independent of the locale, and the match is on the whole word:
  // "hGet" is looked up as HGET.
  std::string upper(word);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return std::find(REDIS_READ_COMMANDS.begin(), REDIS_READ_COMMANDS.end(), upper) != REDIS_READ_COMMANDS.end();
}

// ---- Text forms and JSON ----

namespace {

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string format_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{}", v);
}

std::string text_form(const RedisReply& r);

std::string list_form(const std::vector<RedisReply>& items, std::size_t from = 0) {
  std::string out = "[";
  for (std::size_t i = from; i < items.size(); ++i) {
    if (i > from) out += ", ";
    out += text_form(items[i]);
  }
  return out + "]";
}

// Handles the kinds that have no plain JSON form and hands the others to text_form, which hands
// these back. Each kind needs a case in one of the two: one missing from both would make them call
// each other without end.
std::string top_text_form(const RedisReply& r) {
  using K = RedisReply::Kind;
  switch (r.kind) {
    case K::attribute:
      return "attribute(" + (r.items.empty() ? std::string("nil") : text_form(r.items[0])) + ")";
    case K::verbatim: {
      std::string format;
      if (r.format == "txt") {
        format = "Text";
      } else if (r.format == "mkd") {
        format = "Markdown";
      } else {
        format = "Unknown(";
        append_quoted(format, r.format);
        format += ")";
      }
      std::string out = "verbatim-string(" + format + ",";
      append_quoted(out, r.text);
      return out + ")";
    }
    case K::big_number:
      return "big-number(" + r.text + ")";
    case K::push:
      return "push(" + r.text + ", " + list_form(r.items) + ")";
    case K::error:
      return "Server error: `" + r.text + (r.detail.empty() ? "" : ": " + r.detail) + "`";
    default:
      return text_form(r);
  }
}

std::string text_form(const RedisReply& r) {
  using K = RedisReply::Kind;
  switch (r.kind) {
    case K::nil:
      return "nil";
    case K::integer:
      return "int(" + std::to_string(r.integer) + ")";
    case K::bulk: {
      // Text is quoted, while bytes that are not UTF-8 are listed as numbers: FF 00 becomes
      // binary-data([255, 0]).
      if (is_valid_utf8(r.text)) {
        std::string out = "bulk-string('";
        append_quoted(out, r.text);
        return out + "')";
      }
      std::string out = "binary-data([";
      for (std::size_t i = 0; i < r.text.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(static_cast<unsigned char>(r.text[i]));
      }
      return out + "])";
    }
    case K::array:
      return "array(" + list_form(r.items) + ")";
    case K::simple: {
      std::string out = "simple-string(";
      append_quoted(out, r.text);
      return out + ")";
    }
    case K::ok:
      return "ok";
    case K::map: {
      std::string out = "map([";
      // Keys and values alternate in items, so the loop steps by two; i + 1 < size leaves out a
      // key without a value.
      for (std::size_t i = 0; i + 1 < r.items.size(); i += 2) {
        if (i) out += ", ";
        out += "(" + text_form(r.items[i]) + ", " + text_form(r.items[i + 1]) + ")";
      }
      return out + "])";
    }
    case K::set:
      return "set(" + list_form(r.items) + ")";
    case K::number:
      return "double(" + format_double(r.number) + ")";
    case K::boolean:
      return std::string("boolean(") + (r.boolean ? "true" : "false") + ")";
    default:
      return top_text_form(r);
  }
}

}  // namespace

Json redis_to_json(const RedisReply& r) {
  using K = RedisReply::Kind;
  switch (r.kind) {
    case K::nil:
      return nullptr;
    case K::integer:
      return r.integer;
    case K::bulk:
      return to_valid_utf8(r.text);
    case K::simple:
      return to_valid_utf8(r.text);
    case K::ok:
      return "OK";
    case K::array:
    case K::set: {
      Json out = Json::array();
      for (const auto& item : r.items) out.push_back(redis_to_json(item));
      return out;
    }
    case K::map: {
      // A map becomes an array of [key, value] pairs instead of an object, because Redis keys need
      // not be strings. This keeps the server's order and any repeated keys.
      Json out = Json::array();
      for (std::size_t i = 0; i + 1 < r.items.size(); i += 2) {
        out.push_back(Json::array({redis_to_json(r.items[i]), redis_to_json(r.items[i + 1])}));
      }
      return out;
    }
    case K::number:
      // JSON has no infinity or NaN, so those become null.
      return std::isfinite(r.number) ? Json(r.number) : Json(nullptr);
    case K::boolean:
      return r.boolean;
    default:
      // The remaining kinds are shown as text: a verbatim "hi" in txt format becomes
      // verbatim-string(Text,"hi").
      return to_valid_utf8(top_text_form(r));
  }
}

std::vector<std::string> split_redis_line(std::string_view text) {
  // Splitting works on code points, so a space or quote is never matched inside a multi-byte
  // character.
  std::u32string chars = utf8_decode(trim_unicode(text));
  std::vector<std::string> words;
  std::u32string word;
  char32_t quote = 0;
  bool had_quote = false;
  // had_quote is what lets an empty argument through: SET k "" gives three words, the last one
  // empty, while a run of blanks gives none.
  auto keep = [&] {
    if (!word.empty() || had_quote) words.push_back(utf8_encode(word));
    word.clear();
    had_quote = false;
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (quote == 0) {
      if (is_unicode_space(c)) {
        keep();
      } else if (c == U'\'' || c == U'"') {
        // A quote does not start a new word: a"b c"d is the single word ab cd.
        quote = c;
        had_quote = true;
      } else {
        word += c;
      }
    } else if (c == quote) {
      // Only the quote that opened the section closes it, so "it's" keeps its apostrophe.
      quote = 0;
    } else if (quote == U'"' && c == U'\\') {
      // Escapes work in double quotes only; in single quotes a backslash is an ordinary character.
      // \n and \t are translated, any other escaped character stands for itself, and a lone
      // backslash at the very end is dropped.
      if (i + 1 >= chars.size()) break;
      char32_t next = chars[++i];
      word += next == U'n' ? U'\n' : next == U't' ? U'\t' : next;
    } else {
      word += c;
    }
  }
  // Ends the last word, including one whose quote was never closed.
  keep();
  return words;
}

// ---- The connection ----

struct RedisConn::Impl {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string where;  // host:port, for error texts
  std::string buf;    // received, not yet parsed
  // Start of the unparsed part of buf; what lies before it has been consumed already.
  std::size_t pos = 0;
  // Stays 2 until the server accepts HELLO 3.
  int protocol = 2;
  std::optional<Clock::time_point> deadline;  // while connecting and during the handshake
  std::optional<std::string> password;        // masked in every error: a server may quote it back

  // The descriptor is closed separately because SSL_set_fd leaves its ownership with the caller:
  // SSL_free does not close it.
  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  // Waits until the socket is ready for `events`; fails on a stop or past the deadline.
  Result<void> wait_for(short events, const std::stop_token& stop) {
    for (;;) {
      if (stop.stop_requested()) return fail(stopped_text());
      int slice = poll_slice_ms;
      if (deadline) {
        // Cut to whole milliseconds, so less than one left counts as expired. With 30 ms left the
        // slice is 30, not 100.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return fail("Timed out talking to " + where);
        slice = static_cast<int>(std::min<long long>(slice, left));
      }
      pollfd p{fd, events, 0};
      int rc = ::poll(&p, 1, slice);
      // Ready also covers an error or hang-up on the socket; the caller's next read or write then
      // reports it. A timeout of the slice or an interrupted poll goes round again.
      if (rc > 0) return ok();
      if (rc < 0 && errno != EINTR)
        return fail(std::string("Connection to ") + where + " failed: " + std::strerror(errno));
    }
  }

  Result<void> write_all(std::string_view data, const std::stop_token& stop) {
    while (!data.empty()) {
      if (ssl) {
        // SSL_get_error looks at the thread's error queue, so an entry left by an earlier call
        // would make this result look like a failure.
        ERR_clear_error();
        // The length is capped at 1 MiB so that it fits the int parameter; the loop sends the
        // rest.
        int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        int err = SSL_get_error(ssl, n);
        // TLS may need to read before it can go on writing, so the wait follows what OpenSSL asks
        // for. The retry passes the same data and length, as OpenSSL requires.
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
          if (auto w = wait_for(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, stop); !w) return w;
          continue;
        }
        return fail("Connection to " + where + " lost: " + ssl_error_text());
      }
      // MSG_NOSIGNAL turns writing to a closed connection into an error code; otherwise SIGPIPE
      // could end the process.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (auto w = wait_for(POLLOUT, stop); !w) return w;
        continue;
      }
      return fail("Connection to " + where + " lost: " + std::strerror(errno));
    }
    return ok();
  }

  // Reads at least one more byte into buf.
  Result<void> read_more(const std::stop_token& stop) {
    // Space is reclaimed only when everything received has been parsed, which avoids shifting the
    // buffer after each line.
    if (pos > 0 && pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
    char chunk[16384];
    for (;;) {
      if (stop.stop_requested()) return fail(stopped_text());
      if (ssl) {
        ERR_clear_error();
        // The read is tried before any poll, because OpenSSL may hold decrypted bytes that the
        // socket no longer shows as readable.
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n > 0) {
          buf.append(chunk, static_cast<std::size_t>(n));
          return ok();
        }
        int err = SSL_get_error(ssl, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
          if (auto w = wait_for(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, stop); !w) return w;
          continue;
        }
        if (err == SSL_ERROR_ZERO_RETURN) return fail("Connection to " + where + " closed by the server");
        return fail("Connection to " + where + " lost: " + ssl_error_text());
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf.append(chunk, static_cast<std::size_t>(n));
        return ok();
      }
      if (n == 0) return fail("Connection to " + where + " closed by the server");
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (auto w = wait_for(POLLIN, stop); !w) return w;
        continue;
      }
      return fail("Connection to " + where + " lost: " + std::strerror(errno));
    }
  }

  // Returns the next line without its CRLF and moves pos past it. Bytes after it, often the start
  // of the body, stay in buf for the next call.
  Result<std::string> line(const std::stop_token& stop) {
    for (;;) {
      std::size_t end = buf.find("\r\n", pos);
      if (end != std::string::npos) {
        std::string out = buf.substr(pos, end - pos);
        pos = end + 2;
        return out;
      }
      if (buf.size() - pos > max_line_bytes) return fail("The Redis reply is not readable");
      if (auto r = read_more(stop); !r) return fail(r.error());
    }
  }

  Result<std::string> exact(std::size_t n, const std::stop_token& stop) {
    // The two extra bytes are the CRLF after the body. The body is taken by length and never
    // searched, so it may contain CRLF itself. Callers bound n first, which keeps n + 2 from
    // overflowing.
    while (buf.size() - pos < n + 2) {
      if (auto r = read_more(stop); !r) return fail(r.error());
    }
    if (buf.compare(pos + n, 2, "\r\n") != 0) return fail("The Redis reply is not readable");
    std::string out = buf.substr(pos, n);
    pos += n + 2;
    return out;
  }
};

namespace {

// One budget is shared by a whole reply with all its nested parts, so many small items are bounded
// like one large one. "$5" followed by "hello" takes 4 bytes for the header line and 5 for the
// body, and counts as 2 items.
struct ReplyBudget {
  std::size_t bytes = 0;
  std::size_t items = 0;
  Result<void> take(std::size_t n) {
    bytes += n;
    ++items;
    if (bytes > max_reply_bytes || items > max_reply_items) {
      return fail("The Redis reply is larger than this view reads");
    }
    return ok();
  }
};

std::optional<std::int64_t> read_int(std::string_view text) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must fill the whole text: "12x", an empty text and a value beyond 64 bits all give
  // nullopt.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Splits at the first space: "ERR unknown command" gives text "ERR" and detail "unknown command".
// Without a space the whole line is the text.
RedisReply error_reply(std::string_view line) {
  RedisReply r;
  r.kind = RedisReply::Kind::error;
  std::size_t space = line.find(' ');
  r.text = std::string(line.substr(0, space));
  if (space != std::string_view::npos) r.detail = std::string(line.substr(space + 1));
  return r;
}

// Reads exactly one reply, nested items included, and leaves pos right behind it, so the next
// command starts at its own answer. After a failure pos may stand inside a reply.
Result<RedisReply> read_reply(RedisConn::Impl& io, const std::stop_token& stop, ReplyBudget& budget, int depth) {
  using K = RedisReply::Kind;
  const auto bad = [] { return fail("The Redis reply is not readable"); };
  if (depth > max_reply_depth) return fail("The Redis reply nests too deeply");
  auto head = io.line(stop);
  if (!head) return fail(head.error());
  if (head->empty()) return bad();
  if (auto t = budget.take(head->size() + 2); !t) return fail(t.error());
  char type = (*head)[0];
  std::string_view rest = std::string_view(*head).substr(1);
  RedisReply r;
  auto read_items = [&](std::size_t count) -> Result<void> {
    // The count is only the server's claim, so at most 1024 places are reserved up front; beyond
    // that the vector grows as items really arrive.
    r.items.reserve(std::min<std::size_t>(count, 1024));
    for (std::size_t i = 0; i < count; ++i) {
      auto item = read_reply(io, stop, budget, depth + 1);
      if (!item) return fail(item.error());
      r.items.push_back(std::move(*item));
    }
    return ok();
  };
  // Dividing the limit before multiplying rules out overflow. For a map the factor is 2: at most
  // 524288 pairs, and %3 reads 6 items.
  auto count_of = [&](std::int64_t factor) -> std::optional<std::size_t> {
    auto n = read_int(rest);
    if (!n || *n < 0 || static_cast<std::uint64_t>(*n) > max_reply_items / static_cast<std::uint64_t>(factor)) {
      return std::nullopt;
    }
    return static_cast<std::size_t>(*n * factor);
  };
  switch (type) {
    case '+':
      if (rest == "OK") {
        r.kind = K::ok;
      } else {
        r.kind = K::simple;
        r.text = std::string(rest);
      }
      return r;
    case '-':
      return error_reply(rest);
    case ':': {
      auto n = read_int(rest);
      if (!n) return bad();
      r.kind = K::integer;
      r.integer = *n;
      return r;
    }
    case '_':
      // A newly made reply is already nil, which the two RESP2 nil cases below also rely on.
      return r;
    case '#':
      if (rest != "t" && rest != "f") return bad();
      r.kind = K::boolean;
      r.boolean = rest == "t";
      return r;
    case ',': {
      std::string t(rest);
      r.kind = K::number;
      if (t == "inf") {
        r.number = std::numeric_limits<double>::infinity();
      } else if (t == "-inf") {
        r.number = -std::numeric_limits<double>::infinity();
      } else if (t == "nan" || t == "-nan") {
        r.number = std::numeric_limits<double>::quiet_NaN();
      } else {
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), r.number);
        if (ec != std::errc() || p != t.data() + t.size()) return bad();
      }
      return r;
    }
    case '(':
      // Kept as text, because the number may exceed 64 bits.
      if (rest.empty() || rest.find_first_not_of("-+0123456789") != std::string_view::npos) return bad();
      r.kind = K::big_number;
      r.text = std::string(rest);
      return r;
    case '$':
    case '!':
    case '=': {
      auto n = read_int(rest);
      if (!n) return bad();
      if (*n < 0) {
        if (type != '$' || *n != -1) return bad();
        return r;  // RESP2 nil
      }
      // Checked before the body is read, so an oversized string is refused by its header alone.
      if (static_cast<std::uint64_t>(*n) > max_reply_bytes)
        return fail("The Redis reply is larger than this view reads");
      if (auto t = budget.take(static_cast<std::size_t>(*n)); !t) return fail(t.error());
      auto body = io.exact(static_cast<std::size_t>(*n), stop);
      if (!body) return fail(body.error());
      if (type == '$') {
        r.kind = K::bulk;
        r.text = std::move(*body);
      } else if (type == '!') {
        r = error_reply(*body);
      } else {
        // A verbatim body starts with a three-character format and a colon: "txt:hi" gives format
        // "txt" and text "hi".
        if (body->size() < 4 || (*body)[3] != ':') return bad();
        r.kind = K::verbatim;
        r.format = body->substr(0, 3);
        r.text = body->substr(4);
      }
      return r;
    }
    case '*':
    case '~':
    case '>': {
      if (type == '*' && rest == "-1") return r;  // RESP2 nil array
      auto n = count_of(1);
      if (!n) return bad();
      r.kind = type == '*' ? K::array : type == '~' ? K::set : K::push;
      if (auto got = read_items(*n); !got) return fail(got.error());
      if (type == '>') {
        if (r.items.empty()) return bad();
        // The first element names the kind of push; it moves into text and items keeps only the
        // payload.
        RedisReply kind = std::move(r.items.front());
        r.items.erase(r.items.begin());
        r.text = kind.text;
      }
      return r;
    }
    case '%':
    case '|': {
      auto n = count_of(2);
      if (!n) return bad();
      r.kind = K::map;
      if (auto got = read_items(*n); !got) return fail(got.error());
      if (type == '%') return r;
      // The attributes come before the reply they belong to.
      auto data = read_reply(io, stop, budget, depth + 1);
      if (!data) return data;
      RedisReply wrapped;
      wrapped.kind = K::attribute;
      wrapped.items.push_back(std::move(*data));
      return wrapped;
    }
    default:
      return bad();
  }
}

std::string error_line(const RedisReply& r) { return r.detail.empty() ? r.text : r.text + " " + r.detail; }

std::string encode_command(std::span<const std::string> args) {
  // Each argument carries its length in bytes, so blanks, quotes and line breaks inside it need no
  // escaping. {"GET", "k"} becomes *2\r\n$3\r\nGET\r\n$1\r\nk\r\n.
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) {
    out += "$" + std::to_string(a.size()) + "\r\n";
    out += a;
    out += "\r\n";
  }
  return out;
}

// The database index as stored: blanks around it, one "+" allowed; anything else selects 0.
std::uint32_t database_index(std::string_view text) {
  // " +3 " gives 3, while "-1", "3x" and an empty text give 0.
  std::string t = trim_unicode(text);
  std::string_view v = t;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

Result<void> open_socket(RedisConn::Impl& io, const std::string& host, std::uint16_t port,
                         const std::stop_token& stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is already a number, so no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return fail("Could not resolve " + host + ": " + ::gai_strerror(rc));
  }
  std::string last = "no address";
  // Addresses are tried in the resolver's order until one connects. io.fd holds the current
  // attempt, so wait_for polls it and the destructor closes it; the next attempt closes the one
  // before.
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (io.fd >= 0) ::close(io.fd);
    io.fd = fd;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = std::strerror(errno);
      continue;
    }
    if (rc != 0) {
      // A stop or the deadline ends the whole attempt instead of moving on to the next address.
      if (auto w = io.wait_for(POLLOUT, stop); !w) {
        ::freeaddrinfo(found);
        return w;
      }
      // A non-blocking connect reports the socket writable on failure too; SO_ERROR tells the two
      // apart.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = std::strerror(err);
        continue;
      }
    }
    // Commands are small and each waits for its answer, so they are sent at once rather than held
    // back to be merged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(found);
    return ok();
  }
  ::freeaddrinfo(found);
  return fail("Could not connect to " + io.where + ": " + last);
}

Result<void> start_tls(RedisConn::Impl& io, const std::string& host, const std::stop_token& stop) {
  io.ctx = SSL_CTX_new(TLS_client_method());
  if (!io.ctx) return fail(ssl_error_text());
  SSL_CTX_set_min_proto_version(io.ctx, TLS1_2_VERSION);
  // With no callback given, OpenSSL's own check stands: a certificate that does not verify ends
  // the handshake.
  SSL_CTX_set_verify(io.ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(io.ctx) != 1) return fail(ssl_error_text());
  io.ssl = SSL_new(io.ctx);
  if (!io.ssl) return fail(ssl_error_text());
  X509_VERIFY_PARAM* param = SSL_get0_param(io.ssl);
  // The expected address or name has to be set before SSL_connect, which checks it along with the
  // chain. The server name extension goes out for names only, as TLS does not allow addresses in
  // it.
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return fail(ssl_error_text());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) != 1) return fail(ssl_error_text());
    SSL_set_tlsext_host_name(io.ssl, host.c_str());
  }
  SSL_set_fd(io.ssl, io.fd);
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(io.ssl);
    if (rc == 1) return ok();
    int err = SSL_get_error(io.ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto w = io.wait_for(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, stop); !w) return w;
      continue;
    }
    // A certificate problem is reported by its own reason, which says more than the general
    // handshake error.
    long verify = SSL_get_verify_result(io.ssl);
    if (verify != X509_V_OK) {
      return fail("TLS to " + io.where + " failed: " + X509_verify_cert_error_string(verify));
    }
    return fail("TLS to " + io.where + " failed: " + ssl_error_text());
  }
}

bool is_unknown_command(const RedisReply& r) {
  return r.text == "NOPROTO" || (r.text == "ERR" && r.detail.find("unknown command") != std::string::npos);
}

}  // namespace

// Impl is complete only from here on, and destroying it needs the full type, so these members are
// defined here. A connection that was moved from holds no Impl and must not be used for commands.
RedisConn::RedisConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RedisConn::RedisConn(RedisConn&&) noexcept = default;
RedisConn& RedisConn::operator=(RedisConn&&) noexcept = default;
RedisConn::~RedisConn() = default;

int RedisConn::protocol() const { return impl_->protocol; }

void RedisConn::limit_to(uint64_t secs) {
  // The cap keeps a huge value from overflowing the clock arithmetic.
  impl_->deadline = Clock::now() + std::chrono::seconds(std::min<uint64_t>(secs, 1u << 30));
}

Result<RedisReply> RedisConn::command(std::span<const std::string> args, std::stop_token stop) {
  if (args.empty()) return fail("No Redis command");
  if (auto w = impl_->write_all(encode_command(args), stop); !w) return fail(w.error());
  ReplyBudget budget;
  auto reply = read_reply(*impl_, stop, budget, 0);
  if (!reply) return fail(without_password(reply.error(), impl_->password));
  // An error as the whole reply becomes a failure. One nested in an array stays an item there, so
  // the other results are not lost.
  if (reply->kind == RedisReply::Kind::error) return fail(without_password(error_line(*reply), impl_->password));
  return reply;
}

Result<RedisConn> redis_connect(const config::DbConn& conn, const std::optional<std::string>& password,
                                std::stop_token stop) {
  // A server's refusal may quote the command it got, AUTH and the password with it.
  auto opened = [&]() -> Result<RedisConn> {
    if (!valid_db_host(conn.host)) return fail(invalid_host_text());
    std::string host = conn.host.empty() ? "127.0.0.1" : conn.host;
    // The resolver and the certificate check need "::1" without brackets, while where keeps them,
    // so error texts read [::1]:6379.
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    std::uint16_t port = conn.port == 0 ? 6379 : conn.port;
    auto impl = std::make_unique<RedisConn::Impl>();
    impl->where = (conn.host.empty() ? host : conn.host) + ":" + std::to_string(port);
    impl->deadline = Clock::now() + handshake_limit;
    impl->password = password;
    if (auto s = open_socket(*impl, host, port, stop); !s) return fail(s.error());
    if (conn.tls) {
      if (auto t = start_tls(*impl, host, stop); !t) return fail(t.error());
    }
    RedisConn c(std::move(impl));
    // HELLO carries the login, so protocol and password are settled in one round trip. Without a
    // user name the password belongs to Redis's user "default".
    std::vector<std::string> hello = {"HELLO", "3"};
    if (password) {
      hello.insert(hello.end(), {"AUTH", conn.user.empty() ? std::string("default") : conn.user, *password});
    }
    // The reply to HELLO is read apart: an old server's refusal only means RESP2.
    if (auto w = c.impl_->write_all(encode_command(hello), stop); !w) return fail(w.error());
    ReplyBudget budget;
    auto greeting = read_reply(*c.impl_, stop, budget, 0);
    if (!greeting) return fail(greeting.error());
    if (greeting->kind == RedisReply::Kind::error) {
      // Only a refusal of HELLO itself leads to RESP2; a wrong password, for instance, ends the
      // attempt here.
      if (!is_unknown_command(*greeting)) return fail(error_line(*greeting));
      if (password) {
        // A server that refused HELLO has not seen a login yet. Without a user name AUTH takes the
        // password alone, the form known before Redis had users.
        std::vector<std::string> auth = {"AUTH"};
        if (!conn.user.empty()) auth.push_back(conn.user);
        auth.push_back(*password);
        if (auto a = c.command(auth, stop); !a) return fail(a.error());
      }
    } else {
      c.impl_->protocol = 3;
    }
    // Comes after the login because a server with a password refuses SELECT before it. A new
    // connection already starts in database 0, so that needs no command.
    if (std::uint32_t index = database_index(conn.database); index != 0) {
      std::vector<std::string> select = {"SELECT", std::to_string(index)};
      if (auto s = c.command(select, stop); !s) return fail(s.error());
    }
    // From here on only a stop ends a wait, until limit_to sets a new deadline.
    c.impl_->deadline.reset();
    return c;
  }();
  if (!opened) return fail(without_password(opened.error(), password));
  return opened;
}

Result<std::string> redis_test(const config::DbConn& conn, const std::optional<std::string>& password,
                               std::stop_token stop) {
  auto c = redis_connect(conn, password, stop);
  if (!c) return fail(c.error());
  std::vector<std::string> ping = {"PING"};
  auto pong = c->command(ping, stop);
  if (!pong) return fail(pong.error());
  using K = RedisReply::Kind;
  if (pong->kind != K::simple && pong->kind != K::bulk && pong->kind != K::ok && pong->kind != K::verbatim) {
    return fail("The Redis reply to PING is not text");
  }
  std::string pong_text = pong->kind == K::ok ? "OK" : to_valid_utf8(pong->text);
  std::vector<std::string> dbsize = {"DBSIZE"};
  auto size = c->command(dbsize, stop);
  // The connection is proven by PING, so a failed DBSIZE does not fail the test: the count then
  // shows 0. It covers the selected database only.
  std::int64_t keys = size && size->kind == K::integer ? size->integer : 0;
  return tr("เชื่อมต่อแล้ว", "Connected") + " (" + pong_text + ") \u00b7 " + std::to_string(keys) + " keys";
}

Result<Json> redis_run_statement(const config::DbConn& conn, const std::optional<std::string>& password,
                                 std::string_view text, ReadGuard guard, std::stop_token stop, uint64_t limit_secs) {
  std::vector<std::string> words = split_redis_line(text);
  if (words.empty()) return fail(tr("พิมพ์คำสั่ง Redis ก่อน", "Type a Redis command first"));
  // Checked on the split word that will be sent, so a quoted "SET" is recognised too, and before
  // connecting, so a refused command never reaches the server.
  if (guard == ReadGuard::on && !is_redis_read_command(words.front())) {
    const std::string& command = words.front();
    return fail(not_thai() ? "This connection is read-only: " + command + " is not allowed"
                           : "การเชื่อมต่อนี้อ่านได้อย่างเดียว: ไม่อนุญาตให้ใช้ " + command);
  }
  auto c = redis_connect(conn, password, stop);
  if (!c) return fail(c.error());
  // Set after connecting, which clears its own deadline, so the time spent there does not count
  // against the command.
  c->limit_to(limit_secs);
  auto reply = c->command(words, stop);
  if (!reply) return fail(reply.error());
  Json out = Json::object();
  out["reply"] = redis_to_json(*reply);
  return out;
}

}  // namespace molvane::db
