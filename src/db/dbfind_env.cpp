// Env files, connection URLs and the Prisma schema.
#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "db/dbfind.hpp"
#include "db/dbfind_text.hpp"
#include "db/engine.hpp"

namespace molvane::db {

namespace fs = std::filesystem;

namespace {

// The order counts: in the shared variables a later file overrides an earlier one, while among
// duplicate records find_databases keeps the one from the earlier file.
constexpr std::array<std::string_view, 12> env_files = {
    ".env",        ".env.local", ".env.development", ".env.development.local", ".env.dev",      "backend/.env",
    "server/.env", "api/.env",   "apps/api/.env",    "apps/server/.env",       "apps/web/.env", "packages/db/.env"};

constexpr std::array<std::string_view, 2> prisma_files = {"prisma/schema.prisma", "schema.prisma"};

struct VarGroup {
  std::string_view prefix;
  std::string_view kind;  // empty: told by a kind variable or the port
};
// "PG" has no underscore because its variables are written PGHOST or PGUSER. The last two prefixes
// fit any server, so their kind has to be inferred.
constexpr std::array<VarGroup, 5> var_groups = {
    {{"PG", "postgres"}, {"POSTGRES_", "postgres"}, {"MYSQL_", "mysql"}, {"DB_", ""}, {"DATABASE_", ""}}};

// Searched in this order; the first one with a value is used, even if that value turns out to name
// no known kind.
constexpr std::array<std::string_view, 6> kind_vars = {"DB_CONNECTION", "DB_DIALECT", "DB_CLIENT",
                                                       "DB_TYPE",       "DB_ENGINE",  "DATABASE_TYPE"};

// The scheme is expected in lower case, as parse_db_url passes it.
std::optional<std::string_view> scheme_kind(std::string_view scheme) {
  for (const Engine* engine : all_engines())
    if (engine->has_url_scheme(scheme)) return engine->kind();
  return std::nullopt;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The part of a relative file name before its last "/"; none for a file in the project folder.
std::optional<std::string_view> folder_of(std::string_view file) {
  auto slash = file.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return file.substr(0, slash);
}

// The first variable prefix+suffix present with a value.
std::string group_value(const VarMap& vars, std::string_view prefix, std::initializer_list<std::string_view> suffixes) {
  for (auto suffix : suffixes) {
    auto it = vars.find(std::string(prefix) + std::string(suffix));
    if (it != vars.end() && !it->second.empty()) return it->second;
  }
  return {};
}

std::optional<std::string_view> inferred_kind(const VarMap& vars, std::uint16_t port) {
  std::string named;
  for (auto var : kind_vars) {
    auto it = vars.find(var);
    if (it != vars.end() && !it->second.empty()) {
      named = ascii_lower(it->second);
      break;
    }
  }
  // Looks for a part of the text, so "postgresql", "mysql2" and "django.db.backends.postgresql"
  // are all recognised. "pg" must be the whole value, as two letters could turn up inside other
  // words.
  auto has = [&](std::string_view part) { return named.find(part) != std::string::npos; };
  if (has("postgres") || named == "pg" || port == 5432) return "postgres";
  if (has("mysql")) return "mysql";
  if (has("maria") || port == 3306) return "mysql";
  if (has("mongo") || port == 27017) return "mongodb";
  return std::nullopt;
}

// Builds one record from separate variables that share a prefix. DB_CONNECTION=mysql with
// DB_NAME=shop and no host gives a MySQL record named "shop" at 127.0.0.1.
std::optional<FoundDb> found_in_group(const VarMap& vars, const VarGroup& group, const std::string& source) {
  std::string host = group_value(vars, group.prefix, {"HOST", "HOSTNAME"});
  std::string user = group_value(vars, group.prefix, {"USER", "USERNAME"});
  std::string password = group_value(vars, group.prefix, {"PASSWORD", "PASS"});
  std::string database = group_value(vars, group.prefix, {"DATABASE", "NAME", "DB"});
  std::uint16_t port = read_port(group_value(vars, group.prefix, {"PORT"}));
  // Without a host, a database name is enough only for these prefixes. POSTGRES_DB and
  // MYSQL_DATABASE are also settings of the official container images, so on their own they don't
  // point to a server at 127.0.0.1.
  bool names_database = group.prefix == "PG" || group.prefix == "DB_" || group.prefix == "DATABASE_";
  if (host.empty() && !(names_database && !database.empty())) return std::nullopt;
  std::string kind(group.kind);
  if (kind.empty()) {
    auto inferred = inferred_kind(vars, port);
    if (!inferred) return std::nullopt;
    kind = *inferred;
  }
  // Without a database name the prefix names the record: "DB_" becomes "db" and "PG" becomes "pg".
  std::string name = database;
  if (name.empty()) {
    name = ascii_lower(group.prefix);
    while (!name.empty() && name.back() == '_') name.pop_back();
  }
  if (host.empty()) host = "127.0.0.1";
  return found_server(std::move(name), std::move(kind), std::move(host), port, std::move(user), std::move(password),
                      std::move(database), source);
}

}  // namespace

// The line export DB_HOST="a b" # note gives the name DB_HOST and the value a b. Lines without "="
// or with other characters in the name are skipped. A repeated name stays in the list; the maps
// built from it later keep the last value.
EnvPairs parse_env_file(std::string_view text) {
  EnvPairs pairs;
  for (auto raw : text_lines(text)) {
    std::string line = trim_unicode(raw);
    if (line.size() > 6 && starts_with(line, "export ")) line.erase(0, 7);
    if (starts_with(line, "#")) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = trim_unicode(std::string_view(line).substr(0, eq));
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_char)) continue;
    std::string value = trim_unicode(std::string_view(line).substr(eq + 1));
    if (!value.empty() && (value.front() == '\'' || value.front() == '"')) {
      auto close = value.find(value.front(), 1);
      // Text after the closing quote, such as a comment, is dropped, and a "#" inside the quotes
      // stays. Backslashes are not treated as escapes. Without a closing quote the rest of the
      // line is the value.
      value = value.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else if (auto comment = value.find(" #"); comment != std::string::npos) {
      // A comment needs a space before its "#", so the value ab#1 stays whole while ab #1 becomes
      // ab.
      value = trim_unicode(std::string_view(value).substr(0, comment));
    }
    pairs.emplace_back(std::move(name), std::move(value));
  }
  return pairs;
}

// With HOST set to "localhost" and USER not set, "${USER:-app}@${HOST}" becomes "app@localhost".
// Inserted values are not searched again, so a variable that names itself can't cause an endless
// loop.
std::string expand_vars(std::string_view text, const VarMap& vars) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    auto open = text.find("${", at);
    if (open == std::string_view::npos) break;
    auto close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    std::string_view inner = text.substr(open + 2, close - open - 2);
    std::string_view name = inner, fallback;
    // ":-" has to be tried before "-", or the ":" would stay on the end of the name and the lookup
    // would fail.
    if (auto sep = inner.find(":-"); sep != std::string_view::npos) {
      name = inner.substr(0, sep);
      fallback = inner.substr(sep + 2);
    } else if (auto dash = inner.find('-'); dash != std::string_view::npos) {
      name = inner.substr(0, dash);
      fallback = inner.substr(dash + 1);
    }
    out.append(text.substr(at, open - at));
    auto it = vars.find(name);
    // An empty variable takes the fallback in both forms, and without a fallback the placeholder
    // disappears.
    out.append(it != vars.end() && !it->second.empty() ? std::string_view(it->second) : fallback);
    at = close + 1;
  }
  out.append(text.substr(at));
  return out;
}

