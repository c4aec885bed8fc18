/*
 * Puts a proposal before the owner and turns the answer into the text the proposing agent reads
 * next. serve_plan checks the request and fills a Proposal with its wording; run_proposal writes
 * the document into the project folder, asks the owner, waits, adds the decision to the document
 * and, on approval, sends the tasks to the board. The document is written before the question, so
 * that the card can name the file. A project without a folder, or a failed write, does not stop
 * the proposal: it goes on without a file.
 */
#include "coord/plan.hpp"
#include "app/state.hpp"

#include <time.h>

#include <cerrno>
#include <fstream>

#include "config/config.hpp"
#include "coord/ask.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"

namespace molvane::coord {

using app::AppState;

// A missing field gives "", as does one of blanks only, so callers need just one emptiness check.
// Blanks are trimmed before the cut and do not use up the limit.
std::string proposal_text(const Json& obj, std::string_view key, size_t max) {
  return cut_chars(trim_unicode(json_opt_str(obj, key).value_or("")), max);
}

namespace {

// The milliseconds are dropped and the time is shown in the machine's time zone. The two formats
// used here need 10 and 16 characters, well within the buffer; strftime returns 0 for a text that
// does not fit, which would give an empty string.
std::string local_format(int64_t ms, const char* format) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm parts{};
  localtime_r(&secs, &parts);
  char out[32];
  size_t n = strftime(out, sizeof out, format, &parts);
  return std::string(out, n);
}

}  // namespace

// Creates the folders on the way and overwrites the file directly, without a temporary file and
// rename.
Result<void> write_in_place(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(errno_text(errno));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Without the flush, a write error could stay hidden in the buffer until the destructor, after
  // the check below.
  out.flush();
  if (!out) return fail(errno_text(errno));
  return ok();
}

std::string local_date(int64_t ms) { return local_format(ms, "%Y-%m-%d"); }
std::string local_minute(int64_t ms) { return local_format(ms, "%Y-%m-%d %H:%M"); }

std::string proposal_file_name(std::string_view title, std::string_view date) {
  // Falls back to lowering ASCII letters only when unicode_lower gives no result.
  std::string lower = unicode_lower(title).value_or(ascii_lower(title));
  std::string dashed;
  // Each character other than an ASCII letter or digit becomes a dash, and empty pieces are
  // dropped: "Add Login & OAuth 2!" ends as "add-login-oauth-2". A title all in Thai leaves no
  // pieces and gets "plan", as does one under three characters, such as "Go".
  for (char32_t c : utf8_decode(lower)) {
    bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    dashed.push_back(keep ? static_cast<char>(c) : '-');
  }
  std::vector<std::string> pieces;
  for (auto& p : split(dashed, '-'))
    if (!p.empty()) pieces.push_back(p);
  // The text is pure ASCII by now, so cutting by bytes splits no character. The cut may fall right
  // after a dash, which the loop below takes off.
  std::string slug_text = join(pieces, "-").substr(0, 48);
  if (slug_text.size() < 3) {
    slug_text = "plan";
  } else {
    while (!slug_text.empty() && slug_text.back() == '-') slug_text.pop_back();
  }
  return std::string(date) + "-" + slug_text + ".md";
}

// Writes a Markdown checklist, for example "- [ ] Build the form (mia)". Anything but a filled
// array gives "", so a plan without tasks has no such heading.
std::string tasks_section(const Json& tasks) {
  if (!tasks.is_array() || tasks.empty()) return "";
  std::string out = "\n## " + tr("งาน", "Tasks") + "\n\n";
  for (const auto& t : tasks) {
    out += "- [ ] " + trim_unicode(json_opt_str(t, "title").value_or(""));
    std::string assignee = trim_unicode(json_opt_str(t, "assignee").value_or(""));
    if (!assignee.empty()) out += " (" + assignee + ")";
    out += "\n";
    std::string detail = trim_unicode(json_opt_str(t, "detail").value_or(""));
    // Each line of the detail is indented by two blanks to keep it inside its list item.
    if (!detail.empty()) out += "  " + replace_all(detail, "\n", "\n  ") + "\n";
  }
  return out;
}

std::string plan_document(std::string_view title, std::string_view proposer, std::string_view date,
                          std::string_view plan, const Json& tasks) {
  std::string out = "# " + std::string(title) + "\n\n_" + tr("เสนอโดย", "Proposed by") + " " + std::string(proposer) +
                    " · " + std::string(date) + "_\n\n" + trim_unicode(plan) + "\n";
  return out + tasks_section(tasks);
}

