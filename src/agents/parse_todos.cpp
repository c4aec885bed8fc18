#include "agents/parse_todos.hpp"

#include "frame/i18n.hpp"

namespace molvane::agents {

namespace {

void log_todos(const TurnState& turn, Json items) {
  Json data = Json::object();
  data["items"] = std::move(items);
  turn.append("todo", "", std::move(data));
}

// Applies the change to the member's list (made a list first when it is none) and logs the result.
void change_and_log(const TurnState& turn, const std::function<void(Json& todos)>& change) {
  // The event is logged only after change_todos has returned, so append never runs inside a change
  // that may hold a lock.
  std::optional<Json> after = turn.sink.change_todos([&](Json& todos) {
    if (!todos.is_array()) todos = Json::array();
    change(todos);
  });
  if (after) log_todos(turn, std::move(*after));
}

// Items made here carry no id, so a later task update never matches them.
Json item(std::string text, std::string status) {
  Json j = Json::object();
  j["text"] = std::move(text);
  j["status"] = std::move(status);
  return j;
}

}  // namespace

Json todo_items_from_input(const Json& input) {
  Json out = Json::array();
  const Json* todos = json_member(input, "todos");
  if (todos && todos->is_array()) {
    for (const auto& e : *todos) {
      const Json* status = json_member(e, "status");
      out.push_back(
          item(json_str(e, "content"), status && status->is_string() ? status->get<std::string>() : "pending"));
    }
    return out;
  }
  const Json* items = json_member(input, "items");
  if (items && items->is_array())
    for (const auto& e : *items)
      out.push_back(item(json_str(e, "text"), json_flag(e, "completed") ? "completed" : "pending"));
  return out;
}

void set_member_todos(const TurnState& turn, const Json& items) {
  change_and_log(turn, [&](Json& todos) { todos = items.is_array() ? items : Json::array(); });
}

// An update for an unknown id adds the item first: status "completed" for task "3" without a
// subject gives "Task #3" (or its Thai form), already completed.
void log_claude_todos(const TurnState& turn, const Json& input, std::string_view task_id) {
  // The task's new name is made outside the change, which may run under a lock.
  const std::string placeholder = tr("งาน", "Task") + " #" + std::string(task_id);
  const bool deleted = json_str(input, "status") == "deleted";
  const Json* status = json_member(input, "status");
  const Json* subject = json_member(input, "subject");
  change_and_log(turn, [&](Json& todos) {
    auto has_id = [&](const Json& e) {
      const Json* id = json_member(e, "id");
      return id && id->is_string() && id->get<std::string>() == task_id;
    };
    // Returns before the insertion below, so deleting an unknown id adds no placeholder.
    if (deleted) {
      Json kept = Json::array();
      for (auto& e : todos)
        if (!has_id(e)) kept.push_back(e);
      todos = std::move(kept);
      return;
    }
    bool found = false;
    for (auto& e : todos) found = found || has_id(e);
    if (!found) {
      Json e = Json::object();
      e["id"] = std::string(task_id);
      e["text"] = placeholder;
      e["status"] = "pending";
      todos.push_back(std::move(e));
    }
    for (auto& e : todos) {
      if (!has_id(e)) continue;
      if (status && status->is_string()) e["status"] = *status;
      if (subject && subject->is_string()) e["text"] = *subject;
    }
  });
}

// The id is the run of digits right after the first '#': "Task #12 created" gives "12", while "#
// 12" adds nothing.
void add_created_task(const TurnState& turn, std::string_view subject, std::string_view result_text) {
  size_t hash = result_text.find('#');
  if (hash == std::string_view::npos) return;
  std::string number;
  for (size_t i = hash + 1; i < result_text.size() && result_text[i] >= '0' && result_text[i] <= '9'; ++i)
    number.push_back(result_text[i]);
  if (number.empty()) return;
  Json e = Json::object();
  e["id"] = number;
  e["text"] = std::string(subject);
  e["status"] = "pending";
  // The item is moved into the list, so this change must run at most once.
  change_and_log(turn, [&](Json& todos) { todos.push_back(std::move(e)); });
}

// A numeric 7 becomes "7", the text form that has_id compares.
std::string task_update_id(const Json& input) {
  const Json* id = json_member(input, "taskId");
  if (id && id->is_string()) return id->get<std::string>();
  return id ? dump_compact(*id) : "null";
}

}  // namespace molvane::agents
