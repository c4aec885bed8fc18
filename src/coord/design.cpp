/*
 * Turns a title, a note, screen names and tasks into a proposal the owner can approve, send back
 * for changes or leave unanswered. serve_design checks who asks and what the body holds, fills a
 * Proposal with a text for each outcome and returns what run_proposal makes of it. The document is
 * built later through a callback, once a designer and a date are given. Nothing is kept here
 * between calls.
 */
#include "coord/design.hpp"

#include "coord/ask.hpp"
#include "coord/plan.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane::coord {

using app::AppState;

// The limit counts kept names, so blanks and values that are not text use up none of the 80
// places. Trimming comes before the cut, so leading blanks do not eat into the 200 characters. ["
// home.html ", 7, ""] becomes ["home.html"]; anything but an array gives an empty array, which
// serve_design refuses.
Json clean_screen_names(const Json& screens) {
  Json out = Json::array();
  if (!screens.is_array()) return out;
  for (const auto& s : screens) {
    if (out.size() >= 80) break;
    if (!s.is_string()) continue;
    std::string name = trim_unicode(s.get<std::string>());
    if (!name.empty()) out.push_back(cut_chars(name, 200));
  }
  return out;
}

// Expects `screens` as clean_screen_names returns it: get<std::string>() throws on an entry that
// is not text. A note of blanks only leaves its paragraph out.
std::string design_document(std::string_view title, std::string_view designer, std::string_view date,
                            std::string_view note, const Json& screens, const Json& tasks) {
  std::string out = "# " + std::string(title) + "\n\n_" + tr("ออกแบบโดย", "Designed by") + " " + std::string(designer) +
                    " · " + std::string(date) + "_\n";
  std::string kept = trim_unicode(note);
  if (!kept.empty()) out += "\n" + kept + "\n";
  out += "\n## " + tr("หน้าจอ", "Screens") + " (" + std::to_string(screens.size()) + ")\n\n";
  for (const auto& s : screens) out += "- design/screens/" + s.get<std::string>() + "\n";
  return out + tasks_section(tasks);
}

Result<std::string> serve_design(AppState& state, const std::string& team, const std::string& agent, const Json& body,
                                 std::stop_token hang_up) {
  // Comes before the body is looked at. The text goes back as a value, not through fail() as the
  // refusals below do.
  if (must_ask_boss(state, team, agent))
    return tr("แบบหน้าจอเสนอโดย boss เท่านั้น: ส่งแบบของคุณให้ boss ด้วย message_teammate",
              "Only the boss proposes designs to the owner: send your designs to the boss with message_teammate");
  const std::string title = proposal_text(body, "title", 120);
  const std::string note = proposal_text(body, "note", 20000);
  // A body that is no object or lacks the key must not be indexed; the null value used instead is
  // cleaned to an empty array and so ends in the refusal below.
  const Json screens = clean_screen_names(body.is_object() && body.contains("screens") ? body["screens"] : Json());
  if (title.empty() || screens.empty())
    return fail(tr("ต้องมี title และ screens (รายชื่อไฟล์หน้าจอใน design/screens/)",
                   "Needs a title and screens (the screen file names in design/screens/)"));
  Json tasks = TRY(proposal_tasks(
      body, 40, tr("งานเมื่ออนุมัติมีได้ไม่เกิน 40 งาน: แบ่งเป็นช่วง ๆ", "At most 40 tasks on approval: split it into stages"),
      tr("งานแต่ละงานต้องมี title", "Each task needs a title")));

  Proposal p;
  p.folder_name = ".molvane/designs";
  p.title = title;
  // The lambda holds copies, since the Proposal that carries it is moved away from these locals.
  p.document = [title, note, screens, tasks](std::string_view designer, std::string_view date) {
    return design_document(title, designer, date, note, screens, tasks);
  };
  p.approve_label = tr("อนุมัติ เริ่มสร้าง", "Approve, start building");
  // With 3 tasks the English text reads “3 task(s) go onto the board and the team starts
  // building”; without tasks no board is mentioned.
  p.approve_description =
      tasks.empty()
          ? tr("ทีมเริ่มสร้างหน้าจอในแอป", "The team starts building the screens")
          : replace_all(tr("{n} งานขึ้นบอร์ดแล้วทีมเริ่มสร้าง", "{n} task(s) go onto the board and the team starts building"),
                        "{n}", std::to_string(tasks.size()));
  p.question = tr("อนุมัติแบบหน้าจอนี้ไหม:", "Approve these screen designs:") + " “" + title + "” (" +
               replace_all(tr("{n} หน้าจอ", "{n} screens"), "{n}", std::to_string(screens.size())) + ")";
  p.header = tr("แบบหน้าจอ", "Designs");
  p.card_key = "design";
  // Only the card gets the tasks through clean_proposal_tasks; the document and p.tasks take them
  // as proposal_tasks returned them.
  p.card = Json{{"title", title}, {"note", note}, {"screens", screens}, {"tasks", clean_proposal_tasks(tasks)}};
  p.tasks = tasks;
  p.kept_at = tr("แบบอยู่ที่", "The designs are kept at");
  p.not_answered =
      tr("เจ้าของยังไม่ตอบเรื่องแบบหน้าจอ อย่าเพิ่งเริ่มสร้าง UI ของแอป งานที่ไม่ใช่หน้าจอ (ฐานข้อมูล, API, "
         "โครงโปรเจกต์) ทำต่อได้ แล้วบอกในข้อความตอบว่าแบบยังรออนุมัติ",
         "The owner has not answered about the designs. Do not start building the app's UI yet: "
         "non-screen work (database, API, scaffolding) may go on, and say in your reply that the designs "
         "wait for approval.");
  p.approved_tasks = tr("เจ้าของอนุมัติแบบแล้ว งานอยู่บนบอร์ดแล้ว เริ่มสร้างได้เลย",
                        "The owner approved the designs and the build tasks are on the board: start building.");
  p.approved =
      tr("เจ้าของอนุมัติแบบแล้ว เริ่มสร้างหน้าจอในแอปได้", "The owner approved the designs: start building the screens.");
  p.change_unsaid =
      tr("เจ้าของอยากให้แก้แบบแต่ยังไม่บอกว่าตรงไหน ถามสั้น ๆ ด้วย ask_owner ว่าอยากแก้หน้าไหนอย่างไร ให้ designer "
         "แก้ แล้วเสนอใหม่ด้วย propose_design",
         "The owner wants the designs changed but did not say how: ask briefly with ask_owner which "
         "screens and how, have the designer revise, then propose again with propose_design.");
  p.change_head = tr("เจ้าของขอให้แก้แบบ:", "The owner wants the designs changed:");
  p.change_tail = tr("ให้ designer แก้ตามนั้นแล้วเสนอใหม่ด้วย propose_design ยังไม่ต้องเริ่มสร้าง UI",
                     "Have the designer revise accordingly and propose again with propose_design; do not start "
                     "building the UI yet.");
  p.hang_up = std::move(hang_up);
  return run_proposal(state, team, agent, std::move(p));
}

}  // namespace molvane::coord
