#include "bridge/security.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"

namespace molvane::bridge {

namespace {

constexpr size_t max_findings = 20;

// A vendor's token, matched whole against one token of a line (a run of letters, digits, "-", "_").
struct TokenForm {
  std::string_view kind;
  RE2 pattern;
  size_t min_length;    // 0: none
  size_t exact_length;  // 0: any
};

// RE2 runs in linear time, so a long hostile line costs no more than its length. Compiled once;
// matching is thread-safe.
const std::array<TokenForm, 12> token_forms = {{
    {"API key", "sk-ant-.*", 30, 0},
    {"API key", "sk-proj-.*", 30, 0},
    {"API key", "sk-or-v1-.*", 30, 0},
    {"API key", "sk-.*[0-9].*", 23, 0},
    {"GitHub token", "gh[pousr]_.*", 34, 0},
    {"GitHub token", "github_pat_.*", 50, 0},
    {"GitLab token", "glpat-.*", 24, 0},
    {"AWS key", "AKIA[A-Z0-9]+", 0, 20},
    {"Google API key", "AIza.*", 0, 39},
    {"Slack token", "xox[abeprs]-.*", 15, 0},
    {"Stripe live key", "(sk|rk)_live_.*", 28, 0},
    {"Cloudflare token", "cf[A-Za-z0-9-]{2,3}_.*", 34, 0},
}};

constexpr std::array<std::string_view, 9> secret_names = {
    "password", "passwd", "secret", "api_key", "apikey", "api-key", "access_token", "auth_token", "private_key"};
constexpr std::array<std::string_view, 16> weak_words = {
    "changeme", "change-me", "example",  "xxxx", "your", "placeholder", "dummy",     "fake",
    "test",     "todo",      "redacted", "****", "none", "null",        "undefined", "secret"};

bool token_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// A hit on `secret`, a part of `line`.
SecretHit hit_on(std::string_view line, std::string_view secret, std::string_view kind) {
  return SecretHit{std::string(kind), mask_token(secret), static_cast<size_t>(secret.data() - line.data()),
                   secret.size()};
}

std::string_view unquoted(std::string_view value) {
  while (!value.empty() && std::strchr("\"'`", value.front())) value.remove_prefix(1);
  while (!value.empty() && std::strchr("\"'`,;", value.back())) value.remove_suffix(1);
  return value;
}

std::optional<SecretHit> token_hit(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && !token_char(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && token_char(line[i])) ++i;
    if (i == start) break;
    const std::string_view token = line.substr(start, i - start);
    for (const auto& form : token_forms) {
      if (form.min_length && token.size() < form.min_length) continue;
      if (form.exact_length && token.size() != form.exact_length) continue;
      if (RE2::FullMatch(re2::StringPiece(token.data(), token.size()), form.pattern))
        return hit_on(line, token, form.kind);
    }
  }
  return std::nullopt;
}

bool strong_value(std::string_view value) {
  if (value.size() < 8) return false;
  const std::string lower = ascii_lower(value);
  if (lower.find("env") != std::string::npos || lower.find("process.") != std::string::npos) return false;
  if (value.starts_with("$") || value.starts_with("%") || value.starts_with("<") || value.starts_with("{"))
    return false;
  for (auto w : weak_words)
    if (lower.find(w) != std::string::npos) return false;
  return value.find_first_not_of("*xX") != std::string_view::npos;
}

std::optional<SecretHit> assignment_hit(std::string_view line) {
  const std::string lower = ascii_lower(line);
  size_t end = std::string::npos;
  for (auto name : secret_names)
    if (auto at = lower.find(name); at != std::string::npos) end = std::min(end, at + name.size());
  if (end == std::string::npos) return std::nullopt;

  size_t i = end;
  const size_t n = line.size();
  while (i < n && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '"' || line[i] == '\'' ||
                   line[i] == '-' || line[i] == '_'))
    ++i;
  while (i < n && blank(line[i])) ++i;
  if (line.substr(i, 2) == ":=")
    i += 2;
  else if (i < n && (line[i] == ':' || line[i] == '='))
    ++i;
  else
    return std::nullopt;
  while (i < n && blank(line[i])) ++i;

  auto is_quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  const bool quoted = i < n && is_quote(line[i]);
  while (i < n && is_quote(line[i])) ++i;
  const size_t start = i;
  while (i < n && !blank(line[i]) && !std::strchr("\"')`,;", line[i])) ++i;
  const std::string_view value = line.substr(start, i - start);

