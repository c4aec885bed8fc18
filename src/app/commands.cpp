/*
 * Reads the arguments of page commands, keeps the table of command rows and runs each call. A
 * dispatch copies the row out of the registry, so no registry lock is held while a handler runs,
 * and the row's kind and mode then decide which thread does the work. Inside a handler, the
 * readers fetch a value through lookup or lookup_optional, which also record the key, and the
 * typed ones pass it to a converter. A failure at either step becomes a one-line error that
 * travels back through the reply.
 */
#include "app/commands.hpp"

#include <fmt/format.h>

#include <malloc.h>

#include <chrono>
#include <cmath>

#include "app/state.hpp"
#include "core/thread_safety.hpp"
#include "frame/rt.hpp"

namespace molvane::app {

namespace {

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
      // Keeps a float recognisable as one: text with neither a point nor an exponent gets ".0",
      // while 1e+100 stays as it is. Non-finite numbers dump as null, hence the isfinite test,
      // which prevents "null.0".
      if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Json::value_t::string:
      // The replace handler matters: the default one throws on invalid UTF-8, and building an
      // error text must not fail. The dump also adds the quotes and escapes.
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

// Runs a handler and hands its result to the reply on the same thread. The Args object lives on
// this stack frame, so a handler must copy whatever it needs after it returns.
void run_call(AppState& state, const Handler& handler, std::string_view name, Json args, const Reply& reply) {
  Args a(name, std::move(args));
  Result<Json> answer;
  try {
    answer = handler(state, a);
  } catch (const std::exception& e) {
    // Handlers should not throw; a stray exception must still answer the page once.
    answer = fail(e.what());
  }
  // Outside the try block, so that an exception thrown by the reply itself is not caught above and
  // answered a second time.
  reply(std::move(answer));
}

}  // namespace

// ---- Args ------------------------------------------------------------------------------------

Args::Args(std::string_view command, Json values) : command_(command), values_(std::move(values)) {}

Args::Args(std::string_view command, Json values, std::vector<KeyRead>* reads)
    : command_(command), values_(std::move(values)), reads_(reads) {}

void Args::note(std::string_view key, std::string_view kind, bool required) const {
  if (reads_) reads_->push_back({std::string(key), std::string(kind), required});
}

// Recorded as an optional "json" read, because the test accepts a value of whatever type.
bool Args::has(std::string_view key) const {
  note(key, "json", false);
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

// The pointer leads into values_, so it is valid only as long as this Args. A null under the key
// counts as found here; the typed readers then reject it, for example with "invalid type: null,
// expected a string".
Result<const Json*> Args::lookup(std::string_view key, std::string_view kind) const {
  note(key, kind, true);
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

Result<const Json*> Args::lookup_optional(std::string_view key, std::string_view kind) const {
  note(key, kind, false);
  // A bytes payload is an error even for an optional key; lookup makes its text.
  if (values_.is_binary()) return lookup(key, kind);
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

// Integers are accepted too: 5 is read as 5.0.
Result<double> as_number(const Args& a, std::string_view key, const Json& v) {
  if (!v.is_number()) return fail(a.wrong_kind(key, Args::wrong_type(v, "f64")));
  return v.get<double>();
}

// One bad element fails the whole list. For ["a", 5] the error names the list's key and says
// "invalid type: integer `5`, expected a string", without the position.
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
  auto v = TRY(lookup(key, "text"));
  return as_text(*this, key, *v);
}

// Only a missing key or a null gives none; a present value of the wrong type is still an error.
// The other optional typed readers follow the same pattern.
Result<std::optional<std::string>> Args::opt_text(std::string_view key) const {
  auto v = TRY(lookup_optional(key, "text"));
  if (!v) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(as_text(*this, key, *v)));
}

Result<bool> Args::boolean(std::string_view key) const {
  auto v = TRY(lookup(key, "boolean"));
  return as_bool(*this, key, *v);
}

Result<std::optional<bool>> Args::opt_boolean(std::string_view key) const {
  auto v = TRY(lookup_optional(key, "boolean"));
  if (!v) return std::optional<bool>{};
  return std::optional<bool>(TRY(as_bool(*this, key, *v)));
}

Result<double> Args::number(std::string_view key) const {
  auto v = TRY(lookup(key, "number"));
  return as_number(*this, key, *v);
}

Result<std::optional<double>> Args::opt_number(std::string_view key) const {
  auto v = TRY(lookup_optional(key, "number"));
  if (!v) return std::optional<double>{};
  return std::optional<double>(TRY(as_number(*this, key, *v)));
}

Result<std::vector<std::string>> Args::texts(std::string_view key) const {
  auto v = TRY(lookup(key, "texts"));
  return as_texts(*this, key, *v);
}

Result<std::optional<std::vector<std::string>>> Args::opt_texts(std::string_view key) const {
  auto v = TRY(lookup_optional(key, "texts"));
  if (!v) return std::optional<std::vector<std::string>>{};
  return std::optional<std::vector<std::string>>(TRY(as_texts(*this, key, *v)));
}

// A null under the key is handed on as a value here, whereas opt_json turns it into none.
Result<Json> Args::json(std::string_view key) const {
  auto v = TRY(lookup(key, "json"));
  return *v;
}

Result<std::optional<Json>> Args::opt_json(std::string_view key) const {
  auto v = TRY(lookup_optional(key, "json"));
  if (!v) return std::optional<Json>{};
  return std::optional<Json>(*v);
}

// ---- registry and dispatch ---------------------------------------------------------------------

// This library's own names are all in the list, so nothing is refused.
CommandRegistry::CommandRegistry() { (void)add({"app", command_rows()}); }

Result<void> CommandRegistry::add(AreaRows rows) {
  std::string refused;
  // Held until the function returns, so other threads see an area's accepted rows appear together.
  auto table = rows_.lock();
  for (auto& row : rows.rows) {
    if (!is_command_name(row.name) || (!row.handler && !row.later)) {
      refused += (refused.empty() ? "" : ", ") + std::string(row.name);
      continue;
    }
    // The map key is an owned string, made before the row is moved from.
    std::string name(row.name);
    table->insert_or_assign(std::move(name), RegisteredRow{std::move(row), rows.area});
  }
  if (!refused.empty()) return fail(fmt::format("{}: not commands of the list: {}", rows.area, refused));
  return ok();
}

void CommandRegistry::remove(std::string_view name) {
  auto table = rows_.lock();
  if (auto it = table->find(name); it != table->end()) table->erase(it);
}

bool CommandRegistry::has(std::string_view name) {
  auto table = rows_.lock();
  return table->find(name) != table->end();
}

// Gives a copy, because another thread may replace or remove the row as soon as the lock is
// released.
std::optional<RegisteredRow> CommandRegistry::find(std::string_view name) {
  auto table = rows_.lock();
  auto it = table->find(name);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

// Walks the name list rather than the map, whose order is alphabetical, and skips names without a
// row.
std::vector<RegisteredRow> CommandRegistry::rows() {
  std::vector<RegisteredRow> out;
  auto table = rows_.lock();
  for (auto name : command_names())
    if (auto it = table->find(name); it != table->end()) out.push_back(it->second);
  return out;
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {
// Calls that take at least this long, reply included, are followed by a heap trim: 100 ms trims,
// 99 ms does not.
constexpr auto give_back_after = std::chrono::milliseconds(100);
}

Dispatched dispatch_command(AppState& state, std::string_view name, Json args, Reply reply) {
  std::optional<RegisteredRow> found = state.commands.find(name);
  if (!found) {
    // A command whose area is not built yet looks exactly like an unknown one to the page.
    reply(fail(not_found_text(name)));
    return Dispatched::unknown;
  }
  const CommandRow& row = found->row;
  // Tested before the mode, so a later row starts on the calling thread even when it is marked
  // outside.
  if (row.later) {
    Args a(row.name, std::move(args));
    // The arguments die when this block ends, so an answer that comes afterwards must not refer to
    // them.
    row.later(state, a, std::move(reply));
    return Dispatched::handled;
  }
  if (row.mode == Mode::immediate) {
    run_call(state, row.handler, row.name, std::move(args), reply);
    return Dispatched::handled;
  }
  // The task keeps its own reference to the state when the state is shared.
  std::shared_ptr<AppState> keep = weak_of(state).lock();
  // The job works through this pointer in either case. When no shared_ptr owns the state, keep is
  // null and the caller must keep the state alive until the job has run.
  AppState* raw = &state;
  // The name parameter may view a buffer of the caller that is gone when the job runs, so the job
  // takes the row's own name instead.
  std::string_view command = row.name;  // the area's literal
  // The handler is moved out of the local copy of the row, which leaves the registry untouched.
  // The job gives its arguments away when it runs, so it is mutable and good for one run only.
  auto job = [keep, raw, command, h = std::move(found->row.handler), args = std::move(args),
              reply = std::move(reply)]() mutable {
    const auto started = std::chrono::steady_clock::now();
    run_call(*raw, h, command, std::move(args), reply);
    // A long call is big work (a report, a board read, a backup, a database page): what it let go
    // goes back to the system now, after its answer, instead of staying with the heap's arenas.
    if (std::chrono::steady_clock::now() - started >= give_back_after) ::malloc_trim(0);
  };
  // The row can still be read here, since only its handler was moved out. Calls that wait on
  // outside peers go to their own threads and leave the task pool free.
  if (row.mode == Mode::outside)
    peers_of(state).submit(std::move(job));
  else
    tasks_of(state).submit(std::move(job));
  return Dispatched::handled;
}

}  // namespace molvane::app
