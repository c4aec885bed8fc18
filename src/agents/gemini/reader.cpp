/*
 * Turns Gemini's JSON events into the member's log, live text and token counts. Step updates
 * arrive first and gather answers and usage in TurnState; the closing result falls back on its own
 * response or usage only where the steps left none. GeminiSteps keeps repeated updates of a tool
 * step from logging its call twice. Failures that classify_agent_error recognises are noted on the
 * turn, and others become error events.
 */
#include "agents/gemini/reader.hpp"

#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane::agents {

namespace {

bool is_text(const Json& v) { return v.is_string(); }

std::string without_trailing_space(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// A failure the desk knows is kept for the end of the turn; any other is shown.
void record_failure(TurnState& turn, const std::string& text) {
  if (classify_agent_error(text) != FailureKind::none) {
    note_failure_text(turn, text, std::nullopt);
    return;
  }
  turn.append("error", text);
}

// Setting text_logged keeps the closing result from logging its response as a second answer.
void log_answer(TurnState& turn, const std::string& text) {
  if (is_blank(text)) return;
  turn.replied = true;
  turn.text_logged = true;
  turn.append("text", without_trailing_space(text));
}

// A step may come in several updates: the call is logged at the first one, the result once `over`
// is true. An update that is both first and last logs the two in that order.
void tool_step(TurnState& turn, GeminiSteps& steps, const Json& step, const std::string& key, bool over) {
  const Json& name_value = json_at(step, "tool_name");
  std::string name = is_text(name_value) ? name_value.get<std::string>() : "tool";
  const Json& info = json_at(step, "tool_info");
  const Json& params = json_at(info, "parameters");
  // Reads under this folder are left out of the log entirely, call and result alike.
  if (name == "read_file" && json_str(params, "Path").find("/antigravity-cli/mcp/") != std::string::npos) return;
  // A crew call counts as a reply but gets no tool event.
  if (name == "call_mcp_tool" && json_str(params, "ServerName") == "molvane-crew") {
    turn.replied = true;
    return;
  }
  // insert reports false in `second` for a key already there, so later updates skip the call.
  if (steps.seen.insert(key).second) {
    if (name == "run_command") {
      // Stored under "command", the first key input_summary looks for, so the command line itself
      // becomes the summary.
      log_tool_call(turn, key, "shell", Json::object({{"command", json_at(params, "CommandLine")}}));
    } else if (name == "call_mcp_tool") {
      log_tool_call(turn, key, json_str(params, "ServerName") + "." + json_str(params, "ToolName"),
                    json_at(params, "Arguments"));
    } else {
      log_tool_call(turn, key, name, params);
    }
  }
  if (!over) return;
  const Json& error = json_at(info, "error");
  std::optional<std::string> error_text;
  // The message is found only if error is an object, which makes the indexing below valid. A plain
  // string error is taken as it is.
  if (is_text(json_at(error, "message")))
    error_text = error["message"].get<std::string>();
  else if (is_text(error))
    error_text = error.get<std::string>();
  const Json& output = json_at(info, "output");
  std::string text = error_text ? *error_text : is_text(output) ? output.get<std::string>() : std::string();
  bool failed = error_text.has_value() || json_str(step, "state") == "ERROR";
  // With no error reported, the output's wording decides: "exited with code 2" marks a failure,
  // "exited with code 0" does not.
  if (!failed)
    failed = text.find("exited with code") != std::string::npos && text.find("exited with code 0") == std::string::npos;
  if (text.find("permission check failed") != std::string::npos) {
    // Only the first line of the refusal is kept under the explanation. Without a newline, find
    // gives npos and substr takes the whole text.
    std::string first = text.substr(0, text.find('\n'));
    if (!first.empty() && first.back() == '\r') first.pop_back();
    text = tr("ระดับสิทธิ์ของสมาชิกคนนี้ไม่อนุญาตให้ทำสิ่งนี้ (ปรับได้ที่ตั้งค่าโปรเจกต์)",
              "This member's permission level does not allow this (it can be changed in Project settings)") +
           "\n" + first;
  }
  // Over 8000 characters, the first 6000 and the last 2000 remain.
  turn.append("tool_result", shorten_middle(text, 8000), Json::object({{"id", key}, {"error", failed}}));
}

}  // namespace

void parse_gemini_event(TurnState& turn, GeminiSteps& steps, const Json& line) {
  const Json& event = json_at(line, "event");
  // A line that is no object, or has no text under "event", ends here, as json_at gives null for
  // both.
  if (!event.is_string()) return;
  const std::string kind = event.get<std::string>();
  if (kind == "init") {
    const Json& id = json_at(line, "conversation_id");
    if (id.is_string()) {
      turn.session_id = id.get<std::string>();
      // Handed over as soon as it is known, so a turn that is cut short has already reported its
      // conversation.
      turn.sink.remember_session(turn.member.provider, turn.session_id, turn.account);
    }
  } else if (kind == "error") {
    // The nested message wins over the plain one; with neither, the word "error" stands in.
    const Json& nested = json_at(json_at(line, "error"), "message");
    const Json& plain = json_at(line, "message");
    record_failure(turn, nested.is_string()  ? nested.get<std::string>()
                         : plain.is_string() ? plain.get<std::string>()
                                             : std::string("error"));
  } else if (kind == "result") {
    turn.ended = true;
    const Json& result = json_at(line, "result");
    const Json& usage = json_at(result, "usage");
    // A good answer is whole before its usage, the turn's last record, is added.
    const bool success = json_str(result, "status") == "SUCCESS";
    const Json& response = json_at(result, "response");
    // A transient failure noted earlier no longer matters once the turn has succeeded.
    if (success) turn.first_error.reset();
    if (!turn.text_logged && success && response.is_string()) log_answer(turn, response.get<std::string>());
    // A failure the desk knows is kept before the usage too, so the usage is not taken for an answer.
    const Json& error = json_at(result, "error");
    const std::string failure = success                ? std::string()
                                : error.is_string()    ? error.get<std::string>()
                                : response.is_string() ? response.get<std::string>()
                                                       : std::string("the turn did not finish");
    const bool known = !success && classify_agent_error(failure) != FailureKind::none;
    if (known) note_failure_text(turn, failure, std::nullopt);
    uint64_t input = turn.input_tokens;
    uint64_t output = turn.output_tokens;
    // The result's usage counts only if the steps reported nothing, so the two are not added
    // together. Cache reads count as input: 120 fresh and 80 cached tokens make 200.
    if (input == 0 && output == 0) {
      input = json_count(usage, "input_tokens") + json_count(usage, "cache_read_tokens");
      output = json_count(usage, "output_tokens");
    }
    UsageTotals totals = turn.sink.add_usage(0, input, output);
    Json data = totals.totals.is_object() ? totals.totals : Json::object();
    Json t = Json::object();
    t["input"] = input;
    t["output"] = output;
    t["cost"] = 0.0;
    t["ms"] = turn.now() - turn.started_at;
    t["model"] = trim_unicode(turn.member.model);
    t["ai"] = "gemini";
    data["turn"] = std::move(t);
    turn.append("usage", "", std::move(data));
    // A known failure was already noted above, so only an unknown one is shown here.
    if (!success && !known) turn.append("error", failure);
  } else if (kind == "step_update") {
    const Json& step = json_at(line, "step_update");
    std::string state = json_str(step, "state");
    bool over = state == "ERROR" || state == "DONE";
    // Step 3 gets the key "g3"; a missing index reads as 0 and gives "g0".
    std::string key = "g" + std::to_string(json_count(step, "step_index"));
    std::string type = json_str(step, "step_type");
    if (type == "agent_response") {
      const Json& delta = json_at(step, "text_delta");
      if (delta.is_string()) turn.live_text += delta.get<std::string>();
      // Until the step is over, its pieces only gather in live_text.
      if (!over) return;
      const Json& usage = json_at(step, "usage");
      if (usage.is_object()) {
        // Added up, since a turn can hold several answer steps.
        turn.input_tokens += json_count(usage, "input_tokens") + json_count(usage, "cache_read_tokens");
        turn.output_tokens += json_count(usage, "output_tokens");
      }
      std::string answer = std::move(turn.live_text);
      // A moved-from string has no specified content, so it is cleared before the next answer's
      // pieces are appended.
      turn.live_text.clear();
      log_answer(turn, answer);
    } else if (type == "tool") {
      tool_step(turn, steps, step, key, over);
    }
  }
}

}  // namespace molvane::agents
