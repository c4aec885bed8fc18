#pragma once
// The page's command interface: the table of every command, the typed argument readers with
// their exact error texts, the handler registry and the one dispatcher the shell calls.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {

struct AppState;

// Immediate commands run on the thread that delivers the call; task commands on the task pool.
enum class Mode { immediate, task };

struct CommandEntry {
  std::string_view name;
  std::vector<std::string_view> keys;  // argument keys in the order the handler reads them
  Mode mode;
  std::string_view owner;  // module that owns the handler ("lib", "runner", "board", ...)
};

// Every command the page may call, in the order of their owners.
const std::vector<CommandEntry>& command_table();

// The table entry of exactly `name` (byte for byte, case-sensitive, no trimming); nullptr when
// the name is unknown.
const CommandEntry* find_command(std::string_view name);

// The arguments of one call, read by key. Each reader gives the value or the one-line argument
// error that the page shows. Optional readers give none for a missing key or a null.
class Args {
 public:
  Args(std::string_view command, Json values);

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
  requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)Result<T> integer(std::string_view key) const {
    auto v = TRY(lookup(key));
    return to_integer<T>(key, *v);
  }
  template <typename T>
  requires std::is_integral_v<T> &&
      (!std::is_same_v<T, bool>)Result<std::optional<T>> opt_integer(std::string_view key) const {
    auto v = TRY(lookup_optional(key));
    if (!v) return std::optional<T>{};
    return std::optional<T>(TRY(to_integer<T>(key, *v)));
  }

  // A record of the owning module: `read` turns the JSON value into T or gives the reader's text.
  template <typename T, typename Reader>
  Result<T> record(std::string_view key, Reader&& read) const {
    auto v = TRY(lookup(key));
    auto r = read(*v);
    if (!r) return fail(wrong_kind(key, r.error()));
    return std::move(*r);
  }

  // The error texts, for handlers that check a value further themselves.
  std::string missing_key(std::string_view key) const;
  std::string wrong_kind(std::string_view key, std::string_view reason) const;

 private:
  // The value under `key`; the missing-key (or bytes-payload) error otherwise.
  Result<const Json*> lookup(std::string_view key) const;
  // Like lookup, but a missing key or null gives nullptr.
  Result<const Json*> lookup_optional(std::string_view key) const;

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
};

// A handler answers a JSON value (null when it has nothing to say) or one line of text.
using Handler = std::function<Result<Json>(AppState&, const Args&)>;

// Registers the handler of a command of the table; each module registers its own. False when
// the name is not in the table. A later registration replaces an earlier one.
bool register_command(std::string_view name, Handler handler);
// Forgets a handler (tests).
void unregister_command(std::string_view name);
bool has_handler(std::string_view name);

// The handlers that live in this library (state snapshot, settings save, language); the registry
// holds them from the start.
std::vector<std::pair<std::string_view, Handler>> lib_handlers();

// The answer of one call; called exactly once per call.
using Reply = std::function<void(Result<Json>)>;

enum class Dispatched { handled, unknown };

// The text an unknown command is answered with.
std::string not_found_text(std::string_view name);

// The shell's one command handler. Finds `name` in the table; an unknown name, or a command
// whose owner has not registered a handler, is answered "Command <name> not found" at once and
// gives `unknown`. An immediate command runs its handler on the calling thread before this
// returns; a task command is handed to the task pool and this returns at once (its answer,
// argument errors included, arrives later). `reply` is always called exactly once.
// `state` must outlive the call; when it is held by a shared_ptr, a task keeps its own reference.
Dispatched dispatch_command(AppState& state, std::string_view name, Json args, Reply reply);

}  // namespace molvane::app
