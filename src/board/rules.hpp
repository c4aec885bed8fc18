#pragma once
// The rules by which tasks enter a board, change and leave it, who may do what, when a task is
// ready, and the small readers every writer shares (task references, member references, the
// model choice). They work on a copy of the board the caller holds under its store's lock and never touch the
// file, the lock or the page; a refusal leaves the board exactly as it was given.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/board.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::board {

enum class CallerKind { owner, boss, member };

struct Caller {
  CallerKind kind = CallerKind::owner;
  std::string id;  // the member id; empty for the owner
  // What goes into `by`: "you" for the owner, else the member id.
  std::string name() const { return kind == CallerKind::owner ? "you" : id; }
  static Caller owner() { return {CallerKind::owner, ""}; }
};

// The checked model of a task, its effort and the AI kind it was picked for.
struct ModelChoice {
  std::string model;
  std::string effort;
  std::string model_ai;
};

// The change a caller asks for; an absent field is not given (unlike an empty one).
struct TaskFields {
  std::optional<std::string> title;
  std::optional<std::string> detail;
  std::optional<std::string> status;
  std::optional<std::string> assignee;
  std::optional<std::vector<uint32_t>> deps;
  std::optional<std::string> note;
  std::optional<ModelChoice> model;
  std::optional<std::string> why_model;
  std::optional<std::string> need;
  std::optional<std::vector<std::string>> open_to;
  std::optional<std::vector<std::string>> proof;
  std::optional<bool> pr;
};

// (assignee, task number) pairs, lowest number first.
using ReadyPairs = std::vector<std::pair<std::string, uint32_t>>;
// Task number → assignee of every ready task.
using ReadyTable = std::map<uint32_t, std::string>;

struct Added {
  uint32_t id = 0;
  ReadyPairs ready;
};

inline constexpr size_t max_tasks = 1000;
inline constexpr size_t max_history = 60;

// A task is ready: "todo", assigned, and every task it waits on is on the board and done.
ReadyTable ready_assigned(const std::vector<Task>& tasks);
// The pairs ready now that were not ready with that assignee before; a boss or the owner does not
// hand its own tasks to itself.
ReadyPairs newly_ready(const std::vector<Task>& tasks, const ReadyTable& before, const Caller& caller);

Result<Added> add_task(Board& board, const Caller& caller, const config::Team& team, const TaskFields& fields,
                       uint64_t now);
Result<ReadyPairs> update_task(Board& board, const Caller& caller, const config::Team& team, uint32_t id,
                               const TaskFields& fields, uint64_t now);
// Why update_task would refuse the update, reading the board only.
Result<void> check_task_update(const Board& board, const Caller& caller, const config::Team& team, uint32_t id,
                               const TaskFields& fields);
Result<ReadyPairs> remove_task(Board& board, const Caller& caller, uint32_t id);

// Refuses a task waiting on itself, on a task not on the board, or (for a task on the board) on one
// that already waits on it.
Result<void> check_waits_on(const Board& board, uint32_t own, const std::vector<uint32_t>& deps);
// Whether `start` waits on `target`, directly or further down; `visited` ends circles.
bool waits_on_reaches(const Board& board, uint32_t start, uint32_t target, std::set<uint32_t>& visited);
// The open_to list of a new task: member ids in first-seen order, or ["*"].
Result<std::vector<std::string>> resolve_open_to(const config::Team& team, const std::vector<std::string>& names);
// One task's waits_on in a tool add: numbers, task references and "#N" for the N-th task added
// earlier in the call; what names nothing (a number past 32 bits included) is skipped.
std::vector<uint32_t> read_batch_waits_on(const Json& waits_on, const std::vector<uint32_t>& added);

// ---- references and the model choice

// A task number from a whole non-negative number, or a text like T12, t12, #12, 12 or T+12.
std::optional<uint32_t> parse_task_ref(const Json& value);
// "boss" (any case) or a member's id or name → the member id.
Result<std::string> resolve_member(const config::Team& team, std::string_view ref);
// (model, effort) when `model` or `effort` is a text (an empty one counts).
std::optional<std::pair<std::string, std::string>> read_model_fields(const Json& object);
// Checks a model and effort against what the member's AI offers.
Result<ModelChoice> choose_model(const Json& catalogue, const std::vector<config::Agent>& members,
                                 std::string_view assignee, std::string_view model, std::string_view effort);

// The filled template: the Thai one in Thai, the English one otherwise.
std::string fill_text(std::string_view thai, std::string_view english, const std::vector<std::string>& values);

}  // namespace molvane::board
