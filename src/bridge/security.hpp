#pragma once
// The secret scanner and the security gate: what an added diff holds that looks like a secret (a
// private key, a vendor's token, a password written into a file) or a file that does not belong in
// a repository. A line carrying "molvane:allow-secret" is never reported.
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
  bool operator==(const SecretHit&) const = default;
};

// The findings of the added side of a unified git diff: first the new files that should not be in a
// repository, then up to 20 line findings, each in diff order. Empty: the gate passes. Read the diff
// with `git -c core.quotePath=false diff --no-color --no-ext-diff -U0`.
std::vector<SecretFinding> scan_diff_for_secrets(std::string_view diff);

// The secrets of one file's bytes, fed in pieces of any size, in bounded memory: each line is scanned
// as it ends; a line longer than `piece_bytes` is scanned a piece at a time, each piece taking the
// last `overlap_bytes` of the one before, so a token across a piece's edge is seen whole. A token
// seen in two pieces is reported once. At most 20 findings.
class SecretStream {
 public:
  static constexpr size_t piece_bytes = 64 * 1024;
  static constexpr size_t overlap_bytes = 4 * 1024;

  explicit SecretStream(std::string file);
  void feed(std::string_view bytes);
  // Scans what is left after the last line end and gives the findings.
  std::vector<SecretFinding> finish();

 private:
  void scan(std::string_view text);

  std::string file_;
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

}  // namespace molvane::bridge
