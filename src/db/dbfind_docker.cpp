// Connection details from Docker: the compose services the project declares and the containers
// that run on this machine.
#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "db/dbfind.hpp"
#include "db/dbfind_text.hpp"
#include "db/engine.hpp"
#include "frame/i18n.hpp"
#include "frame/launcher.hpp"

namespace molvane::db {

namespace fs = std::filesystem;

namespace {

// Each of these that exists is asked about, not just the first; find_databases merges what they
// repeat. The names are relative to the project folder, which is also docker's working folder.
constexpr std::array<std::string_view, 5> compose_files = {"docker-compose.yml", "docker-compose.yaml", "compose.yml",
                                                           "compose.yaml", "docker/docker-compose.yml"};
// Limits how many ids found_in_running_containers hands to one "docker inspect".
constexpr std::size_t most_containers = 40;
// Far more than a compose file's or forty containers' description; past it docker is ended.
constexpr std::uint64_t docker_output_cap = 16u << 20;

// The port the server listens on inside its container, used to pick the right published mapping; 0
// when no engine has this kind.
std::uint16_t container_port(std::string_view kind) {
  const Engine* engine = engine_for(kind);
  return engine ? engine->default_port() : 0;
}

// The words of a text, split at every Unicode blank.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  const std::u32string chars = utf8_decode(text);
  auto blank = [](char32_t c) { return is_unicode_space(c); };
  for (auto at = chars.begin(); at != chars.end();) {
    auto from = std::find_if_not(at, chars.end(), blank);
    at = std::find_if(from, chars.end(), blank);
    // After trailing blanks both positions are at the end, so no empty word is added.
    if (from != at) out.push_back(utf8_encode(std::u32string_view(chars).substr(from - chars.begin(), at - from)));
  }
  return out;
}

}  // namespace

// A variable that is set but empty counts as not set, and the second name is then tried.
std::string first_set(const std::map<std::string, std::string>& env, std::string_view a, std::string_view b) {
  for (auto name : {a, b}) {
    if (name.empty()) continue;
    auto it = env.find(std::string(name));
    if (it != env.end() && !it->second.empty()) return it->second;
  }
  return {};
}

namespace {

// A start command may be one text or a list of arguments; both become one line for
// required_password to search. JSON null, which stands for no command, gives empty text.
std::string command_text(const Json& command) {
  if (command.is_string()) return command.get<std::string>();
  if (!command.is_array()) return {};
  std::vector<std::string> parts;
  for (const auto& part : command)
    if (part.is_string()) parts.push_back(part.get<std::string>());
  return join(parts, " ");
}

}  // namespace

// ["redis-server", "--requirepass", "abc"] is joined to "redis-server --requirepass abc", and the
// first word after the option is "abc". An option with nothing after it gives empty text.
std::string required_password(const Json& command) {
  std::string text = command_text(command);
  auto at = text.find("--requirepass");
  if (at == std::string::npos) return {};
  auto after = words(std::string_view(text).substr(at + std::string_view("--requirepass").size()));
  return after.empty() ? std::string() : after.front();
}

namespace {

// Takes a number or its text form, since Docker writes ports both ways: 5433 and "5433" both give
// 5433. Negative numbers are turned away before the unsigned conversion, which would wrap them,
// and 65536 or more gives none instead of being cut to 16 bits.
std::optional<std::uint16_t> json_port(const Json& value) {
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    auto n = value.get<std::uint64_t>();
    if (n <= 65535) return static_cast<std::uint16_t>(n);
    return std::nullopt;
  }
  if (value.is_string()) {
    auto n = parse_count(value.get_ref<const std::string&>());
    if (n && *n <= 65535) return static_cast<std::uint16_t>(*n);
  }
  return std::nullopt;
}

// Gives null both for a missing key and for a value that is no object, so lookups can be chained
// without type checks. The pointer leads into the object and is valid only while that object lives
// unchanged.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string member_text(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> locate_docker(std::string_view home, std::string_view path) {
  std::vector<std::string> folders;
  // An empty PATH entry, as in "/bin::/usr/bin", is skipped; otherwise it would mean a "docker"
  // relative to the current folder.
  for (auto& folder : split(path, ':'))
    if (!folder.empty()) folders.push_back(folder);
  folders.push_back("/usr/local/bin");
  if (!home.empty()) folders.push_back((fs::path(home) / ".docker" / "bin").string());
  for (const auto& folder : folders) {
    fs::path candidate = fs::path(folder) / "docker";
    std::error_code ec;
    // Links are followed, so a linked docker is found and a dangling link is passed over. A folder
    // that can't be examined does not throw; the search goes on with the next one.
    auto status = fs::status(candidate, ec);
    if (!ec && fs::exists(status) && !fs::is_directory(status)) return candidate.string();
  }
  return std::nullopt;
}

