// The updater: the feed over https, semantic versions, minisign signatures checked with OpenSSL,
// the download and the swap of the program's files.
#include "update/update.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane::update {

namespace {

namespace fs = std::filesystem;

// Time limits are in milliseconds: 20 seconds for the feed, 15 minutes for a package.
constexpr int64_t check_limit_ms = 20'000;
constexpr int64_t download_limit_ms = 900'000;
// The feed is cut off at 1 MiB (1 << 20 bytes).
constexpr size_t max_feed_bytes = 1 << 20;
// 1 GiB, used three times: for the downloaded body, for the unpacked gzip output and for the size
// a single tar entry may claim.
constexpr uint64_t max_package_bytes = uint64_t{1} << 30;
// The key looked up under "platforms" in the feed; a feed without it gives the platform failure in
// check_feed.
constexpr std::string_view platform = "linux-x86_64";

// Returns a bare std::unexpected, which converts to an expected of whatever value type the calling
// function has, so one helper serves them all.
std::unexpected<UpdateFailure> failed(UpdateFailureKind kind, std::string detail) {
  return std::unexpected(UpdateFailure{kind, std::move(detail)});
}

bool is_https(std::string_view url) { return ascii_lower(std::string(url.substr(0, 8))) == "https://"; }

// ---- one https GET ------------------------------------------------------------------------------

struct Fetch {
  // The defaults suit the small feed request; download_release overrides the time limit and the
  // size cap.
  std::string url;
  int64_t timeout_ms = check_limit_ms;
  std::string ca_file;
  uint64_t max_bytes = max_feed_bytes;
  // Borrowed, not owned: the function pointed to must live until https_get returns. Null means no
  // progress reports.
  const std::function<void(uint64_t, std::optional<uint64_t>)>* chunk = nullptr;
  std::stop_token stop;
};

// Turns each way a request can go wrong into an UpdateFailure, so a caller that gets a response
// knows it has a complete body with a 2xx status.
std::expected<HttpResponse, UpdateFailure> https_get(HttpClient& http, const Fetch& fetch) {
  if (!is_https(fetch.url)) return failed(UpdateFailureKind::other, "the address is not https: " + fetch.url);
  HttpRequest request;
  request.url = fetch.url;
  request.headers = {{"User-Agent", "Molvane updater"}};
  request.timeout_ms = fetch.timeout_ms;
  request.max_body_bytes = static_cast<size_t>(fetch.max_bytes);
  // The check above covers just the first address; this setting carries the https rule over to
  // redirects.
  request.redirects = HttpRequest::Redirects::https_only;
  request.stop = fetch.stop;
  request.ca_file = fetch.ca_file;
  // Two tests, because the pointer may be null and the function it points to may be empty.
  if (fetch.chunk && *fetch.chunk) request.on_chunk = *fetch.chunk;
  auto got = http.send(request);
  if (!got) return failed(UpdateFailureKind::network, got.error());
  // A body stopped at max_body_bytes is refused here instead of being parsed or checked as if it
  // were whole.
  if (got->truncated) return failed(UpdateFailureKind::network, "the answer is larger than expected");
  if (got->status < 200 || got->status > 299)
    return failed(UpdateFailureKind::network, "the server answered " + std::to_string(got->status));
  return std::move(*got);
}

// ---- versions -----------------------------------------------------------------------------------

struct Version {
  // Major, minor and patch, in that order.
  uint64_t core[3] = {0, 0, 0};
  // Pre-release identifiers split at the dots: "1.4.0-rc.2" gives "rc" and "2". Empty for a plain
  // release.
  std::vector<std::string> pre;
};

// False for an empty text, so an empty version part is not taken for a number.
bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// Reads "v1.4.0-rc.2+b-7" as core 1, 4, 0 and pre "rc", "2". The leading v is optional, the three
// core numbers are not: "1.4" gives nullopt.
std::optional<Version> read_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata goes first, since it may hold a dash of its own that would otherwise be taken
  // for the start of a pre-release.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  Version v;
  for (size_t i = 0; i < 3; ++i) {
    // Eighteen digits stay below the uint64_t limit, so the stoull below cannot throw. Leading
    // zeros are refused: "1.04.0" is no version, while "1.0.0" is.
    if (!all_digits(parts[i]) || parts[i].size() > 18 || (parts[i].size() > 1 && parts[i][0] == '0'))
      return std::nullopt;
    v.core[i] = std::stoull(parts[i]);
  }
  if (!pre.empty()) v.pre = split(pre, '.');
  for (const auto& p : v.pre)
    if (p.empty()) return std::nullopt;
  return v;
}

// ---- minisign -----------------------------------------------------------------------------------

