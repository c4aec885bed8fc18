#include "desktop/desktop.hpp"
#include "app/project.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "app/commands.hpp"
#include "app/state.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "desktop/checks.hpp"
#include "desktop/context.hpp"
#include "desktop/menu.hpp"
#include "desktop/reports.hpp"
#include "desktop/sysstats.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "frame/process.hpp"

namespace molvane::desktop {

using namespace app;

namespace fs = std::filesystem;

// ---- the desktop -------------------------------------------------------------------------------

namespace {

std::string take_error(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  g_clear_error(&error);
  return text;
}

std::optional<std::string> file_uri(const fs::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  g_clear_error(&error);
  if (!uri) return std::nullopt;
  std::string out(uri);
  g_free(uri);
  return out;
}

constexpr const char* file_manager = "org.freedesktop.FileManager1";

// Whether a file manager owns, or can be started for, the FileManager1 name. The bus daemon answers
// both questions itself, so this never waits on the file manager.
bool file_manager_present(GDBusConnection* bus) {
  auto ask = [&](const char* method, GVariant* params, const GVariantType* type) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    method, params, type, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    g_clear_error(&error);
    return reply;
  };
  bool present = false;
  if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", file_manager), G_VARIANT_TYPE("(b)"))) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    present = has;
    g_variant_unref(owned);
  }
  if (present) return true;
  if (GVariant* names = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &iter);
    while (!present && g_variant_iter_next(iter, "&s", &name)) present = g_strcmp0(name, file_manager) == 0;
    g_variant_iter_free(iter);
    g_variant_unref(names);
  }
  return present;
}

// org.freedesktop.FileManager1.ShowItems on the session bus, sent without waiting for the answer so
// that a file manager being started never holds up the caller.
bool show_in_file_manager(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  bool present = file_manager_present(bus);
  if (present) {
    const gchar* uris[] = {uri.c_str(), nullptr};
    g_dbus_connection_call(bus, file_manager, "/org/freedesktop/FileManager1", file_manager, "ShowItems",
                           g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  g_object_unref(bus);
  return present;
}

}  // namespace

Result<void> reveal_in_file_manager(const fs::path& path) {
  if (auto uri = file_uri(path); uri && show_in_file_manager(*uri)) return ok();
  return start_detached({.program = "xdg-open", .args = {path.parent_path().string()}});
}

Result<void> open_with_default_program(const fs::path& path) {
  auto uri = file_uri(path);
  if (!uri) return fail("not a local path: " + path_text(path));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri->c_str(), nullptr, &error))
    return fail(take_error(error, "no program opens this file"));
  return ok();
}

Result<Json> reveal_file(AppState& state, std::string_view team, std::string_view path) {
  fs::path target = TRY(project_write_path(state, team, path));
  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) return fail(tr("ไม่พบไฟล์", "File not found"));
  TRY(reveal_in_file_manager(target));
  return Json(nullptr);
}

namespace {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  std::optional<uint16_t> port;
};

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// One dotted part of an IPv4 host: decimal, "0x" hexadecimal or "0" octal, as browsers read it.
std::optional<uint64_t> ipv4_number(std::string_view part) {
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
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : 99;
    if (digit >= radix) return std::nullopt;
    value = std::min<uint64_t>(value * radix + digit, uint64_t(1) << 40);  // far past any address
  }
  return value;
}

// The dotted parts of a host, a final empty one (a trailing dot) dropped.
std::vector<std::string> host_parts(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A host whose last part is a number is an IPv4 address, or no valid host at all.
bool ends_in_number(std::string_view host) {
  auto parts = host_parts(host);
  const std::string& last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last).has_value();
}

// "127.1", "0x7f000001" and "2130706433" all name 127.0.0.1.
std::optional<std::string> ipv4_text(std::string_view host) {
  auto parts = host_parts(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (const auto& p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= uint64_t(1) << (8 * (5 - numbers.size()))) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// The host as a browser would connect to it, so that "[0:0::1]", "127.1" or "%6cocalhost" compare as
// the addresses they are; none when it can't be a host.
std::optional<std::string> canonical_host(std::string_view host, bool bracketed) {
  if (bracketed) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &a) != 1) return std::nullopt;
    char text[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, &a, text, sizeof text)) return std::nullopt;
    return std::string(text);
  }
  std::string decoded = ascii_lower(percent_decode(host));
  if (!decoded.empty() && ends_in_number(decoded)) return ipv4_text(decoded);
  return decoded;
}

