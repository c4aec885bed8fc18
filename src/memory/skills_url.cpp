// Skills brought in from links: GitHub file and folder pages, raw files and skill directory pages,
// each turned into the raw SKILL.md addresses and fetched over HTTPS.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "memory/skills.hpp"

namespace molvane::memory {

namespace {

constexpr std::string_view github_host = "github.com";
constexpr std::string_view raw_host = "raw.githubusercontent.com";
constexpr std::string_view directory_host = "skills.sh";

// Decides whether one path piece may go into a fetched address. "%" is not in the accepted set, so
// percent-encoded pieces are refused along with "." and "..".
bool is_safe_segment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

std::string rejected_text() {
  return tr("ใช้ลิงก์นี้ไม่ได้: วางลิงก์ไปยัง SKILL.md หรือโฟลเดอร์ของ skill บน GitHub หรือหน้า skill บน ",
            "This link cannot be used: paste a link to a SKILL.md or a skill's folder on GitHub, or a skill's page "
            "on ") +
         std::string(directory_host);
}

// Lets a folder link and a file link share one path: ".../skills/pdf" gains "/SKILL.md", while an
// address already ending in it stays as it is.
std::string with_skill_file(std::string address) {
  return address.ends_with("/SKILL.md") ? address : address + "/SKILL.md";
}

std::string too_large_text() { return tr("SKILL.md นี้ใหญ่เกินไป", "This SKILL.md is too large"); }

}  // namespace

SkillHosts skill_hosts(const RunMode& mode) {
  SkillHosts hosts;
  // A stand-in for the raw-content host, for tests; a real copy never takes it from its environment.
  if (mode.test_copy())
    if (mode.skills_raw_url && !mode.skills_raw_url->empty()) hosts.raw_base = *mode.skills_raw_url;
  return hosts;
}

Result<std::vector<std::string>> skill_addresses(std::string_view link, const SkillHosts& hosts) {
  const std::string trimmed = trim_unicode(link);
  // A view into `trimmed`, which therefore has to outlive the parsing below.
  std::string_view rest = trimmed;
  if (!rest.starts_with("https://")) return fail(rejected_text());
  rest.remove_prefix(8);
  // Query and fragment go before the trailing slashes, so ".../pdf/?tab=1" also ends as ".../pdf".
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (rest.ends_with("/")) rest.remove_suffix(1);
  std::vector<std::string> parts = split(rest, '/');
  const std::string host = parts.empty() ? std::string() : parts[0];
  std::vector<std::string> segs(parts.begin() + (parts.empty() ? 0 : 1), parts.end());
  // An empty piece, as in "owner//repo", fails here too. A link with no path passes and is turned
  // down by the size checks below.
  const bool safe = std::all_of(segs.begin(), segs.end(), [](const std::string& s) { return is_safe_segment(s); });
  if (!safe) return fail(rejected_text());
  // "owner/repo/tree/main/skills/pdf" drops its third piece and becomes
  // "<raw_base>/owner/repo/main/skills/pdf/SKILL.md". The size check comes first because segs[2]
  // and segs[3] are read.
  if (host == github_host && segs.size() >= 4 && (segs[2] == "blob" || segs[2] == "tree")) {
    std::vector<std::string> tail(segs.begin() + 3, segs.end());
    return std::vector<std::string>{
        with_skill_file(fmt::format("{}/{}/{}/{}", hosts.raw_base, segs[0], segs[1], join(tail, "/")))};
  }
  if (host == raw_host && segs.size() >= 3)
    return std::vector<std::string>{with_skill_file(hosts.raw_base + "/" + join(segs, "/"))};
  // A directory page "owner/repo/pdf" does not tell where the skill sits in the repository, so
  // "skills/pdf" is tried first and "pdf" at the top second, both at HEAD.
  if (host == directory_host && segs.size() == 3)
    return std::vector<std::string>{
        fmt::format("{}/{}/{}/HEAD/skills/{}/SKILL.md", hosts.raw_base, segs[0], segs[1], segs[2]),
        fmt::format("{}/{}/{}/HEAD/{}/SKILL.md", hosts.raw_base, segs[0], segs[1], segs[2])};
  return fail(rejected_text());
}

// A failed request or a status outside 200-299 moves on to the next address. An answer that is too
// large or no skill ends the search at once, even with addresses left.
Result<FetchedSkill> fetch_skill(HttpClient& http, std::string_view link, const SkillHosts& hosts) {
  const auto addresses = TRY(skill_addresses(link, hosts));
  std::string last;
  for (const auto& address : addresses) {
    HttpRequest request;
    request.url = address;
    request.timeout_ms = 20'000;
    request.max_body_bytes = max_skill_bytes + 1;  // one byte more tells a file that is too large
    request.redirects = HttpRequest::Redirects::https_only;
    auto answer = http.send(request);
    if (!answer) {
      last = answer.error();
      continue;
    }
    if (answer->status < 200 || answer->status > 299) {
      last = fmt::format("{} {}", answer->status, http_reason_phrase(answer->status));
      continue;
    }
    const std::string announced = answer->header("content-length");
    // The length check comes before std::stoull, which throws on overflow: at most 12 digits
    // always fit, and a longer number is refused without being converted.
    if (!announced.empty() && std::all_of(announced.begin(), announced.end(), ::isdigit) &&
        (announced.size() > 12 || std::stoull(announced) > max_skill_bytes))
      return fail(too_large_text());
    // The announced length may be missing or wrong, so the body that arrived is measured as well.
    if (answer->truncated || answer->body.size() > max_skill_bytes) return fail(too_large_text());
    auto doc = parse_skill_md(to_valid_utf8(answer->body));
    if (!doc)
      return fail(
          tr("ไฟล์นี้ไม่ใช่ SKILL.md (ไม่มี name ในส่วนหัว)", "This file is not a SKILL.md (no name in its front matter)"));
    return FetchedSkill{std::move(*doc), address};
  }
  // `last` holds the reason of the final address tried; those of earlier addresses have been
  // overwritten.
  return fail(tr("ไม่พบ SKILL.md ที่ลิงก์นี้", "No SKILL.md was found at this link") + " (" + last + ")");
}

}  // namespace molvane::memory
