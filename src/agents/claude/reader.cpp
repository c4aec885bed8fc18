/*
 * Turns Claude's stream-json lines into log entries and TurnState changes, trying the cheapest
 * route first. take_claude_line matches live text pieces byte by byte, then reads assistant, user
 * and stream_event records in place, and parses whole what both routes decline. The handlers are
 * templates, so a JsonView and a parsed record behind JsonRef go through the same code. A fast
 * route has to decline before it changes the log or the live text, or the next route would apply
 * the line twice. Tool ids tie records together: an assistant block stores hidden ids and task
 * subjects that a later tool_result looks up. The result record ends the turn and books its usage.
 */
#include "agents/claude/reader.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "agents/parse_todos.hpp"
#include "core/json_view.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane::agents {

namespace {

// A parsed record seen through the reading calls of a JsonView, so that one handler serves the
// parsed record and the one read straight from its line.
class JsonRef {
 public:
  JsonRef() = default;
  explicit JsonRef(const Json& value) : v_(&value) {}
  bool present() const { return v_ != nullptr; }
  bool is_object() const { return v_ && v_->is_object(); }
  bool is_array() const { return v_ && v_->is_array(); }
  bool is_string() const { return v_ && v_->is_string(); }
  bool is_null() const { return v_ && v_->is_null(); }
  bool is_true() const { return v_ && v_->is_boolean() && v_->get<bool>(); }
  JsonRef member(std::string_view key) const {
    const Json* m = v_ ? json_member(*v_, key) : nullptr;
    return m ? JsonRef(*m) : JsonRef();
  }
  // The results stand in the order of the keys, and the callers' structured bindings go by that
  // order: a key moved in the list without its name swaps values silently.
  template <typename... Keys>
  std::array<JsonRef, sizeof...(Keys)> members(Keys... keys) const {
    return {member(keys)...};
  }
  std::string string() const { return is_string() ? v_->get<std::string>() : std::string(); }
  bool string_is(std::string_view text) const { return is_string() && v_->get_ref<const std::string&>() == text; }
  uint64_t count() const { return v_ ? json_count_value(*v_) : 0; }
  // Copies the whole subtree; an absent member becomes JSON null.
  Json value() const { return v_ ? *v_ : Json(nullptr); }
  template <typename Fn>
  void each(Fn&& fn) const {
    if (is_array())
      for (const auto& e : *v_) fn(JsonRef(e));
  }