std::optional<Url> parse_url(std::string_view text) {
  text = trim(text);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Url url;
  url.scheme = ascii_lower(text.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(url.scheme[0]))) return std::nullopt;
  for (char c : url.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (special_scheme(url.scheme)) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    if (rest.substr(0, 2) != "//") return url;  // no authority: an address all the same
    rest.remove_prefix(2);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto host = canonical_host(authority.substr(1, close - 1), true);
    if (!host) return std::nullopt;
    url.host = *host;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    size_t c = authority.find(':');
    auto host = canonical_host(authority.substr(0, c), false);
    if (!host) return std::nullopt;
    url.host = *host;
    if (c != std::string_view::npos) port_text = authority.substr(c + 1);
  }
  if (!port_text.empty()) {
    uint32_t port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<uint32_t>(c - '0');
      if (port > 65535) return std::nullopt;
    }
    url.port = static_cast<uint16_t>(port);
  }
  if (url.host.empty() && url.scheme != "file" && special_scheme(url.scheme)) return std::nullopt;
  return url;
}

bool local_name(std::string_view host) { return host == "localhost" || ends_with(host, ".localhost"); }

// One non-blocking connect, waited for until the deadline (a monotonic reading).
bool connects(const sockaddr* addr, socklen_t len, int64_t deadline_ms) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool open = false;
  if (::connect(fd, addr, len) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    int64_t left = deadline_ms - monotonic_ms();
    pollfd p{fd, POLLOUT, 0};
    if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) == 1) {
      int err = 0;
      socklen_t l = sizeof err;
      open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) == 0 && err == 0;
    }
  }
  ::close(fd);
  return open;
}

}  // namespace

bool is_local_web_url(std::string_view url) {
  auto u = parse_url(url);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return false;
  return u->host == "localhost" || u->host == "127.0.0.1" || u->host == "::1" || ends_with(u->host, ".localhost");
}

bool url_answers(std::string_view url) {
  auto u = parse_url(url);
  if (!u) return false;
  if (u->scheme == "file") return true;
  uint16_t port = u->port.value_or(u->scheme == "https" || u->scheme == "wss" ? 443 : u->scheme == "ftp" ? 21 : 80);
  std::string host = local_name(u->host) ? "127.0.0.1" : u->host;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  const int64_t deadline = monotonic_ms() + 2000;
  bool open = false;
  for (addrinfo* a = found; a && !open && monotonic_ms() < deadline; a = a->ai_next)
    open = connects(a->ai_addr, a->ai_addrlen, deadline);
  ::freeaddrinfo(found);
  return open;
}

bool preview_up(std::string_view url) { return is_local_web_url(url) ? url_answers(url) : true; }

void set_theme(AppState& state, std::string_view theme) {
  if (theme.empty() || theme.size() > 20) return;
  for (char c : theme)
    if (c < 'a' || c > 'z') return;
  bool changed = state.config.with([&](config::Config& c) {
    if (c.settings.theme == theme) return false;
    c.settings.theme = std::string(theme);
    return true;
  });
  if (!changed) return;
  persist_config(state);
  announce(state, SettingsChanged{});
}

bool is_test_copy(AppState& state) { return state.run_mode.test_copy(); }

// ---- registration ------------------------------------------------------------------------------

