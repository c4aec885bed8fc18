/*
 * Turns Codex's JSON records into log entries and state changes for one turn. parse_codex_event
 * picks a handler by record type, and the handlers share the TurnState: a tool call is logged when
 * its item starts, and its result follows under the same id when the item completes. The thread id
 * from "thread.started" has to be stored before "turn.completed", which uses it to work out the
 * turn's tokens. Error texts are first tried as known failures or notices and logged as plain
 * errors only when nothing claims them.
 */
#include "agents/codex/reader.hpp"

#include <cmath>

#include <fmt/format.h>

#include "agents/parse_todos.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane::agents {

namespace {

// A static value, so that `field` can hand out a reference that stays valid when a member is
// absent.
const Json& null_json() {
  static const Json n = nullptr;
  return n;
}

// Giving null rather than failing lets lookups be nested, as in result, then content. A found
// member is a reference into `obj` and must not outlive it.
const Json& field(const Json& obj, std::string_view key) {
  const Json* v = json_member(obj, key);
  return v ? *v : null_json();
}

// The text after the first `marker`, up to a second one when there is one.
std::optional<std::string_view> between_markers(std::string_view text, std::string_view marker) {
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  // Stopping at a second marker keeps a parser from joining the first half of one notice to the
  // second half of another.
  size_t again = rest.find(marker);
  return again == std::string_view::npos ? rest : rest.substr(0, again);
}

// A signed 64-bit integer; absent, fractional or out of range: 0.
int64_t exit_code_of(const Json& item) {
  const Json* v = json_member(item, "exit_code");
  if (!v) return 0;
  // Unsigned values come first because they also count as integers; read directly as int64_t, one
  // above INT64_MAX would turn negative.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return 0;
}

// Crew calls are passed over here, and file changes are not logged until they complete.
void item_started(TurnState& turn, const Json& item, bool crew) {
  std::string type = json_str(item, "type");
  std::string id = json_str(item, "id");
  if (type == "todo_list") {
    set_member_todos(turn, todo_items_from_input(item));
  } else if (type == "web_search") {
    log_tool_call(turn, id, "web_search", Json{{"query", field(item, "query")}});
  } else if (type == "mcp_tool_call" && !crew) {
    log_tool_call(turn, id, json_str(item, "server") + "." + json_str(item, "tool"), field(item, "arguments"));
  } else if (type == "command_execution") {
    log_tool_call(turn, id, "shell", Json{{"command", field(item, "command")}});
  }
}

Json result_data(const std::string& id, bool error) {
  Json data = Json::object();
  data["id"] = id;
  data["error"] = error;
  return data;
}

// The order matters: a known failure is noted first, then a model switch, then cut instructions. A
// switch the sink does not accept goes on to the later checks and can still be logged as an error.
void item_error(TurnState& turn, const Json& item) {
  std::string text = json_str(item, "message", "error");
  if (classify_agent_error(text) != FailureKind::none) {
    note_failure_text(turn, text, std::nullopt);
    return;
  }
  if (auto change = parse_model_change(text); change && turn.sink.note_model_switch(change->first, change->second))
    return;
  if (auto cut = parse_instructions_cut(text)) {
    note_instructions_cut(turn, *cut);
    return;
  }
  turn.append("error", text);
}

void item_completed(TurnState& turn, const Json& item, bool crew) {
  std::string type = json_str(item, "type");
  std::string id = json_str(item, "id");
  if (type == "agent_message") {
    std::string text = json_str(item, "text");
    // A blank message must not set `replied`, or an empty answer would count as a reply.
    if (is_blank(text)) return;
    turn.replied = true;
    turn.append("text", text);
  } else if (type == "reasoning") {
    std::string text = json_str(item, "text");
    if (!is_blank(text)) turn.append("thinking", cut_chars(text, 8000));
  } else if (type == "command_execution") {
    // A missing exit code reads as 0, so such a command is logged as a success.
    int64_t code = exit_code_of(item);
    Json data = result_data(id, code != 0);
    data["exit_code"] = code;
    turn.append("tool_result", shorten_middle(json_str(item, "aggregated_output"), 8000), std::move(data));
  } else if (type == "file_change") {
    const Json& changes = field(item, "changes");
    // The call and its result are both logged now, since item_started writes nothing for a file
    // change.
    log_tool_call(turn, id, "edit", Json{{"changes", changes}},
                  Json{{"input", join(file_change_lines(changes), "\n")}});
    turn.append("tool_result", "", result_data(id, json_str(item, "status") == "failed"));
  } else if (type == "mcp_tool_call") {
    // A call to the crew server counts as the member's reply, and its result is not logged.
    if (crew) {
      turn.replied = true;
      return;
    }
    std::vector<std::string> texts;
    const Json& content = field(field(item, "result"), "content");
    if (content.is_array())
      for (const auto& part : content)
        if (const Json* t = json_member(part, "text"); t && t->is_string()) texts.push_back(t->get<std::string>());
    std::string text = join(texts, "\n");
    const Json& error = field(item, "error");
    // With no text parts, the error's message stands in: an error {"message": "timeout"} and no
    // content logs "timeout" as a failed result.
    if (text.empty()) text = json_str(error, "message");
    bool failed = error.is_object() || json_str(item, "status") == "failed";
    turn.append("tool_result", shorten_middle(text, 8000), result_data(id, failed));
  } else if (type == "web_search") {
    turn.append("tool_result", "", result_data(id, false));
  } else if (type == "todo_list") {
    set_member_todos(turn, todo_items_from_input(item));
  } else if (type == "error") {
    item_error(turn, item);
  }
}

// Reads 1200 as 1200, but a missing, negative or fractional count as 0.
uint64_t whole_count(const Json& usage, std::string_view key) {
  const Json* v = json_member(usage, key);
  return v && v->is_number_unsigned() ? v->get<uint64_t>() : 0;
}

void turn_completed(TurnState& turn, const Json& record) {
  turn.ended = true;
  // A completed turn drops the error kept from earlier in it.
  turn.first_error.reset();
  const Json& usage = field(record, "usage");
  uint64_t thread_in = whole_count(usage, "input_tokens");
  uint64_t thread_out = whole_count(usage, "output_tokens");
  // The sink turns the reported counts into this turn's share, using the thread id; the pair it
  // returns is what gets added and logged below.
  auto [input, output] = turn.sink.codex_turn_tokens(turn.session_id, thread_in, thread_out);
  UsageTotals totals = turn.sink.add_usage(0.0, input, output);

  uint64_t last = whole_count(usage, "last_input_tokens");
  if (last > 0) {
    turn.context_tokens = last;
    turn.sink.set_context(last);
  } else {
    // Without a last-request count, the context is estimated by spreading the input over the tool
    // calls plus one: 60000 tokens with 5 calls give 10000. The added one also prevents a division
    // by zero.
    turn.context_tokens = input / (turn.tool_calls + 1);
    // An estimate of 0 is not sent to the sink, so it does not replace the context set before.
    if (turn.context_tokens >= 1) turn.sink.set_context(turn.context_tokens);
  }

  Json data = std::move(totals.totals);
  Json t = Json::object();
  t["input"] = input;
  t["output"] = output;
  t["cost"] = 0.0;
  // If the clock was set back during the turn, the difference is negative and 0 is logged.
  int64_t ms = turn.now() - turn.started_at;
  t["ms"] = ms > 0 ? static_cast<uint64_t>(ms) : 0;
  t["model"] = trim_unicode(turn.member.model);
  t["ai"] = std::string(config::provider_word(turn.member.provider));
  t["context"] = turn.context_tokens;
  data["turn"] = std::move(t);
  turn.append("usage", "", std::move(data));
}

// Looks for the text in error.message, then in the record's own message, and falls back to "turn
// failed".
void turn_error(TurnState& turn, const Json& record, bool failed) {
  std::string text;
  if (const Json* m = json_member(field(record, "error"), "message"); m && m->is_string())
    text = m->get<std::string>();
  else if (const Json* m2 = json_member(record, "message"); m2 && m2->is_string())
    text = m2->get<std::string>();
  else
    text = "turn failed";
  // A known failure returns before `ended` is set, even for "turn.failed".
  if (classify_agent_error(text) != FailureKind::none) {
    note_failure_text(turn, text, std::nullopt);
    return;
  }
  // Only a plain "error" record can be taken as a model switch; a failed turn must go on to be
  // marked as ended.
  if (!failed)
    if (auto change = parse_model_change(text); change && turn.sink.note_model_switch(change->first, change->second))
      return;
  if (failed) turn.ended = true;
  turn.append("error", text);
}

}  // namespace