 private:
  // Not owned, so the Json must outlive the ref. Null means absent: the reading calls then answer
  // false, empty or zero, which lets lookups be chained without a check at each step.
  const Json* v_ = nullptr;
};

// The readers' defaults (json_str, json_count, json_flag, object_at) for either kind of record.
template <typename R>
std::string str_of(const R& obj, std::string_view key, std::string_view fallback = "") {
  R v = obj.member(key);
  return v.is_string() ? v.string() : std::string(fallback);
}

template <typename R>
uint64_t count_in(const R& obj, std::string_view key) {
  return obj.member(key).count();
}

template <typename R>
std::string str_value(const R& v, std::string_view fallback = "") {
  return v.is_string() ? v.string() : std::string(fallback);
}

// A value of the wrong type becomes an absent record, so reads below it fall back to their
// defaults instead of failing.
template <typename R>
R object_value(const R& v) {
  return v.is_object() ? v : R();
}

template <typename R>
R object_of(const R& obj, std::string_view key) {
  return object_value(obj.member(key));
}

// One static object, so that object_at can return a reference that stays valid when the member is
// missing.
const Json& empty_object() {
  static const Json e = Json::object();
  return e;
}

const Json& object_at(const Json& obj, std::string_view key) {
  const Json* v = json_member(obj, key);
  return v && v->is_object() ? *v : empty_object();
}

bool is_number(const Json* v) { return v && v->is_number(); }

void remember_session(const TurnState& turn) {
  turn.sink.remember_session(turn.member.provider, turn.session_id, turn.account);
}

// Whose record it is: the member's own agent, or a sub-agent it started.
enum class From { member, sub_agent };

// `message` is the record's message object (absent when it has none).
template <typename R>
void handle_assistant(TurnState& turn, const R& message, From from) {
  const bool sub = from == From::sub_agent;
  const auto [usage_v, content, model] = message.members("usage", "content", "model");
  // A sub-agent's usage counts its own conversation, so it must not overwrite the member's context
  // size or cache lifetime.
  if (!sub) {
    const auto [input, cache_read, cache_write, creation_v] = object_value(usage_v).members(
        "input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens", "cache_creation");
    // The context is the whole prompt, cached or not: 12 new tokens, 40000 read from the cache and
    // 3000 written to it make 43012. A sum of zero (no usage given) keeps the last known size.
    uint64_t context = input.count() + cache_read.count() + cache_write.count();
    if (context != 0) turn.context_tokens = context;
    const R creation = object_value(creation_v);
    // The longer lifetime wins when both counts are set; with neither, the earlier value stays.
    // The values are seconds.
    if (count_in(creation, "ephemeral_1h_input_tokens") != 0)
      turn.cache_ttl = 3600;
    else if (count_in(creation, "ephemeral_5m_input_tokens") != 0)
      turn.cache_ttl = 300;
  }
  if (!content.is_array()) return;
  content.each([&](const R& block) {
    const auto [type_v, text_v, thinking_v, name_v, id_v, input_v] =
        block.members("type", "text", "thinking", "name", "id", "input");
    if (type_v.string_is("text") && !sub) {
      std::string text = str_value(text_v);
      // A failure can arrive dressed as a reply, under this model name. It is noted as a failure
      // and not logged as text, so replied stays as it was. The return leaves the lambda, not the
      // handler: the message's next blocks are still read.
      if (model.string_is("<synthetic>") && classify_agent_error(text) != FailureKind::none) {
        note_failure_text(turn, text, std::nullopt);
        return;
      }
      if (is_blank(text)) return;
      turn.replied = true;
      turn.text_logged = true;
      // The block is logged: a piece of it still held back must not reach the page after it.
      turn.live_text.clear();
      turn.text_held = false;
      turn.append("text", std::move(text));
    } else if (type_v.string_is("thinking") && !sub) {
      std::string thinking = str_value(thinking_v);
      // Cleared even when the finished block is blank, so that no held piece outlives its block.
      turn.live_thinking.clear();
      turn.thinking_held = false;
      if (!is_blank(thinking)) turn.append("thinking", cut_chars(thinking, 8000));
    } else if (type_v.string_is("tool_use")) {
      std::string name = str_value(name_v, "tool");
      std::string id = str_value(id_v);
      Json input = input_v.value();
      // These calls stay out of the log. Their ids are kept so that handle_user drops the matching
      // results too, and the call counts as a reply though nothing is shown. The 11 is the length
      // of the prefix.
      if ((name.size() >= 11 && starts_with(name, "mcp__crew__")) || name == "ToolSearch") {
        turn.hidden_tool_ids.insert(id);
        turn.replied = true;
        return;
      }
      Json extra = Json::object();
      extra["sub"] = sub;
      log_tool_call(turn, id, name, input, extra);
      if (name == "TodoWrite") {
        set_member_todos(turn, todo_items_from_input(input));
      } else if (name == "TaskCreate") {
        turn.task_subjects[id] = json_str(input, "subject");
      } else if (name == "TaskUpdate") {
        log_claude_todos(turn, input, task_update_id(input));
      }
    }
  });
}

// `message` is the record's message object (absent when it has none).
template <typename R>
void handle_user(TurnState& turn, const R& message) {
  const R content = message.member("content");
  if (!content.is_array()) return;
  content.each([&](const R& block) {
    const auto [type_v, id_v, body, error_v] = block.members("type", "tool_use_id", "content", "is_error");
    if (str_value(type_v) != "tool_result") return;
    std::string id = str_value(id_v);
    if (turn.hidden_tool_ids.count(id)) return;
    std::string text;
    if (body.is_string()) {
      text = body.string();
    } else if (body.is_array()) {
      // Parts are joined by line ends, and a part without text leaves no gap: "a", an image, "b"
      // give "a\nb". A flag is used rather than a test for empty text, so an empty first part
      // still gets its line end.
      bool first = true;
      body.each([&](const R& part) {
        const R t = part.member("text");
        if (!t.is_string()) return;
        if (!first) text += "\n";
        text += t.string();
        first = false;
      });
    }
    Json data = Json::object();
    data["id"] = id;
    data["error"] = error_v.is_true();
    // Shortened for the log alone; add_created_task below gets the full text.
    turn.append("tool_result", shorten_middle(text, 8000), std::move(data));
    auto subject = turn.task_subjects.find(id);
    if (subject != turn.task_subjects.end()) {
      // The subject is moved out before erase destroys it. The entry serves once, so a repeated
      // result for this id adds no second task.
      std::string s = std::move(subject->second);
      turn.task_subjects.erase(subject);
      add_created_task(turn, s, text);
    }
  });
}

void handle_system(TurnState& turn, const Json& record) {
  std::string subtype = json_str(record, "subtype");
  if (subtype == "init") {
    const Json* session = json_member(record, "session_id");
    if (session && session->is_string()) {
      // Remembered at the start already, so the session is known even if the turn breaks off
      // before its result record.
      turn.session_id = session->get<std::string>();
      remember_session(turn);
    }
    const Json* model = json_member(record, "model");
    if (model && model->is_string()) turn.sink.set_model(model->get<std::string>());
  } else if (subtype == "post_turn_summary") {
    std::string detail = json_str(record, "status_detail");
    if (detail.empty()) return;
    const Json* needs = json_member(record, "needs_action");
    const Json* category = json_member(record, "status_category");
    Json data = Json::object();
    // Missing members are written as null, so the entry has both keys either way.
    data["needs_action"] = needs ? *needs : Json(nullptr);
    data["category"] = category ? *category : Json(nullptr);
    turn.append("summary", detail, std::move(data));
  }
}

// The text for a failed turn without a result text, from the most exact source to the least: the
// listed errors, a known subtype, the bare subtype, then "error". Errors "a", "" and "b" give "a ·
// b"; blank and non-string ones are skipped.
std::string failure_description(const Json& record) {
  const Json* errors = json_member(record, "errors");
  if (errors && errors->is_array()) {
    std::string joined;
    for (const auto& e : *errors) {
      if (!e.is_string() || is_blank(e.get<std::string>())) continue;
      if (!joined.empty()) joined += " · ";
      joined += e.get<std::string>();
    }
    if (!joined.empty()) return cut_chars(joined, 600);
  }
  std::string subtype = json_str(record, "subtype");
  if (subtype == "error_during_execution")
    return tr("รอบนี้จบก่อนได้คำตอบ (ถูกขัดจังหวะ หรือมีบางอย่างผิดพลาดระหว่างทาง): บอกให้ทำต่อ",
              "The turn ended before an answer (it was interrupted, or something failed on the way): tell it to go on");
  if (subtype == "error_max_turns")
    return tr("AI หยุดที่จำนวนขั้นสูงสุดที่หนึ่งรอบทำได้: บอกให้ทำต่อ",
              "The AI stopped at the most steps one turn may take: tell it to go on");
  if (!subtype.empty()) return "error: " + subtype;
  return "error";
}

void handle_result(TurnState& turn, const Json& record) {
  // Set before anything else, since the handler can return early and the reader must close the
  // agent's input in that case too.
  turn.ended = true;
  const Json* session = json_member(record, "session_id");
  if (session && session->is_string()) {
    turn.session_id = session->get<std::string>();
    remember_session(turn);
  }
  const Json& usage = object_at(record, "usage");
  uint64_t cache_read = json_count(usage, "cache_read_input_tokens");
  uint64_t cache_write = json_count(usage, "cache_creation_input_tokens");
  // The input total includes both cache counts: 100 new, 9000 read and 900 written give 10000.
  // This total goes into the cost and the bookings.
  uint64_t input = json_count(usage, "input_tokens") + cache_read + cache_write;
  uint64_t output = json_count(usage, "output_tokens");

  std::string router_model;
  double cost = 0;
  // On OpenRouter the cost comes from the price per million tokens, not from the record: 10000 in
  // at 3 and 500 out at 15 give (30000 + 7500) / 1e6 = 0.0375. Without a known price it stays 0.
  if (turn.account == "openrouter") {
    router_model = "openrouter/" + trim_unicode(turn.member.model);
    std::optional<ModelPrice> price = turn.sink.openrouter_price(router_model);
    if (price)
      cost = (static_cast<double>(input) * price->prompt + static_cast<double>(output) * price->completion) / 1e6;
  } else {
    const Json* total = json_member(record, "total_cost_usd");
    if (is_number(total)) cost = total->get<double>();
  }

  bool is_error = json_flag(record, "is_error");
  std::string result_text = json_str(record, "result");
  bool has_result = !is_blank(result_text);
  std::string failure = has_result ? result_text : failure_description(record);

  // Three outcomes: a recognised failure text is noted as such; another error is kept as transient
  // only for a retryable status; a success withdraws what was noted on the way.
  if (is_error && has_result && classify_agent_error(result_text) != FailureKind::none) {
    note_failure_text(turn, result_text, std::nullopt);
  } else if (is_error) {
    const Json* status = json_member(record, "api_error_status");
    bool retryable = false;
    if (status && status->is_number_integer()) {
      // Capped before the cast, so that a huge unsigned value cannot turn negative; 100000 still
      // lies outside the retryable range.
      int64_t code = status->is_number_unsigned()
                         ? static_cast<int64_t>(std::min<uint64_t>(status->get<uint64_t>(), 100000))
                         : status->get<int64_t>();
      retryable = code == 429 || (code >= 500 && code <= 599);
    }
    // The first error is kept; a later one does not replace it.
    if (retryable && !turn.first_error) turn.first_error = trimmed_cut(failure, 300);
  } else {
    turn.first_error.reset();
    // A normal end shows that the announced limit did not stop the turn, so it is lifted. A limit
    // that did not come from a rate event stays.
    if (turn.limit_from_rate_event) {
      turn.limit_text.reset();
      turn.limit_resets_at.reset();
    }
  }
  // A turn with a noted limit or transient error ends here: no spend or usage is booked, and
  // neither a usage nor an error entry is logged.
  if (turn.limit_text || turn.first_error) return;

  if (turn.account == "openrouter") turn.sink.add_openrouter_spend(router_model, input, output);
  UsageTotals totals = turn.sink.add_usage(cost, input, output);
  // Refers into totals. The next line moves only the totals member away, so the model name stays
  // readable.
  const std::string& model_shown = totals.model;
  Json data = std::move(totals.totals);
  Json t = Json::object();
  t["input"] = input;
  t["output"] = output;
  // JSON has no infinity or NaN, so such a cost is written as null.
  t["cost"] = std::isfinite(cost) ? Json(cost) : Json(nullptr);
  int64_t ms = turn.now() - turn.started_at;
  // A clock set back during the turn would give a negative time; it counts as 0.
  t["ms"] = ms > 0 ? static_cast<uint64_t>(ms) : 0;
  t["context"] = turn.context_tokens;
  t["cache_read"] = cache_read;
  t["cache_write"] = cache_write;
  if (turn.cache_ttl != 0) t["cache_ttl"] = turn.cache_ttl;
  t["model"] = model_shown.empty() ? trim_unicode(turn.member.model) : model_shown;
  t["ai"] = "claude";
  data["turn"] = std::move(t);
  if (turn.context_tokens != 0) turn.sink.set_context(turn.context_tokens);
  turn.append("usage", "", std::move(data));

  const TurnStop stop = turn.sink.stop();
  // An error after a stop request is the effect of that stop, so it is not logged as an error. A
  // stop by the owner gets an info entry, any other stop none here.
  if (stop != TurnStop::none && is_error) {
    if (stop == TurnStop::by_owner) {
      Json d = Json::object();
      d["stopped"] = true;
      turn.append("info", tr("หยุดตามคำสั่งเจ้าของ", "Stopped at the owner's request"), std::move(d));
    }
  } else if (is_error) {
    turn.append("error", failure);
  }
}

enum class DeltaKind { text, thinking };

// A piece of live text: added to the block under way and shown (show_live).
void take_delta(TurnState& turn, DeltaKind kind, std::string_view piece) {
  (kind == DeltaKind::text ? turn.live_text : turn.live_thinking) += piece;
  show_live(turn, kind == DeltaKind::text ? "text" : "thinking");
}

// `event` is the record's event object (absent when it has none).
template <typename R>
void handle_stream_event(TurnState& turn, const R& event) {
  std::string type = str_of(event, "type");
  if (type == "content_block_start") {
    std::string block = str_of(object_of(event, "content_block"), "type");
    // A new block clears the buffer of its own kind alone; the start of a tool call touches
    // neither.
    if (block == "text") turn.live_text.clear();
    if (block == "thinking") turn.live_thinking.clear();
  } else if (type == "content_block_delta") {
    const R delta = object_of(event, "delta");
    std::string kind = str_of(delta, "type");
    if (kind == "thinking_delta")
      take_delta(turn, DeltaKind::thinking, str_of(delta, "thinking"));
    else if (kind == "text_delta")
      take_delta(turn, DeltaKind::text, str_of(delta, "text"));
  }
}

// The records of the member's work, the common ones (assistant, user, stream_event); false for any
// other type.
template <typename R>
bool take_work_record(TurnState& turn, const R& record) {
  const auto [type_v, parent, message, event] = record.members("type", "parent_tool_use_id", "message", "event");
  // A sub-agent's record names the tool call that started it.
  bool sub = parent.present() && !parent.is_null();
  if (type_v.string_is("assistant")) {
    handle_assistant(turn, object_value(message), sub ? From::sub_agent : From::member);
  } else if (type_v.string_is("user")) {
    handle_user(turn, object_value(message));
  } else if (type_v.string_is("stream_event")) {
    // A sub-agent's event is dropped here but still counts as taken.
    if (!sub) handle_stream_event(turn, object_value(event));
  } else {
    return false;
  }
  // True tells that the type was recognised, even if its handler found nothing to use, so the
  // caller does not parse the line again.
  return true;
}

// The end of the JSON string that starts at `open` (its closing quote), or npos.
size_t string_end(std::string_view s, size_t open) {
  for (size_t i = open + 1; i < s.size(); ++i) {
    // The character after a backslash is skipped, so an escaped quote does not end the string: for
    // "a\"b" opened at 0 the result is 5, not 3. A backslash at the very end runs past the text
    // and gives npos.
    if (s[i] == '\\')
      ++i;
    else if (s[i] == '"')
      return i;
  }
  return std::string_view::npos;
}

}  // namespace