bool ed25519_verify(std::string_view key, std::string_view signature, std::string_view message) {
  // A key of the wrong length makes OpenSSL return null here, which counts as a failed check. The
  // unique_ptrs free key and context on each return path.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL takes the message in
  // one EVP_DigestVerify call for this key type.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because OpenSSL reports a mismatch as 0 and may report other errors as
  // negative values, which would count as true in a plain test.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Returns the raw 64-byte digest, not hex; verify_minisign passes it on as the signed message.
// nullopt when OpenSSL cannot compute it.
std::optional<std::string> blake2b512(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), len);
}

// Accepts both LF and CRLF endings and drops empty lines at the end but not in the middle.
// verify_minisign counts on this when it demands exactly four lines from a file that ends in a
// newline.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (auto& line : split(text, '\n')) {
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Follows the Linux /proc link to the running program. An empty string stands for failure, and the
// callers test for it.
std::string own_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

// Reads errno at the moment of the call, so another system call made in between may change the
// reason it names.
std::string errno_detail(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// The whole file, for the second check of what was written.
std::expected<std::string, UpdateFailure> read_back(int fd) {
  std::string bytes;
  // Starts from the beginning whatever the descriptor's current position is.
  if (::lseek(fd, 0, SEEK_SET) < 0) return failed(UpdateFailureKind::file_system, errno_detail("seek"));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no error; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(UpdateFailureKind::file_system, errno_detail("read back"));
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

// Failures here all carry the signature kind, a bad public key included, so the user is told that
// the signature check failed while the detail names the step. download_release runs it on the
// received bytes and install_release again on the bytes read back from disk.
std::expected<void, UpdateFailure> check_signature(const UpdaterSettings& settings, const Release& release,
                                                   std::string_view bytes) {
  auto key = read_minisign_key(settings.public_key);
  if (!key) return failed(UpdateFailureKind::signature, "public key: " + key.error());
  // The feed holds the whole minisign signature file wrapped in base64. This removes that outer
  // layer; verify_minisign decodes the lines inside.
  std::string file;
  if (!base64_decode(trim(release.signature), file))
    return failed(UpdateFailureKind::signature, "the signature is not base64");
  if (auto ok = verify_minisign(*key, file, bytes); !ok) return failed(UpdateFailureKind::signature, ok.error());
  return {};
}

}  // namespace

// The sentence for the user is chosen by kind, and the technical detail follows in brackets as it
// stands, without translation.
std::string update_failure_text(const UpdateFailure& failure) {
  std::string text;
  switch (failure.kind) {
    case UpdateFailureKind::file_system:
      text = tr("เขียนทับแอปเดิมไม่ได้ ย้าย Molvane ไปไว้ในโฟลเดอร์ Applications แล้วลองใหม่",
                "Could not replace the current app. Move Molvane into the Applications folder and try again");
      break;
    case UpdateFailureKind::network:
      text = tr("ติดต่อเซิร์ฟเวอร์อัปเดตไม่ได้ ตรวจอินเทอร์เน็ตแล้วลองใหม่",
                "Could not reach the update server. Check your internet connection and try again");
      break;
    case UpdateFailureKind::platform:
      text = tr("รุ่นใหม่ยังไม่มีสำหรับเครื่องชนิดนี้", "The new version is not available for this kind of computer yet");
      break;
    case UpdateFailureKind::signature:
      text = tr("ไฟล์อัปเดตไม่ผ่านการตรวจลายเซ็น จึงไม่ติดตั้ง",
                "The update file failed its signature check, so it was not installed");
      break;
    case UpdateFailureKind::rollback:
      text = tr("ติดตั้งไม่สำเร็จและย้ายแอปเดิมกลับไม่ได้ ดาวน์โหลดตัวติดตั้งจากเว็บไซต์มาลงใหม่",
                "The install failed and the previous app could not be put back. Download the installer from the "
                "website and install it again");
      break;
    case UpdateFailureKind::other:
      text = tr("อัปเดตไม่สำเร็จ", "The update failed");
      break;
  }
  return text + " (" + failure.detail + ")";
}

// Gives -1, 0 or 1 as a is older than, equal to or newer than b, and nullopt when either text is
// no version. Build metadata plays no part, so "1.2.0+a" equals "1.2.0+b".
std::optional<int> compare_versions(std::string_view a_text, std::string_view b_text) {
  auto a = read_version(a_text);
  auto b = read_version(b_text);
  if (!a || !b) return std::nullopt;
  for (size_t i = 0; i < 3; ++i)
    if (a->core[i] != b->core[i]) return a->core[i] < b->core[i] ? -1 : 1;
  // A pre-release comes before its release; identifiers compare numerically when both are numbers.
  if (a->pre.empty() || b->pre.empty()) return a->pre.empty() == b->pre.empty() ? 0 : a->pre.empty() ? 1 : -1;
  // The first identifier that differs decides; equal ones are passed over.
  for (size_t i = 0; i < a->pre.size() && i < b->pre.size(); ++i) {
    const auto& x = a->pre[i];
    const auto& y = b->pre[i];
    if (x == y) continue;
    const bool xn = all_digits(x), yn = all_digits(y);
    // Compares digit strings without converting them, so their length is not limited: the longer
    // is the greater, and equal lengths compare as text. "rc.2" comes before "rc.10" because "2"
    // is shorter, where plain text order would say the opposite. This holds for numbers without
    // leading zeros.
    if (xn && yn) return x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : (x < y ? -1 : 1);
    // A numeric identifier comes before a textual one: "1.0.0-1" is older than "1.0.0-beta".
    if (xn != yn) return xn ? -1 : 1;
    return x < y ? -1 : 1;
  }
  // With the shared identifiers equal, the shorter list is older: "1.0.0-rc" comes before
  // "1.0.0-rc.1".
  return a->pre.size() == b->pre.size() ? 0 : a->pre.size() < b->pre.size() ? -1 : 1;
}

// Gives milliseconds since 1970 in UTC. A zone is required, either Z or a numeric offset, and text
// after it makes the result nullopt.
std::optional<int64_t> rfc3339_ms(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  const char* rest = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  // The same date with a space in place of the T.
  if (!rest) rest = ::strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  // Fractions are checked for form and dropped, so "12:00:00.75Z" gives the same value as
  // "12:00:00Z".
  if (*rest == '.') {
    ++rest;
    if (!std::isdigit(static_cast<unsigned char>(*rest))) return std::nullopt;
    while (std::isdigit(static_cast<unsigned char>(*rest))) ++rest;
  }
  int64_t offset_s = 0;
  if (*rest == 'Z' || *rest == 'z') {
    ++rest;
  } else if (*rest == '+' || *rest == '-') {
    const int sign = *rest == '-' ? -1 : 1;
    int h = 0, m = 0;
    if (std::sscanf(rest + 1, "%2d:%2d", &h, &m) != 2 || h > 23 || m > 59) return std::nullopt;
    offset_s = sign * (h * 3600 + m * 60);
    rest += 6;
  } else {
    return std::nullopt;
  }
  if (*rest != '\0') return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the machine's own time zone. The
  // offset is then subtracted: 09:00:00+07:00 has an offset of 25200 seconds and becomes 02:00:00
  // UTC.
  const int64_t seconds = static_cast<int64_t>(::timegm(&tm)) - offset_s;
  return seconds * 1000;
}

// Takes a whole minisign .pub file or just its base64 line. Comment lines are skipped, and if
// several others remain the last one counts.
Result<MinisignKey> read_minisign_key(std::string_view text) {
  auto lines = text_lines(text);
  std::string line;
  for (const auto& l : lines)
    if (!l.starts_with("untrusted comment:")) line = std::string(trim(l));
  std::string raw;
  // 42 bytes are the two-letter algorithm tag, an 8-byte key id and the 32-byte Ed25519 key, which
  // is how the return below cuts them.
  if (line.empty() || !base64_decode(line, raw) || raw.size() != 42 || raw.substr(0, 2) != "Ed")
    return fail("not a minisign Ed25519 public key");
  return MinisignKey{raw.substr(2, 8), raw.substr(10, 32)};
}

// The file has four lines: an untrusted comment, the signature of the package, the trusted comment
// and a signature that ties this comment to the first signature. Both signatures must match for
// success.
Result<void> verify_minisign(const MinisignKey& key, std::string_view signature_file, std::string_view bytes) {
  auto lines = text_lines(signature_file);
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix))
    return fail("not a minisign signature");
  std::string sig, global;
  // 74 bytes: two for the algorithm tag, eight for the key id, 64 for the signature.
  if (!base64_decode(trim(lines[1]), sig) || sig.size() != 74) return fail("unreadable signature line");
  if (!base64_decode(trim(lines[3]), global) || global.size() != 64)
    return fail("unreadable trusted comment signature");
  // Upper-case "ED" marks a signature over the BLAKE2b-512 hash of the file. The older "Ed" form
  // signs the file itself and is refused, as the check below is made against the hash. The key's
  // own tag stays "Ed" in both cases.
  if (sig.substr(0, 2) != "ED") return fail("not a prehashed signature");
  // Compared before any hashing, so that a signature by another key gets its own message instead
  // of a plain mismatch.
  if (sig.substr(2, 8) != key.key_id) return fail("signed with another key");
  auto hash = blake2b512(bytes);
  if (!hash) return fail("no BLAKE2b-512 digest");
  const std::string signature = sig.substr(10, 64);
  if (!ed25519_verify(key.key, signature, *hash)) return fail("the signature does not match the file");
  // The signed text is the comment without its prefix, placed straight after the 64 raw signature
  // bytes. It is not trimmed, since a changed space would break the match.
  const std::string comment = lines[2].substr(trusted_prefix.size());
  if (!ed25519_verify(key.key, global, signature + comment))
    return fail("the trusted comment's signature does not match");
  return {};
}

