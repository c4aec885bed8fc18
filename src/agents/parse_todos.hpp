#pragma once
// A member's to-do list as the agents report it: whole lists (Claude's TodoWrite, Codex's item
// lists) and Claude's task tools, one "todo" event per change.
#include <string>
#include <string_view>

#include "agents/parse.hpp"
#include "core/json.hpp"

namespace molvane::agents {

// Items {text, status} from a tool input's "todos" (content, status or "pending") or, without
// that, its "items" (text, "completed" when completed is true, else "pending").
Json todo_items_from_input(const Json& input);

// The lists change through the turn's sink (change_todos) and are logged whole as "todo".
// Replaces the member's list with the elements of `items` (empty unless an array) and logs "todo".
void set_member_todos(const TurnState& turn, const Json& items);

// Claude's TaskUpdate: removes ("deleted") or creates and changes the item with that id, then logs.
void log_claude_todos(const TurnState& turn, const Json& input, std::string_view task_id);

// Claude's TaskCreate result: the number after the first "#" becomes an item with the subject.
void add_created_task(const TurnState& turn, std::string_view subject, std::string_view result_text);

// The task id of a TaskUpdate input: taskId as text, else that value as JSON text.
std::string task_update_id(const Json& input);

}  // namespace molvane::agents
