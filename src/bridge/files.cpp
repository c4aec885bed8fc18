// Project files for the page's previews: GET /fs/<project's file token>/<project id>/<path>, kept
// inside the project folder, never stored by the page, and with "?nonet=1" under a policy that lets
// the file reach nothing but the bridge itself. A preview runs on the bridge's origin, so each
// project has a token of its own: a page's script can read its own project and no other.
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "bridge/bridge.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace molvane::bridge {

namespace fs = std::filesystem;

namespace {

Response not_found() { return Response::text(404, "not found"); }

std::string_view content_type_for(const fs::path& file) {
  std::string ext = ascii_lower(file.extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "md" || ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "htm" || ext == "html") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json" || ext == "map") return "application/json; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff") return "font/woff";
  if (ext == "woff2") return "font/woff2";
  if (ext == "wasm") return "application/wasm";
  return "application/octet-stream";
}

// True when `inner` begins, component by component, with `outer`.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The canonical form of a path that exists and stays inside the folder; none otherwise.
std::optional<fs::path> resolve_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec || !lies_within(canonical, folder)) return std::nullopt;
  return canonical;
}

bool asks_for_no_network(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return false;
  for (const auto& piece : split(target.substr(q + 1), '&'))
    if (piece == "nonet=1") return true;
  return false;
}

}  // namespace

std::string project_file_token(std::string_view file_token, std::string_view team) {
  return hmac_sha256_hex(file_token, fmt::format("fs/{}:{}", team.size(), team)).substr(0, 32);
}

std::string project_file_base(uint16_t port, std::string_view file_token, std::string_view team) {
  return fmt::format("http://127.0.0.1:{}/fs/{}", port, project_file_token(file_token, team));
}

std::string no_network_policy(uint16_t port) {
  std::string self = fmt::format("http://127.0.0.1:{}", port);
  return fmt::format(
      "default-src {0} data:; style-src {0} 'unsafe-inline'; script-src 'none'; connect-src 'none'; "
      "frame-src 'none'; object-src 'none'; form-action 'none'; base-uri 'none'",
      self);
}

Response Bridge::file_request(const Request& request) const {
  // 1. Only the shell's own origins may read the answer from a script; the first Origin decides.
  std::optional<std::string> origin;
  if (auto it = request.headers.lower_bound("origin"); it != request.headers.end() && it->first == "origin") {
    for (const auto& allowed : services_.allowed_origins)
      if (it->second == allowed) origin = allowed;
  }

  // 2.-3. /fs/ + token + "/" + project id + "/" + rest, up to the first "?" or "#".
  std::string_view target = request.target;
  if (!target.starts_with("/fs/")) return not_found();
  std::string_view address = target.substr(4);
  address = address.substr(0, address.find_first_of("?#"));
  size_t slash = address.find('/');
  if (slash == std::string_view::npos) return not_found();
  std::string_view token = address.substr(0, slash);
  std::string_view after = address.substr(slash + 1);
  size_t second = after.find('/');
  std::string_view team = after.substr(0, second);
  std::string_view rest = second == std::string_view::npos ? std::string_view() : after.substr(second + 1);
  if (services_.file_token.empty() || !equal_constant_time(token, project_file_token(services_.file_token, team)))
    return not_found();

  // 4.-7. The decoded rest inside the project folder, links and ".." resolved. A file name ends at
  // a NUL for the system, so such a name would be served as another file.
  std::string decoded = to_valid_utf8(percent_decode(rest));
  if (decoded.find('\0') != std::string::npos)
    return Response::text(400, "bad request: a file name cannot hold a NUL character");
  if (!services_.project_folder) return not_found();
  auto folder_text = services_.project_folder(team);
  if (!folder_text) return not_found();
  const fs::path folder(*folder_text);
  size_t lead = decoded.find_first_not_of('/');
  fs::path wanted = lead == std::string::npos ? folder : folder / decoded.substr(lead);
  auto file = resolve_inside(wanted, folder);
  if (!file) return not_found();

  // 8.-9. A folder serves its index.html, which must stay inside the project too (it may be a link).
  std::error_code ec;
  if (fs::is_directory(*file, ec)) {
    file = resolve_inside(*file / "index.html", folder);
    if (!file) return not_found();
  }
  // Only plain files: reading a pipe or a device would never end.
  if (!fs::is_regular_file(*file, ec)) return not_found();
  auto bytes = read_file(*file);
  if (!bytes) return not_found();

  // 10.-11.
  Response r;
  r.status = 200;
  r.content_type = std::string(content_type_for(*file));
  r.body = std::move(*bytes);
  r.headers.emplace_back("Cache-Control", "no-store");
  if (asks_for_no_network(target)) r.headers.emplace_back("Content-Security-Policy", no_network_policy(port_));
  if (origin) {
    r.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    r.headers.emplace_back("Vary", "Origin");
  }
  return r;
}

}  // namespace molvane::bridge