  if (!strong_value(value)) return std::nullopt;
  if (!quoted) {
    if (line.find('(') != std::string_view::npos) return std::nullopt;
    const std::string before(trim(line.substr(0, line.find_first_of("=:"))));
    if (before.find_first_of(" \t") != std::string::npos) return std::nullopt;
  }
  return hit_on(line, value, "password or key");
}

// A value given on a command line, in an environment assignment or in an address: a hit unless it is
// short, a reference to something else ("$PASS", "%PASS%", "<password>", "{{ pw }}", "$(cat f)"), a
// mask ("***", "xxxx"), a word standing for a value ("PASSWORD", "DB_PASS", "changeme"), a truth
// value, a path or a call. A number counts only where a port cannot stand (`numbers`); a word of
// lower-case letters alone only where prose cannot stand (`words`: "--password option" is prose).
struct ValueRules {
  bool numbers = false;
  bool words = true;
};

bool given_value(std::string_view value, ValueRules rules = {}) {
  value = unquoted(value);
  if (value.size() < 4) return false;
  if (std::strchr("$%<{[(/~-", value.front())) return false;
  if (value.starts_with("./") || value.find('(') != std::string_view::npos) return false;
  if (value.find_first_not_of("*xX.#?") == std::string_view::npos) return false;
  if (!rules.numbers && value.find_first_not_of("0123456789") == std::string_view::npos) return false;
  if (!rules.words && value.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string_view::npos) return false;
  if (value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string_view::npos) return false;
  const std::string lower = ascii_lower(value);
  for (std::string_view word : {"true", "false", "none", "null"})
    if (lower == word) return false;
  for (std::string_view part : {"pass", "pwd", "env", "process.", "file:", "fd:", "stdin"})
    if (lower.find(part) != std::string::npos) return false;
  for (auto w : weak_words)
    if (lower.find(w) != std::string::npos) return false;
  return true;
}

// The parts of a name between "-" and "_", lowered.
std::vector<std::string> name_parts(std::string_view name) {
  std::vector<std::string> parts;
  for (auto& part : split(ascii_lower(name), '-'))
    for (auto& piece : split(part, '_'))
      if (!piece.empty()) parts.push_back(std::move(piece));
  return parts;
}

// An option that takes a secret: "--password", "--db-pass", "--api-key", "-token"; not one that only
// asks for it or says where it is ("--ask-pass", "--no-password", "--password-file").
bool secret_option(std::string_view word) {
  if (!word.starts_with('-')) return false;
  std::string_view name = word.substr(word.starts_with("--") ? 2 : 1);
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name.front()))) return false;
  const std::vector<std::string> parts = name_parts(name);
  if (parts.empty()) return false;
  constexpr std::array<std::string_view, 16> askers = {"no",      "ask",      "prompt", "with", "without", "skip",
                                                       "require", "generate", "random", "show", "hide",    "empty",
                                                       "allow",   "disable",  "enable", "read"};
  if (std::ranges::find(askers, parts.front()) != askers.end()) return false;
  const std::string& last = parts.back();
  if (last == "password" || last == "passwd" || last == "pass" || last == "pwd" || last == "passphrase" ||
      last == "secret" || last == "token" || last == "apikey")
    return true;
  return last == "key" && parts.size() >= 2 && parts[parts.size() - 2] == "api";
}

// An environment variable that holds a password: "DB_PASS", "MYSQL_PWD", "PGPASSWORD", "PASSWD".
bool password_variable(std::string_view name) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name.front())) || name.front() == '_')) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  const std::string lower = ascii_lower(name);
  if (lower.ends_with("password") || lower.ends_with("passwd")) return true;
  const std::vector<std::string> parts = name_parts(name);
  if (parts.empty()) return false;
  // A bare PWD is the shell's working folder.
  return parts.back() == "pass" || (parts.back() == "pwd" && parts.size() >= 2);
}

// The clients that read "-pSECRET" as a password, also as a word of code ("['mysql',").
bool mysql_client(std::string_view word) {
  const size_t cut = word.find_last_of("/\"'`([{");
  const std::string_view base = cut == std::string_view::npos ? word : word.substr(cut + 1);
  for (std::string_view name : {"mysql", "mariadb", "mysqldump", "mysqladmin", "mysqlimport", "mysqlcheck", "mysqlshow",
                                "mysqlpump", "mysqlslap", "mariadb-dump", "mariadb-admin"})
    if (base == name) return true;
  return false;
}

