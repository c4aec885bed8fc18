#pragma once
// Updates of the desk itself: the signed release feed (https only), the minisign check on OpenSSL,
// the download and the replacement of the running executable, and the two page commands with their
// progress events.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/commands.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "frame/runmode.hpp"

namespace molvane::update {

enum class UpdateFailureKind { file_system, network, platform, signature, rollback, other };
struct UpdateFailure {
  UpdateFailureKind kind = UpdateFailureKind::other;
  std::string detail;  // the updater's own words, in English
};
// The kind's text in the interface language, then " (detail)".
std::string update_failure_text(const UpdateFailure& failure);

// -1, 0 or 1 as `a` is older, the same or newer than `b` by semantic versioning; none when either
// does not read as a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
// An RFC 3339 time in Unix milliseconds (whole seconds); none when it does not read.
std::optional<int64_t> rfc3339_ms(std::string_view text);

// A minisign public key: its key id and Ed25519 key.
struct MinisignKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};
// The key's base64 line, or the whole key file (comment line and base64 line).
Result<MinisignKey> read_minisign_key(std::string_view text);
// Checks a minisign signature file's text (prehashed form) over `bytes`: key id, the signature of
// the BLAKE2b-512 hash and the trusted comment's signature.
Result<void> verify_minisign(const MinisignKey& key, std::string_view signature_file, std::string_view bytes);

// Where updates come from and what they replace. The built-in values are build settings; a test
// copy may name others (see updater_settings).
struct UpdaterSettings {
  std::string feed_url{};    // empty: updates are off
  std::string public_key{};  // minisign public key, base64 (the key file's second line)
  std::string ca_file{};     // empty: the system's certificates
  std::string executable{};  // empty: this process's own executable
};

struct Release {
  std::string version;
  std::string notes;
  std::optional<int64_t> date_ms;
  Json feed;  // the whole document
  std::string url;
  std::string signature;  // the minisign signature file, base64
};
struct NoUpdate {};
struct UpdatesOff {};
using Check = std::variant<NoUpdate, UpdatesOff, Release>;

// Reads the feed through `http` (20 seconds); a release only when its version is newer than `current` and it has
// an entry for linux-x86_64.
std::expected<Check, UpdateFailure> check_feed(HttpClient& http, const UpdaterSettings& settings,
                                               std::string_view current, std::stop_token stop = {});

// Called per received chunk with the bytes so far and the announced length; once more when the
// last byte has arrived.
struct DownloadProgress {
  std::function<void(uint64_t done, std::optional<uint64_t> total)> chunk;
  std::function<void()> finished;
};
// The package (900 seconds), https only, given back only once its signature verified and it holds
// the program (see install_release).
std::expected<std::string, UpdateFailure> download_release(HttpClient& http, const UpdaterSettings& settings,
                                                           const Release& release, const DownloadProgress& progress,
                                                           std::stop_token stop = {});
// The executable an install would replace, when its folder can be written (a system install's
// cannot: it is updated through the package manager).
std::expected<std::string, UpdateFailure> replaceable_executable(const UpdaterSettings& settings);
// The package is a ustar archive, gzip or not, of the program's files by bare name: "molvane" and
// the modules "molvane-desk.so" and "molvane-gtk.so" (each needed when the running program has it
// beside the executable). Writes the package beside the executable and verifies it again from the
// disk, writes each file as "<name>.new" (nothing executable before that), keeps each old one as
// "<name>.previous" and renames the new ones in, the executable last. Gives the executable's path.
std::expected<std::string, UpdateFailure> install_release(const UpdaterSettings& settings, const Release& release,
                                                          std::string_view package);

// The download's progress events: the first chunk always, then at most one per 120 ms.
class DownloadPacer {
 public:
  explicit DownloadPacer(int64_t now_ms);
  bool due(int64_t now_ms);

 private:
  static constexpr int64_t interval_ms = 120;
  int64_t last_ms_;
};

// After an install that was cut off: renames in the new files of a complete, verified set (its
// marker written), and deletes every other "<name>.new" and the kept package.
void finish_cut_off_update(const UpdaterSettings& settings);

// What the update commands need of the desk.
struct UpdateHooks {
  UpdaterSettings built_in{};  // feed and key of this build
  // Asks for the ordinary exit, after which the desk starts `executable` again.
  std::function<void(const std::string& executable)> restart;
};
// The built-in settings, or in a test copy those MOLVANE_UPDATE_URL, MOLVANE_UPDATE_KEY and
// SSL_CERT_FILE name; the failure is "MOLVANE_UPDATE_URL: " and why the address does not read.
Result<UpdaterSettings> updater_settings(const RunMode& mode, UpdaterSettings built_in);

// The feed address and public key this build was made with.
UpdaterSettings built_in_updater();

// update_check, update_install.
std::vector<app::CommandRow> command_rows(UpdateHooks hooks);

}  // namespace molvane::update
