#include "app/commands.hpp"

#include <cmath>
#include <map>
#include <unordered_map>

#include "app/state.hpp"
#include "core/thread_safety.hpp"
#include "frame/rt.hpp"

namespace molvane::app {

namespace {

// Exact names only: the table's names are 5 to 25 characters long, so anything else is
// unknown before any lookup.
constexpr size_t shortest_name = 5;
constexpr size_t longest_name = 25;

const std::unordered_map<std::string_view, const CommandEntry*>& name_index() {
  static const auto index = [] {
    std::unordered_map<std::string_view, const CommandEntry*> m;
    for (const auto& c : command_table()) m.emplace(c.name, &c);
    return m;
  }();
  return index;
}

// The handlers by name. This library's own are there from the start; every other area registers its
// own at start-up.
struct Registry {
  Registry() {
    for (auto& [name, handler] : lib_handlers()) handlers.emplace(std::string(name), std::move(handler));
  }
  Mutex mutex;
  std::map<std::string, Handler, std::less<>> handlers GUARDED_BY(mutex);
};

Registry& registry() {
  static Registry r;
  return r;
}

std::optional<Handler> handler_of(std::string_view name) {
  auto& r = registry();
  MutexLock g(r.mutex);
  auto it = r.handlers.find(name);
  if (it == r.handlers.end()) return std::nullopt;
  return it->second;
}

// How the JSON reader names an unexpected value.
std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      std::string s = v.dump();
      if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Json::value_t::string:
      return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "value";
}

void run_call(AppState& state, const Handler& handler, std::string_view name, Json args, const Reply& reply) {
  Args a(name, std::move(args));
  Result<Json> answer;
  try {
    answer = handler(state, a);
  } catch (const std::exception& e) {
    // Handlers should not throw; a stray exception must still answer the page once.
    answer = fail(e.what());
  }
  reply(std::move(answer));
}

}  // namespace

const CommandEntry* find_command(std::string_view name) {
  if (name.size() < shortest_name || name.size() > longest_name) return nullptr;
  const auto& index = name_index();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// ---- Args ------------------------------------------------------------------------------------

Args::Args(std::string_view command, Json values) : command_(command), values_(std::move(values)) {}

bool Args::has(std::string_view key) const {
  if (!values_.is_object()) return false;
  auto it = values_.find(key);
  return it != values_.end() && !it->is_null();
}

std::string Args::missing_key(std::string_view key) const {
  return fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}", key, command_);
}

std::string Args::wrong_kind(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::string Args::wrong_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

std::string Args::out_of_range(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected(value), expected);
}

Result<const Json*> Args::lookup(std::string_view key) const {
  if (values_.is_binary())
    return fail(
        fmt::format("invalid args `{0}` for command `{1}`: command {1} expected a value for key {0} but the IPC call "
                    "used a bytes payload",
                    key, command_));
  if (values_.is_object()) {
    auto it = values_.find(key);
    if (it != values_.end()) return &*it;
  }
  return fail(missing_key(key));
}

Result<const Json*> Args::lookup_optional(std::string_view key) const {
  if (values_.is_binary()) return lookup(key);
  if (values_.is_object()) {
    auto it = values_.find(key);
    if (it != values_.end() && !it->is_null()) return &*it;
  }
  return static_cast<const Json*>(nullptr);
}