// The limit applies to each run separately, so a search with several runs may take several times
// as long. With the null device as input, docker can't wait for someone to type.
std::optional<std::string> run_docker(const FinderContext& context, std::vector<std::string> args) {
  if (!context.docker || !context.launcher) return std::nullopt;
  RunOptions run{.program = *context.docker,
                 .args = std::move(args),
                 .cwd = context.folder,
                 .env = {{"PATH", context.path}},
                 .stdin_from = StdinFrom::null_device,
                 .deadline_s = context.docker_limit_s,
                 .max_output_bytes = docker_output_cap,
                 .past_cap = PastCap::end};
  // What docker says on its standard error is dropped: it may quote the project's settings.
  auto result = context.launcher->run(run);
  // Output of a run that failed is dropped even if some was printed, so the parsers see only
  // complete answers.
  if (!result || result->exit_code != 0) return std::nullopt;
  return to_valid_utf8(result->stdout);
}

// Reduces an image reference to its bare name: "registry:5000/team/Postgres:16" becomes
// "postgres". The folder part must go first, because the registry's port also follows a ":" and
// would otherwise cut the name short.
std::optional<std::string> image_kind(std::string_view image) {
  std::string name = ascii_lower(image);
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  name = name.substr(0, name.find_first_of("@:"));
  auto begins = [&](std::initializer_list<std::string_view> heads) {
    return std::any_of(heads.begin(), heads.end(), [&](std::string_view h) { return starts_with(name, h); });
  };
  // The first engine that claims the name decides, so the order of all_engines matters if two
  // would accept it.
  for (const Engine* engine : all_engines())
    if (engine->made_from_image(name)) return std::string(engine->kind());
  return std::nullopt;
}

// For wanted 5432, {"target": 5432, "published": "5433"} gives 5433. Entries without a published
// port are skipped, and so are short texts such as "5433:5432", in which member finds no keys.
std::optional<std::uint16_t> compose_host_port(const Json& ports, std::uint16_t wanted) {
  if (!ports.is_array()) return std::nullopt;
  for (const auto& entry : ports) {
    const Json* published = member(entry, "published");
    auto host = published ? json_port(*published) : std::nullopt;
    if (!host) continue;
    const Json* target = member(entry, "target");
    // Stays 0 when the target is missing, is text or is out of range, so such an entry does not
    // match a real server port.
    std::uint16_t inside = 0;
    if (target && !target->is_string())
      if (auto t = json_port(*target)) inside = *t;
    if (inside == wanted) return host;
  }
  return std::nullopt;
}

// Accepts both shapes Docker uses, a list of "NAME=value" and an object. A list entry without "="
// carries no value and is skipped; of two with the same name the last wins.
std::map<std::string, std::string> env_map(const Json& environment) {
  std::map<std::string, std::string> out;
  if (environment.is_array()) {
    for (const auto& item : environment) {
      if (!item.is_string()) continue;
      const auto& text = item.get_ref<const std::string&>();
      // Only the first "=" splits, so "OPTS=a=b" gives the value "a=b".
      auto eq = text.find('=');
      if (eq == std::string::npos) continue;
      out.insert_or_assign(text.substr(0, eq), text.substr(eq + 1));
    }
  } else if (environment.is_object()) {
    for (auto it = environment.begin(); it != environment.end(); ++it)
      out.insert_or_assign(it.key(), it.value().is_string() ? it.value().get<std::string>() : dump_compact(it.value()));
  }
  return out;
}

FoundDb found_from_image(std::string name, const std::string& kind, std::uint16_t host_port,
                         const std::map<std::string, std::string>& env, const Json& command, std::string source) {
  const Engine* engine = engine_for(kind);
  Engine::Login login = engine ? engine->container_login(env, command) : Engine::Login{};
  std::string user = std::move(login.user), password = std::move(login.password), database = std::move(login.database);
  return found_server(std::move(name), kind, "127.0.0.1", host_port, std::move(user), std::move(password),
                      std::move(database), std::move(source));
}

