/*
 * Gives the agents' readers their common tools: sorting failure texts, working out when a limit
 * ends, keeping a turn's state, and reading or shortening JSON. Readers append incoming text to
 * the TurnState buffers and call show_live, which either shows the buffer or marks it held;
 * held_live_due_in and show_held_live then deliver what was held. Failure texts pass through
 * note_failure_text, which uses both the classification and the time parser. The JSON readers
 * answer a missing or mistyped value with null, zero or false.
 */
#include "agents/parse.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "frame/paths.hpp"

namespace molvane::agents {

// ---- classification -----------------------------------------------------------------------------

namespace {

struct PhraseGroup {
  FailureKind kind;
  std::vector<std::string_view> phrases;
};

// The order of the groups decides, as the first match wins: a text with both "exceeded your
// current quota" and "check your plan and billing" is billing, not usage_limit. Phrases must be
// written in lower case because they are searched in lowered text.
const std::vector<PhraseGroup>& phrase_groups() {
  static const std::vector<PhraseGroup> groups = {
      {FailureKind::sign_in,
       {"please run /login", "not logged in", "invalid api key", "invalid x-api-key", "oauth token has expired",
        "authentication_error", "401 unauthorized", "unauthenticated", "not signed in", "please sign in",
        "please log in", "login required", "codex login", "oauth session expired"}},
      {FailureKind::billing,
       {"credit balance is too low", "insufficient_quota", "check your plan and billing", "billing_hard_limit",
        "payment required"}},
      {FailureKind::usage_limit,
       {"usage limit", "limit reached", "hit your limit", "session limit", "weekly limit", "out of credits",
        "exceeded your current quota", "out of extra usage", "quota exceeded", "exhausted your"}},
      {FailureKind::transient,
       {"too many requests",
        "rate limit",
        "rate_limit",
        "resource_exhausted",
        "overloaded",
        "internal server error",
        "api_error",
        "api error: 5",
        "bad gateway",
        "service unavailable",
        "gateway timeout",
        "status 500",
        "status: 500",
        "status 502",
        "status: 502",
        "status 503",
        "status: 503",
        "status 504",
        "status: 504",
        "\"unavailable\"",
        "temporarily unavailable",
        "upstream connect error",
        "econnreset",
        "etimedout",
        "socket hang up",
        "connection reset",
        "connection error",
        "stream disconnected",
        "fetch failed",
        "network error",
        "request timed out"}},
  };
  return groups;
}

}  // namespace

FailureKind classify_agent_error(std::string_view text) {
  // Where unicode_lower gives no value, lowering ASCII alone is enough to match these phrases.
  std::string lower = unicode_lower(text).value_or(ascii_lower(text));
  for (const auto& group : phrase_groups())
    for (auto phrase : group.phrases)
      if (lower.find(phrase) != std::string::npos) return group.kind;
  return FailureKind::none;
}

namespace {

// What the agents answer when the conversation they were asked to continue is not there (Claude's
// own words, then Codex's missing rollout in its two wordings, then the plain ones).
constexpr std::string_view refused_session_phrases[] = {"no conversation found with session id",
                                                        "no rollout found for thread",
                                                        "missing rollout path for thread",
                                                        "no such session",
                                                        "session not found",
                                                        "conversation not found"};

}  // namespace

// Matches anywhere in the text and in any case, so "Error: Session not found" counts.
bool refuses_session(std::string_view text) {
  std::string lower = unicode_lower(text).value_or(ascii_lower(text));
  for (auto phrase : refused_session_phrases)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

bool is_blank(std::string_view text) {
  // Most texts start with a letter: no need to copy them to find out.
  if (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    // A first byte of 0x80 or more may begin a non-ASCII space such as U+00A0, so it is left to
    // the full trim below.
    if (c < 0x80 && !is_unicode_space(c)) return false;
  }
  return trim_unicode(text).empty();
}

// Trimmed before the cut, so leading blanks do not use up the n characters.
std::string trimmed_cut(std::string_view text, size_t n) { return cut_chars(trim_unicode(text), n); }

// ---- "try again at" -----------------------------------------------------------------------------

namespace {

// A small cursor over ASCII text for the two time formats.
struct Cursor {
  // A view only: the string behind it must outlive the cursor.
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  void spaces() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  // Stops after max_digits and leaves the rest: number(1, 2) on "123" gives 12 with "3" still to
  // read. With too few digits it gives none, and the digits it passed stay consumed.
  std::optional<int> number(size_t min_digits, size_t max_digits) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && i - start < max_digits && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    if (i - start < min_digits) return std::nullopt;
    return v;
  }
  // Moves on only when the character matches.
  bool literal(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
};

// "%I:%M %p": hour 1–12, minutes 0–59, AM or PM (any case). Gives the hour 0–23 and minutes.
std::optional<std::pair<int, int>> read_clock(Cursor& c) {
  auto h = c.number(1, 2);
  if (!h || *h < 1 || *h > 12 || !c.literal(':')) return std::nullopt;
  auto m = c.number(1, 2);
  if (!m || *m > 59) return std::nullopt;
  c.spaces();
  // Makes sure two characters are left for the AM or PM mark.
  if (c.i + 2 > c.s.size()) return std::nullopt;
  std::string ampm = ascii_lower(c.s.substr(c.i, 2));
  if (ampm != "am" && ampm != "pm") return std::nullopt;
  c.i += 2;
  // The remainder turns 12 into 0 before the half day is added: 12 AM is 0, 12 PM is 12 and 3 PM
  // is 15.
  int hour = *h % 12 + (ampm == "pm" ? 12 : 0);
  return std::pair{hour, *m};
}

// "%b": an English month name, full or abbreviated, any case; 0–11.
std::optional<int> read_month(Cursor& c) {
  static const std::array<std::string_view, 12> names = {"january",   "february", "march",    "april",
                                                         "may",       "june",     "july",     "august",
                                                         "september", "october",  "november", "december"};
  size_t start = c.i;
  while (c.i < c.s.size() && std::isalpha(static_cast<unsigned char>(c.s[c.i]))) ++c.i;
  std::string word = ascii_lower(c.s.substr(start, c.i - start));
  // A short form has exactly three letters: "sep" matches, "sept" does not.
  for (size_t m = 0; m < names.size(); ++m)
    if (word == names[m] || (word.size() == 3 && names[m].substr(0, 3) == word)) return static_cast<int>(m);
  return std::nullopt;
}

// The earliest instant whose local time is exactly the given fields; none when the local time
// does not exist.
std::optional<int64_t> local_instant(int year, int mon, int day, int hour, int min) {
  std::optional<int64_t> best;
  // When clocks go back, one local time happens twice, so both daylight-saving flags are tried and
  // the smaller instant is kept.
  for (int dst : {1, 0}) {
    struct tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = mon;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_isdst = dst;
    time_t when = mktime(&t);
    if (when == static_cast<time_t>(-1)) continue;
    struct tm back{};
    if (!localtime_r(&when, &back)) continue;
    // mktime moves impossible fields along, 30 February into March for instance, and rewrites t as
    // it does. Converting back and comparing with the arguments rejects such a shift.
    if (back.tm_year != year - 1900 || back.tm_mon != mon || back.tm_mday != day || back.tm_hour != hour ||
        back.tm_min != min)
      continue;
    if (!best || when < *best) best = static_cast<int64_t>(when);
  }
  return best;
}

}  // namespace

// Reads a clock time alone, taken as today, or a month, day, year and clock time, both in the
// local zone. Gives milliseconds since the epoch, or none for other wording, a time that does not
// exist or one not after now_ms.
std::optional<uint64_t> parse_try_again_at(std::string_view text, int64_t now_ms) {
  static constexpr std::string_view phrase = "try again at ";
  // ASCII lowering keeps the byte positions, so `at` is valid in the original text too.
  std::string lower = ascii_lower(text);
  size_t at = lower.find(phrase);
  if (at == std::string::npos) return std::nullopt;
  std::string rest = trim_unicode(text.substr(at + phrase.size()));
  while (!rest.empty() && rest.back() == '.') rest.pop_back();
  rest = trim_unicode(rest);

  // Rounds down for negative times as well: -1 ms gives second -1, where plain division would give
  // 0.
  time_t now_s = static_cast<time_t>(now_ms >= 0 ? now_ms / 1000 : (now_ms - 999) / 1000);
  struct tm today{};
  if (!localtime_r(&now_s, &today)) return std::nullopt;

  std::optional<int64_t> instant;
  Cursor c{rest};
  // done() demands that nothing follows the time; other trailing words send the text to the dated
  // form.
  if (auto clock = read_clock(c); clock && c.done()) {
    instant = local_instant(today.tm_year + 1900, today.tm_mon, today.tm_mday, clock->first, clock->second);
  } else {
    size_t comma = rest.find(',');
    if (comma == std::string::npos) return std::nullopt;
    // Letters just before the comma are dropped, so that "Mar 3rd," reads as "Mar 3,".
    std::string before = rest.substr(0, comma);
    while (!before.empty() && std::isalpha(static_cast<unsigned char>(before.back()))) before.pop_back();
    std::string joined = before + "," + rest.substr(comma + 1);
    Cursor d{joined};
    d.spaces();
    auto month = read_month(d);
    if (!month) return std::nullopt;
    d.spaces();
    auto day = d.number(1, 2);
    if (!day || *day < 1 || *day > 31) return std::nullopt;
    d.spaces();
    if (!d.literal(',')) return std::nullopt;
    d.spaces();
    auto year = d.number(4, 4);
    if (!year) return std::nullopt;
    d.spaces();
    auto time = read_clock(d);
    if (!time || !d.done()) return std::nullopt;
    instant = local_instant(*year, *month, *day, time->first, time->second);
  }
  if (!instant) return std::nullopt;
  int64_t ms = *instant * 1000;
  // A bare clock time that has passed today gives none; it is not moved to tomorrow.
  if (ms <= now_ms || ms < 0) return std::nullopt;
  return static_cast<uint64_t>(ms);
}

// ---- the turn state -----------------------------------------------------------------------------

TurnState::TurnState(std::string team_id, config::Agent turn_member, std::string account_key, ReaderSink& reader_sink)
    : team(std::move(team_id)),
      member(std::move(turn_member)),
      account(std::move(account_key)),
      sink(reader_sink),
      clock(reader_sink.clock()) {
  // The member's stored conversation stands until the agent reports its own id.
  session_id = member.session_id;
  started_at = now();
  // Counting from the start means that live text arriving within the first live_every_ms is held.
  last_delta_at = started_at;
}

uint64_t TurnState::append(std::string_view kind, std::string text, Json data) const {
  return sink.append(kind, std::move(text), std::move(data));
}

namespace {

// Sends the whole buffer, not the latest piece. The held mark is dropped even when the buffer is
// empty, so no further show stays due for a finished block.
void show_live_now(TurnState& turn, std::string_view kind) {
  bool text = kind == "text";
  (text ? turn.text_held : turn.thinking_held) = false;
  const std::string& buffer = text ? turn.live_text : turn.live_thinking;
  // A block already logged (or cleared for the next one) has nothing left to show.
  if (!buffer.empty()) turn.sink.live(kind, buffer);
}

}  // namespace

// last_delta_at is the time of the last show, and both kinds share it: showing text also delays
// thinking. A held piece is not lost, since it is already in the buffer.
void show_live(TurnState& turn, std::string_view kind) {
  int64_t now = turn.now();
  if (now - turn.last_delta_at <= live_every_ms) {
    (kind == "text" ? turn.text_held : turn.thinking_held) = true;
    return;
  }
  turn.last_delta_at = now;
  show_live_now(turn, kind);
}

int64_t held_live_due_in(const TurnState& turn) {
  if (!turn.text_held && !turn.thinking_held) return -1;
  // The extra millisecond matches show_live, which needs strictly more than live_every_ms to pass.
  // If that were 100 and 40 had gone by, the answer would be 61.
  return std::max<int64_t>(0, turn.last_delta_at + live_every_ms + 1 - turn.now());
}

// Does not check the time itself; the caller waits for held_live_due_in first.
void show_held_live(TurnState& turn) {
  if (!turn.text_held && !turn.thinking_held) return;
  turn.last_delta_at = turn.now();
  if (turn.thinking_held) show_live_now(turn, "thinking");
  if (turn.text_held) show_live_now(turn, "text");
}

// A transient failure without a reset time goes to first_error, and the rest go to limit_text,
// where the first one stays with its reset time. Text of kind none would land there too, so
// callers classify it beforehand.
void note_failure_text(TurnState& turn, std::string_view text, std::optional<uint64_t> resets_at) {
  if (!resets_at && classify_agent_error(text) == FailureKind::transient) {
    if (!turn.first_error) turn.first_error = trimmed_cut(text, 300);
    return;
  }
  if (turn.limit_text) return;
  // The time is read from the full text, before the cut to 300 characters could remove it.
  turn.limit_resets_at = resets_at ? resets_at : parse_try_again_at(text, turn.now());
  turn.limit_text = trimmed_cut(text, 300);
}

// ---- shown texts --------------------------------------------------------------------------------

std::string input_summary(const Json& input) {
  if (input.is_object()) {
    // The order of the keys is their rank: with both "path" and "command", the command is shown. A
    // value that is not text is passed over.
    for (auto key : {"command", "file_path", "path", "pattern", "url", "query", "description", "prompt"}) {
      auto it = input.find(key);
      if (it != input.end() && it->is_string()) return cut_chars(it->get<std::string>(), 300);
    }
  }
  return cut_chars(dump_compact(input), 300);
}

// Counts characters, not bytes, so no character is split. With n = 10 it keeps the first 8 and the
// last 2; the marker between them comes on top of n.
std::string shorten_middle(std::string_view text, size_t n) {
  std::u32string s = utf8_decode(text);
  if (s.size() <= n) return std::string(text);
  size_t tail = n / 4;
  size_t head = n - tail;
  std::u32string_view v(s);
  return utf8_encode(v.substr(0, head)) + "\n…\n" + utf8_encode(v.substr(s.size() - tail));
}

// The limit holds for each string on its own, not for the whole value. Keys, numbers and the
// structure stay as they are.
Json shorten_json(const Json& value, size_t n) {
  if (value.is_string()) return Json(cut_chars(value.get<std::string>(), n));
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& e : value) out.push_back(shorten_json(e, n));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = shorten_json(it.value(), n);
    return out;
  }
  return value;
}

