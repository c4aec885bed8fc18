#pragma once
// The secret scanner and the security gate: what an added diff holds that looks like a secret (a
// private key, a vendor's token, a password written into a file, given on a command line or in an
// address) or a file that does not belong in a repository. A line carrying "molvane:allow-secret"
// is never reported. Also the masking of what the scanner finds, for texts that reach other people.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molvane::bridge {

struct SecretFinding {
  std::string file;     // as the diff names it, "b/" taken away
  std::string kind;     // English kind name, never translated
  std::string excerpt;  // masked sample; empty for a whole file
  uint32_t line = 0;    // line in the new file; 0 for a whole file
  bool operator==(const SecretFinding&) const = default;
};

struct SecretHit {
  std::string kind;
  std::string excerpt;
  size_t at = 0;      // where the secret lies in the text scanned, in bytes
  size_t length = 0;  // 0: somewhere in it
  bool operator==(const SecretHit&) const = default;
};

// The findings of the added side of a unified git diff: first the new files that should not be in a
// repository, then up to 20 line findings, each in diff order. Empty: the gate passes. Read the diff
// with `git -c core.quotePath=false diff --no-color --no-ext-diff -U0`.
std::vector<SecretFinding> scan_diff_for_secrets(std::string_view diff);

// The secrets of one file's bytes, fed in pieces of any size, in bounded memory. A file opening with
// a UTF-16 byte-order mark (little- or big-endian) is read as UTF-16, any other as UTF-8. Each line
// is scanned as it ends; a line longer than `piece_bytes` is scanned a piece at a time, each piece
// taking the last `overlap_bytes` of the one before, so a token across a piece's edge is seen whole.
// A token seen in two pieces is reported once. At most 20 findings.
class SecretStream {
 public:
  static constexpr size_t piece_bytes = 64 * 1024;
  static constexpr size_t overlap_bytes = 4 * 1024;

  explicit SecretStream(std::string file);
  void feed(std::string_view bytes);
  // Scans what is left after the last line end and gives the findings.
  std::vector<SecretFinding> finish();

 private:
  enum class Form { unknown, utf8, utf16le, utf16be };

  void take_text(std::string_view text);
  std::string from_utf16(std::string_view bytes);
  void scan(std::string_view text);

  std::string file_;
  Form form_ = Form::unknown;
  std::string head_;         // the first bytes, until the form is known
  std::optional<char> odd_;  // half a UTF-16 unit
  char16_t high_ = 0;        // the first of a surrogate pair
  std::string pending_;
  uint32_t line_ = 1;
  std::vector<SecretFinding> findings_;
};

// The refusal an agent reads for a non-empty list of findings.
std::string security_gate_refusal(const std::vector<SecretFinding>& findings);

// Lock files, minified and generated files, node_modules and the agents' own folders.
bool is_scan_exempt(std::string_view path);

// One line's secret, if any.
std::optional<SecretHit> scan_text_for_secrets(std::string_view line);

// "…" for 10 characters or fewer, else the first 4 characters, "…" and the last 2.
std::string mask_token(std::string_view text);

// What a masked secret reads, as on the page (config::masked_value).
inline constexpr std::string_view secret_mask = "<secret>";

// How mask_secrets writes what it takes out: `hidden` as secret_mask, for what reaches other people (a
// room's guests, the boss told by the doctor, a progress page); `labelled` as the audit export writes
// it, the kind and the scanner's sample in brackets ("[password or key: hunt…22]").
enum class MaskStyle { hidden, labelled };

// The text with what the scanner finds masked: each word it flags on its own; the value of a word naming
// a secret ("password = x", "--password x", "DB_PASS=x"), a URL's password and a MySQL client's "-px",
// whatever their strength; then what the whole text still shows (an assignment across words, a key over
// several lines), until nothing is found.
std::string mask_secrets(std::string_view text, MaskStyle style = MaskStyle::hidden);
// The text's first `chars` characters with their secrets masked, a secret across the cut masked as a
// whole; mask_secrets_cut puts "…" after them when the text was longer.
std::string mask_secrets_head(std::string_view text, size_t chars);
std::string mask_secrets_cut(std::string_view text, size_t chars);

}  // namespace molvane::bridge
