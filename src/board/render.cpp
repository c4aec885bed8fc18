/*
 * Turns a project's tasks into the text agents read. The tasks that pass the filter are counted
 * for the header, then listed by status, each through the line builder, which looks up assignees
 * and dependencies in the full lists. Nothing is stored between calls, and the board is not
 * changed.
 */
#include "board/render.hpp"

#include <algorithm>

#include "board/rules.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane::board {

namespace {

constexpr std::string_view dot = " \u00b7 ";

// Line feeds become blanks before the cut, so a note of several lines cannot break the list it
// stands in.
std::string one_line(std::string_view text, size_t limit) {
  return cut_chars(replace_all(std::string(text), "\n", " "), limit);
}

std::string member_name(const std::vector<config::Agent>& members, const std::string& id) {
  const config::Agent* m = config::find_member(members, id);
  return m ? m->name : id;
}

std::string task_line(const Task& t, const std::vector<Task>& all, const std::vector<config::Agent>& members) {
  std::string who = t.assignee.empty() ? "-" : member_name(members, t.assignee);
  std::string line = "- " + task_code(t.id) + " [" + t.status + "] " + who + " \u2014 " + t.title;

  std::vector<std::string> waiting;
  // Dependencies are looked up among all tasks, not the filtered ones. One that is not on the
  // board counts as unfinished, so the task still shows as waiting on it.
  for (uint32_t d : t.deps) {
    auto it = std::find_if(all.begin(), all.end(), [d](const Task& x) { return x.id == d; });
    if (it == all.end() || it->status != "done") waiting.push_back(task_code(d));
  }
  if (!waiting.empty()) line += " (" + tr("รอ", "waits on") + " " + join(waiting, ", ") + ")";
  if (t.assignee.empty() && !t.open_to.empty()) {
    std::vector<std::string> names;
    for (const auto& e : t.open_to) {
      if (e == "*")
        names.push_back(tr("ใครก็ได้", "anyone"));
      else
        names.push_back(e.empty() ? "-" : member_name(members, e));
    }
    line += std::string(dot) + tr("งานเปิด ให้:", "open work, for:") + " " + join(names, ", ");
  }
  if (!t.proof.empty()) line += std::string(dot) + tr("หลักฐาน", "proof") + " " + std::to_string(t.proof.size());
  if (t.checks == "failed") line += std::string(dot) + tr("ตรวจไม่ผ่าน", "checks failed");
  if (!t.model.empty() || !t.effort.empty()) {
    std::vector<std::string> parts;
    if (!t.model.empty()) parts.push_back(t.model);
    if (!t.effort.empty()) parts.push_back(t.effort);
    line += std::string(dot) + join(parts, "\u00b7");
  }
  if (t.status == "blocked" && !t.need.empty())
    line += std::string(dot) + tr("ต้องการ:", "needs:") + " " + one_line(t.need, 200);
  if (!t.note.empty()) line += std::string(dot) + one_line(t.note, 160);
  // Once attempts exist they are listed by name and state, as "a running/passed" when checks are
  // known; before that only the number of candidates is given.
  if (t.best && !t.best->attempts.empty()) {
    std::vector<std::string> parts;
    for (const auto& a : t.best->attempts)
      parts.push_back(a.name + " " + a.state + (a.checks.empty() ? "" : "/" + a.checks));
    line += std::string(dot) + tr("ลองหลายทาง", "several ways") + ": " + join(parts, ", ");
  } else if (t.best) {
    line += std::string(dot) +
            replace_all(tr("ลอง {n} ทาง", "tried {n} ways"), "{n}", std::to_string(t.best->candidates.size()));
  }
  return line;
}

}  // namespace

std::string render_board(const std::vector<Task>& tasks, const std::vector<config::Agent>& members,
                         const std::optional<std::string>& filter) {
  std::vector<const Task*> chosen;
  // A filter holding an empty string picks the tasks nobody is assigned to; no filter picks them
  // all.
  for (const auto& t : tasks)
    if (!filter || t.assignee == *filter) chosen.push_back(&t);
  if (chosen.empty()) return tr("บอร์ดงานว่างอยู่", "The task board is empty");
  size_t done = std::count_if(chosen.begin(), chosen.end(), [](const Task* t) { return t->status == "done"; });
  std::string text = fill_text("บอร์ดงาน: เสร็จ {} จาก {}", "Task board: {} of {} done",
                               {std::to_string(done), std::to_string(chosen.size())});
  // Board order is kept within a section. With 3 tasks chosen and all done, the header "3 of 3
  // done" stands alone.
  for (std::string_view section : {"doing", "blocked", "review", "todo"})
    for (const Task* t : chosen)
      if (t->status == section) text += "\n" + task_line(*t, tasks, members);
  return text;
}

}  // namespace molvane::board
