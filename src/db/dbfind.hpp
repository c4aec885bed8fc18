#pragma once
// Finding a project's databases: connection records proposed from the project's own files (env
// files, the Prisma schema, Rails and Django settings, SQLite files) and from what Docker says of
// its compose services and running containers. Nothing here connects to a database, probes a port
// or writes anything; every file is read only when it is a regular file inside the project.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane {
class ProcessLauncher;
}

namespace molvane::app {
struct AppState;
}

namespace molvane::db {

// One proposed connection. Built only through found_server and found_sqlite, so what a source does
// not know is always empty text, port 0 and tls false.
struct FoundDb {
  std::string name;
  std::string kind;  // "postgres", "mysql", "redis", "mongodb" or "sqlite"
  std::string host;
  std::uint16_t port = 0;  // 0: not given; the final pass puts the kind's default
  std::string user;
  std::string password;
  std::string database;
  std::string path;  // SQLite: relative to the project folder, with "/"
  bool tls = false;
  std::string source;  // where it was found, shown to the owner
};

FoundDb found_server(std::string name, std::string kind, std::string host, std::uint16_t port, std::string user,
                     std::string password, std::string database, std::string source);
FoundDb found_sqlite(std::string name, std::string path, std::string source);

// What the Docker runs of one search need, built once per call.
struct FinderContext {
  std::optional<std::string> docker;  // the executable; none: no docker run at all
  ProcessLauncher* launcher = nullptr;
  std::string path;              // the PATH the runs get (a copy of the tool search PATH)
  std::filesystem::path folder;  // the project folder as stored: every run's working folder
  std::uint64_t docker_limit_s = 15;
};

struct FinderAnswer {
  std::vector<FoundDb> found;
  std::uint32_t remote = 0;  // left out because they point at another machine
};

// Every source in its fixed order, then the final pass (existing SQLite paths, this machine only,
// default ports, duplicates merged, names made safe and unique). Never fails.
FinderAnswer find_databases(const std::filesystem::path& folder, const FinderContext& context);
// True when the host names this machine: "", "::1", "0.0.0.0", "localhost", "127.0.0.1" or
// "host.docker.internal", brackets at its ends aside; case counts.
bool is_local_host(std::string_view host);

// ---- reading inside the project

// The bytes of `relative` when it resolves (links followed) to a regular file inside `root`, a
// canonical folder; at most `max_bytes` of them. A FIFO, a device or anything outside gives none.
std::optional<std::string> read_project_bytes(const std::filesystem::path& root, std::string_view relative,
                                              std::size_t max_bytes = static_cast<std::size_t>(-1));
// The same, whole and only when it is valid UTF-8.
std::optional<std::string> read_project_text(const std::filesystem::path& root, std::string_view relative);

// ---- env files, connection URLs, Prisma

using EnvPairs = std::vector<std::pair<std::string, std::string>>;
using VarMap = std::map<std::string, std::string, std::less<>>;

// The name and value pairs of one env file, in line order.
EnvPairs parse_env_file(std::string_view text);
// Every "${NAME}", "${NAME:-default}" or "${NAME-default}" replaced once; an unclosed one stays.
std::string expand_vars(std::string_view text, const VarMap& vars);
// One record from a connection text (a URL, or a SQLite "sqlite:"/"file:" form whose relative path
// is read against `folder`), or none.
std::optional<FoundDb> parse_db_url(std::string name, std::string_view text, std::optional<std::string_view> folder,
                                    std::string source);
// "%XX" escapes decoded; invalid UTF-8 that results becomes U+FFFD.
std::string percent_decode(std::string_view text);
// The env files' records; `vars` gets the variables of every file read (later files win).
std::vector<FoundDb> found_in_env_files(const std::filesystem::path& root, VarMap& vars);
std::vector<FoundDb> found_in_prisma(const std::filesystem::path& root, const VarMap& vars);

// ---- framework settings and SQLite files

std::vector<FoundDb> found_in_rails(const std::filesystem::path& root);
std::vector<FoundDb> found_in_django(const std::filesystem::path& root);
// The quoted value given for 'key' or "key" in a settings text, else empty.
std::string django_value(std::string_view text, std::string_view key);
std::vector<FoundDb> found_sqlite_files(const std::filesystem::path& root);

// ---- Docker

// The docker executable: the first "docker" that exists and is not a folder in the PATH's folders
// (split at ":"), then /usr/local/bin and ~/.docker/bin.
std::optional<std::string> locate_docker(std::string_view home, std::string_view path);
// Docker's standard output (invalid UTF-8 replaced), or none when there is no docker, it could not
// start, ran past the limit or failed.
std::optional<std::string> run_docker(const FinderContext& context, std::vector<std::string> args);
std::optional<std::string> image_kind(std::string_view image);
// The first of the two variables set to a value in a container's environment, else empty.
std::string first_set(const std::map<std::string, std::string>& env, std::string_view a, std::string_view b = {});
// The password a Redis container's start command asks for ("--requirepass …"), else empty.
std::string required_password(const Json& command);
std::optional<std::uint16_t> compose_host_port(const Json& ports, std::uint16_t container_port);
std::map<std::string, std::string> env_map(const Json& environment);
FoundDb found_from_image(std::string name, const std::string& kind, std::uint16_t host_port,
                         const std::map<std::string, std::string>& env, const Json& command, std::string source);
std::vector<FoundDb> found_in_containers(const Json& inspected, std::string_view folder);
std::vector<FoundDb> found_in_compose(const std::filesystem::path& root, const FinderContext& context);
std::vector<FoundDb> found_in_running_containers(const FinderContext& context);

// ---- the command

// The context for a search of `folder` with the state's launcher, tool PATH and home folder.
FinderContext finder_context(app::AppState& state, const std::filesystem::path& folder);
// {"found": [{"conn", "password", "source"}], "remote"}; "Project not found" for an unknown id.
Result<Json> db_discover(app::AppState& state, const std::string& team);
std::vector<app::CommandRow> dbfind_command_rows();

}  // namespace molvane::db
