// Masking what the secret scanner finds in a text, for the texts that leave the owner's hands: the
// audit export, a room's lines, the doctor's word to the boss, a progress page.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/security.hpp"
#include "config/page_form.hpp"
#include "core/text.hpp"

namespace molvane::bridge {

static_assert(secret_mask == config::masked_value, "the page and the masked texts read alike");

namespace {

// A text to cut is masked a little past the cut, so that a secret across it is still seen whole.
constexpr size_t cut_margin = 64;

constexpr std::array<std::string_view, 9> secret_names = {
    "password", "passwd", "secret", "api_key", "apikey", "api-key", "access_token", "auth_token", "private_key"};

struct Piece {
  std::string word;
  std::string rest;     // the white space after it
  bool masked = false;  // a mask of ours, read by the scanner as a plain word
};

std::vector<Piece> pieces_of(std::string_view s) {
  std::vector<Piece> pieces;
  Piece current;
  for (char32_t c : utf8_decode(s)) {
    if (is_unicode_space(c)) {
      utf8_append(current.rest, c);
      continue;
    }
    if (!current.rest.empty()) {
      pieces.push_back(std::move(current));
      current = {};
    }
    utf8_append(current.word, c);
  }
  if (!current.word.empty() || !current.rest.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::string joined(const std::vector<Piece>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p.word + p.rest;
  return out;
}

// What the scanner is shown of pieces [from, to): the masks already made stand as "x", so that a
// mask's own words ("[password or key: …]") are never taken for a secret.
std::string probe(const std::vector<Piece>& pieces, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < pieces.size(); ++i)
    out += (pieces[i].masked ? "x" : pieces[i].word) + pieces[i].rest;
  return out;
}

class Masker {
 public:
  explicit Masker(MaskStyle style) : style_(style) {}

  // What stands for a whole finding.
  std::string hit_mask(const SecretHit& hit) const {
    if (style_ == MaskStyle::hidden) return std::string(secret_mask);
    if (hit.kind == "private key") return "[private key]";
    return "[" + hit.kind + ": " + hit.excerpt + "]";
  }
  // What stands for a value named a secret.
  std::string value_mask(std::string_view value) const {
    if (style_ == MaskStyle::hidden) return std::string(secret_mask);
    return "[password or key: " + mask_token(value) + "]";
  }
  // What stands for the last finding that cannot be told apart from its surroundings.
  std::string whole_mask(const SecretHit& hit) const {
    return style_ == MaskStyle::hidden ? std::string(secret_mask) : "[" + hit.kind + "]";
  }
  // A word the scanner flags on its own. Labelled: its sample, or in brackets when the word holds more
  // than the token. Hidden: only what the scanner finds goes, so "token=ghp_…" keeps its name.
  std::string word_mask(std::string_view word, const SecretHit& hit) const {
    if (style_ == MaskStyle::labelled) {
      if (!hit.excerpt.empty() && word.find_first_of("=:") == std::string_view::npos) return hit.excerpt;
      if (hit.kind == "password or key") return "[" + hit.kind + ": " + hit.excerpt + "]";
      return "[" + hit.excerpt + "]";
    }
    std::string out(word);
    std::optional<SecretHit> found = hit;
    for (int round = 0; found && round < 8; ++round) {
      if (found->length == 0 || found->at + found->length > out.size()) return std::string(secret_mask);
      out.replace(found->at, found->length, secret_mask);
      found = scan_text_for_secrets(out);
    }
    return found ? std::string(secret_mask) : out;
  }

 private:
  MaskStyle style_;
};

// A word naming a secret ("password", "API_KEY:", "db_password=", "DB_PASS=", "--pass", "token=").
bool names_secret(std::string_view word) {
  const std::string lower = ascii_lower(word);
  if (std::ranges::any_of(secret_names, [&](std::string_view n) { return lower.find(n) != std::string::npos; }))
    return true;
  std::string_view name(lower);
  name = name.substr(0, std::min(name.find_first_of("=:"), name.size()));
  while (name.starts_with('-')) name.remove_prefix(1);
  for (std::string_view end : {"pass", "pwd", "token"})
    if (name == end || name.ends_with("_" + std::string(end)) || name.ends_with("-" + std::string(end))) return true;
  return false;
}

// Where the password of a URL's user part ("postgres://app:hunter2@db/x") lies in the word: its
// start and length.
std::optional<std::pair<size_t, size_t>> url_password(std::string_view word) {
  const size_t scheme = word.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const size_t from = scheme + 3;
  const size_t host_end = std::min(word.find_first_of("/?#", from), word.size());
  const size_t at = word.rfind('@', host_end);
  if (at == std::string_view::npos || at < from) return std::nullopt;
  const size_t colon = word.find(':', from);
  if (colon == std::string_view::npos || colon > at || colon + 1 == at) return std::nullopt;
  return std::pair{colon + 1, at - colon - 1};
}

// Whether mask_assignments masks the word's own value, keeping what names it.
bool keeps_name(std::string_view word) {
  if (url_password(word)) return true;
  const size_t sign = word.find_first_of("=:");
  return sign != std::string_view::npos && sign + 1 < word.size() && names_secret(word);
}

bool mysql_program(std::string_view word) {
  const std::string_view base = word.substr(std::min(word.rfind('/') + 1, word.size()));
  return base == "mysql" || base == "mariadb" || base == "mysqldump" || base == "mysqladmin" ||
         base == "mariadb-dump" || base == "mariadb-admin";
}

std::string without_quotes(std::string_view word) {
  std::string out;
  for (char c : word)
    if (c != '\'' && c != '"') out.push_back(c);
  return ascii_lower(out);
}

// Whether pieces[i] is the scheme of an HTTP authorization header ("Authorization: Bearer …", as a
// curl option, a header line or JSON), so that the next word is its credential.
bool auth_scheme(const std::vector<Piece>& pieces, size_t i) {
  if (i == 0 || i + 1 >= pieces.size()) return false;
  const std::string scheme = without_quotes(pieces[i].word);
  return (scheme == "bearer" || scheme == "basic" || scheme == "token") &&
         without_quotes(pieces[i - 1].word).ends_with("authorization:");
}

// The flag that takes a password on the command line of the program the word names, if any:
// "sshpass -p", "redis-cli -a", and "docker login -p" (the word before is given: docker's own -p
// elsewhere publishes a port).
std::string_view password_flag(std::string_view word, std::string_view before) {
  const std::string_view base = word.substr(std::min(word.rfind('/') + 1, word.size()));
  if (base == "sshpass") return "-p";
  if (base == "redis-cli" || base == "valkey-cli") return "-a";
  const std::string_view before_base = before.substr(std::min(before.rfind('/') + 1, before.size()));
  if (word == "login" && (before_base == "docker" || before_base == "podman")) return "-p";
  return {};
}

// The value of an assignment spread over words ("password = hunter2", "password: hunter2",
// "--password hunter2"), one too short for the scanner's own rule, a URL's password, an
// authorization header's credential and the clients' "mysql -phunter2", "sshpass -p hunter2",
// "redis-cli -a hunter2" and "docker login -p hunter2": masked whatever its strength.
void mask_assignments(std::vector<Piece>& pieces, const Masker& masker) {
  bool mysql = false;
  std::string_view flag;  // the password flag of the program named before, if any
  for (size_t i = 0; i < pieces.size(); ++i) {
    Piece& p = pieces[i];
    if (p.masked) continue;
    if (auth_scheme(pieces, i) && !pieces[i + 1].masked && !pieces[i + 1].word.empty()) {
      // What closes the header (quotes, brackets) stays.
      std::string& value = pieces[i + 1].word;
      const size_t end = value.find_last_not_of("'\",;)]}");
      value = masker.value_mask(std::string_view(value).substr(0, end + 1)) + value.substr(end + 1);
      pieces[i + 1].masked = true;
      ++i;
      continue;
    }
    if (auto named = password_flag(p.word, i > 0 ? std::string_view(pieces[i - 1].word) : ""); !named.empty())
      flag = named;
    if (!flag.empty() && p.word == flag && i + 1 < pieces.size() && !pieces[i + 1].masked) {
      pieces[i + 1].word = masker.value_mask(pieces[i + 1].word);
      pieces[i + 1].masked = true;
      ++i;
      continue;
    }
    if (!flag.empty() && p.word.size() > 2 && p.word.starts_with(flag)) {
      p.word = std::string(flag) + masker.value_mask(std::string_view(p.word).substr(2));
      p.masked = true;
      continue;
    }
    if (auto at = url_password(p.word)) {
      p.word = p.word.substr(0, at->first) + masker.value_mask(std::string_view(p.word).substr(at->first, at->second)) +
               p.word.substr(at->first + at->second);
      p.masked = true;
      continue;
    }
    if (mysql_program(p.word)) mysql = true;
    if (mysql && p.word.size() > 2 && p.word.starts_with("-p") && p.word[2] != '-') {
      p.word = "-p" + masker.value_mask(std::string_view(p.word).substr(2));
      p.masked = true;
      continue;
    }
    if (!names_secret(p.word)) continue;
    const size_t sign = p.word.find_first_of("=:");
    if (sign != std::string::npos && sign + 1 < p.word.size()) {
      p.word = p.word.substr(0, sign + 1) + masker.value_mask(std::string_view(p.word).substr(sign + 1));
      p.masked = true;
      continue;
    }
    size_t v = i + 1;
    if (sign == std::string::npos) {
      const bool flag = p.word.starts_with('-');
      const bool spread =
          v < pieces.size() && (pieces[v].word == "=" || pieces[v].word == ":" || pieces[v].word == ":=");
      if (spread)
        ++v;
      else if (!flag || v >= pieces.size() || pieces[v].word.starts_with('-'))
        continue;
    }
    if (v < pieces.size() && !pieces[v].masked && !pieces[v].word.empty()) {
      pieces[v].word = masker.value_mask(pieces[v].word);
      pieces[v].masked = true;
    }
  }
}

// Masks the words each finding of the whole text lies in, until nothing is found. Each round takes at
// least one word, and a text with more findings than max_rounds goes whole.
std::string mask_remaining(std::vector<Piece> pieces, const Masker& masker) {
  constexpr size_t max_rounds = 64;
  for (size_t round = 0; round < max_rounds; ++round) {
    const std::string shown = probe(pieces, 0, pieces.size());
    auto hit = scan_text_for_secrets(shown);
    if (!hit) return joined(pieces);
    if (hit->length == 0 || hit->at + hit->length > shown.size()) break;
    // The pieces the finding's bytes fall in.
    size_t start = pieces.size(), end = 0, offset = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const size_t word_end = offset + (pieces[i].masked ? 1 : pieces[i].word.size());
      const size_t piece_end = word_end + pieces[i].rest.size();
      if (offset < hit->at + hit->length && hit->at < word_end) {
        start = std::min(start, i);
        end = i;
      }
      offset = piece_end;
    }
    if (start == pieces.size()) break;
    if (hit->kind == "private key") {
      // The key's body lies between its markers: everything up to the end marker goes.
      size_t last = pieces.size() - 1;
      for (size_t i = end + 1; i < pieces.size(); ++i)
        if (pieces[i].word.find("-----END") != std::string::npos) {
          last = i;
          while (last + 1 < pieces.size() && pieces[last].word.find("KEY-----") == std::string::npos) ++last;
          break;
        }
      end = last;
    }
    if (std::all_of(pieces.begin() + static_cast<ptrdiff_t>(start), pieces.begin() + static_cast<ptrdiff_t>(end + 1),
                    [](const Piece& p) { return p.masked; }))
      break;
    Piece mask{masker.hit_mask(*hit), pieces[end].rest, true};
    pieces.erase(pieces.begin() + static_cast<ptrdiff_t>(start), pieces.begin() + static_cast<ptrdiff_t>(end + 1));
    pieces.insert(pieces.begin() + static_cast<ptrdiff_t>(start), std::move(mask));
  }
  // What cannot be told apart from its surroundings goes whole.
  auto hit = scan_text_for_secrets(probe(pieces, 0, pieces.size()));
  return hit ? masker.whole_mask(*hit) : joined(pieces);
}

}  // namespace

std::string mask_secrets(std::string_view text, MaskStyle style) {
  if (text.empty()) return {};
  const Masker masker(style);
  std::vector<Piece> pieces = pieces_of(text);
  for (auto& p : pieces) {
    if (keeps_name(p.word)) continue;
    auto hit = scan_text_for_secrets(p.word);
    if (!hit) continue;
    p.word = masker.word_mask(p.word, *hit);
    p.masked = true;
  }
  mask_assignments(pieces, masker);
  return mask_remaining(std::move(pieces), masker);
}

std::string mask_secrets_head(std::string_view text, size_t chars) {
  return first_chars(mask_secrets(first_chars(text, chars + cut_margin)), chars);
}

std::string mask_secrets_cut(std::string_view text, size_t chars) {
  const std::string head = first_chars(text, chars + cut_margin);
  const std::string masked = mask_secrets(head);
  if (head.size() == text.size() || char_count(masked) > chars) return cut_chars(masked, chars);
  return masked + "…";
}

}  // namespace molvane::bridge
