#pragma once
// Members' queues and pending.json: every waiting message (and the batch of a running turn) is
// kept in the data directory so that a restart takes it up again.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/state_fwd.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "runner/state.hpp"

namespace molvane::runner {

// Whether a queued message starts a turn of its own or waits for one.
enum class Wake { no, yes };

// A message: from, text, wake as given, at now (the state's clock), id from the state's message
// counter, everything else empty.
Inbox new_inbox(app::AppState& state, std::string from, std::string text, Wake wake);
// A waking message from "system".
Inbox system_inbox(app::AppState& state, std::string text);
// The next message id; the state's counter starts at its first use at now × 1000.
uint64_t next_message_id(app::AppState& state);

// {from, text, hop, wake, resumed, attachments, task?, at, id?, news?, news_secs?}: the four marked
// keys only when not their default.
Json inbox_json(const Inbox& message);

// Adds the message at the back of the member's queue, saves pending.json and, when it wakes,
// kicks the member. No check that the member exists. Call without holding the registry lock.
void post_message(app::AppState& state, std::string_view team, std::string_view agent, Inbox message);

// True when a member of the project runs or has a waking message queued.
bool team_busy(app::AppState& state, std::string_view team);

// The document pending.json holds now: per member with a batch or a queue, the batch less its
// "system" messages (marked resumed), then the queue as it is.
Json pending_document(app::AppState& state);
// The members' waiting messages read from pending.json's text; an error when any part of it does
// not read (then nothing of it is used).
Result<std::map<std::string, std::vector<Inbox>>> read_pending_text(std::string_view text);

// Writes pending.json whole (compact, through pending.json.tmp and a rename). Nothing once closing
// has begun. A failure leaves the old file and puts one line "save pending: …" on standard error.
// Must not be called while holding the registry lock. While another thread writes, the snapshot is
// taken and written by that thread's next round (the newest always lands last).
void save_pending(app::AppState& state);
// The exit's save: takes the snapshot now, then begins closing, so that it is the last one written
// and no later change replaces it.
void save_last_pending(app::AppState& state);

// Start-up: holds back the writing of pending.json for this state until resume_pending has read
// it, so that a message posted by a thread started before resume_pending cannot replace the saved
// ones on disk. Call right after the state is built, before any thread may post.
void hold_pending_saves(app::AppState& state);

// Start-up: puts the messages of pending.json back into the queues of members that still exist
// (ahead of anything posted meanwhile), logs one "info" per member that got messages back and kicks
// it. A message of a cut batch whose answer the log records (answered_messages) is dropped instead,
// and pending.json saved without it. While config.json could not be read, the messages of members it
// hides stay in the file. Ends a hold of
// hold_pending_saves (and then saves once when a save was held back). A file that cannot be read
// is moved to pending.broken-<secs>.json (never over an existing one), with one line on standard
// error.
void resume_pending(app::AppState& state);

// The member's "info" that its work left at the last close was picked up again.
void note_work_picked_up(app::AppState& state, std::string_view team, std::string_view member);

// The turn's answer is logged: its batch is no longer kept for a restart, and pending.json is saved.
void clear_answered_batch(app::AppState& state, std::string_view team, std::string_view member);
// The batch runs again (a retry): kept for a restart once more, and pending.json is saved.
void restore_batch(app::AppState& state, std::string_view team, std::string_view member,
                   const std::vector<Inbox>& batch);

}  // namespace molvane::runner
