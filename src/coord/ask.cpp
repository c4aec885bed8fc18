/*
 * Puts question sets in front of the owner and holds the asking thread until the set is answered
 * or skipped, or its time limit or a stop ends the wait. ask_owner_and_wait stores each set in the
 * shared questions table with a reply function that feeds a Channel of its own. answer_question
 * and mark_question_skipped take the entry out under the table's lock, so a set is settled once,
 * and then send on that channel. Flags on the entry decide whether the asker's thread or the
 * settling thread logs the outcome, and whether the answers also go to the member as an owner's
 * message. The serve functions and ask_turn_question wrap this wait for their callers.
 */
#include "coord/ask.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <limits>

#include "app/commands.hpp"
#include "config/config.hpp"
#include "coord/state.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/thread_safety.hpp"
#include "frame/i18n.hpp"
#include "runner/events.hpp"
#include "runner/log.hpp"
#include "runner/send.hpp"

namespace molvane::coord {

using app::AppState;

namespace {

// Trims before cutting, so leading blanks do not use up the limit.
std::string clean(std::string_view text, size_t max) { return cut_chars(trim_unicode(text), max); }

// The text of a field that may be given as an object's key or as the element itself.
std::string text_of(const Json& element, std::string_view key) {
  if (element.is_object()) return json_opt_str(element, key).value_or("");
  if (element.is_string()) return element.get<std::string>();
  return "";
}

// The limit of 8 counts kept options, not given ones: ten options of which three have blank labels
// leave seven. Anything but an array gives an empty array, so readers of a normalised question can
// rely on the type.
Json normalize_options(const Json& options) {
  Json out = Json::array();
  if (!options.is_array()) return out;
  for (const auto& option : options) {
    if (out.size() >= 8) break;
    std::string label = trim_unicode(text_of(option, "label"));
    if (label.empty()) continue;
    Json kept = Json::object();
    kept["label"] = cut_chars(label, 160);
    kept["description"] = clean(json_opt_str(option, "description").value_or(""), 400);
    out.push_back(std::move(kept));
  }
  return out;
}

// The result says whether the key held a boolean, not what the boolean was. Without one, `out`
// keeps the value the caller gave it.
bool flag_of(const Json& element, std::string_view key, bool& out) {
  if (!element.is_object()) return false;
  auto it = element.find(key);
  if (it == element.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

std::string first_question_text(const Json& record) {
  const Json* questions = record.is_object() && record.contains("questions") ? &record["questions"] : nullptr;
  if (!questions || !questions->is_array() || questions->empty()) return "";
  return json_str((*questions)[0], "question");
}

// One question set's reply: the answers (an array) or the skip signal (null). Sending never blocks.
struct Channel {
  // Guards the message alone. The asker waits on the channel while another thread sends, and
  // neither needs the questions table's lock for it.
  Mutex mutex;
  std::condition_variable_any cv;
  std::optional<Json> message GUARDED_BY(mutex);
  std::stop_source wake;  // stopped when a message arrives, so a clock wait ends at once

  void send(const Json& value) {
    {
      MutexLock g(mutex);
      // The first message wins. A closing signal that comes after an answer, for example, is
      // dropped and the answer stands.
      if (message) return;
      message = value;
    }
    // The message is stored before the wake, so a waiter roused by either signal finds it when it
    // looks.
    wake.request_stop();
    cv.notify_all();
  }
  bool has() {
    MutexLock g(mutex);
    return message.has_value();
  }
  // Waits without a limit; none when the stop came first.
  std::optional<Json> wait(std::stop_token stop) {
    MutexLock lock(mutex);
    // The predicate is tested even when the stop has been requested, so a message that is already
    // there is returned rather than lost to the stop.
    cv.wait(lock.unique(), stop, [this]() REQUIRES(mutex) { return message.has_value(); });
    return message;
  }
};

void log_question(AppState& state, const std::string& team, const std::string& agent, const std::string& text,
                  Json data) {
  runner::append_event(state, team, agent, "question", text, std::move(data));
}

// The pending, answered and skipped events share this shape, and the id ties an outcome to the
// question it settles.
Json state_data(const std::string& id, std::string_view word) {
  Json data = Json::object();
  data["id"] = id;
  data["state"] = std::string(word);
  return data;
}

// The signal that ends a wait because the desk closes: no answer, nothing logged.
const char* const closing_signal = "closing";

// Turns the channel's message into the asker's result and logs it on the asker's thread. A caller
// that returns without coming here must leave log_outcome set on the entry if a later settlement
// is to be logged.
AskOutcome outcome_of(AppState& state, const std::string& id, const std::string& team, const std::string& agent,
                      const std::string& text, const Json& message) {
  if (message.is_string() && message.get<std::string>() == closing_signal) return {AskResult::skipped, {}};
  if (message.is_array()) {
    AskOutcome out{AskResult::answered, {}};
    // An element that is not text becomes an empty answer instead of being left out, so answer i
    // still belongs to question i.
    for (const auto& a : message) out.answers.push_back(a.is_string() ? a.get<std::string>() : "");
    Json data = state_data(id, "answered");
    data["answers"] = message;
    log_question(state, team, agent, text, std::move(data));
    return out;
  }
  log_question(state, team, agent, text, state_data(id, "skipped"));
  return {AskResult::skipped, {}};
}

std::string join_answers(const std::vector<std::string>& answers) { return join(answers, " · "); }

// Takes a set off the owner's list without an outcome; nothing when it was settled meanwhile, or
// when the member's turn ended first (its answer then reaches the member as the owner's words).
void withdraw_question(AppState& state, const std::string& id) {
  // Tells whether this call removed the entry. If not, the owner's list has not changed and there
  // is nothing to announce.
  bool taken = false;
  {
    auto table = coord::state_of(state).questions.lock();
    auto it = table->find(id);
    if (it != table->end() && it->second.turn_ended) {
      it->second.log_outcome = true;  // nobody is left to log it when it is settled
    } else if (it != table->end()) {
      table->erase(it);
      taken = true;
    }
  }
  if (!taken) return;
  // Runs after the block above has released the table, because emit_questions takes the same lock.
  emit_questions(state);
  runner::tell(state, runner::WaitingChanged{runner::WaitingAlert::recount});
}

// The outside chat may answer a set of exactly one question that offers options, by its buttons.
runner::NoticeReply question_reply(const std::string& id, const Json& questions) {
  // An empty reply means the notice carries no buttons' worth of options. Two questions, or one
  // question without options, end up here.
  if (!questions.is_array() || questions.size() != 1) return {};
  auto options = questions[0].find("options");
  if (options == questions[0].end() || !options->is_array() || options->empty()) return {};
  runner::NoticeReply reply{.kind = runner::NoticeReply::Kind::question, .id = id};
  // Labels keep the order of the options, so a position in the reply is the same position in the
  // question.
  for (const auto& o : *options) reply.options.push_back(json_str(o, "label"));
  return reply;
}

}  // namespace

// Returns a copy so that the caller can go on using the project after the configuration lock is
// released.
std::optional<config::Team> team_copy(AppState& state, const std::string& team) {
  auto cfg = facts_of(state).config.lock();
  const auto* t = config::find_team(cfg->teams, team);
  if (!t) return std::nullopt;
  return *t;
}

std::string member_name(const config::Team& team, const std::string& id) {
  const auto* m = config::find_member(team.agents, id);
  return m ? m->name : "";
}

void notify_owner(AppState& state, const std::string& title, const std::string& body, runner::NoticeReply reply,
                  runner::NoticePage page) {
  runner::tell(state, runner::OwnerNotice{title, body, std::move(reply), std::move(page)});
}

// Refuses the whole set or keeps every element, in the given order. serve_native_ask depends on
// this when it pairs answers with the raw input by index.
Result<Json> check_questions(const Json& body) {
  const Json* given = body.is_object() && body.contains("questions") ? &body["questions"] : nullptr;
  if (!given || !given->is_array() || given->empty())
    return fail(tr("ต้องมีคำถามอย่างน้อย 1 ข้อ ใน questions", "questions needs at least one question"));
  // Too many questions are refused, unlike too many options, which are cut: a dropped question
  // would leave the asker without an answer it expects.
  if (given->size() > 6)
    return fail(tr("ถามได้ครั้งละไม่เกิน 6 ข้อ: รวมหรือเลือกเฉพาะข้อที่ต้องรู้ก่อน",
                   "At most 6 questions at a time: merge them or ask only what you must know first"));
  Json out = Json::array();
  for (const auto& element : *given) {
    std::string text = trim_unicode(text_of(element, "question"));
    if (text.empty()) return fail(tr("คำถามแต่ละข้อต้องมีข้อความใน question", "Each question needs its text in question"));
    bool multi = false;
    // multiSelect decides whenever it is a boolean, even when false; multi is read only otherwise.
    // So {"multiSelect": false, "multi": true} gives false.
    if (!flag_of(element, "multiSelect", multi)) flag_of(element, "multi", multi);
    Json q = Json::object();
    q["question"] = cut_chars(text, 1200);
    q["header"] = clean(element.is_object() ? json_opt_str(element, "header").value_or("") : "", 40);
    // Missing options are passed on as null, which normalize_options turns into an empty array.
    q["options"] = normalize_options(element.is_object() && element.contains("options") ? element["options"] : Json());
    q["multi"] = multi;
    out.push_back(std::move(q));
  }
  return out;
}

AskOutcome ask_owner_and_wait(AppState& state, const std::string& team, const std::string& agent, const Json& questions,
                              AskOptions options) {
  std::string id = random_uuid();
  std::erase(id, '-');  // the chat buttons carry ids as 32 hexadecimal digits
  Json record = Json::object();
  record["id"] = id;
  record["team"] = team;
  record["agent"] = agent;
  record["questions"] = questions;
  // A clock before zero is raised to zero, since casting a negative number to unsigned would give
  // a huge timestamp and sort the set last.
  record["ts"] = static_cast<uint64_t>(std::max<int64_t>(0, facts_of(state).clock->now_ms()));
  Json pending = state_data(id, "pending");
  pending["questions"] = questions;
  // The extras are copied after the fixed keys, so an extra of the same name replaces the fixed
  // one. That matters for "questions" in the record, because answer_question counts the expected
  // answers there.
  if (options.extras.is_object())
    for (const auto& [key, value] : options.extras.items()) {
      record[key] = value;
      pending[key] = value;
    }

  // Shared with the reply function in the table. After a timeout the entry outlives this call, and
  // a late answer must still find a live channel even though nobody reads it.
  auto channel = std::make_shared<Channel>();
  {
    coord::PendingQuestion entry;
    entry.team = team;
    entry.agent = agent;
    entry.record = record;
    entry.asked_by_program = options.asked_by_program;
    entry.from_final_text = options.from_final_text;
    entry.reply = [channel](const Json& message) { channel->send(message); };
    // The set is registered before it is logged, emitted or announced, so an owner who answers at
    // once finds the entry. The lock lasts for this statement only, which leaves emit_questions
    // free to take it below.
    coord::state_of(state).questions.lock()->emplace(id, std::move(entry));
  }
  const std::string text = first_question_text(record);
  log_question(state, team, agent, text, std::move(pending));
  emit_questions(state);

  std::string title, name;
  {
    // The names are copied out in this block so the notice is sent without the configuration lock.
    // They stay empty when the project or the member is not found.
    auto cfg = facts_of(state).config.lock();
    if (const auto* t = config::find_team(cfg->teams, team)) {
      title = t->name;
      if (const auto* m = config::find_member(t->agents, agent)) name = m->name;
    }
  }
  notify_owner(state, title, name + " " + tr("ถามคุณ", "asks you") + ": " + text, question_reply(id, questions),
               {.key = "sayAsksYou", .values = {{"name", name}, {"text", text}}, .team = team, .question = id});
  runner::tell(state, runner::WaitingChanged{runner::WaitingAlert::new_item});

  // Either stop ends the wait; `ended` says so to the clock's wait and the channel's.
  std::stop_source ended;
  // A stop callback runs at once if the stop was already requested, so a call that starts with a
  // closed connection does not block. `ended` is declared before the callbacks that refer to it
  // and is therefore destroyed after them.
  std::stop_callback on_stop(options.stop, [&ended] { ended.request_stop(); });
  std::stop_callback on_hang_up(options.hang_up, [&ended] { ended.request_stop(); });
  // This stops `wake` without any message having arrived, which is why the loop below tests both
  // the channel and `end`.
  std::stop_callback on_end(ended.get_token(), [channel] { channel->wake.request_stop(); });
  const std::stop_token end = ended.get_token();
  std::optional<int64_t> deadline;
  if (options.wait_limit_s) {
    int64_t now = facts_of(state).clock->monotonic_ms();
    uint64_t limit = *options.wait_limit_s;
    // Checks that now + limit * 1000 fits in a signed 64-bit number. At 5000 ms a limit of 600
    // gives a deadline of 605000; a limit too large to fit leaves no deadline, and the wait is
    // then unlimited.
    if (limit <= static_cast<uint64_t>((std::numeric_limits<int64_t>::max() - std::max<int64_t>(now, 0)) / 1000))
      deadline = now + static_cast<int64_t>(limit) * 1000;
  }
  if (deadline) {
    // The time left is worked out afresh each round, so a clock wait that returns early just goes
    // round again. A limit of 0 leaves the loop at once, and the set still stays with the owner.
    while (!channel->has() && !end.stop_requested()) {
      int64_t left = *deadline - facts_of(state).clock->monotonic_ms();
      if (left <= 0) break;
      facts_of(state).clock->wait_ms(left, channel->wake.get_token());
    }
    if (!channel->has() && !end.stop_requested()) {
      // The table settles the race between the limit and the owner. If the entry is still here,
      // the flags are set under the same lock that answer_question needs to take it, so a later
      // answer is sure to see them.
      auto table = coord::state_of(state).questions.lock();
      auto it = table->find(id);
      if (it != table->end()) {
        // From here on nobody reads the channel: the answer has to travel as an owner's message,
        // and the settling thread has to log it.
        it->second.answer_as_message = true;
        it->second.log_outcome = true;
        return {AskResult::timed_out, {}};
      }
      // An answer or a skip took the set just now: its message is, or will be, on the channel.
    }
  }
  // Reached without a deadline, after a message or a stop, or when the entry was taken at the last
  // moment. In that last case the message may still be on its way, so this waits for it.
  auto message = channel->wait(end);
  if (!message) {
    // The asker hung up: the set must not stay in front of the owner for a call nobody waits on.
    if (options.hang_up.stop_requested()) withdraw_question(state, id);
    return {AskResult::skipped, {}};  // the desk is ending, or the asker has gone
  }
  return outcome_of(state, id, team, agent, text, *message);
}

// Copies the records under the lock and sorts them after releasing it.
Json pending_questions(AppState& state) {
  std::vector<Json> records;
  {
    auto table = coord::state_of(state).questions.lock();
    for (const auto& [id, q] : *table) records.push_back(q.record);
  }
  auto ts = [](const Json& r) {
    auto it = r.find("ts");
    return it != r.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  // Sets with the same timestamp keep the table's order, and a record without a numeric one counts
  // as 0 and comes first.
  std::stable_sort(records.begin(), records.end(), [&](const Json& a, const Json& b) { return ts(a) < ts(b); });
  Json out = Json::array();
  for (auto& r : records) out.push_back(std::move(r));
  return out;
}

// Sends the whole list each time, not a change to it. It locks the questions table, so a caller
// must have released that lock.
void emit_questions(AppState& state) { app::emit(state, "questions", pending_questions(state)); }

// Checks and claims the set in one locked step, then does the logging, sending and waking with the
// lock released. A set already settled elsewhere counts as success, so a repeated answer is
// harmless.
Result<void> answer_question(AppState& state, const std::string& id, const std::vector<std::string>& answers) {
  coord::PendingQuestion entry;
  std::vector<std::string> cleaned;
  {
    auto table = coord::state_of(state).questions.lock();
    auto it = table->find(id);
    if (it == table->end()) return ok();
    const Json& record = it->second.record;
    size_t count = record.contains("questions") && record["questions"].is_array() ? record["questions"].size() : 0;
    for (const auto& a : answers) cleaned.push_back(cut_chars(trim_unicode(a), 4000));
    // Blank answers are judged after trimming: for two questions, "yes" and "  " are refused. The
    // entry is still in the table at that point, so the owner can send again.
    bool complete = cleaned.size() == count &&
                    std::none_of(cleaned.begin(), cleaned.end(), [](const std::string& a) { return a.empty(); });
    if (!complete) return fail(tr("ตอบให้ครบทุกข้อก่อนส่ง", "Answer every question before sending"));
    // Moving the entry out and erasing it under one lock means that of two answers arriving
    // together, one gets the set and the other finds no id. `record` refers into the entry and
    // must not be used after this.
    entry = std::move(it->second);
    table->erase(it);
  }
  Json answer_list = Json::array();
  for (const auto& a : cleaned) answer_list.push_back(a);
  // Set when the asker has stopped waiting. Otherwise outcome_of logs the answer on the asker's
  // thread, and logging here as well would record it twice.
  if (entry.log_outcome) {
    Json data = state_data(id, "answered");
    data["answers"] = answer_list;
    log_question(state, entry.team, entry.agent, first_question_text(entry.record), std::move(data));
  }
  // The asker no longer holds the member's turn: the answers reach the member as the owner's words.
  // A set the program asked itself hands its answer on by itself, whenever the turn ended.
  if (entry.answer_as_message || (entry.turn_ended && !entry.asked_by_program)) {
    std::vector<std::string> texts;
    for (const auto& q : entry.record["questions"])
      if (auto t = json_opt_str(q, "question")) texts.push_back(*t);
    std::string message;
    // A single answer is sent bare, as the owner would type it. Several become lines such as
    // "Which port? → 8080", since the member could not tell otherwise which answer belongs where.
    if (texts.size() == 1) {
      message = cleaned.front();
    } else {
      std::vector<std::string> lines;
      for (size_t i = 0; i < texts.size() && i < cleaned.size(); ++i) lines.push_back(texts[i] + " → " + cleaned[i]);
      message = join(lines, "\n");
    }
    runner::send_owner_message(state, entry.team, entry.agent, std::move(message), {});
  }
  // Called after a timeout too; the message then stays unread on a channel that the reply function
  // keeps alive.
  if (entry.reply) entry.reply(answer_list);
  emit_questions(state);
  runner::tell(state, runner::WaitingChanged{runner::WaitingAlert::recount});
  return ok();
}

// Claims the set as answer_question does, but sends the member no message, even when the turn has
// ended or the limit has passed. A waiting asker learns of the skip through the null reply.
void mark_question_skipped(AppState& state, const std::string& id) {
  coord::PendingQuestion entry;
  {
    auto table = coord::state_of(state).questions.lock();
    auto it = table->find(id);
    if (it == table->end()) return;
    entry = std::move(it->second);
    table->erase(it);
  }
  if (entry.log_outcome)
    log_question(state, entry.team, entry.agent, first_question_text(entry.record), state_data(id, "skipped"));
  if (entry.reply) entry.reply(Json(nullptr));
  emit_questions(state);
  runner::tell(state, runner::WaitingChanged{runner::WaitingAlert::recount});
}

void end_question_waits(AppState& state) {
  // The reply functions are copied under the lock and called after it, so waking askers never
  // happens while the table is held. The entries themselves stay in the table.
  std::vector<std::function<void(const Json&)>> replies;
  {
    auto table = coord::state_of(state).questions.lock();
    for (const auto& [id, q] : *table)
      if (q.reply) replies.push_back(q.reply);
  }
  for (auto& reply : replies) reply(Json(closing_signal));
}

// An unknown project gives false, so its questions go to the owner.
bool must_ask_boss(AppState& state, std::string_view team, std::string_view agent) {
  auto cfg = facts_of(state).config.lock();
  const auto* t = config::find_team(cfg->teams, team);
  return t && !config::may_act_as_boss(*t, agent);
}

uint64_t ask_wait_limit(const RunMode& mode) {
  std::string_view text = mode.ask_wait_s ? std::string_view(*mode.ask_wait_s) : std::string_view();
  // from_chars does not accept a leading plus, so one is removed here. "+45" gives 45, while
  // "++45" and "-5" fail the digit test and give 600.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 600;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still be too large for 64 bits; from_chars reports that as an error and the
  // default applies.
  if (ec != std::errc() || end != text.data() + text.size()) return 600;
  return value;
}

namespace {

std::string ask_boss_text() {
  return tr(
      "ถาม boss แทน: ส่งคำถามด้วย crew → message_teammate (to: \"boss\") บอกว่าต้องตัดสินใจเรื่องอะไร ตัวเลือกที่เห็น "
      "และผลของแต่ละทาง แล้วทำส่วนที่ไม่ต้องรอคำตอบต่อไป boss จะตอบเอง หรือถามเจ้าของให้แล้วส่งคำตอบกลับมา",
      "Ask the boss instead: send your question with crew → message_teammate (to: \"boss\"), saying what needs "
      "deciding, the choices you see and what each would mean, then carry on with what does not depend on it. "
      "The boss answers you, or asks the owner and passes the answer on.");
}

std::string not_answered_text() {
  return tr("เจ้าของยังไม่ตอบคำถามนี้ ทำส่วนที่ไม่ต้องรอคำตอบต่อไป แล้วบอกในข้อความตอบของคุณว่ายังต้องการคำตอบเรื่องใด",
            "The owner did not answer this. Go on with what does not depend on it, and say in your reply what still "
            "needs an answer.");
}

// The refusing counterpart of the "allow" object that serve_native_ask builds; the message carries
// the reason back to the member.
Json deny(const std::string& message) {
  Json out = Json::object();
  out["behavior"] = "deny";
  out["message"] = message;
  return out;
}

}  // namespace

Result<std::string> serve_ask(AppState& state, const std::string& team, const std::string& agent, const Json& body,
                              std::stop_token hang_up) {
  // Being sent to the boss is an ordinary result with instructions in it, whereas a malformed
  // question set comes back as an error.
  if (must_ask_boss(state, team, agent)) return ask_boss_text();
  Json questions = TRY(check_questions(body));
  auto outcome = ask_owner_and_wait(state, team, agent, questions,
                                    {.wait_limit_s = ask_wait_limit(facts_of(state).run_mode), .hang_up = hang_up});
  switch (outcome.result) {
    case AskResult::answered: {
      std::string text = tr("คำตอบจากเจ้าของ:", "The owner's answers:");
      // Numbers the normalised questions from 1, giving "1. Which port?" with "→ 8080" on the line
      // below. The double bound keeps the index valid in both lists.
      for (size_t i = 0; i < questions.size() && i < outcome.answers.size(); ++i)
        text += "\n" + std::to_string(i + 1) + ". " + questions[i]["question"].get<std::string>() + "\n   → " +
                outcome.answers[i];
      return text;
    }
    // Covers a closed connection and the closing desk as well as the owner's own skip, since all
    // three come back as skipped.
    case AskResult::skipped:
      return not_answered_text();
    case AskResult::timed_out:
      break;
  }
  return tr(
      "เจ้าของยังไม่ได้ตอบ คำถามยังขึ้นเป็นหน้าต่างรอเจ้าของอยู่ ไม่ต้องรอในรอบนี้: ทำและวางงานส่วนที่ไม่ต้องรอคำตอบนี้ให้ทีมต่อ "
      "แล้วจบรอบ คำตอบจะมาถึงคุณเป็นข้อความจากเจ้าของเมื่อเจ้าของตอบ",
      "The owner has not answered yet; the question stays in front of them as a window. Do not wait in this "
      "turn: do, and put on the board, the work that does not wait for this answer, so the team goes on; then "
      "end your turn. The answer comes to you as the owner's message when they answer");
}

// Sets no wait limit, so timed_out cannot occur and the call lasts until the set is settled, the
// desk closes or the connection does. Whatever is not an answer becomes a denial.
Json serve_native_ask(AppState& state, const std::string& team, const std::string& agent, const Json& input,
                      std::stop_token hang_up) {
  if (must_ask_boss(state, team, agent)) return deny(ask_boss_text());
  auto questions = check_questions(input);
  if (!questions) return deny(questions.error());
  auto outcome = ask_owner_and_wait(state, team, agent, *questions, {.hang_up = hang_up});
  if (outcome.result != AskResult::answered) return deny(not_answered_text());
  Json answers = Json::object();
  // The keys come from the input as given, not from the trimmed and cut copy, so the caller finds
  // its own question text again. Indexes agree because check_questions dropped nothing.
  const Json& given = input["questions"];
  for (size_t i = 0; i < given.size() && i < outcome.answers.size(); ++i)
    answers[json_str(given[i], "question")] = outcome.answers[i];
  // Starts from a copy of the input, so its other fields go back unchanged and only "answers" is
  // set.
  Json updated = input;
  updated["answers"] = std::move(answers);
  Json out = Json::object();
  out["behavior"] = "allow";
  out["updatedInput"] = std::move(updated);
  return out;
}

// Goes through check_questions like any other set, so a blank text ends the call quietly. There is
// no time limit: the thread stays here until the owner settles the set or a stop comes.
void ask_turn_question(AppState& state, const std::string& team, const std::string& agent, const std::string& text,
                       std::stop_token stop) {
  std::string name;
  {
    auto cfg = facts_of(state).config.lock();
    if (const auto* t = config::find_team(cfg->teams, team))
      if (const auto* m = config::find_member(t->agents, agent)) name = m->name;
  }
  Json body = Json::object();
  body["questions"] = Json::array({Json{{"question", text}, {"header", name}}});
  auto questions = check_questions(body);
  if (!questions) return;
  auto outcome = ask_owner_and_wait(state, team, agent, *questions,
                                    {.asked_by_program = true, .from_final_text = true, .stop = stop});
  // This is where a set asked by the program reaches the member. answer_question leaves such sets
  // out of its turn-ended branch, or the member would get the same answer twice.
  if (outcome.result == AskResult::answered)
    runner::send_owner_message(state, team, agent, join_answers(outcome.answers), {});
}

// The ids are a snapshot: one may be settled before the caller uses it, which answering and
// skipping both accept as nothing to do.
std::vector<std::string> open_questions_of(AppState& state, const std::string& team, const std::string& agent) {
  std::vector<std::string> out;
  auto questions = coord::state_of(state).questions.lock();
  for (auto& [id, question] : *questions)
    if (question.team == team && question.agent == agent && !question.asked_by_program) out.push_back(id);
  return out;
}

// The mark changes what happens later: an answer is then also sent as the owner's message, unless
// the program asked the set, and a hang-up no longer withdraws it.
void mark_questions_turn_ended(AppState& state, const std::string& team, const std::string& agent) {
  auto questions = coord::state_of(state).questions.lock();
  for (auto& [id, q] : *questions)
    if (q.team == team && q.agent == agent && !q.from_final_text) q.turn_ended = true;
}

// Counts sets asked by the program too, unlike open_questions_of.
bool project_has_questions(AppState& state, const std::string& team) {
  auto questions = coord::state_of(state).questions.lock();
  for (auto& [id, question] : *questions)
    if (question.team == team) return true;
  return false;
}

std::vector<Json> question_records(AppState& state) {
  std::vector<Json> out;
  auto questions = coord::state_of(state).questions.lock();
  for (const auto& [id, q] : *questions) out.push_back(q.record);
  return out;
}

// Both rows return null on success, also for an id that is no longer open. Errors come from the
// arguments or from an incomplete set of answers.
std::vector<app::CommandRow> ask_command_rows() {
  return {
      {"answer_question",
       app::Mode::immediate,
       {"id", "answers"},
       [](AppState& state, const app::Args& args) -> Result<Json> {
         std::string id = TRY(args.text("id"));
         auto answers = TRY(args.texts("answers"));
         TRY(answer_question(state, id, answers));
         return Json(nullptr);
       }},
      {"skip_question",
       app::Mode::immediate,
       {"id"},
       [](AppState& state, const app::Args& args) -> Result<Json> {
         std::string id = TRY(args.text("id"));
         mark_question_skipped(state, id);
         return Json(nullptr);
       }},
  };
}

}  // namespace molvane::coord