void log_tool_call(TurnState& turn, std::string_view id, std::string_view name, const Json& input, const Json& extra) {
  turn.replied = true;
  turn.tool_calls += 1;
  turn.sink.count_tool_call();
  Json data = Json::object();
  data["id"] = std::string(id);
  data["input"] = input_summary(input);
  data["args"] = shorten_json(input, 12000);
  // Copied last, so an extra field named "id", "input" or "args" replaces the one set above.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) data[it.key()] = it.value();
  turn.append("tool", std::string(name), std::move(data));
}

// ---- JSON readers -------------------------------------------------------------------------------

const Json* json_member(const Json& obj, std::string_view key) {
  // The pointer returned leads into obj and holds only while obj lives unchanged.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json& json_at(const Json& obj, std::string_view key) {
  // One shared null stands for a missing value, so lookups can be nested without checks between
  // them.
  static const Json none;
  const Json* v = json_member(obj, key);
  return v ? *v : none;
}

// Fractions, text and negative numbers count as 0: 3.5 and -5 both give 0.
uint64_t json_count_value(const Json& v) {
  if (!v.is_number_integer()) return 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  int64_t n = v.get<int64_t>();
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

uint64_t json_count(const Json& obj, std::string_view key) {
  const Json* v = json_member(obj, key);
  return v ? json_count_value(*v) : 0;
}

bool json_flag(const Json& obj, std::string_view key) {
  const Json* v = json_member(obj, key);
  // Only a JSON true counts; 1 or "true" gives false.
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace molvane::agents