// Answers UpdatesOff without a feed address, NoUpdate when the published version is not newer than
// `current`, and otherwise the Release that download_release and install_release take. Nothing is
// downloaded here but the feed.
std::expected<Check, UpdateFailure> check_feed(HttpClient& http, const UpdaterSettings& settings,
                                               std::string_view current, std::stop_token stop) {
  if (settings.feed_url.empty()) return UpdatesOff{};
  auto got = https_get(
      http, {.url = settings.feed_url, .timeout_ms = check_limit_ms, .ca_file = settings.ca_file, .stop = stop});
  if (!got) return std::unexpected(got.error());
  auto doc = parse_json(got->body);
  if (!doc || !doc->is_object()) return failed(UpdateFailureKind::network, "the feed is not a release document");
  const Json& feed = *doc;
  auto version = feed.find("version");
  if (version == feed.end() || !version->is_string())
    return failed(UpdateFailureKind::network, "the feed names no version");
  const std::string published = version->get<std::string>();
  auto order = compare_versions(published, current);
  if (!order) return failed(UpdateFailureKind::other, "unreadable version: " + published);
  // Decided before the date and the platform entry are looked at, so a feed that lacks this
  // platform is no failure for a program that is already up to date.
  if (*order <= 0) return NoUpdate{};
  Release r;
  r.version = published;
  r.feed = feed;
  if (auto n = feed.find("notes"); n != feed.end() && n->is_string()) r.notes = n->get<std::string>();
  // A missing or null date is accepted and leaves date_ms unset; one that is present but
  // unreadable fails the check.
  if (auto d = feed.find("pub_date"); d != feed.end() && !d->is_null()) {
    auto ms = d->is_string() ? rfc3339_ms(d->get<std::string>()) : std::nullopt;
    if (!ms) return failed(UpdateFailureKind::other, "unreadable pub_date");
    r.date_ms = ms;
  }
  // Points into `doc`, which stays alive until the function returns.
  const Json* entry = nullptr;
  if (auto p = feed.find("platforms"); p != feed.end() && p->is_object())
    if (auto e = p->find(platform); e != p->end() && e->is_object()) entry = &*e;
  if (!entry) return failed(UpdateFailureKind::platform, "the feed has no entry for " + std::string(platform));
  r.url = json_str(*entry, "url");
  r.signature = json_str(*entry, "signature");
  // Refused already at the check, before an update is offered; https_get tests the address again
  // when downloading.
  if (!is_https(r.url)) return failed(UpdateFailureKind::other, "the package address is not https");
  return r;
}