void parse_codex_event(TurnState& turn, const Json& record) {
  if (!record.is_object()) return;
  std::string type = json_str(record, "type");
  const Json& item = field(record, "item");
  bool crew = json_str(item, "server") == "crew";
  if (type == "thread.started") {
    const Json* thread = json_member(record, "thread_id");
    if (!thread || !thread->is_string()) return;
    turn.session_id = thread->get<std::string>();
    turn.sink.remember_session(turn.member.provider, turn.session_id, turn.account);
  } else if (type == "item.started") {
    item_started(turn, item, crew);
  } else if (type == "item.updated") {
    // Updates of other item types are ignored, as their content is logged on completion.
    if (json_str(item, "type") == "todo_list") set_member_todos(turn, todo_items_from_input(item));
  } else if (type == "item.completed") {
    item_completed(turn, item, crew);
  } else if (type == "turn.completed") {
    turn_completed(turn, record);
  } else if (type == "turn.failed" || type == "error") {
    turn_error(turn, record, type == "turn.failed");
  }
}

// Takes the notice apart from left to right. "Loaded only 32768 of 50000 bytes from `AGENTS.md`"
// gives loaded 32768, total 50000 and path AGENTS.md; an empty path, an unreadable count or a
// missing piece gives none.
std::optional<InstructionsCut> parse_instructions_cut(std::string_view text) {
  auto rest = between_markers(text, "Loaded only ");
  if (!rest) return std::nullopt;
  size_t of = rest->find(" of ");
  if (of == std::string_view::npos) return std::nullopt;
  std::string_view loaded = trim(rest->substr(0, of));
  std::string_view after = rest->substr(of + 4);
  constexpr std::string_view bytes_from = " bytes from `";
  size_t from = after.find(bytes_from);
  if (from == std::string_view::npos) return std::nullopt;
  std::string_view total = trim(after.substr(0, from));
  std::string_view tail = after.substr(from + bytes_from.size());
  size_t close = tail.find('`');
  if (close == std::string_view::npos || close == 0) return std::nullopt;
  auto n = parse_count(loaded);
  auto m = parse_count(total);
  if (!n || !m || *n >= *m) return std::nullopt;
  return InstructionsCut{*n, *m, std::string(tail.substr(0, close))};
}