// Missing tasks, or tasks that are not an array, count as an empty list. One task without a title
// refuses the whole list, and the tasks come back as they were sent, neither trimmed nor cut.
Result<Json> proposal_tasks(const Json& body, size_t max, std::string too_many, std::string no_title) {
  Json tasks = body.is_object() && body.contains("tasks") && body["tasks"].is_array() ? body["tasks"] : Json::array();
  if (tasks.size() > max) return fail(std::move(too_many));
  for (const auto& t : tasks)
    if (trim_unicode(json_opt_str(t, "title").value_or("")).empty()) return fail(std::move(no_title));
  return tasks;
}

// Makes the copies shown on the owner's card, with three text fields only and the lengths limited;
// in serve_plan the document and the board request use the tasks as sent.
Json clean_proposal_tasks(const Json& tasks) {
  Json out = Json::array();
  if (!tasks.is_array()) return out;
  for (const auto& t : tasks) {
    Json c = Json::object();
    c["title"] = proposal_text(t, "title", 200);
    c["detail"] = proposal_text(t, "detail", 400);
    c["assignee"] = trim_unicode(json_opt_str(t, "assignee").value_or(""));
    out.push_back(std::move(c));
  }
  return out;
}

// Writes the whole file again from the document in memory, with the decision under a "---" line,
// so edits made to the file while the owner was deciding are replaced. A failed write is passed to
// log_failed_write and does not change the outcome.
void record_decision(bool written, const std::filesystem::path& folder, std::string_view relative,
                     std::string_view document, std::string_view line) {
  if (!written) return;
  log_failed_write(relative, write_in_place(folder / std::string(relative),
                                            std::string(document) + "\n---\n" + std::string(line) + "\n"));
}

// Blocks until the owner answers or the wait ends otherwise. The Proposal is taken by value
// because its change label and card are completed here.
Result<std::string> run_proposal(AppState& state, const std::string& team, const std::string& agent,
                                 Proposal proposal) {
  auto project = team_copy(state, team);
  if (!project) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
  const std::string folder = project->cwd, proposer = member_name(*project, agent);
  const int64_t now = facts_of(state).clock->now_ms();
  const std::string date = local_date(now);
  const std::string relative = proposal.folder_name + "/" + proposal_file_name(proposal.title, date);
  const std::string document = proposal.document(proposer, date);
  bool written = false;
  if (!trim_unicode(folder).empty())
    written = write_in_place(std::filesystem::path(folder) / relative, document).has_value();

  proposal.change_label = tr("ขอแก้", "Change it");
  Json options = Json::array(
      {Json{{"label", proposal.approve_label}, {"description", proposal.approve_description}},
       Json{{"label", proposal.change_label}, {"description", tr("พิมพ์ว่าจะให้แก้อะไร", "Type what to change")}}});
  Json question = Json{{"question", proposal.question}, {"header", proposal.header}, {"options", options}};
  Json questions = TRY(check_questions(Json{{"questions", Json::array({question})}}));
  // An empty name tells the card that no file was kept.
  proposal.card["file"] = written ? relative : "";
  Json extras = Json::object();
  extras[proposal.card_key] = proposal.card;
  auto outcome = ask_owner_and_wait(state, team, agent, questions, {.extras = extras, .hang_up = proposal.hang_up});
  if (outcome.result != AskResult::answered) return proposal.not_answered;

  // Only one question was asked, so the first answer is the decision.
  const std::string decision = outcome.answers.empty() ? "" : trim_unicode(outcome.answers.front());
  const std::string note = written ? "\n(" + proposal.kept_at + " " + relative + ")" : "";
  // Compared with the labels stored before the wait, not with a new tr call, so the text matches
  // what the owner was offered.
  if (decision == proposal.approve_label) {
    record_decision(
        written, folder, relative, document,
        tr("✅ เจ้าของอนุมัติแล้ว", "✅ Approved by the owner on") + " " + local_minute(facts_of(state).clock->now_ms()));
    // Without tasks there is nothing to add, and the board is not called.
    if (!proposal.tasks.is_array() || proposal.tasks.empty()) return proposal.approved + note;
    Json body = Json::object();
    body["action"] = "add";
    body["tasks"] = proposal.tasks;
    std::string board = TRY(app::ask(state).serve_tasks(state, team, agent, body));
    return proposal.approved_tasks + note + "\n\n" + board;
  }
  if (decision == proposal.change_label) {
    record_decision(written, folder, relative, document,
                    tr("✏️ เจ้าของขอแก้ (ยังไม่บอกว่าแก้อะไร)", "✏️ The owner wants changes (not yet said which)"));
    return proposal.change_unsaid;
  }
  // Any text other than the two labels is taken as the change wanted: "Use SQLite" is written to
  // the file and returned between change_head and change_tail.
  record_decision(written, folder, relative, document,
                  tr("✏️ เจ้าของขอแก้:", "✏️ The owner asked for changes:") + " " + decision);
  return proposal.change_head + " " + decision + "\n" + proposal.change_tail + note;
}