// Takes a live piece without parsing the record. It needs this exact key order and no spaces; any
// other layout returns false and goes the slower way. Every refusal comes before take_delta, so a
// declined line has changed nothing.
bool take_claude_delta_line(TurnState& turn, std::string_view line) {
  constexpr std::string_view head = R"({"type":"stream_event","event":{"type":"content_block_delta","index":)";
  if (!line.starts_with(head)) return false;
  size_t at = head.size();
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  // The block's index is skipped unread, since the live buffers are kept per kind and not per
  // block.
  std::string_view rest = line.substr(at);
  constexpr std::string_view text_head = R"(,"delta":{"type":"text_delta","text":)";
  constexpr std::string_view thinking_head = R"(,"delta":{"type":"thinking_delta","thinking":)";
  DeltaKind kind;
  if (rest.starts_with(text_head)) {
    kind = DeltaKind::text;
    at += text_head.size();
  } else if (rest.starts_with(thinking_head)) {
    kind = DeltaKind::thinking;
    at += thinking_head.size();
  } else {
    return false;
  }
  if (at >= line.size() || line[at] != '"') return false;
  size_t close = string_end(line, at);
  if (close == std::string_view::npos) return false;
  std::string_view tail = line.substr(close + 1);
  // Only the member's own stream shows; a sub-agent's (or anything unusual) takes the full path.
  if (!tail.starts_with("}}") || !tail.ends_with("}")) return false;
  constexpr std::string_view parent_key = R"("parent_tool_use_id":)";
  // A missing key or a null value means the member's own stream. A second occurrence is declined,
  // because a plain search cannot tell which one belongs to the record itself.
  if (size_t parent = tail.find(parent_key); parent != std::string_view::npos) {
    size_t value = parent + parent_key.size();
    if (tail.substr(value, 4) != "null" || tail.find(parent_key, value) != std::string_view::npos) return false;
  }
  std::string_view raw = line.substr(at + 1, close - at - 1);
  // Without a backslash the bytes between the quotes are already the text, so the piece needs no
  // decoding.
  if (raw.find('\\') == std::string_view::npos) {
    take_delta(turn, kind, raw);
    return true;
  }
  // The slice keeps both quotes, which makes it a complete JSON value that the parser can unescape
  // by itself.
  auto decoded = parse_json(line.substr(at, close - at + 1));
  if (!decoded || !decoded->is_string()) return false;
  take_delta(turn, kind, decoded->get_ref<const std::string&>());
  return true;
}