bool quote_char(char c) { return c == '"' || c == '\'' || c == '`'; }

// A word of a command line without the quotes, brackets and commas code puts around it.
std::string_view bare_word(std::string_view word) {
  while (!word.empty() && std::strchr("\"'`([{", word.front())) word.remove_prefix(1);
  while (!word.empty() && std::strchr("\"'`)]},;", word.back())) word.remove_suffix(1);
  return word;
}

// Whether the word, past its brackets, opens with a quote: a literal in code.
bool quoted_word(std::string_view word) {
  while (!word.empty() && std::strchr("([{", word.front())) word.remove_prefix(1);
  return !word.empty() && quote_char(word.front());
}

// Secrets given on a command line: "--password x", "--password=x", "DB_PASS=x" and a MySQL client's
// "-px".
std::optional<SecretHit> command_line_hit(std::string_view line) {
  std::vector<std::string_view> words;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  bool mysql = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = bare_word(words[i]);
    if (mysql_client(word)) mysql = true;
    const size_t eq = word.find('=');
    const std::string_view name = word.substr(0, eq);
    std::string_view value;
    ValueRules rules;
    if (secret_option(name) && eq != std::string_view::npos) {
      value = word.substr(eq + 1);
    } else if (secret_option(name)) {
      // In code the option is a literal; a name after it is a variable, only a literal is a secret.
      if (i + 1 >= words.size() || (quoted_word(words[i]) && !quoted_word(words[i + 1]))) continue;
      value = bare_word(words[i + 1]);
      rules.words = false;
    } else if (eq != std::string_view::npos && password_variable(name)) {
      value = word.substr(eq + 1);
    } else if (mysql && word.size() > 2 && word.starts_with("-p") && word[2] != '-') {
      value = word.substr(2);
      rules.numbers = true;
    } else {
      continue;
    }
    if (given_value(value, rules)) return hit_on(line, unquoted(value), "password or key");
  }
  return std::nullopt;
}

// The password of an address's user part: "postgres://app:hunter2@db/shop".
std::optional<SecretHit> address_hit(std::string_view line) {
  for (size_t at = line.find("://"); at != std::string_view::npos; at = line.find("://", at + 3)) {
    size_t scheme = at;
    while (scheme > 0 &&
           (std::isalnum(static_cast<unsigned char>(line[scheme - 1])) || std::strchr("+.-", line[scheme - 1])))
      --scheme;
    if (scheme == at || !std::isalpha(static_cast<unsigned char>(line[scheme]))) continue;
    const size_t from = at + 3;
    size_t end = from;
    while (end < line.size() && !blank(line[end]) && !std::strchr("/?#\"'`<>", line[end])) ++end;
    const std::string_view authority = line.substr(from, end - from);
    const size_t sign = authority.rfind('@');
    if (sign == std::string_view::npos) continue;
    const std::string_view user_part = authority.substr(0, sign);
    const size_t colon = user_part.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view user = user_part.substr(0, colon), password = user_part.substr(colon + 1);
    // "postgres:postgres@localhost" is a local default, not somebody's secret.
    if (password == user || !given_value(password)) continue;
    return hit_on(line, password, "password in URL");
  }
  return std::nullopt;
}

// Git writes a name holding a quote, a backslash or a control character in C-style quotes, even
// with core.quotePath off.
std::string unquote(std::string_view text) {
  if (text.size() < 2 || !text.starts_with('"') || !text.ends_with('"')) return std::string(text);
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] != '\\' || i + 2 >= text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    auto octal = [](char d) { return d >= '0' && d <= '7'; };
    if (octal(c) && i + 2 <= text.size() - 2 && octal(text[i + 1]) && octal(text[i + 2])) {
      out += static_cast<char>(((c - '0') << 6) | ((text[i + 1] - '0') << 3) | (text[i + 2] - '0'));
      i += 2;
    } else {
      constexpr std::string_view letters = "ntrabfv", controls = "\n\t\r\a\b\f\v";
      const size_t at = letters.find(c);
      out += at == std::string_view::npos ? c : controls[at];
    }
  }
  return out;
}

