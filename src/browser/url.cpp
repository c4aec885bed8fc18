/*
 * Reads absolute web and file addresses into a Url whose parts are already encoded, and writes
 * such a Url back as text. parse_url cleans the input, takes the scheme, cuts the fragment and the
 * query off the end, then splits the rest into authority and path. Hosts go through parse_host,
 * which chooses between the IPv6, IPv4 and domain readers; paths go through parse_path and come
 * back as text from join_path. No state is kept between calls, and what cannot be read comes back
 * as an error text. The functions at the end build on these to convert file paths and to recognise
 * pages of this machine.
 */
#include "browser/url.hpp"

#include <unicode/uidna.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cstring>

#include <vector>

#include "core/text.hpp"

namespace molvane {
namespace {

using Segments = std::vector<std::string>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex accepted. Setting bit 0x20 folds upper case onto lower case: 'B'
// (0x42) becomes 'b' (0x62), and 0x62 - 0x61 + 10 gives 11.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The percent-encode sets, each a superset of the one before.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// Each case spells out its whole set, so a change to one does not reach the others; the query
// sets, for example, leave "`" alone although the fragment set encodes it.
bool in_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and bytes above it are encoded in every set, so a character of several UTF-8
  // bytes comes out as one escape per byte.
  if (c < 0x20 || c > 0x7e) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return any(" \"<>`");
    case EncodeSet::query:
      return any(" \"#<>");
    case EncodeSet::special_query:
      // The schemes parse_url reads for the network also encode the apostrophe in a query.
      return any(" \"#<>'");
    case EncodeSet::path:
      return any(" \"#<>?`{}");
    case EncodeSet::userinfo:
      return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

// "%" is in none of the sets, so an escape already in the input, such as "%20", passes through and
// is not encoded twice.
void append_encoded(std::string& out, char c, EncodeSet set) {
  // The cast comes before the shift: a negative char would give a negative index into digits. Byte
  // 0xE0 gives digits[14] and digits[0], so "%E0".
  auto u = static_cast<unsigned char>(c);
  if (!in_set(u, set)) {
    out.push_back(c);
    return;
  }
  static constexpr char digits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(digits[u >> 4]);
  out.push_back(digits[u & 15]);
}

std::string encoded(std::string_view text, EncodeSet set) {
  std::string out;
  for (char c : text) append_encoded(out, c, set);
  return out;
}

// --- hosts ---

Result<std::string> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> pieces{};
  size_t piece = 0;
  // The index of the first piece after "::", or none while no "::" was met.
  std::optional<size_t> compress;
  size_t i = 0;
  auto fail = [] { return std::unexpected(std::string("bad IPv6 address")); };
  if (i < in.size() && in[i] == ':') {
    // A single leading ":" is an error; only "::" may open the address.
    if (i + 1 >= in.size() || in[i + 1] != ':') return fail();
    i += 2;
    // "::" stands for at least one zero piece, so the index steps over one that stays 0.
    compress = ++piece;
  }
  while (i < in.size()) {
    if (piece == 8) return fail();
    // The colon that ends a piece is consumed further down, so a colon met here is the second of a
    // "::". Another "::" fails because the lengths of the two gaps could not be told apart.
    if (in[i] == ':') {
      if (compress) return fail();
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    // At most four digits are taken. A fifth, as in "12345", is left in the input and fails below
    // as neither ":" nor the end.
    while (length < 4 && i < in.size() && is_hex(in[i])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[i]));
      ++i;
      ++length;
    }
    if (i < in.size() && in[i] == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return fail();
      // The digits before the dot were read as hexadecimal, so the position goes back and they are
      // read again as decimal.
      i -= length;
      // The IPv4 form fills two pieces, so it can start at index 6 at the latest.
      if (piece > 6) return fail();
      int seen = 0;
      while (i < in.size()) {
        int part = -1;
        if (seen > 0) {
          if (in[i] == '.' && seen < 4) {
            ++i;
          } else {
            return fail();
          }
        }
        if (i >= in.size() || !is_digit(in[i])) return fail();
        while (i < in.size() && is_digit(in[i])) {
          int n = in[i] - '0';
          if (part == -1) {
            part = n;
          } else if (part == 0) {
            // A leading zero, as in "01", is refused here, unlike in parse_ipv4, where it means
            // octal.
            return fail();
          } else {
            part = part * 10 + n;
          }
          if (part > 255) return fail();
          ++i;
        }
        // Two decimal parts share a piece: for "192.168" it holds 192 first, then 192 * 256 + 168
        // = 0xC0A8. The index moves on after the second and the fourth part.
        pieces[piece] = static_cast<uint16_t>(pieces[piece] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail();
      // The inner loop ran to the end of the input, so the IPv4 form can only stand last.
      break;
    }
    if (i < in.size() && in[i] == ':') {
      ++i;
      // A single ":" at the end, as in "1:", promises a piece that never comes.
      if (i >= in.size()) return fail();
    } else if (i < in.size()) {
      return fail();
    }
    pieces[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // The pieces read after "::" move to the end, last one first, and zeros take their places.
    // "1::2" is stored as 1, 0, 2 with compress 2 and piece 3, so one swap puts the 2 at index 7.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  // The first longest run of two or more zero pieces is written "::".
  size_t best_start = 8, best_length = 1;
  // A run is measured once and s jumps to its end. With no run of two or more, best_start stays 8,
  // which matches no index in the writing loop.
  for (size_t s = 0; s < 8;) {
    if (pieces[s] != 0) {
      ++s;
      continue;
    }
    size_t e = s;
    while (e < 8 && pieces[e] == 0) ++e;
    // The strict comparison keeps the earlier of two equally long runs.
    if (e - s > best_length) {
      best_start = s;
      best_length = e - s;
    }
    s = e;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (size_t p = 0; p < 8; ++p) {
    if (ignore0 && pieces[p] == 0) continue;
    ignore0 = false;
    if (p == best_start) {
      // A piece before the run has already written its own colon, so one more completes "::". At
      // index 0 there is none, and both are written. 1, six zeros and 2 give "[1::2]".
      out += p == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[p]);
    if (p != 7) out += ':';
  }
  return out + "]";
}

// One part of an IPv4 address in decimal, octal ("0" first) or hexadecimal ("0x" first).
std::optional<uint64_t> parse_ipv4_number(std::string_view part) {
  // An empty part is no number, but a bare "0x" passes and reads as 0, since nothing is left after
  // the prefix.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    if (value > 0xffffffffull) value = 0x100000000ull;  // big enough to fail, small enough not to wrap
  }
  return value;
}

// One trailing dot is dropped, so "127.0.0.1." has four parts. The callers use back() without a
// check, so the list must never come out empty.
Segments split_dots(std::string_view host) {
  Segments parts = split(host, '.');
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_number(std::string_view host) {
  Segments parts = split_dots(host);
  const std::string& last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  Segments parts = split_dots(host);
  auto fail = [] { return std::unexpected(std::string("bad IPv4 address")); };
  if (parts.size() > 4) return fail();
  std::vector<uint64_t> numbers;
  for (const auto& part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail();
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail();
  }
  // The last number fills all the bytes the others leave. For "127.1" there are two numbers, so
  // the last may be up to 2^24 - 1, and the address is 1 + (127 << 24), which is 127.0.0.1. A lone
  // number may use all 32 bits.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return fail();
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// UTS 46 processing as browsers do it (no hyphen or length checks).
Result<std::string> domain_to_ascii(const std::string& domain) {
  // Plain ASCII needs only lower case, so ICU is left out. A label beginning "xn--" still goes
  // through it, because its Punycode has to be checked.
  bool ascii = std::none_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (ascii) {
    std::string lowered = ascii_lower(domain);
    bool punycode = false;
    for (const auto& label : split(lowered, '.')) punycode = punycode || starts_with(label, "xn--");
    if (!punycode) return lowered;
  }
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status);
  if (U_FAILURE(status)) return std::unexpected(std::string("no IDNA support"));
  // The buffer is roomy for ordinary names; should it still be too small, ICU reports that in
  // status and the domain is refused.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  // Closed before the result is judged, so that no return below leaks the handle.
  uidna_close(idna);
  constexpr uint32_t tolerated = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                 UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                 UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // status tells whether the call worked and info.errors what is wrong with the name; the
  // tolerated bits are masked out first. A name that maps to nothing has length 0 and is refused
  // too.
  if (U_FAILURE(status) || (info.errors & ~tolerated) != 0 || length <= 0) {
    return std::unexpected(std::string("bad domain"));
  }
  out.resize(static_cast<size_t>(length));
  return out;
}

Result<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    // This also refuses a lone "[", whose front and back are the same character, so the
    // subtraction below cannot wrap.
    if (input.back() != ']') return std::unexpected(std::string("bad IPv6 address"));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return std::unexpected(std::string("bad host"));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ascii->empty()) return std::unexpected(std::string("empty host"));
  for (unsigned char c : *ascii) {
    // Checked after decoding and mapping because those steps can bring such characters in: "a%2Fb"
    // arrives here as "a/b".
    if (c <= 0x20 || c == 0x7f || std::strchr("#%/:<>?@[\\]^|", c) != nullptr) {
      return std::unexpected(std::string("bad host"));
    }
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// --- paths ---

bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
// Escaped dots count as dots. append_encoded leaves "%" alone, so "%2e" in the input is still
// spelled that way here.
bool is_double_dot(std::string_view s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
// The "|" form is accepted on reading; parse_path rewrites it to ":".
bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool is_normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

// The path from `in` (which holds only the path: query and fragment cut off), segment by segment.
Segments parse_path(std::string_view in, bool file, Segments path = {}) {
  std::string buffer;
  // Runs one step past the last character, so that the end of the input closes the final segment
  // just as a slash does.
  for (size_t i = 0;; ++i) {
    bool end = i == in.size();
    if (end || in[i] == '/' || in[i] == '\\') {
      bool slash = !end;
      if (is_double_dot(buffer)) {
        // ".." at the root is ignored, and in a file address it never removes the drive: "C:/.."
        // keeps "C:".
        if (!path.empty() && !(file && path.size() == 1 && is_normalized_drive_letter(path[0]))) path.pop_back();
        // A dot segment at the very end leaves an empty segment, which keeps the closing slash:
        // "a/b/.." becomes "/a/".
        if (!slash) path.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) path.emplace_back();
      } else {
        if (file && path.empty() && is_drive_letter(buffer)) buffer[1] = ':';
        // Empty segments are kept, so "a//b" stays "/a//b".
        path.push_back(buffer);
      }
      buffer.clear();
      if (end) break;
      continue;
    }
    append_encoded(buffer, in[i], EncodeSet::path);
  }
  return path;
}

std::string join_path(const Segments& path) {
  std::string out;
  for (const auto& s : path) out += "/" + s;
  return out.empty() ? "/" : out;
}

// Input clean-up: blanks and controls off both ends, tabs and line breaks removed everywhere.
std::string clean_input(std::string_view raw) {
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string out;
  for (char c : raw.substr(b, e - b)) {
    // Dropped inside the text as well, so a scheme broken over two lines still reads as one word.
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return to_valid_utf8(out);
}

}  // namespace

// Also serves parse_url as the list of network schemes it accepts: a scheme added here becomes
// readable there.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result<Url> parse_url(std::string_view raw) {
  std::string input = clean_input(raw);
  // A view into input, as are the host and authority cut from it below, so input must stay
  // unchanged until the return.
  std::string_view in = input;
  auto fail = [](std::string why) { return std::unexpected(std::move(why)); };

  size_t colon = 0;
  if (in.empty() || !is_alpha(in[0])) return fail("no scheme");
  while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || std::strchr("+-.", in[colon]))) ++colon;
  if (colon == in.size() || in[colon] != ':') return fail("no scheme");
  Url url;
  url.scheme = ascii_lower(in.substr(0, colon));
  bool file = url.scheme == "file";
  if (!file && !default_port(url.scheme)) return fail("unsupported scheme");
  in.remove_prefix(colon + 1);

  // The fragment and the query come off the end first: neither "#" nor "?" can stand before them.
  if (auto hash = in.find('#'); hash != std::string_view::npos) {
    url.fragment = encoded(in.substr(hash + 1), EncodeSet::fragment);
    in = in.substr(0, hash);
  }
  // A bare "?" sets an empty query rather than none, and serialize_url then writes the "?" back. A
  // bare "#" is treated alike.
  if (auto q = in.find('?'); q != std::string_view::npos) {
    url.query = encoded(in.substr(q + 1), EncodeSet::special_query);
    in = in.substr(0, q);
  }
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };

