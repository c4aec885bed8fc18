#pragma once
// Handing work out: the closing sequence of every board change (save, the pull requests due, the
// "board" event, the start messages of newly ready tasks), idle members taking open work after each
// turn, the start message itself, and which task a member works on now.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/rules.hpp"

namespace molvane::app {
struct AppState;
}
namespace molvane::runner {
enum class Wake;
}

namespace molvane::board {

// Task number → status, as the board was before a change, of the tasks not in review or done yet
// (all that pr_due asks of).
using StatusTable = std::map<uint32_t, std::string>;
StatusTable status_table(const Board& board);

// One board change: copies the project, then under the project's store lock applies `change` (given
// the copy and now) to the board, saves it after the lock is released and closes with
// hand_out_ready on what it makes ready. The change's error otherwise, with nothing saved. Call with
// no lock held.
using BoardChange = std::function<Result<ReadyPairs>(Board& board, const config::Team& team, uint64_t now)>;
Result<void> change_board(app::AppState& state, const std::string& team, const BoardChange& change);

// A message from "system" to a member, tied to `task` when it is not 0.
void post_system(app::AppState& state, const std::string& team, const std::string& to, std::string text,
                 runner::Wake wake, uint32_t task = 0);

// The lowest task number open for the member (todo, nobody's, no several ways, offered to it or to
// "*" when it is not the boss, everything it waits on done), or none.
std::optional<uint32_t> pick_open_task(const std::vector<Task>& tasks, const std::string& member,
                                       const std::string& boss_id);
// (task number, assignee) of the tasks with `pr` that just reached review or done.
std::vector<std::pair<uint32_t, std::string>> pr_due(const std::vector<Task>& tasks, const StatusTable& before);
// The message that hands a task to its member.
std::string task_start_text(const std::vector<Task>& tasks, const Task& task);

// The closing sequence of a change saved through the project's store, with no lock held: sends the
// board, starts the pull requests due, then hands out `ready` (each start message recorded with its
// task first).
void hand_out_ready(app::AppState& state, const std::string& team, const Board& board, const StatusTable& before,
                    const ReadyPairs& ready);

// Gives open work to the project's idle members (not the boss, not attempt members), one task each.
// Quiet: every failure ends it without a word. Call with no lock held.
void start_ready_tasks(app::AppState& state, const std::string& team);

// Opens the task's pull request on a thread of its own; returns at once.
void spawn_task_pull_request(app::AppState& state, const std::string& team, const std::string& member, uint32_t task);

// A member's turn answered a message tied to `task`: when it was the task's latest start message,
// the task records that its member got it. Call with no lock held.
void note_handout_answered(app::AppState& state, const std::string& team, uint32_t task, uint64_t message);

// Start-up, once pending.json is taken up: each task handed to a member and not finished (doing, or
// ready), whose member has nothing queued or running and never got its start message (the turn with
// it did not answer, or a ready task has none on record), and each attempt still working, gets its
// start message again, once; those members' logs say their work was picked up. Call with no lock
// held.
void resume_unfinished_work(app::AppState& state);

// The task the member works on: the last of `numbers` that is its own, else its "doing" task updated
// last; none otherwise. The first reads the board file as it is; the second looks in `board`.
std::optional<Task> current_task(const fs::path& data_dir, const std::string& team, const std::string& member,
                                 const std::vector<uint32_t>& numbers);
std::optional<Task> current_task(const Board& board, const std::string& member, const std::vector<uint32_t>& numbers);

}  // namespace molvane::board