bool take_claude_record_line(TurnState& turn, std::string_view line, Utf8 utf8) {
  // A cheap look at the head first: system, result and rate-limit records (a few a turn), and
  // anything written in another order, take the full path.
  constexpr std::string_view head = R"({"type":")";
  if (!line.starts_with(head)) return false;
  std::string_view type = line.substr(head.size());
  if (!type.starts_with(R"(assistant")") && !type.starts_with(R"(user")") && !type.starts_with(R"(stream_event")"))
    return false;
  // The check and the view share turn.json_index, so both must get the same line, in this order,
  // with no other use of the index between them. The view reads from the line's own bytes, which
  // must stay in place until the handler returns.
  if (!json_readable_in_place(line, &turn.json_index, utf8)) return false;
  return take_work_record(turn, JsonView::of(line, &turn.json_index));
}

void take_claude_line(TurnState& turn, std::string_view line, Utf8 utf8) {
  if (take_claude_delta_line(turn, line) || take_claude_record_line(turn, line, utf8)) return;
  // A line that does not parse is dropped without a trace in the turn.
  if (auto value = parse_json(line)) parse_claude_event(turn, *value);
}

// Gives no window unless the info has a text status and a limit type, since the type is the
// window's name.
std::optional<QuotaWindow> claude_limit_window(const Json& info) {
  if (!info.is_object()) return std::nullopt;
  const Json* status = json_member(info, "status");
  if (!status || !status->is_string()) return std::nullopt;
  std::string kind = json_str(info, "rateLimitType");
  if (kind.empty()) return std::nullopt;
  QuotaWindow w;
  w.kind = kind;
  const Json* v = json_member(info, "utilization");
  // The threshold passed stands in when no exact use is given; with neither number, used keeps its
  // default.
  if (!is_number(v)) v = json_member(info, "surpassedThreshold");
  if (is_number(v)) {
    double used = v->get<double>();
    // Values up to 1 are read as fractions: 0.87 becomes 87 and 1 becomes 100, while 45 stays 45.
    if (used <= 1) used *= 100;
    w.used = std::clamp(used, 0.0, 100.0);
  }
  // Any status but "allowed" warns, a rejection included.
  w.warning = status->get<std::string>() != "allowed";
  w.resets_at = json_count(info, "resetsAt") * 1000;
  return w;
}

