/*
 * Writes the plain-text report a team reads to choose a model for a task. serve_models copies the
 * team out of the config, then adds in turn the models per provider with the members on it, the
 * plan's quota windows, today's tokens, the tasks in progress and the recently finished ones. The
 * small helpers each form one label or line and leave out parts that are empty. The text is Thai
 * or English; `en` is read once and passed down to the helpers that build their text by hand,
 * while the others call tr.
 */
#include "providers/models_tool.hpp"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "app/facts.hpp"
#include "board/board.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "providers/catalogue.hpp"
#include "providers/quota.hpp"
#include "providers/usage.hpp"
#include "runner/limits.hpp"

namespace molvane::providers {

namespace {

// A word not listed here comes back unchanged, so a new provider still shows under its own word.
std::string plan_name(std::string_view word) {
  if (word == "claude") return "Claude";
  if (word == "codex") return "ChatGPT";
  if (word == "gemini") return "Gemini";
  return std::string(word);
}

// Takes the list by value, as it removes entries from it. Dropping the empty ones first means no
// separator is left dangling: {"opus", ""} gives "opus".
std::string joined_nonempty(std::vector<std::string> parts, std::string_view sep) {
  std::erase_if(parts, [](const std::string& s) { return s.empty(); });
  return join(parts, sep);
}

// Gives "Ann (opus·high)", "Ann (high)" without a model, and plain "Ann" with neither.
std::string member_label(const config::Agent& a) {
  std::string extra = joined_nonempty({a.model, a.effort}, "·");
  return extra.empty() ? a.name : a.name + " (" + extra + ")";
}

// An entry with id "m1", label "M One", tier 2 and efforts low and high gives "  - m1 [tier 2]: M
// One · effort: low, high". A tier that is negative or not a whole number is left out, as are
// efforts that aren't strings.
std::string model_line(const Json& e) {
  std::string tier;
  if (auto it = e.find("tier");
      it != e.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0)))
    tier = " [tier " + std::to_string(it->get<int64_t>()) + "]";
  std::vector<std::string> efforts;
  if (auto it = e.find("efforts"); it != e.end() && it->is_array())
    for (auto& x : *it)
      if (x.is_string()) efforts.push_back(x.get<std::string>());
  std::string effort = efforts.empty() ? "" : " · effort: " + join(efforts, ", ");
  return "  - " + json_str(e, "id") + tier + ": " + json_str(e, "label") + effort;
}

std::string ai_label(std::string_view word, const std::string& model, const std::string& effort) {
  return joined_nonempty({runner::provider_display(word), model, effort}, " ");
}

// Gives the weekday and time in the computer's own time zone, such as "Tue 09:05", with the
// milliseconds dropped. A time that can't be converted gives an empty text.
std::string local_time_text(uint64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) return "";
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return fmt::format("{} {:02}:{:02}", days[tm.tm_wday % 7], tm.tm_hour, tm.tm_min);
}

std::string task_line(bool en, uint32_t id, const std::string& title, const std::string& who, const std::string& ai,
                      uint32_t turns, uint64_t tokens, uint32_t fails) {
  // Cut by characters, not bytes, so a Thai title is not split inside a letter. A title of 60
  // stays whole; one of 61 keeps its first 60 and gains "…".
  std::string shown = char_count(title) > 60 ? first_chars(title, 60) + "…" : title;
  std::string failed = fails == 0 ? "" : (en ? ", checks failed " : ", ตรวจไม่ผ่าน ") + std::to_string(fails) + "×";
  // Reads like "- T7 Fix login — Ann · Claude opus → 3 turns, 13k tokens, checks failed 2×" for
  // 12,500 tokens and two failures.
  return en ? fmt::format("- T{} {} — {} · {} → {} turns, {} tokens{}", id, shown, who, ai, turns, short_tokens(tokens),
                          failed)
            : fmt::format("- T{} {} — {} · {} → {} รอบ, {} โทเค็น{}", id, shown, who, ai, turns, short_tokens(tokens),
                          failed);
}

std::string window_text(bool en, const Window& w) {
  std::string name = w.kind == "five_hour"          ? tr("ช่วง 5 ชั่วโมง", "5-hour window")
                     : w.kind == "seven_day"        ? tr("ช่วงรายสัปดาห์", "weekly window")
                     : w.kind == "seven_day_opus"   ? tr("ช่วงรายสัปดาห์ของ Opus", "weekly Opus window")
                     : w.kind == "seven_day_sonnet" ? tr("ช่วงรายสัปดาห์ของ Sonnet", "weekly Sonnet window")
                                                    : w.kind;
  // A known figure wins over the warning flag, and a known 0 still shows as "0% used". The figure
  // is already a percentage: 41.6 shows as "42% used".
  std::string used = w.used      ? (en ? fmt::format("{:.0f}% used", *w.used) : fmt::format("ใช้ไป {:.0f}%", *w.used))
                     : w.warning ? tr("ใกล้หมดแล้ว", "nearly used up")
                                 : tr("ไม่มีคำเตือน", "no warning");
  // A reset time of 0 stands for none, so nothing is added.
  std::string reset = w.resets_at ? (en ? ", starts again " : ", เริ่มใหม่ ") + local_time_text(w.resets_at) : "";
  return name + " " + used + reset;
}

}  // namespace

// Thousands are rounded to the nearest by adding 500 before the division: 1,499 gives "1k" and
// 1,500 gives "2k". From a million on there is one decimal, so 1,234,567 gives "1.2M".
std::string short_tokens(uint64_t n) {
  if (n <= 999) return std::to_string(n);
  if (n < 1'000'000) return std::to_string((n + 500) / 1000) + "k";
  return fmt::format("{:.1f}M", static_cast<double>(n) / 1'000'000.0);
}