  if (file) {
    Segments path;
    if (in.size() >= 2 && is_slash(in[0]) && is_slash(in[1])) {
      in.remove_prefix(2);
      size_t end = 0;
      while (end < in.size() && !is_slash(in[end])) ++end;
      std::string_view host = in.substr(0, end);
      // in is not advanced in this case, so parse_path meets the drive as its first segment.
      if (is_drive_letter(host)) {
        // "file://C:/x" names the drive, not a host.
      } else {
        in.remove_prefix(end);
        if (!host.empty()) {
          auto parsed = parse_host(host);
          if (!parsed) return fail(parsed.error());
          if (*parsed != "localhost") url.host = *parsed;
        }
      }
    }
    // join_path writes a slash before every segment, so the leading one is taken off or it would
    // add an empty segment.
    if (!in.empty() && is_slash(in[0])) in.remove_prefix(1);
    url.path = join_path(parse_path(in, true));
    return url;
  }

  // Any number of slashes of either kind lead to the authority.
  while (!in.empty() && is_slash(in[0])) in.remove_prefix(1);
  size_t authority_end = 0;
  while (authority_end < in.size() && !is_slash(in[authority_end])) ++authority_end;
  std::string_view authority = in.substr(0, authority_end);
  in.remove_prefix(authority_end);
  // The last "@" ends the credentials: in "a@b@c" the user name is "a%40b" and the host "c".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // The first colon separates name and password; later ones belong to the password and are
    // encoded.
    size_t split_at = userinfo.find(':');
    url.username = encoded(userinfo.substr(0, split_at), EncodeSet::userinfo);
    if (split_at != std::string_view::npos) url.password = encoded(userinfo.substr(split_at + 1), EncodeSet::userinfo);
    if (authority.empty()) return fail("credentials without a host");
  }
  size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    // Colons inside brackets belong to an IPv6 address and do not start a port.
    if (authority[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  std::string_view host = authority.substr(0, port_colon);
  if (host.empty()) return fail("no host");
  auto parsed = parse_host(host);
  if (!parsed) return fail(parsed.error());
  url.host = *parsed;
  if (port_colon != std::string_view::npos) {
    std::string_view port = authority.substr(port_colon + 1);
    uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return fail("bad port");
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // Checked after every digit, so a long run of digits cannot wrap the value.
      if (value > 65535) return fail("bad port");
    }
    // An empty port, as in "host:", counts as absent. default_port has a value here: file
    // addresses returned earlier, and other schemes without one were refused.
    if (!port.empty() && value != *default_port(url.scheme)) url.port = static_cast<uint16_t>(value);
  }
  if (!in.empty()) in.remove_prefix(1);
  url.path = join_path(parse_path(in, false));
  return url;
}

// Joins the parts as they are, without encoding, so a Url built by hand must hold encoded parts. A
// file address with no host comes out with three slashes because the path brings its own.
std::string serialize_url(const Url& url) {
  std::string out = url.scheme + "://";
  if (!url.username.empty() || !url.password.empty()) {
    out += url.username;
    if (!url.password.empty()) out += ":" + url.password;
    out += "@";
  }
  out += url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

std::string host_without_brackets(const Url& url) {
  std::string_view h = url.host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string file_url_from_path(const std::filesystem::path& absolute) {
  std::string out = "file://";
  for (char c : absolute.string()) {
    // Besides the path set: "%" so names are not read as escapes, "\" which would read as a slash.
    if (c == '%' || c == '\\' || c == '^' || c == '|' || c == 0x7f) {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      append_encoded(out, c, EncodeSet::path);
    }
  }
  return out;
}

std::optional<std::filesystem::path> file_url_path(const Url& url) {
  if (url.scheme != "file" || !url.host.empty()) return std::nullopt;
  std::string decoded = percent_decode(url.path);
  // "%00" decodes to a NUL, at which a system call taking a C string would end the path early.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(decoded);
}

bool is_local_web_url(std::string_view address) {
  auto url = parse_url(address);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
  std::string host = ascii_lower(host_without_brackets(*url));
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || ends_with(host, ".localhost");
}

}  // namespace molvane