// The namespace in front is needed: the bare name would find this function itself and recurse.
std::string percent_decode(std::string_view text) { return to_valid_utf8(molvane::percent_decode(text)); }

std::optional<FoundDb> parse_db_url(std::string name, std::string_view text, std::optional<std::string_view> folder,
                                    std::string source) {
  std::string trimmed = trim_unicode(text);
  std::string lower = ascii_lower(trimmed);
  for (std::string_view form : {"sqlite://", "sqlite:", "file:"}) {
    if (!starts_with(lower, form)) continue;
    std::string rest = trim_unicode(std::string_view(trimmed).substr(form.size()));
    rest = rest.substr(0, rest.find('?'));
    while (starts_with(rest, "./")) rest.erase(0, 2);
    // An in-memory database has no file that could be opened later.
    if (rest.empty() || rest == ":memory:") return std::nullopt;
    // "file:./dev.db" in prisma/schema.prisma becomes "prisma/dev.db"; an absolute path is kept as
    // it is.
    std::string path = !folder || starts_with(rest, "/") ? rest : std::string(*folder) + "/" + rest;
    return found_sqlite(std::move(name), std::move(path), std::move(source));
  }
  auto sep = trimmed.find("://");
  if (sep == std::string::npos) return std::nullopt;
  std::string scheme = ascii_lower(std::string_view(trimmed).substr(0, sep));
  auto kind = scheme_kind(scheme);
  if (!kind) return std::nullopt;
  std::string_view rest = std::string_view(trimmed).substr(sep + 3);
  std::string_view userinfo, hostpart = rest;
  // The last "@" ends the login, so a password with an unescaped "@" stays whole.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    userinfo = rest.substr(0, at);
    hostpart = rest.substr(at + 1);
  }
  std::string_view user = userinfo, password;
  // The first ":" splits the login, so further colons belong to the password.
  if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
    user = userinfo.substr(0, colon);
    password = userinfo.substr(colon + 1);
  }
  std::string_view hostport = hostpart, database;
  if (auto slash = hostpart.find('/'); slash != std::string_view::npos) {
    hostport = hostpart.substr(0, slash);
    database = hostpart.substr(slash + 1);
  }
  // Of several servers listed with commas, only the first is used.
  hostport = hostport.substr(0, hostport.find(','));
  std::string_view host = hostport;
  std::uint16_t port = 0;
  // A bracketed IPv6 address ends at its "]"; only a ":" after that can start the port.
  std::size_t from = 0;
  if (starts_with(hostport, "[")) {
    auto end = hostport.find(']');
    from = end == std::string_view::npos ? hostport.size() : end;
  }
  // In "[::1]:6379" the "]" is at 4 and the last ":" at 5, so the port is 6379. In "[::1]" the
  // last ":" is at 2, inside the address, so the port stays 0 and find_databases puts the default.
  if (auto colon = hostport.rfind(':'); colon != std::string_view::npos && colon >= from) {
    host = hostport.substr(0, colon);
    port = read_port(hostport.substr(colon + 1));
  }
  database = database.substr(0, database.find('?'));
  std::string host_text = host.empty() ? std::string("127.0.0.1") : std::string(host);
  // These two schemes imply TLS by themselves; for others the URL's options tell.
  bool tls = scheme == "mongodb+srv" || scheme == "rediss" || lower.find("sslmode=require") != std::string::npos ||
             lower.find("ssl=true") != std::string::npos;
  // Escapes are decoded only after the text has been split, so "%40" or "%2F" in a password isn't
  // taken for a separator.
  FoundDb d = found_server(std::move(name), std::string(*kind), std::move(host_text), port, percent_decode(user),
                           percent_decode(password), percent_decode(database), std::move(source));
  d.tls = tls;
  return d;
}

