/*
 * Takes the owner's message from the send_user command to the member's queue. The text goes two
 * ways: as written into the event log, and with a lesson note added when it reads as a correction
 * into the queued message. The log comes first, because the queued message carries the number of
 * its log record.
 */
#include "runner/send.hpp"

#include <array>

#include "app/commands.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "runner/events.hpp"
#include "runner/fresh.hpp"
#include "runner/held.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/queue_edit.hpp"
#include "runner/state.hpp"

namespace molvane::runner {

using app::AppState;
using app::Args;

namespace {

// Tried in this order; the first hit ends the search.
constexpr std::array<std::string_view, 24> correction_phrases = {
    "ผิด",      "ไม่ใช่",     "อย่า",     "ห้าม",   "แก้ใหม่",     "ทำใหม่",      "ไม่ถูก",    "บอกแล้ว",
    "ทำไมไม่",  "ไม่ต้อง",    "เลิก",     "พลาด",  "wrong",     "don't",      "do not",  "never",
    "instead", "not what", "why did", "stop ", "shouldn't", "should not", "mistake", "incorrect",
};

}  // namespace

std::optional<std::string> correction_note(std::string_view text) {
  // When lower-casing gives no result, the text is searched as it stands, so only phrases in the
  // same case are found.
  std::string lower = unicode_lower(text).value_or(std::string(text));
  for (std::string_view phrase : correction_phrases) {
    // A plain substring search without word boundaries: "That is WRONG" hits "wrong", and
    // "nevertheless" hits "never". The space in "stop " lets "stop it" match but not "stopped".
    if (lower.find(phrase) == std::string::npos) continue;
    return tr(
        "[Molvane: ถ้าข้อความนี้แก้สิ่งที่คุณทำไป ให้บันทึกเป็นบทเรียนด้วย crew → knowledge (action propose, kind "
        "\"lesson\") เพื่อไม่ให้ทีมพลาดซ้ำ ถ้าเป็นสิ่งที่เจ้าของต้องการในทุกโปรเจกต์ ให้เสนอด้วย scope \"owner\"]",
        "[Molvane: if this puts right something you did, write it as a lesson with crew → knowledge (action "
        "propose, kind \"lesson\") so the team does not make it again; if it is something the owner prefers in "
        "every project, propose it with scope \"owner\"]");
  }
  return std::nullopt;
}

void send_owner_message(AppState& state, std::string_view team, std::string_view agent, std::string text,
                        std::vector<std::string> attachments) {
  tell(state, GoalReset{std::string(team)});

  Json data = Json::object();
  data["to"] = std::string(agent);
  // Copied here, because the same list is moved into the queued message further down.
  data["attachments"] = attachments;
  uint64_t record = append_event(state, team, agent, "user", text, std::move(data));

  std::string message = text;
  // Added to the copy for the member only; the event above already holds the owner's words without
  // it.
  if (auto note = correction_note(text)) message += "\n\n" + *note;
  Inbox inbox = new_inbox(state, "you", std::move(message), Wake::yes);
  // Ties the waiting message to its "user" event in the log.
  inbox.record = record;
  inbox.attachments = std::move(attachments);
  // Comes last, since it may start the member at once: the event is logged and the message
  // complete by then.
  post_message(state, team, agent, std::move(inbox));
}

std::vector<app::CommandRow> message_command_rows() {
  return {
      {"send_user",
       app::Mode::immediate,
       {"team", "agent", "text", "attachments"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         std::string agent = TRY(args.text("agent"));
         std::string text = TRY(args.text("text"));
         auto attachments = TRY(args.opt_texts("attachments"));
         // A project that is not there gets no log and no queue of its own.
         if (!config::find_team(facts_of(state).config.lock()->teams, team))
           return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
         // The config lock taken for the check lasted only for that condition, so it is free again
         // here, as send_owner_message requires. Only the project was checked, not the member.
         send_owner_message(state, team, agent, std::move(text), attachments.value_or(std::vector<std::string>{}));
         return Json(nullptr);
       }},
  };
}

}  // namespace molvane::runner