// The path the update will replace: the one from the settings if set, otherwise the running
// program's own.
std::expected<std::string, UpdateFailure> replaceable_executable(const UpdaterSettings& settings) {
  const std::string exe = settings.executable.empty() ? own_executable() : settings.executable;
  if (exe.empty()) return failed(UpdateFailureKind::file_system, "the running executable is not known");
  const fs::path folder = fs::path(exe).parent_path();
  // Write access to the folder is what counts, because the swap creates, links and renames entries
  // there and does not write into the old executable.
  if (::access(folder.c_str(), W_OK) != 0)
    return failed(UpdateFailureKind::file_system, errno_detail(folder.string() + " is not writable"));
  return exe;
}

namespace {

// The program's files by their names in the package, the modules before the executable: the
// executable goes in last, so that no start before it finds new modules missing.
constexpr std::string_view program_names[] = {"molvane-desk.so", "molvane-gtk.so", "molvane"};
// The executable's name inside the package. Its name on disk may differ; target_of maps between
// them.
constexpr std::string_view executable_name = "molvane";
// Working files beside the executable: the signed package as received, and the list of hashes that
// says the new files are complete.
constexpr std::string_view package_file = ".molvane-update.new";
constexpr std::string_view ready_marker = ".molvane-update.ready";

struct ProgramFile {
  std::string name;
  // A view into the unpacked archive, so that string must outlive the ProgramFile.
  std::string_view bytes;
};

// A malformed package is reported under the signature kind, so the user reads that it was not
// installed.
UpdateFailure corrupt(std::string detail) { return {UpdateFailureKind::signature, "the package " + detail}; }

// Unpacks a single gzip stream into memory and insists that it ends exactly where the input ends.
std::expected<std::string, UpdateFailure> gunzip(std::string_view packed) {
  z_stream z{};
  // 15 is the largest window size; adding 16 tells zlib to expect a gzip header instead of a zlib
  // one.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return failed(UpdateFailureKind::other, "no gzip reader");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int rc = Z_OK;
  char buf[1 << 16];
  bool too_big = false;
  // Runs while inflate makes progress. On input that is cut short it finally returns Z_BUF_ERROR,
  // which ends the loop without Z_STREAM_END.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    // Tested after each piece, so a small file that expands enormously stops at most one 64 KiB
    // buffer past the limit.
    if (out.size() > max_package_bytes) {
      too_big = true;
      break;
    }
  }
  // Bytes left after the stream's end, a second gzip member among them, make the package
  // unreadable.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (too_big) return std::unexpected(corrupt("unpacks past the size limit"));
  if (!whole) return std::unexpected(corrupt("is not readable gzip"));
  return out;
}