// Works in two passes over the files: the first collects all variables, the second expands each
// value and looks for records.
std::vector<FoundDb> found_in_env_files(const fs::path& root, VarMap& vars) {
  std::vector<std::pair<std::string_view, EnvPairs>> files;
  for (auto file : env_files)
    if (auto text = read_project_text(root, file)) files.emplace_back(file, parse_env_file(*text));
  // Every file's variables first: a value in one file may name a variable set in a later one.
  for (const auto& [file, pairs] : files)
    for (const auto& [name, value] : pairs) vars.insert_or_assign(name, value);
  std::vector<FoundDb> out;
  for (const auto& [file, pairs] : files) {
    const std::string source(file);
    // The prefix groups see one file's variables only, so a host from one file isn't joined to a
    // password from another. The values are already expanded.
    VarMap own;
    for (const auto& [name, value] : pairs) {
      std::string expanded = expand_vars(value, vars);
      // Each value is tried as a URL whatever its variable is called; DATABASE_URL gives a record
      // named "database_url".
      if (auto d = parse_db_url(ascii_lower(name), expanded, folder_of(file), source)) out.push_back(std::move(*d));
      own.insert_or_assign(name, std::move(expanded));
    }
    for (const auto& group : var_groups)
      if (auto d = found_in_group(own, group, source)) out.push_back(std::move(*d));
  }
  return out;
}

// Expects vars as found_in_env_files left it, so that call has to come first.
std::vector<FoundDb> found_in_prisma(const fs::path& root, const VarMap& vars) {
  std::vector<FoundDb> out;
  for (auto file : prisma_files) {
    auto text = read_project_text(root, file);
    if (!text) continue;
    for (auto raw : text_lines(*text)) {
      std::string line = trim_unicode(raw);
      auto eq = line.find('=');
      // A commented line starts with "//" and is passed over, and "directUrl" does not match
      // either.
      if (!starts_with(line, "url") || eq == std::string::npos) continue;
      std::string value = trim_unicode(std::string_view(line).substr(eq + 1));
      std::string connection;
      if (starts_with(value, "env(\"")) {
        std::string_view rest = std::string_view(value).substr(5);
        std::string name(rest.substr(0, rest.find('"')));
        // A variable that no env file set leaves the connection empty, and parse_db_url then gives
        // no record.
        if (auto it = vars.find(name); it != vars.end()) connection = expand_vars(it->second, vars);
      } else {
        connection = strip_both(value, "\"");
      }
      // The schema's own folder is passed along because a relative SQLite path in it starts there,
      // not at the project folder.
      if (auto d = parse_db_url("prisma", connection, folder_of(file), std::string(file))) out.push_back(std::move(*d));
    }
  }
  return out;
}

}  // namespace molvane::db