std::string strip_b(std::string_view quoted) {
  // Git ends a header name that holds a space with a tab; a real tab in a name is always quoted.
  if (quoted.ends_with('\t')) quoted.remove_suffix(1);
  const std::string text = unquote(quoted);
  std::string_view path = text;
  while (path.starts_with("b/")) path.remove_prefix(2);
  return std::string(path);
}

std::string lower_name(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return unicode_lower(name).value_or(ascii_lower(name));
}

std::optional<std::string_view> whole_file_kind(std::string_view path) {
  if (path.starts_with(".molvane/") || path.starts_with(".claude/")) return std::nullopt;
  const std::string name = lower_name(path);
  auto ends = [&](std::initializer_list<std::string_view> endings) {
    for (auto e : endings)
      if (name.ends_with(e)) return true;
    return false;
  };
  if (name == ".env" || (name.starts_with(".env.") && !ends({"example", "sample", "template", "dist", "defaults"})))
    return ".env file";
  if (ends({".pem", ".p12", ".pfx", ".keystore", ".jks"})) return "key or certificate file";
  if (name.starts_with("id_rsa") || name.starts_with("id_ed25519") || name.starts_with("id_ecdsa"))
    return "SSH private key";
  if (name == "credentials.json" || (name.starts_with("service-account") && name.ends_with(".json")))
    return "credentials file";
  return std::nullopt;
}

// The numbers of a hunk header "@@ -a,b +c,d @@": the new side's first line and both line counts
// (a count left out is 1). None when the header does not read.
struct Hunk {
  uint64_t first = 1;
  uint64_t old_lines = 1;
  uint64_t new_lines = 1;
};

std::optional<uint64_t> read_number(std::string_view& s) {
  size_t i = 0;
  uint64_t v = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && i < 18) v = v * 10 + (s[i++] - '0');
  if (i == 0) return std::nullopt;
  s.remove_prefix(i);
  return v;
}

std::optional<Hunk> read_hunk(std::string_view line) {
  Hunk h;
  std::string_view s = line.substr(2);
  while (s.starts_with(" ")) s.remove_prefix(1);
  if (!s.starts_with("-")) return std::nullopt;
  s.remove_prefix(1);
  if (!read_number(s)) return std::nullopt;
  if (s.starts_with(",")) {
    s.remove_prefix(1);
    auto count = read_number(s);
    if (!count) return std::nullopt;
    h.old_lines = *count;
  }
  if (!s.starts_with(" +")) return std::nullopt;
  s.remove_prefix(2);
  auto first = read_number(s);
  if (!first) return std::nullopt;
  h.first = *first;
  if (s.starts_with(",")) {
    s.remove_prefix(1);
    auto count = read_number(s);
    if (!count) return std::nullopt;
    h.new_lines = *count;
  }
  return h;
}

// The line counter as a header sets it: what follows the first " +" up to "," or " ", else 1.
uint64_t header_counter(std::string_view line) {
  auto at = line.find(" +");
  if (at == std::string_view::npos) return 1;
  std::string_view s = line.substr(at + 2);
  s = s.substr(0, s.find_first_of(", "));
  std::string_view rest = s;
  auto v = read_number(rest);
  return v && rest.empty() ? *v : 1;
}

struct AddedLine {
  std::string file;
  uint64_t line = 0;
  std::string text;
};

struct DiffParts {
  std::vector<std::string> new_files;
  std::vector<AddedLine> added;
};

