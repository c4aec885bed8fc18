/*
 * Shows a member's waiting messages and changes one of them while the member is busy. Both
 * functions work on the queue in the shared run registry, under its lock, and find the member by
 * the key made from team and agent. Listing comes first: it makes sure each message has an id, and
 * that id is how a change names its message. A change is then saved to pending.json once the lock
 * is released.
 */
#include "runner/queue_edit.hpp"

#include <algorithm>

#include "app/commands.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/queue.hpp"
#include "runner/state.hpp"

namespace molvane::runner {

using app::AppState;
using app::Args;

namespace {

Json listed(const Inbox& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["from"] = m.from;
  j["text"] = m.text;
  j["at"] = m.at;
  j["wake"] = m.wake;
  j["task"] = m.task;
  j["attachments"] = m.attachments;
  return j;
}

}  // namespace

Json queue_list(AppState& state, std::string_view team, std::string_view agent) {
  Json out = Json::array();
  auto runs = state_of(state).runs.lock();
  auto it = runs->find(member_key(team, agent));
  if (it == runs->end()) return out;
  for (auto& m : it->second.queue) {
    // Id 0 means none yet. The new id is written into the queue itself, still under the lock, so a
    // later queue_change finds the message by the id shown here.
    if (m.id == 0) m.id = next_message_id(state);
    out.push_back(listed(m));
  }
  return out;
}

Result<void> queue_change(AppState& state, std::string_view team, std::string_view agent, const QueueChange& change) {
  {
    auto runs = state_of(state).runs.lock();
    auto it = runs->find(member_key(team, agent));
    if (it == runs->end()) return fail(tr("ข้อความนั้นไม่ได้รออยู่แล้ว", "That message is no longer waiting"));
    auto& queue = it->second.queue;
    // Id 0 is refused without a search, since it could match any message that has no id yet.
    auto pos = change.id == 0
                   ? queue.end()
                   : std::find_if(queue.begin(), queue.end(), [&](const Inbox& m) { return m.id == change.id; });
    if (pos == queue.end())
      return fail(tr("ข้อความนั้นไม่ได้รออยู่แล้ว (สมาชิกอาจเริ่มทำแล้ว)",
                     "That message is no longer waiting (the member may have started on it)"));
    // Removal wins: a text or a place given along with it is ignored.
    if (change.remove) {
      queue.erase(pos);
    } else {
      if (change.text) {
        std::string t = trim_unicode(*change.text);
        // Refused before anything is touched, so a move asked for in the same change is not made
        // either.
        if (t.empty())
          return fail(
              tr("ข้อความว่างไม่ได้: ให้นำออกจากคิวแทน", "A message cannot be empty: take it out of the queue instead"));
        pos->text = std::move(t);
      }
      if (change.to) {
        // Taken out before the place is worked out, so the place counts only the others and is
        // capped at the back. With A, B, C, moving A to 2 leaves B, C and gives B, C, A; a place
        // of 9 is cut to 2 and gives the same.
        Inbox m = std::move(*pos);
        queue.erase(pos);
        size_t at = static_cast<size_t>(std::min<uint64_t>(*change.to, queue.size()));
        queue.insert(queue.begin() + static_cast<std::ptrdiff_t>(at), std::move(m));
      }
    }
  }
  // The block above has ended and released the registry lock, which save_pending requires. The
  // failing returns never get here, so they write nothing.
  save_pending(state);
  return ok();
}

std::vector<app::CommandRow> queue_edit_command_rows() {
  return {
      {"queue_list",
       app::Mode::immediate,
       {"team", "agent"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         std::string agent = TRY(args.text("agent"));
         return queue_list(state, team, agent);
       }},
      {"queue_change",
       app::Mode::immediate,
       {"team", "agent", "id", "text", "remove", "to"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         std::string agent = TRY(args.text("agent"));
         QueueChange change;
         change.id = TRY(args.integer<uint64_t>("id"));
         change.text = TRY(args.opt_text("text"));
         // A missing "remove" counts as false, while a missing text or place stays empty and
         // leaves that part of the message alone.
         change.remove = TRY(args.opt_boolean("remove")).value_or(false);
         change.to = TRY(args.opt_integer<uint64_t>("to"));
         TRY(queue_change(state, team, agent, change));
         return Json(nullptr);
       }},
  };
}

}  // namespace molvane::runner