std::vector<FoundDb> found_in_compose(const fs::path& root, const FinderContext& context) {
  std::vector<FoundDb> out;
  if (!context.docker) return out;
  for (auto file : compose_files) {
    // Docker reads the file itself: it must be a regular file inside the project, as for every read.
    if (!read_project_bytes(root, file, 0)) continue;
    auto printed = run_docker(context, {"compose", "-f", std::string(file), "config", "--format", "json"});
    if (!printed) continue;
    auto doc = parse_json(*printed);
    // A file docker can't explain ends only its own turn; the remaining compose files are still
    // tried.
    if (!doc) continue;
    const Json* services = member(*doc, "services");
    if (!services || !services->is_object()) continue;
    for (auto it = services->begin(); it != services->end(); ++it) {
      const Json& service = it.value();
      auto kind = image_kind(member_text(service, "image"));
      if (!kind) continue;
      const Json* ports = member(service, "ports");
      if (!ports) continue;
      auto host_port = compose_host_port(*ports, container_port(*kind));
      // A service that publishes no port for its database can't be reached from this machine, so
      // it is not proposed.
      if (!host_port) continue;
      const Json* environment = member(service, "environment");
      const Json* command = member(service, "command");
      out.push_back(found_from_image(it.key(), *kind, *host_port, environment ? env_map(*environment) : env_map({}),
                                     command ? *command : Json(), std::string(file) + ": " + it.key()));
    }
  }
  return out;
}

std::vector<FoundDb> found_in_containers(const Json& inspected, std::string_view folder) {
  std::vector<FoundDb> out;
  if (!inspected.is_array()) return out;
  for (const auto& container : inspected) {
    const Json* config = member(container, "Config");
    if (!config) continue;
    auto kind = image_kind(member_text(*config, "Image"));
    if (!kind) continue;
    const Json* network = member(container, "NetworkSettings");
    const Json* ports = network ? member(*network, "Ports") : nullptr;
    // Docker keys its port map by container port and protocol, as in "5432/tcp". A port that is
    // exposed but not published has null there instead of a list.
    const Json* bindings = ports ? member(*ports, std::to_string(container_port(*kind)) + "/tcp") : nullptr;
    std::optional<std::uint16_t> host_port;
    if (bindings && bindings->is_array())
      for (const auto& binding : *bindings) {
        // One port may be bound several times, for example for IPv4 and IPv6; the first binding
        // with a usable number is enough.
        const Json* port = member(binding, "HostPort");
        if (port && port->is_string())
          if ((host_port = json_port(*port))) break;
      }
    if (!host_port) continue;
    std::string name = member_text(container, "Name");
    // Docker's names start with "/": "/shop-db-1" becomes "shop-db-1". The min covers a name that
    // is empty or all slashes, where the search finds no position.
    name.erase(0, std::min(name.size(), name.find_first_not_of('/')));
    const Json* labels = member(*config, "Labels");
    std::string working = labels ? member_text(*labels, "com.docker.compose.project.working_dir") : std::string();
    // The added "/" keeps "/work/shop2" from passing as part of "/work/shop". The paths are
    // compared as text. A container without the label is still proposed, only marked as possibly
    // belonging elsewhere.
    bool ours =
        !working.empty() && !folder.empty() && (working == folder || starts_with(working, std::string(folder) + "/"));
    std::string source =
        ours ? "Docker: " + name
             : "Docker: " + name + " (" + tr("อาจเป็นของโปรเจกต์อื่น", "may belong to another project") + ")";
    const Json* env = member(*config, "Env");
    const Json* command = member(*config, "Cmd");
    out.push_back(found_from_image(name, *kind, *host_port, env ? env_map(*env) : env_map({}),
                                   command ? *command : Json(), std::move(source)));
  }
  return out;
}

// Two runs are needed: "ps -q" prints only ids, and "inspect" gives their settings.
std::vector<FoundDb> found_in_running_containers(const FinderContext& context) {
  auto listed = run_docker(context, {"ps", "-q"});
  if (!listed) return {};
  auto ids = words(*listed);
  if (ids.size() > most_containers) ids.resize(most_containers);
  // "docker inspect" needs at least one id and would fail without any.
  if (ids.empty()) return {};
  std::vector<std::string> args = {"inspect"};
  for (auto& id : ids) args.push_back(std::move(id));
  auto printed = run_docker(context, std::move(args));
  if (!printed) return {};
  auto doc = parse_json(*printed);
  if (!doc) return {};
  return found_in_containers(*doc, context.folder.string());
}

}  // namespace molvane::db