std::vector<app::CommandRow> desktop_command_rows() {
  return {
      {"sys_stats",
       app::Mode::immediate,
       {},
       [](AppState& state, const Args&) -> Result<Json> { return state.sysstats.copy(); }},
      {"shortcuts",
       app::Mode::immediate,
       {},
       [](AppState& state, const Args&) -> Result<Json> { return shortcuts(state); }},
      {"set_shortcut",
       app::Mode::immediate,
       {"id", "keys"},
       [](AppState& state, const Args& a) -> Result<Json> {
         auto id = TRY(a.text("id"));
         auto keys = TRY(a.opt_text("keys"));
         return set_shortcut(state, id, keys);
       }},
      {"import_claude_mcp",
       app::Mode::immediate,
       {},
       [](AppState&, const Args&) -> Result<Json> { return import_claude_mcp(); }},
      {"check_tools",
       app::Mode::task,
       {},
       [](AppState& state, const Args&) -> Result<Json> { return check_tools(state); }},
      {"csp_report",
       app::Mode::immediate,
       {"report"},
       [](AppState& state, const Args& a) -> Result<Json> {
         auto report = TRY(a.json("report"));
         record_csp_report(state, report);
         return Json(nullptr);
       }},
      {"export_history",
       app::Mode::immediate,
       {"team"},
       [](AppState& state, const Args& a) -> Result<Json> {
         auto team = TRY(a.text("team"));
         return Json(TRY(export_history(state, team)));
       }},
      {"open_report",
       app::Mode::task,
       {"name", "html"},
       [](AppState& state, const Args& a) -> Result<Json> {
         auto name = TRY(a.text("name"));
         auto html = TRY(a.text("html"));
         return Json(TRY(open_report(state, name, html)));
       }},
      {"open_notices",
       app::Mode::task,
       {},
       [](AppState& state, const Args&) -> Result<Json> { return Json(TRY(open_notices(state))); }},
      {"sample_folder",
       app::Mode::immediate,
       {},
       [](AppState& state, const Args&) -> Result<Json> { return Json(TRY(sample_folder(state))); }},
      {"check_project_folder",
       app::Mode::immediate,
       {"path"},
       [](AppState& state, const Args& a) -> Result<Json> { return project_folder_state(state, TRY(a.text("path"))); }},
      {"make_project_folder",
       app::Mode::immediate,
       {"path"},
       [](AppState& state, const Args& a) -> Result<Json> {
         return Json(TRY(make_project_folder(state, TRY(a.text("path")))));
       }},
      {"project_context",
       app::Mode::immediate,
       {"team"},
       [](AppState& state, const Args& a) -> Result<Json> {
         auto team = TRY(a.text("team"));
         return project_context(state, team);
       }},
      {"template_place",
       app::Mode::immediate,
       {"dir", "key", "files"},
       [](AppState& state, const Args& a) -> Result<Json> {
         auto dir = TRY(a.text("dir"));
         auto key = TRY(a.text("key"));
         auto files = TRY(a.record<std::vector<TemplateFile>>("files", template_files_from_json));
         return Json(TRY(template_place(state.data_dir, dir, key, files)));
       }},
      {"perm_folders", app::Mode::task, {}, [](AppState&, const Args&) -> Result<Json> { return Json::array(); }},
      {"set_theme",
       app::Mode::immediate,
       {"theme"},
       [](AppState& state, const Args& a) -> Result<Json> {
         auto theme = TRY(a.text("theme"));
         set_theme(state, theme);
         return Json(nullptr);
       }},
      {"is_test_copy",
       app::Mode::immediate,
       {},
       [](AppState& state, const Args&) -> Result<Json> { return Json(is_test_copy(state)); }},
      {"reveal_file",
       app::Mode::immediate,
       {"team", "path"},
       [](AppState& state, const Args& a) -> Result<Json> {
         auto team = TRY(a.text("team"));
         auto path = TRY(a.text("path"));
         return reveal_file(state, team, path);
       }},
      {"preview_up",
       app::Mode::task,
       {"url"},
       [](AppState&, const Args& a) -> Result<Json> {
         auto url = TRY(a.text("url"));
         return Json(preview_up(url));
       }},
      // Nothing on this desktop speaks; the page falls back to its own voice.
      {"speak",
       app::Mode::task,
       {"text", "lang"},
       [](AppState&, const Args& a) -> Result<Json> {
         TRY(a.text("text"));
         TRY(a.text("lang"));
         return Json(false);
       }},
  };
}

}  // namespace molvane::desktop
