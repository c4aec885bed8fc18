#pragma once
// The page's command interface: the list of every command name, the typed argument readers with
// their exact error texts, the rows each area exports, the registry the state owns and the one
// dispatcher the shell calls.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {

struct AppState;

// Immediate commands run on the thread that delivers the call; task commands on the task pool;
// outside commands, which wait on an outside peer (a chat service, the account or team server, gh,
// docker, the update feed, a database), on a thread of their own (PeerPool), so that no number of
// hung peers holds back the task commands. A `later` row marked outside already answers from a
// thread of its area's own.
enum class Mode { immediate, task, outside };

// Every command the page may call, in the order of their areas (commands_table.cpp). A name
// without a row answers "not found" until its area is built.
std::span<const std::string_view> command_names();
// Exactly `name` (byte for byte, case-sensitive, no trimming) is in the list.
bool is_command_name(std::string_view name);

// What a handler asked of its arguments, when the arguments record it: the key, what the reader
// wanted ("text", "boolean", "number", "texts", "json", "record", "u16", "i64", ...) and whether
// the key had to be there.
struct KeyRead {
  std::string key;
  std::string kind;
  bool required = false;
};

// The arguments of one call, read by key. Each reader gives the value or the one-line argument
// error that the page shows. Optional readers give none for a missing key or a null.
class Args {
 public:
  Args(std::string_view command, Json values);
  // The same, noting every key a reader looks up into `reads` (the row test); `reads` outlives this.
  Args(std::string_view command, Json values, std::vector<KeyRead>* reads);

  std::string_view command() const { return command_; }
  const Json& values() const { return values_; }
  // True when the key is present with a value other than null.
  bool has(std::string_view key) const;

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  Result<double> number(std::string_view key) const;
  Result<std::optional<double>> opt_number(std::string_view key) const;
  Result<std::vector<std::string>> texts(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> opt_texts(std::string_view key) const;
  // Free JSON handed on as the page sent it.
  Result<Json> json(std::string_view key) const;
  Result<std::optional<Json>> opt_json(std::string_view key) const;

  // Whole numbers of the handler's width (uint32_t, int64_t, uint16_t, ...): no fraction, in range.
  template <typename T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  Result<T> integer(std::string_view key) const {
    auto v = TRY(lookup(key, int_name<T>()));
    return to_integer<T>(key, *v);
  }
  template <typename T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  Result<std::optional<T>> opt_integer(std::string_view key) const {
    auto v = TRY(lookup_optional(key, int_name<T>()));
    if (!v) return std::optional<T>{};
    return std::optional<T>(TRY(to_integer<T>(key, *v)));
  }

  // A record of the owning module: `read` turns the JSON value into T or gives the reader's text.
  template <typename T, typename Reader>
  Result<T> record(std::string_view key, Reader&& read) const {
    auto v = TRY(lookup(key, "record"));
    auto r = read(*v);
    if (!r) return fail(wrong_kind(key, r.error()));
    return std::move(*r);
  }

  // The error texts, for handlers that check a value further themselves.
  std::string missing_key(std::string_view key) const;
  std::string wrong_kind(std::string_view key, std::string_view reason) const;

 private:
  // The value under `key`; the missing-key (or bytes-payload) error otherwise. `kind` is what the
  // reader wants, for the record of reads.
  Result<const Json*> lookup(std::string_view key, std::string_view kind) const;
  // Like lookup, but a missing key or null gives nullptr.
  Result<const Json*> lookup_optional(std::string_view key, std::string_view kind) const;
  void note(std::string_view key, std::string_view kind, bool required) const;

  template <typename T>
  Result<T> to_integer(std::string_view key, const Json& v) const {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return fail(wrong_kind(key, out_of_range(v, int_name<T>())));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<int64_t>();
      bool fits = std::is_unsigned_v<T>
                      ? i >= 0 && static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<T>::max())
                      : i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                            i <= static_cast<int64_t>(std::numeric_limits<T>::max());
      if (!fits) return fail(wrong_kind(key, out_of_range(v, int_name<T>())));
      return static_cast<T>(i);
    }
    return fail(wrong_kind(key, wrong_type(v, int_name<T>())));
  }
  template <typename T>
  static std::string int_name() {
    return std::string(std::is_unsigned_v<T> ? "u" : "i") + std::to_string(sizeof(T) * 8);
  }

 public:
  // The reader's descriptions: "invalid type: integer `5`, expected a string" and
  // "invalid value: integer `-1`, expected u32".
  static std::string wrong_type(const Json& value, std::string_view expected);
  static std::string out_of_range(const Json& value, std::string_view expected);

 private:
  std::string command_;
  Json values_;
  std::vector<KeyRead>* reads_ = nullptr;
};

// A handler answers a JSON value (null when it has nothing to say) or one line of text.
using Handler = std::function<Result<Json>(AppState&, const Args&)>;

// The answer of one call; called exactly once per call.
using Reply = std::function<void(Result<Json>)>;

// A handler whose answer comes after it has returned, because it waits for the owner: it starts the
// wait (which holds no worker and no lock) and calls `reply` once, from any thread.
using LaterHandler = std::function<void(AppState&, const Args&, Reply)>;

// One page command as its area exports it from its commands.cpp.
struct CommandRow {
  std::string_view name;  // one of command_names()
  Mode mode;
  std::vector<std::string_view> keys;  // every key the handler reads, in the order it reads them
  Handler handler;
  LaterHandler later = nullptr;  // instead of `handler`; runs where an immediate handler would
};

// One area's rows, under the area's folder name (a literal, like the rows' names).
struct AreaRows {
  std::string_view area;
  std::vector<CommandRow> rows;
};

// A row as the registry holds it: with the area it came from.
struct RegisteredRow {
  CommandRow row;
  std::string_view area;
};

// This library's own rows (state snapshot, settings save, language).
std::vector<CommandRow> command_rows();

// The handlers by name, owned by the state. It holds this library's rows from the start; the desk
// adds every other area's at start-up. Thread-safe.
class CommandRegistry {
 public:
  CommandRegistry();

  // Adds an area's rows; a later row of a name replaces an earlier one. A row whose name is not in
  // the list, or that has neither kind of handler, is refused and named in the error; the others are added.
  Result<void> add(AreaRows rows);
  // Forgets a row (tests).
  void remove(std::string_view name);
  bool has(std::string_view name);
  std::optional<RegisteredRow> find(std::string_view name);
  // Every row, in the order of the name list.
  std::vector<RegisteredRow> rows();

 private:
  Guarded<std::map<std::string, RegisteredRow, std::less<>>> rows_;
};

enum class Dispatched { handled, unknown };

// The text an unknown command is answered with.
std::string not_found_text(std::string_view name);

// The state's registry (held by AppState; here so that a caller needs no more of the state).
CommandRegistry& commands_of(AppState& state);

// The shell's one command handler. Finds `name` in the state's registry; an unknown name, or a
// command of the list whose area has no row yet, is answered "Command <name> not found" at once and
// gives `unknown`. An immediate command runs its handler on the calling thread before this
// returns; a task command is handed to the task pool and this returns at once (its answer,
// argument errors included, arrives later). `reply` is always called exactly once.
// `state` must outlive the call; when it is held by a shared_ptr, a task keeps its own reference.
Dispatched dispatch_command(AppState& state, std::string_view name, Json args, Reply reply);

}  // namespace molvane::app