void claude_rate_limit_event(TurnState& turn, const Json& record) {
  const Json& info = object_at(record, "rate_limit_info");
  auto window = claude_limit_window(info);
  const Json* overage = json_member(info, "isUsingOverage");
  // A known overage flag is worth saving even without a window, so the list may be empty. Without
  // the flag a window is needed, and nullopt marks the flag as unknown.
  if (overage && overage->is_boolean()) {
    std::vector<QuotaWindow> windows;
    if (window) windows.push_back(*window);
    turn.sink.save_quota("claude", turn.account, std::move(windows), overage->get<bool>());
  } else if (window) {
    turn.sink.save_quota("claude", turn.account, {*window}, std::nullopt);
  }
  // The quota is saved above whatever the status; from here on it is about a refusal. A missing
  // status reads as allowed.
  if (json_str(info, "status", "allowed") != "rejected") return;
  std::string overage_status = json_str(info, "overageStatus");
  // A used-up window does not fail the turn while overage covers it. The prefix test also accepts
  // longer statuses that begin with "allowed".
  if ((overage && overage->is_boolean() && overage->get<bool>()) ||
      (overage_status.size() >= 7 && starts_with(overage_status, "allowed")))
    return;
  std::optional<uint64_t> resets;
  const Json* at = json_member(info, "resetsAt");
  // A missing or negative time leaves resets empty, so that it is not taken for a reset at time 0.
  if (at && (at->is_number_unsigned() || (at->is_number_integer() && at->get<int64_t>() >= 0)))
    resets = json_count(info, "resetsAt") * 1000;
  std::string text =
      tr("Claude: โควต้าหมดแล้ว", "Claude: quota used up") + " (" +
      (json_str(info, "rateLimitType").empty() ? std::string("limit") : json_str(info, "rateLimitType")) + ")";
  bool was_empty = !turn.limit_text;
  note_failure_text(turn, text, resets);
  // True when no limit was noted before this event and one is now. handle_result reads it to
  // decide whether a successful end may lift the limit.
  turn.limit_from_rate_event = was_empty && turn.limit_text.has_value();
}

void parse_claude_event(TurnState& turn, const Json& record) {
  if (!record.is_object()) return;
  // Work records come here too, when their key order or layout kept them off the fast routes.
  // Types that match nothing below are ignored.
  if (take_work_record(turn, JsonRef(record))) return;
  std::string type = json_str(record, "type");
  if (type == "system") {
    handle_system(turn, record);
  } else if (type == "result") {
    handle_result(turn, record);
  } else if (type == "rate_limit_event") {
    claude_rate_limit_event(turn, record);
  }
}

}  // namespace molvane::agents