void note_instructions_cut(TurnState& turn, const InstructionsCut& cut) {
  // The total is part of the key, so the notice can appear again once the file's size changes.
  std::string key = turn.team + "\n" + cut.path + "\n" + std::to_string(cut.total);
  if (!turn.sink.first_notice(key)) return;
  auto kb = [](uint64_t bytes) { return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0); };
  std::string text =
      tr("สมาชิก ChatGPT อ่าน {path} ได้เพียง {loaded} จาก {total} จึงไม่เห็นส่วนที่เหลือ: ย่อไฟล์ให้สั้นลง "
         "หรือย้ายส่วนที่ยาวไปไว้ในไฟล์ที่เปิดอ่านเมื่อต้องใช้",
         "ChatGPT members read only {loaded} of the {total} of {path}, so they miss the rest: shorten "
         "it, or move long parts to files they open when needed");
  text = replace_all(std::move(text), "{loaded}", kb(cut.loaded));
  text = replace_all(std::move(text), "{total}", kb(cut.total));
  // The path is filled in last, so that a path containing "{total}" is not itself rewritten.
  text = replace_all(std::move(text), "{path}", cut.path);
  Json data = Json::object();
  data["instructions_cut"] = Json{{"loaded", cut.loaded}, {"total", cut.total}, {"path", cut.path}};
  turn.append("info", std::move(text), std::move(data));
}

// From "recorded with model `a` … resuming with `b`" it gives the pair a, b. The second name is
// searched for only after the first one's closing backtick, so the order in the text is fixed.
std::optional<std::pair<std::string, std::string>> parse_model_change(std::string_view text) {
  auto rest = between_markers(text, "recorded with model `");
  if (!rest) return std::nullopt;
  size_t close = rest->find('`');
  if (close == std::string_view::npos) return std::nullopt;
  std::string recorded(rest->substr(0, close));
  std::string_view after = rest->substr(close + 1);
  constexpr std::string_view resuming = "resuming with `";
  size_t at = after.find(resuming);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view tail = after.substr(at + resuming.size());
  size_t end = tail.find('`');
  if (end == std::string_view::npos) return std::nullopt;
  std::string resumed(tail.substr(0, end));
  if (recorded.empty() || resumed.empty() || recorded == resumed) return std::nullopt;
  return std::pair{std::move(recorded), std::move(resumed)};
}

std::vector<std::string> file_change_lines(const Json& changes) {
  std::vector<std::string> lines;
  if (!changes.is_array()) return lines;
  // A change of kind "update" to path "a.cpp" becomes "update a.cpp"; the space stays even when
  // one side is empty.
  for (const auto& change : changes) lines.push_back(json_str(change, "kind") + " " + json_str(change, "path"));
  return lines;
}

}  // namespace molvane::agents