Result<std::string> serve_plan(AppState& state, const std::string& team, const std::string& agent, const Json& body,
                               std::stop_token hang_up) {
  // Checked before anything is written or asked. It comes back as an ok text, so the agent reads
  // it as an instruction and not as a failed call.
  if (must_ask_boss(state, team, agent))
    return tr("แผนงานเสนอโดย boss เท่านั้น: ส่งแผนของคุณให้ boss ด้วย message_teammate",
              "Only the boss proposes plans to the owner: send your plan to the boss with message_teammate");
  const std::string title = proposal_text(body, "title", 120);
  const std::string plan = proposal_text(body, "plan", 20000);
  if (title.empty() || plan.empty())
    return fail(tr("แผนต้องมี title และ plan (สิ่งที่จะทำ ทำอย่างไร)",
                   "A plan needs a title and the plan itself (what will be built, and how)"));
  Json tasks = TRY(proposal_tasks(
      body, 30, tr("แผนหนึ่งมีงานได้ไม่เกิน 30 งาน: แบ่งเป็นช่วง ๆ", "At most 30 tasks in one plan: split it into stages"),
      tr("งานแต่ละงานในแผนต้องมี title", "Each task of the plan needs a title")));

  Proposal p;
  p.folder_name = ".molvane/plans";
  p.title = title;
  // The proposer's name and the date are worked out in run_proposal, so the document is handed
  // over as a function holding its own copies of the rest.
  p.document = [title, plan, tasks](std::string_view proposer, std::string_view date) {
    return plan_document(title, proposer, date, plan, tasks);
  };
  p.approve_label = tr("อนุมัติ", "Approve");
  p.approve_description =
      tasks.empty() ? tr("ทีมเริ่มทำตามแผน", "The team starts on it")
                    : replace_all(tr("{n} งานขึ้นบอร์ดแล้วทีมเริ่มทำ", "{n} task(s) go onto the board and the team starts"),
                                  "{n}", std::to_string(tasks.size()));
  p.question = tr("อนุมัติแผนนี้ไหม:", "Approve this plan:") + " “" + title + "”";
  p.header = tr("แผนงาน", "Plan");
  p.card_key = "plan";
  p.card = Json{{"title", title}, {"text", plan}, {"tasks", clean_proposal_tasks(tasks)}};
  p.tasks = tasks;
  p.kept_at = tr("แผนอยู่ที่", "The plan is kept at");
  p.not_answered = tr("เจ้าของยังไม่ตอบเรื่องแผน อย่าเริ่มงานตามแผนนี้ ทำได้เฉพาะงานเล็กที่ไม่ขึ้นกับแผน แล้วบอกในข้อความตอบว่าแผนยังรออนุมัติ",
                      "The owner has not answered about the plan. Do not start the work it describes: do only small "
                      "things that do not depend on it, and say in your reply that the plan waits for approval.");
  p.approved_tasks = tr("เจ้าของอนุมัติแผนแล้ว งานอยู่บนบอร์ดแล้ว เริ่มทำได้เลย",
                        "The owner approved the plan and its tasks are on the board: start the work.");
  p.approved = tr("เจ้าของอนุมัติแผนแล้ว เริ่มงานได้", "The owner approved the plan: start the work.");
  p.change_unsaid =
      tr("เจ้าของอยากให้แก้แผนแต่ยังไม่บอกว่าแก้ตรงไหน ถามสั้น ๆ ด้วย ask_owner ว่าต้องการเปลี่ยนอะไร "
         "แล้วเสนอแผนใหม่ด้วย propose_plan",
         "The owner wants the plan changed but did not say how: ask briefly with ask_owner what to "
         "change, then propose it again with propose_plan.");
  p.change_head = tr("เจ้าของขอให้แก้แผน:", "The owner wants the plan changed:");
  p.change_tail = tr("แก้ตามนั้นแล้วเสนอใหม่ด้วย propose_plan ยังไม่ต้องเริ่มงาน",
                     "Change it accordingly and propose it again with propose_plan; do not start the work yet.");
  // The caller's stop token travels with the proposal to ask_owner_and_wait, where the waiting
  // happens.
  p.hang_up = std::move(hang_up);
  return run_proposal(state, team, agent, std::move(p));
}

}  // namespace molvane::coord
