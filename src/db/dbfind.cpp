/*
 * Turns a project folder into a list of proposed connections. find_databases collects records from
 * the env files, framework settings, Docker and SQLite files, then filters them one by one,
 * filling in ports, merging duplicates and making names unique. The order of the sources matters
 * twice: the env step fills the variables the Prisma step reads, and the earlier of two duplicates
 * is the one kept. The two read_project functions share one opener, which refuses what lies
 * outside the project. db_discover runs the search for one team's folder and shapes the result as
 * JSON.
 */
#include "db/dbfind.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "app/project.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "db/commands.hpp"
#include "db/engine.hpp"
#include "db/state.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "frame/process.hpp"
#include "runner/status.hpp"

namespace molvane::db {

namespace fs = std::filesystem;

// Leaves path empty and tls false; parse_db_url sets tls on the returned record.
FoundDb found_server(std::string name, std::string kind, std::string host, std::uint16_t port, std::string user,
                     std::string password, std::string database, std::string source) {
  FoundDb d;
  d.name = std::move(name);
  d.kind = std::move(kind);
  d.host = std::move(host);
  d.port = port;
  d.user = std::move(user);
  d.password = std::move(password);
  d.database = std::move(database);
  d.source = std::move(source);
  return d;
}

FoundDb found_sqlite(std::string name, std::string path, std::string source) {
  FoundDb d;
  d.name = std::move(name);
  d.kind = "sqlite";
  d.path = std::move(path);
  d.source = std::move(source);
  return d;
}

// Brackets are cut from both ends before the comparison, so "[::1]" matches "::1". A host made of
// brackets alone becomes empty and counts as local too.
bool is_local_host(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  constexpr std::array<std::string_view, 6> local = {"",          "::1",       "0.0.0.0",
                                                     "localhost", "127.0.0.1", "host.docker.internal"};
  return std::find(local.begin(), local.end(), host) != local.end();
}

// ---- reading inside the project

namespace {

// The file opened without blocking (a FIFO would wait for a writer) when it resolves to a regular
// file inside `root`: judged on the descriptor actually opened, so a link swapped in meanwhile is no
// way out of the project.
UniqueFd open_project_file(const fs::path& root, std::string_view relative) {
  auto resolved = canonical_text(root / fs::path(relative));
  if (!resolved || !app::lies_inside(fs::path(*resolved), root)) return {};
  // The path is already resolved, so O_NOFOLLOW fails only if its last part has become a link
  // since. O_CLOEXEC keeps the descriptor out of programs started meanwhile, such as docker.
  UniqueFd fd(::open(resolved->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) return {};
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::error_code ec;
  // O_NOFOLLOW covers the last part of the path only. The descriptor's own path also reveals a
  // folder higher up that was replaced by a link.
  fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
  if (ec || !app::lies_inside(opened, root)) return {};
  return fd;
}

}  // namespace

// With max_bytes 0 nothing is read and an existing file gives empty text, which found_in_compose
// uses as a plain check. Callers must therefore tell none from empty.
std::optional<std::string> read_project_bytes(const fs::path& root, std::string_view relative, std::size_t max_bytes) {
  UniqueFd fd = open_project_file(root, relative);
  if (!fd) return std::nullopt;
  std::string out;
  char buf[65536];
  while (out.size() < max_bytes) {
    // Asking for no more than what is left keeps the result at max_bytes exactly, even when the
    // limit is no multiple of the buffer.
    std::size_t want = std::min(sizeof buf, max_bytes - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    // A failed read drops what was already gathered, so a caller never takes part of a file for
    // the whole.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::string> read_project_text(const fs::path& root, std::string_view relative) {
  auto bytes = read_project_bytes(root, relative);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// ---- the final pass

namespace {

std::uint16_t default_port(std::string_view kind) {
  const Engine* engine = engine_for(kind);
  return engine ? engine->default_port() : 0;
}

bool is_file(std::string_view kind) {
  const Engine* engine = engine_for(kind);
  return engine && engine->file_based();
}

// Letters and digits of any script stay, other characters become "_", and "_" is trimmed from both
// ends: "my db!" becomes "my_db_" and then "my_db". A name with nothing left becomes "db".
std::string safe_name(std::string_view name) {
  std::string out;
  for (char32_t c : utf8_decode(name)) {
    if (c == U'-' || c == U'.' || c == U'_' || is_unicode_alnum(c))
      utf8_append(out, c);
    else
      out.push_back('_');
  }
  std::size_t start = out.find_first_not_of('_');
  if (start == std::string::npos) return "db";
  out = out.substr(start, out.find_last_not_of('_') - start + 1);
  return out;
}

bool same_database(const FoundDb& a, const FoundDb& b) {
  if (a.kind != b.kind) return false;
  if (is_file(a.kind)) return a.path == b.path;
  return a.port == b.port && a.database == b.database;
}

bool contains_any(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

}  // namespace

FinderAnswer find_databases(const fs::path& folder, const FinderContext& context) {
  std::vector<FoundDb> all;
  auto add = [&all](std::vector<FoundDb> more) {
    for (auto& d : more) all.push_back(std::move(d));
  };
  // An empty folder text would search the desk's own working folder: only Docker is asked then.
  std::optional<fs::path> root;
  if (!trim_unicode(folder.string()).empty())
    if (auto resolved = canonical_text(folder)) root = fs::path(*resolved);
  if (root) {
    // Filled by the env files and then read by the Prisma step, which looks up env("NAME") in it;
    // the two calls can't change places.
    VarMap vars;
    add(found_in_env_files(*root, vars));
    add(found_in_prisma(*root, vars));
    add(found_in_rails(*root));
    add(found_in_django(*root));
    add(found_in_compose(*root, context));
  }
  add(found_in_running_containers(context));
  if (root) add(found_sqlite_files(*root));

  FinderAnswer answer;
  for (auto& d : all) {
    if (is_file(d.kind)) {
      std::error_code ec;
      // The error code form does not throw: a path that can't be checked counts as missing and its
      // record is dropped.
      if (!root || !fs::exists(*root / fs::path(d.path), ec)) continue;
    } else if (!is_local_host(d.host)) {
      if (contains_any(d.host, ".:")) ++answer.remote;
      continue;
    }
    // Must come before the search for a twin: a URL without a port and a container published on
    // 5432 match only once both carry the number.
    if (d.port == 0) d.port = default_port(d.kind);
    auto twin = std::find_if(answer.found.begin(), answer.found.end(),
                             [&](const FoundDb& kept) { return same_database(kept, d); });
    if (twin != answer.found.end()) {
      // The first record wins, but a later duplicate may supply the password it lacks.
      if (twin->password.empty() && !d.password.empty()) twin->password = std::move(d.password);
      continue;
    }
    std::string base = safe_name(d.name);
    auto taken = [&](const std::string& name) {
      return std::any_of(answer.found.begin(), answer.found.end(), [&](const FoundDb& k) { return k.name == name; });
    };
    d.name = base;
    // The second "shop" becomes "shop-2" and the third "shop-3". Only names already kept are
    // checked, so earlier records never change theirs.
    for (int n = 2; taken(d.name); ++n) d.name = base + "-" + std::to_string(n);
    answer.found.push_back(std::move(d));
  }
  return answer;
}

// ---- the command

FinderContext finder_context(app::AppState& state, const fs::path& folder) {
  FinderContext context;
  context.path = runner::cli_path(state);
  context.docker = locate_docker(home_dir(), context.path);
  context.launcher = facts_of(state).launcher.get();
  context.folder = folder;
  context.docker_limit_s = state_of(state).docker_limit_s.load();
  return context;
}

namespace {

// The first eight hex digits of a random UUID, in lower case.
std::string new_conn_id() {
  std::string hex;
  for (char c : random_uuid())
    if (c != '-') hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return hex.substr(0, 8);
}

}  // namespace

Result<Json> db_discover(app::AppState& state, const std::string& team) {
  // Only the folder text is copied out of the config, so the slow search runs after this callback
  // has returned.
  auto cwd = facts_of(state).config.with([&](config::Config& c) -> std::optional<std::string> {
    const auto* t = config::find_team(c.teams, team);
    if (!t) return std::nullopt;
    return t->cwd;
  });
  if (!cwd) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
  FinderAnswer answer = find_databases(fs::path(*cwd), finder_context(state, fs::path(*cwd)));
  // The passwords go into this answer and nowhere else: no log, event or error carries them.
  Json found = Json::array();
  for (auto& d : answer.found) {
    config::DbConn conn{.id = new_conn_id(),
                        .name = d.name,
                        .kind = d.kind,
                        .path = d.path,
                        .host = d.host,
                        .port = d.port,
                        .user = d.user,
                        .database = d.database,
                        .tls = d.tls,
                        .ai = "read"};
    found.push_back(Json{{"conn", config::db_conn_to_json(conn)}, {"password", d.password}, {"source", d.source}});
  }
  return Json{{"found", std::move(found)}, {"remote", answer.remote}};
}

std::vector<app::CommandRow> dbfind_command_rows() {
  // Docker may take its whole limit on each call: the search runs on a thread of its own, never on
  // a worker the other commands share.
  auto discover = [](app::AppState& s, const app::Args& a, app::Reply reply) {
    Result<std::string> team = a.text("team");
    if (!team) return reply(fail(team.error()));
    // The job holds the state by reference, so the state must outlive it; the team is moved in
    // because the arguments belong to the calling command.
    run_db_job(s, reply, [&s, team = std::move(*team)](std::stop_token) { return db_discover(s, team); });
  };
  return {{"db_discover", app::Mode::outside, {"team"}, nullptr, discover}};
}

}  // namespace molvane::db