// Reads a tar number: optional leading spaces, octal digits, then spaces or NULs to the end.
// "0001750" followed by a NUL gives 1000. A field without digits gives nullopt, not zero.
std::optional<uint64_t> octal_field(std::string_view field) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  size_t digits = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    // Tested before multiplying: at most 2^60 times 8 plus 7 still fits in 64 bits.
    if (v > (uint64_t{1} << 60)) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(field[i] - '0');
  }
  for (; i < field.size(); ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  if (digits == 0) return std::nullopt;
  return v;
}

// Tar text fields end at the first NUL, or fill the whole field when there is none; find then
// gives npos and substr takes everything.
std::string c_field(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

// Exact comparison, so "./molvane" or a name with a folder is no program file.
// finish_cut_off_update applies the same test to names read from the marker.
bool is_program_name(std::string_view name) {
  for (auto n : program_names)
    if (n == name) return true;
  return false;
}

// The program's files out of a ustar archive, as views into it. Only plain files by the names
// above, each once, with every name in `required`.
std::expected<std::vector<ProgramFile>, UpdateFailure> read_program(std::string_view tar,
                                                                    const std::vector<std::string>& required) {
  std::vector<ProgramFile> files;
  size_t at = 0;
  // `at` stands at the start of a 512-byte header on each round. An archive that stops right after
  // its last entry, without the closing zero blocks, is accepted too.
  while (at < tar.size()) {
    if (tar.size() - at < 512) return std::unexpected(corrupt("is cut short"));
    const std::string_view h = tar.substr(at, 512);
    // A zero block marks the end of the archive, and whatever follows must be zero as well.
    if (h.find_first_not_of('\0') == std::string_view::npos) {
      if (tar.substr(at).find_first_not_of('\0') != std::string_view::npos)
        return std::unexpected(corrupt("has bytes after its end"));
      break;
    }
    uint64_t sum = 0;
    // The checksum is the sum of the header's bytes with its own eight bytes, 148 to 155, counted
    // as spaces, because that is how it was computed before being filled in.
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    auto stored = octal_field(h.substr(148, 8));
    if (!stored || *stored != sum || !h.substr(257, 6).starts_with("ustar"))
      return std::unexpected(corrupt("is not a ustar archive"));
    const std::string prefix = c_field(h.substr(345, 155));
    // ustar splits long paths into prefix and name. Joining them first means a prefix cannot hide
    // a folder from the name check below.
    const std::string name = prefix.empty() ? c_field(h.substr(0, 100)) : prefix + "/" + c_field(h.substr(0, 100));
    const char type = h[156];
    // '0' and NUL both mean a plain file; links, folders and extended headers are refused.
    if (type != '0' && type != '\0') return std::unexpected(corrupt("entry " + name + " is not a plain file"));
    if (!is_program_name(name)) return std::unexpected(corrupt("holds " + name + ", no file of the program"));
    for (const auto& f : files)
      if (f.name == name) return std::unexpected(corrupt("holds " + name + " twice"));
    auto size = octal_field(h.substr(124, 12));
    if (!size || *size > max_package_bytes) return std::unexpected(corrupt("entry " + name + " has no size"));
    at += 512;
    // Compared with the bytes that remain, not by adding to `at`, so that no sum can overflow.
    if (*size > tar.size() - at) return std::unexpected(corrupt("is cut short"));
    files.push_back({name, tar.substr(at, *size)});
    // Contents are padded to full blocks: a size of 1000 gives (1000 + 511) / 512 = 2 blocks, so
    // 1024 bytes are skipped. The min allows the last entry to lack its padding.
    at = std::min<size_t>(tar.size(), at + (*size + 511) / 512 * 512);
  }
  for (const auto& need : required) {
    bool found = false;
    for (const auto& f : files) found = found || f.name == need;
    if (!found) return std::unexpected(corrupt("lacks " + need));
  }
  return files;
}

// The archive itself, unpacked first when it is gzip.
std::expected<std::string, UpdateFailure> archive_of(std::string_view package) {
  // 1f 8b are the two bytes a gzip file starts with. Anything else is taken as a plain tar, and
  // read_program refuses it if it is none.
  if (package.size() >= 2 && static_cast<unsigned char>(package[0]) == 0x1f &&
      static_cast<unsigned char>(package[1]) == 0x8b)
    return gunzip(package);
  return std::string(package);
}

// The package's "molvane" goes to the executable's actual path even if it was renamed on disk;
// modules keep their names and go beside it.
fs::path target_of(const fs::path& exe, std::string_view name) {
  return name == executable_name ? exe : exe.parent_path() / std::string(name);
}
// New and previous versions lie in the target's own folder, which keeps them on one file system,
// as rename and hard links require.
fs::path fresh_of(const fs::path& target) { return target.string() + ".new"; }
fs::path previous_of(const fs::path& target) { return target.string() + ".previous"; }

// lstat does not follow links, so a symbolic link does not count as a regular file and
// remove_regular leaves it alone.
bool is_regular_file_here(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
void remove_regular(const fs::path& path) {
  if (is_regular_file_here(path)) ::unlink(path.c_str());
}

// A regular file's bytes, never through a link.
std::optional<std::string> read_regular(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> bytes;
  // fstat looks at the opened descriptor, so the file that is checked is the very one that is
  // read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    if (auto got = read_back(fd)) bytes = std::move(*got);
  ::close(fd);
  return bytes;
}

// A file's own fsync does not cover its name in the folder; this makes creations and renames last
// through a power cut. It is best effort: failures are not reported.
void sync_folder(const fs::path& folder) {
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

// A new file of `bytes`, 0600 and on the disk.
std::expected<void, UpdateFailure> write_new(const fs::path& path, std::string_view bytes) {
  // O_EXCL refuses an existing name, links included, so leftovers must be removed beforehand. Mode
  // 0600 stays until swap_in sets 0755. After a failed write the partial file remains, and the
  // caller removes it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected(UpdateFailure{UpdateFailureKind::file_system, errno_detail("create " + path.string())});
  auto wrote = write_fd(fd, bytes);
  const bool synced = wrote && ::fsync(fd) == 0;
  // Saved because close may overwrite errno before the message is built.
  const int err = errno;
  ::close(fd);
  if (!wrote)
    return std::unexpected(
        UpdateFailure{UpdateFailureKind::file_system, "write " + path.string() + ": " + wrote.error()});
  if (!synced) return std::unexpected(UpdateFailure{UpdateFailureKind::file_system, "fsync: " + errno_text(err)});
  return {};
}

// Removes what an unfinished install can leave: the ".new" files, the package and the marker. The
// ".previous" files are kept.
void remove_leftovers(const fs::path& exe) {
  const fs::path folder = exe.parent_path();
  for (auto name : program_names) remove_regular(fresh_of(target_of(exe, name)));
  remove_regular(folder / std::string(package_file));
  remove_regular(folder / std::string(ready_marker));
}

// Keeps each old file as "<name>.previous" and renames the new one in, in the order given. On a
// failure the files already renamed are put back from their previous ones, and those the old
// program did not have are taken away again.
std::expected<void, UpdateFailure> swap_in(const fs::path& exe, const std::vector<std::string>& names) {
  std::vector<fs::path> swapped, added;
  // Used for each failure in this function. Besides restoring the old files it removes the unused
  // new ones and the marker, so the next start does not try the same swap again.
  auto undo = [&](UpdateFailure f) -> std::expected<void, UpdateFailure> {
    bool put_back = true;
    for (const auto& target : swapped)
      put_back = ::rename(previous_of(target).c_str(), target.c_str()) == 0 && put_back;
    for (const auto& target : added) put_back = ::unlink(target.c_str()) == 0 && put_back;
    for (const auto& n : names) remove_regular(fresh_of(target_of(exe, n)));
    remove_regular(exe.parent_path() / std::string(ready_marker));
    // The kind changes to rollback when a single file could not be restored, because the user then
    // needs another message; the detail still names the first cause.
    if (!put_back) f.kind = UpdateFailureKind::rollback;
    return std::unexpected(std::move(f));
  };
  // Permissions are set for the whole set before the first rename, so a failure here leaves the
  // installed files untouched.
  for (const auto& n : names)
    if (::chmod(fresh_of(target_of(exe, n)).c_str(), 0755) != 0)
      return undo({UpdateFailureKind::file_system, errno_detail("chmod")});
  for (const auto& n : names) {
    const fs::path target = target_of(exe, n);
    const fs::path previous = previous_of(target);
    struct stat st{};
    const bool had = ::lstat(target.c_str(), &st) == 0;
    ::unlink(previous.c_str());
    // A hard link keeps the old file under a second name while the target stays in place; the
    // rename below then replaces it in one step. Moving the old file away instead would leave a
    // moment without an executable.
    if (had && ::link(target.c_str(), previous.c_str()) != 0)
      return undo({UpdateFailureKind::file_system, errno_detail("keep the previous " + n)});
    if (::rename(fresh_of(target).c_str(), target.c_str()) != 0)
      return undo({UpdateFailureKind::file_system, errno_detail("replace " + n)});
    (had ? swapped : added).push_back(target);
  }
  sync_folder(exe.parent_path());
  return {};
}

// The modules the running program has beside it must come along, or the old ones would go on
// running under the new version.
std::vector<std::string> required_files(const fs::path& exe) {
  std::vector<std::string> required{std::string(executable_name)};
  for (auto n : program_names) {
    struct stat st{};
    // A module present as a link counts too, since lstat succeeds on it. The executable is already
    // in the list.
    if (n != executable_name && ::lstat(target_of(exe, n).c_str(), &st) == 0) required.emplace_back(n);
  }
  return required;
}

// The archive may hold its entries in any order; this puts them in the order of program_names,
// with the executable last.
std::vector<std::string> in_swap_order(const std::vector<ProgramFile>& files) {
  std::vector<std::string> names;
  for (auto n : program_names)
    for (const auto& f : files)
      if (f.name == n) names.emplace_back(n);
  return names;
}

}  // namespace

// Fetches the package, checks its signature and reads through its contents without writing to
// disk. The signature comes before unpacking, so gzip and tar data reach the readers only after it
// matched.
std::expected<std::string, UpdateFailure> download_release(HttpClient& http, const UpdaterSettings& settings,
                                                           const Release& release, const DownloadProgress& progress,
                                                           std::stop_token stop) {
  auto got = https_get(http, {.url = release.url,
                              .timeout_ms = download_limit_ms,
                              .ca_file = settings.ca_file,
                              .max_bytes = max_package_bytes,
                              .chunk = &progress.chunk,
                              .stop = stop});
  if (!got) return std::unexpected(got.error());
  // Reports the end of the transfer; the checks below can still fail.
  if (progress.finished) progress.finished();
  if (auto ok = check_signature(settings, release, got->body); !ok) return std::unexpected(ok.error());
  auto exe = replaceable_executable(settings);
  if (!exe) return std::unexpected(exe.error());
  auto archive = archive_of(got->body);
  if (!archive) return std::unexpected(archive.error());
  if (auto files = read_program(*archive, required_files(*exe)); !files) return std::unexpected(files.error());
  // Hands back the package as received, not the unpacked archive, because the signature covers
  // these bytes and install_release checks them again.
  return std::move(got->body);
}

// Writes the package and the new files beside the program, then the marker, then swaps. A failure
// before the marker removes what was written; afterwards swap_in does the undoing. Returns the
// path of the replaced executable.
std::expected<std::string, UpdateFailure> install_release(const UpdaterSettings& settings, const Release& release,
                                                          std::string_view package) {
  auto replaceable = replaceable_executable(settings);
  if (!replaceable) return replaceable;
  const fs::path exe(*replaceable);
  const fs::path folder = exe.parent_path();
  const std::vector<std::string> required = required_files(exe);
  // Read once before anything is written, so that a refused package leaves nothing behind.
  {
    auto archive = archive_of(package);
    if (!archive) return std::unexpected(archive.error());
    if (auto files = read_program(*archive, required); !files) return std::unexpected(files.error());
  }
  // write_new refuses existing names, so remains of an earlier attempt must go first.
  remove_leftovers(exe);
  const fs::path kept = folder / std::string(package_file);
  const fs::path marker = folder / std::string(ready_marker);
  // Holds just the files this call finished writing, so give_up does not touch others.
  std::vector<fs::path> written;
  auto give_up = [&](UpdateFailure f) -> std::expected<std::string, UpdateFailure> {
    for (const auto& p : written) ::unlink(p.c_str());
    return std::unexpected(std::move(f));
  };
  // A failed write may leave a partial file that is not in `written` yet, hence the separate
  // removal; the same is done for the new files and the marker below.
  if (auto ok = write_new(kept, package); !ok) {
    remove_regular(kept);
    return give_up(ok.error());
  }
  written.push_back(kept);
  // From here on only what the disk holds is used.
  auto on_disk = read_regular(kept);
  if (!on_disk) return give_up({UpdateFailureKind::file_system, errno_detail("read back")});
  if (auto ok = check_signature(settings, release, *on_disk); !ok) return give_up(ok.error());
  auto archive = archive_of(*on_disk);
  // Frees the package copy early. This is possible because archive_of returns a string of its own,
  // and the views in `files` point into that one.
  on_disk.reset();
  if (!archive) return give_up(archive.error());
  auto files = read_program(*archive, required);
  if (!files) return give_up(files.error());
  const std::vector<std::string> order = in_swap_order(*files);
  // One line per file in swap order: the SHA-256 in hex, two spaces, the name.
  // finish_cut_off_update reads this format back, so both must change together.
  std::string ready;
  for (const auto& name : order) {
    for (const auto& f : *files) {
      if (f.name != name) continue;
      const fs::path fresh = fresh_of(target_of(exe, name));
      if (auto ok = write_new(fresh, f.bytes); !ok) {
        remove_regular(fresh);
        return give_up(ok.error());
      }
      written.push_back(fresh);
      ready += sha256_hex(f.bytes) + "  " + name + "\n";
    }
  }
  // The names of the new files must be on disk before the marker that declares them ready.
  sync_folder(folder);
  // From the marker on, a start after a cut finishes the install instead of undoing it.
  if (auto ok = write_new(marker, ready); !ok) {
    remove_regular(marker);
    return give_up(ok.error());
  }
  sync_folder(folder);
  // After a failure swap_in has already removed the new files and the marker, so just the package
  // is left to delete.
  if (auto ok = swap_in(exe, order); !ok) {
    remove_regular(kept);
    return std::unexpected(ok.error());
  }
  ::unlink(marker.c_str());
  ::unlink(kept.c_str());
  sync_folder(folder);
  return exe.string();
}

// Settles an install that was interrupted. With a marker whose files all check out, the remaining
// renames are done; otherwise the waiting files are thrown away and the installed ones stay as
// they are.
void finish_cut_off_update(const UpdaterSettings& settings) {
  const std::string exe_text = settings.executable.empty() ? own_executable() : settings.executable;
  if (exe_text.empty()) return;
  const fs::path exe(exe_text);
  const fs::path marker = exe.parent_path() / std::string(ready_marker);
  if (auto ready = read_regular(marker)) {
    // Each file of the set is either its verified new one, still waiting, or already in place.
    std::vector<std::string> waiting;
    bool whole = true;
    for (const auto& line : text_lines(*ready)) {
      const size_t gap = line.find("  ");
      // A line without the two spaces gives an empty name, which the check below refuses.
      const std::string hash = line.substr(0, gap);
      const std::string name = gap == std::string::npos ? "" : line.substr(gap + 2);
      if (!is_program_name(name)) {
        whole = false;
        break;
      }
      const fs::path target = target_of(exe, name);
      // Say the cut came after molvane-desk.so was renamed: its ".new" file is gone but the
      // installed one has the listed hash, so it passes, while the other two are still waiting and
      // are swapped in. If neither file has the hash, the set is incomplete and nothing is
      // swapped.
      if (auto fresh = read_regular(fresh_of(target)); fresh && sha256_hex(*fresh) == hash) {
        waiting.push_back(name);
      } else if (auto now = read_regular(target); !now || sha256_hex(*now) != hash) {
        whole = false;
        break;
      }
    }
    // A failed roll-forward puts the old files back itself; this start goes on with them.
    if (whole && !waiting.empty()) (void)swap_in(exe, waiting);
  }
  // Also reached without a marker, where it clears an install that was cut off before its files
  // were ready.
  remove_leftovers(exe);
  sync_folder(exe.parent_path());
}

// Overrides from the run mode count in a test copy alone; otherwise the built-in settings come
// back unchanged. Key and certificate file are replaced just together with the address, so the
// built-in feed keeps its built-in key.
Result<UpdaterSettings> updater_settings(const RunMode& mode, UpdaterSettings built_in) {
  if (!mode.test_copy()) return built_in;
  if (const std::optional<std::string>& url = mode.update_url) {
    if (auto reads = check_url(*url); !reads) return fail("MOLVANE_UPDATE_URL: " + reads.error());
    built_in.feed_url = *url;
    if (mode.update_key) built_in.public_key = *mode.update_key;
    if (const char* ca = std::getenv("SSL_CERT_FILE")) built_in.ca_file = ca;
  }
  return built_in;
}

// Both values are macros that must be defined when the program is built.
UpdaterSettings built_in_updater() {
  return {.feed_url = MOLVANE_UPDATE_FEED, .public_key = MOLVANE_UPDATE_PUBLIC_KEY};
}

}  // namespace molvane::update