// One walk over the diff. Inside a hunk every line belongs to the hunk until its counts are used up,
// so an added line whose own text begins with "++ " is content, never a file header.
DiffParts read_diff(std::string_view diff) {
  DiffParts parts;
  std::string file;
  bool is_new = false;
  bool in_hunk = false;
  std::optional<Hunk> counts;  // none: the header did not read; the hunk then runs to the next file
  uint64_t counter = 1;
  for (std::string_view rest = diff; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (line.starts_with("diff --git ")) {
      is_new = false;
      in_hunk = false;
      continue;
    }
    if (in_hunk) {
      const char c = line.empty() ? '\0' : line[0];
      if (c == '+' || c == '-' || c == ' ' || c == '\\') {
        if (c == '+') {
          if (file != "/dev/null") parts.added.push_back({file, counter, std::string(line.substr(1))});
          ++counter;
        } else if (c == ' ') {
          ++counter;
        }
        if (counts) {
          if ((c == '-' || c == ' ') && counts->old_lines) --counts->old_lines;
          if ((c == '+' || c == ' ') && counts->new_lines) --counts->new_lines;
          if (!counts->old_lines && !counts->new_lines) in_hunk = false;
        }
        continue;
      }
      in_hunk = false;  // not a hunk line: read it as a header
    }
    if (line.starts_with("new file mode")) {
      is_new = true;
    } else if (line.starts_with("+++ ")) {
      file = strip_b(line.substr(4));
      if (is_new) parts.new_files.push_back(file);
    } else if (line.starts_with("Binary files /dev/null and ") && line.ends_with(" differ")) {
      // A new binary file (a key store, a .p12) has no "+++ " line.
      std::string_view name = line.substr(27);
      name.remove_suffix(7);
      if (is_new) parts.new_files.push_back(strip_b(name));
    } else if (line.starts_with("@@")) {
      counter = header_counter(line);
      counts = read_hunk(line);
      in_hunk = !counts || counts->old_lines || counts->new_lines;
    } else if (line.starts_with("+")) {
      if (file != "/dev/null") parts.added.push_back({file, counter, std::string(line.substr(1))});
      ++counter;
    }
  }
  return parts;
}

}  // namespace

std::string mask_token(std::string_view text) {
  const std::u32string chars = utf8_decode(text);
  if (chars.size() <= 10) return "…";
  return utf8_encode(chars.substr(0, 4)) + "…" + utf8_encode(chars.substr(chars.size() - 2));
}

std::optional<SecretHit> scan_text_for_secrets(std::string_view line) {
  if (line.find("molvane:allow-secret") != std::string_view::npos) return std::nullopt;
  if (const size_t begin = line.find("-----BEGIN"); begin != std::string_view::npos)
    if (const size_t end = line.find("PRIVATE KEY-----", begin); end != std::string_view::npos)
      return SecretHit{"private key", "-----BEGIN … PRIVATE KEY-----", begin, end + 16 - begin};
  if (line.find("-----BEGIN") != std::string_view::npos && line.find("PRIVATE KEY-----") != std::string_view::npos)
    return SecretHit{"private key", "-----BEGIN … PRIVATE KEY-----", 0, line.size()};
  if (auto hit = token_hit(line)) return hit;
  if (auto hit = assignment_hit(line)) return hit;
  if (auto hit = command_line_hit(line)) return hit;
  return address_hit(line);
}

bool is_scan_exempt(std::string_view path) {
  const std::string p = unicode_lower(path).value_or(ascii_lower(path));
  for (std::string_view end : {".lock", "-lock.json", ".min.js", ".map", ".svg", "pnpm-lock.yaml"})
    if (p.ends_with(end)) return true;
  return p.find("node_modules/") != std::string::npos || p.starts_with(".claude/") || p.starts_with(".molvane/");
}

std::vector<SecretFinding> scan_diff_for_secrets(std::string_view diff) {
  const DiffParts parts = read_diff(diff);
  std::vector<SecretFinding> findings;
  std::vector<std::string> whole_files;
  for (const auto& path : parts.new_files)
    if (auto kind = whole_file_kind(path)) {
      findings.push_back({path, std::string(*kind), "", 0});
      whole_files.push_back(path);
    }
  for (const auto& added : parts.added) {
    if (is_scan_exempt(added.file) ||
        std::find(whole_files.begin(), whole_files.end(), added.file) != whole_files.end())
      continue;
    // A UTF-16 file git shows as text has a zero byte beside each ASCII one.
    std::string without_zeros;
    std::string_view text = added.text;
    if (text.find('\0') != std::string_view::npos) {
      without_zeros = added.text;
      std::erase(without_zeros, '\0');
      text = without_zeros;
    }
    if (auto hit = scan_text_for_secrets(text))
      findings.push_back(
          {added.file, hit->kind, hit->excerpt, static_cast<uint32_t>(std::min<uint64_t>(added.line, UINT32_MAX))});
    if (findings.size() >= max_findings) break;
  }
  return findings;
}

SecretStream::SecretStream(std::string file) : file_(std::move(file)) {}

void SecretStream::scan(std::string_view text) {
  if (findings_.size() >= max_findings) return;
  auto hit = scan_text_for_secrets(to_valid_utf8(text));
  if (!hit) return;
  SecretFinding finding{file_, hit->kind, hit->excerpt, line_};
  if (std::find(findings_.begin(), findings_.end(), finding) == findings_.end())
    findings_.push_back(std::move(finding));
}