namespace {

Result<std::string> as_text(const Args& a, std::string_view key, const Json& v) {
  if (!v.is_string()) return fail(a.wrong_kind(key, Args::wrong_type(v, "a string")));
  return v.get<std::string>();
}

Result<bool> as_bool(const Args& a, std::string_view key, const Json& v) {
  if (!v.is_boolean()) return fail(a.wrong_kind(key, Args::wrong_type(v, "a boolean")));
  return v.get<bool>();
}

Result<double> as_number(const Args& a, std::string_view key, const Json& v) {
  if (!v.is_number()) return fail(a.wrong_kind(key, Args::wrong_type(v, "f64")));
  return v.get<double>();
}

Result<std::vector<std::string>> as_texts(const Args& a, std::string_view key, const Json& v) {
  if (!v.is_array()) return fail(a.wrong_kind(key, Args::wrong_type(v, "a sequence")));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return fail(a.wrong_kind(key, Args::wrong_type(e, "a string")));
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

Result<std::string> Args::text(std::string_view key) const {
  auto v = TRY(lookup(key));
  return as_text(*this, key, *v);
}

Result<std::optional<std::string>> Args::opt_text(std::string_view key) const {
  auto v = TRY(lookup_optional(key));
  if (!v) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(as_text(*this, key, *v)));
}

Result<bool> Args::boolean(std::string_view key) const {
  auto v = TRY(lookup(key));
  return as_bool(*this, key, *v);
}

Result<std::optional<bool>> Args::opt_boolean(std::string_view key) const {
  auto v = TRY(lookup_optional(key));
  if (!v) return std::optional<bool>{};
  return std::optional<bool>(TRY(as_bool(*this, key, *v)));
}

Result<double> Args::number(std::string_view key) const {
  auto v = TRY(lookup(key));
  return as_number(*this, key, *v);
}

Result<std::optional<double>> Args::opt_number(std::string_view key) const {
  auto v = TRY(lookup_optional(key));
  if (!v) return std::optional<double>{};
  return std::optional<double>(TRY(as_number(*this, key, *v)));
}

Result<std::vector<std::string>> Args::texts(std::string_view key) const {
  auto v = TRY(lookup(key));
  return as_texts(*this, key, *v);
}

Result<std::optional<std::vector<std::string>>> Args::opt_texts(std::string_view key) const {
  auto v = TRY(lookup_optional(key));
  if (!v) return std::optional<std::vector<std::string>>{};
  return std::optional<std::vector<std::string>>(TRY(as_texts(*this, key, *v)));
}

Result<Json> Args::json(std::string_view key) const {
  auto v = TRY(lookup(key));
  return *v;
}

Result<std::optional<Json>> Args::opt_json(std::string_view key) const {
  auto v = TRY(lookup_optional(key));
  if (!v) return std::optional<Json>{};
  return std::optional<Json>(*v);
}

// ---- registry and dispatch ---------------------------------------------------------------------

bool register_command(std::string_view name, Handler handler) {
  if (!find_command(name) || !handler) return false;
  auto& r = registry();
  MutexLock g(r.mutex);
  r.handlers.insert_or_assign(std::string(name), std::move(handler));
  return true;
}

void unregister_command(std::string_view name) {
  auto& r = registry();
  MutexLock g(r.mutex);
  auto it = r.handlers.find(name);
  if (it != r.handlers.end()) r.handlers.erase(it);
}

bool has_handler(std::string_view name) { return handler_of(name).has_value(); }

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

Dispatched dispatch_command(AppState& state, std::string_view name, Json args, Reply reply) {
  const CommandEntry* entry = find_command(name);
  std::optional<Handler> handler = entry ? handler_of(name) : std::nullopt;
  if (!handler) {
    // A command whose owner is not built yet looks exactly like an unknown one to the page.
    reply(fail(not_found_text(name)));
    return Dispatched::unknown;
  }
  if (entry->mode == Mode::immediate) {
    run_call(state, *handler, entry->name, std::move(args), reply);
    return Dispatched::handled;
  }
  // The task keeps its own reference to the state when the state is shared.
  std::shared_ptr<AppState> keep = state.weak_from_this().lock();
  AppState* raw = &state;
  std::string_view command = entry->name;  // points into the static table
  state.tasks.submit([keep, raw, command, h = std::move(*handler), args = std::move(args),
                      reply = std::move(reply)]() mutable { run_call(*raw, h, command, std::move(args), reply); });
  return Dispatched::handled;
}

}  // namespace molvane::app