Result<std::string> serve_models(app::AppState& state, const std::string& team_id) {
  std::optional<config::Team> team;
  {
    // The team is copied so the lock can go at the end of this block; building the catalogue and
    // the rest of the report then runs without holding the config.
    auto cfg = facts_of(state).config.lock();
    if (const auto* t = config::find_team(cfg->teams, team_id)) team = *t;
  }
  if (!team) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
  bool en = not_thai();
  Json catalogue = model_catalogue(state);
  std::string out =
      tr("โมเดลที่ทีมใช้ได้ (เลือกให้งานด้วย crew → tasks: model, effort, why_model · tier สูงเก่งกว่าและใช้โควตามากกว่า):",
         "Models the team can run (choose one for a task with crew → tasks: model, effort, why_model · a "
         "higher tier is more capable and uses more quota):");
  // The fixed order keeps the report's sections in the same place each time. A provider without a
  // member in the team is skipped, models and all, so the list offers only what a member could
  // run.
  for (std::string word : {"claude", "codex", "gemini", "opencode"}) {
    std::vector<std::string> labels;
    for (auto& a : team->agents)
      if (config::provider_word(a.provider) == word) labels.push_back(member_label(a));
    if (labels.empty()) continue;
    std::vector<std::string> lines;
    // A provider that is missing from the catalogue or isn't a list leaves `lines` empty, and the
    // report then says its models are not known.
    if (auto it = catalogue.find(word); it != catalogue.end() && it->is_array())
      for (auto& e : *it)
        if (e.is_object()) lines.push_back(model_line(e));
    std::string models = lines.empty() ? tr("  (ไม่ทราบรายการโมเดลของบัญชีนี้)", "  (this account's models are not known)")
                                       : join(lines, "\n");
    out += "\n- " + runner::provider_display(word) + " — " + tr("สมาชิก:", "members:") + " " + join(labels, ", ") +
           "\n" + models;
  }
  std::vector<std::string> plan;
  // Reads the quotas as stored and starts no fetch, so the figures can be older than the report.
  for (auto& q : load_quotas(state)) {
    std::vector<std::string> parts;
    for (auto& w : q.windows) parts.push_back(window_text(en, w));
    if (q.extra)
      parts.push_back(
          tr("เกินแผนแล้วยังใช้ต่อด้วยเครดิตที่จ่ายเงิน (มีค่าใช้จ่าย)", "past the plan, paid credits carry on (costs money)"));
    plan.push_back("- " + plan_name(q.provider) + (q.account.empty() ? "" : " (" + q.account + ")") + ": " +
                   join(parts, " · "));
  }
  out += "\n\n" +
         tr("แผนของเจ้าของ (ตามที่เครื่องมือ AI รายงานล่าสุด):", "The owner's plan (as the AI tools last reported it):") +
         "\n" + (plan.empty() ? tr("- ยังไม่มีรายงาน", "- nothing reported yet") : join(plan, "\n"));
  std::string used = short_tokens(tokens_used_today(state, team->id));
  // A daily budget of 0 means none is set, and only the tokens used are shown.
  std::string budget = team->budget_day == 0 ? ""
                       : en                  ? " of a " + short_tokens(team->budget_day) + " daily budget"
                                             : " จากงบรายวัน " + short_tokens(team->budget_day);
  out += en ? "\nThis project today: " + used + " tokens" + budget : "\nโปรเจกต์นี้วันนี้: " + used + " โทเค็น" + budget;
  auto board = board::current_board(state, team->id);
  auto who = [&](const std::string& id) {
    // Falls back to the id, so a task of a member who has left or has no name still shows whose it
    // was.
    auto* m = config::find_member(team->agents, id);
    return m && !m->name.empty() ? m->name : id;
  };
  std::vector<std::string> doing;
  for (auto& t : board.tasks) {
    // A task without a turn has used nothing yet and would tell the reader nothing about cost.
    if (t.status != "doing" || t.turns == 0) continue;
    auto* m = config::find_member(team->agents, t.assignee);
    std::string word = m ? std::string(config::provider_word(m->provider)) : "";
    // The task's own choice counts only when it was made for the provider its assignee has now. A
    // model picked for claude is passed over once the task sits with a codex member, and the
    // member's settings are shown. Model and effort come from the same side, so the two are never
    // mixed.
    bool own = t.model_ai == word && (!t.model.empty() || !t.effort.empty());
    std::string model = own ? t.model : m ? m->model : "";
    std::string effort = own ? t.effort : m ? m->effort : "";
    doing.push_back(
        task_line(en, t.id, t.title, who(t.assignee), ai_label(word, model, effort), t.turns, t.tokens, t.fails));
  }
  if (!doing.empty()) out += "\n\n" + tr("กำลังทำ (ใช้ไปแล้ว):", "In progress (used so far):") + "\n" + join(doing, "\n");
  std::vector<std::string> done;
  // Walks back from the end of the history: with 20 entries it takes indexes 19 down to 5. The
  // size test comes first, so the unsigned subtraction below can't wrap on a short or empty
  // history.
  for (size_t i = 0; i < board.history.size() && i < 15; ++i) {
    auto& f = board.history[board.history.size() - 1 - i];
    done.push_back(
        task_line(en, f.id, f.title, who(f.member), ai_label(f.ai, f.model, f.effort), f.turns, f.tokens, f.fails));
  }
  if (!done.empty())
    out += "\n\n" + tr("เสร็จล่าสุด (โมเดลที่ใช้ → สิ่งที่ใช้ไป):", "Recently finished (the model it ran on → what it took):") +
           "\n" + join(done, "\n");
  return out;
}

}  // namespace molvane::providers