void SecretStream::feed(std::string_view bytes) {
  if (form_ == Form::unknown) {
    const size_t take = std::min(bytes.size(), 2 - head_.size());
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (head_.size() < 2) return;
    form_ = head_ == "\xFF\xFE" ? Form::utf16le : head_ == "\xFE\xFF" ? Form::utf16be : Form::utf8;
    if (form_ == Form::utf8) take_text(head_);
    head_.clear();
  }
  if (form_ == Form::utf8)
    take_text(bytes);
  else
    take_text(from_utf16(bytes));
}

// UTF-16 code units as UTF-8, a unit split between two feeds and a pair of surrogates split between
// two feeds kept for the next; a lone surrogate becomes U+FFFD.
std::string SecretStream::from_utf16(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  auto take_unit = [&](uint8_t first, uint8_t second) {
    const char16_t unit = form_ == Form::utf16le ? static_cast<char16_t>(first | (second << 8))
                                                 : static_cast<char16_t>((first << 8) | second);
    if (high_) {
      const char16_t high = std::exchange(high_, 0);
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        utf8_append(out, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit - 0xDC00));
        return;
      }
      utf8_append(out, 0xFFFD);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF)
      high_ = unit;
    else if (unit >= 0xDC00 && unit <= 0xDFFF)
      utf8_append(out, 0xFFFD);
    else
      utf8_append(out, unit);
  };
  size_t i = 0;
  if (odd_ && !bytes.empty()) {
    take_unit(static_cast<uint8_t>(*odd_), static_cast<uint8_t>(bytes[0]));
    odd_.reset();
    i = 1;
  }
  for (; i + 1 < bytes.size(); i += 2) take_unit(static_cast<uint8_t>(bytes[i]), static_cast<uint8_t>(bytes[i + 1]));
  if (i < bytes.size()) odd_ = bytes[i];
  return out;
}

void SecretStream::take_text(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const size_t room = piece_bytes - pending_.size();
    if (nl != std::string_view::npos && nl <= room) {
      pending_.append(bytes.substr(0, nl));
      if (pending_.ends_with('\r')) pending_.pop_back();
      scan(pending_);
      pending_.clear();
      if (line_ < UINT32_MAX) ++line_;
      bytes.remove_prefix(nl + 1);
      continue;
    }
    const size_t take = std::min(room, bytes.size());
    pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (pending_.size() < piece_bytes) continue;
    // A full piece without a line end: scan it and keep its tail for the next one.
    scan(pending_);
    pending_.erase(0, pending_.size() - overlap_bytes);
  }
}

std::vector<SecretFinding> SecretStream::finish() {
  if (form_ == Form::unknown) take_text(head_);
  if (high_) pending_ += "\uFFFD";
  if (!pending_.empty()) scan(pending_);
  pending_.clear();
  return std::move(findings_);
}

std::string security_gate_refusal(const std::vector<SecretFinding>& findings) {
  std::string text =
      tr("ยังไม่ผ่านด่านความปลอดภัย: งานที่คุณเพิ่มมีสิ่งที่ดูเหมือนความลับหรือไฟล์ที่ไม่ควรเข้า repo",
         "The security gate stops it: what you added holds what looks like a secret, or a file that should not go into "
         "the repository");
  for (const auto& f : findings) {
    text += '\n';
    text += f.line ? fmt::format("- {}:{} {} {}", f.file, f.line, f.kind, f.excerpt)
                   : fmt::format("- {} ({})", f.file, f.kind);
  }
  text += '\n';
  text +=
      tr("เอาออก (ใช้ตัวแปรสภาพแวดล้อมหรือไฟล์ที่ .gitignore กันไว้ และเปลี่ยนคีย์จริงที่หลุดไปแล้ว) แล้วตั้งสถานะใหม่ "
         "ถ้าเป็นค่าปลอมสำหรับเทสจริง ๆ ใส่ molvane:allow-secret ไว้ในบรรทัดนั้น",
         "Take it out (use an environment variable, or a file .gitignore keeps out, and change any real key that "
         "got out), then set the status again. If it is a fake value for a test, put molvane:allow-secret on that "
         "line");
  return text;
}

}  // namespace molvane::bridge
