#pragma once
// Plan proposals (/plan) and the document pieces plans and designs share: the file name, the task
// entries, the clean task list shown to the owner and the decision footer.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/state_fwd.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::coord {

// "<date>-<slug>.md"; the slug is "plan" when the title gives fewer than 3 characters.
std::string proposal_file_name(std::string_view title, std::string_view date);
// The "- [ ] title (assignee)" entries with indented details, after a "## Tasks" heading.
std::string tasks_section(const Json& tasks);
std::string plan_document(std::string_view title, std::string_view proposer, std::string_view date,
                          std::string_view plan, const Json& tasks);
// The caller's `tasks` (none when missing or not an array), refused with `too_many` beyond `max` or
// with `no_title` for a task without a text title.
Result<Json> proposal_tasks(const Json& body, size_t max, std::string too_many, std::string no_title);
// The text under `key` of a proposal's arguments, trimmed and cut to `max` characters; empty when
// it is missing or not a text.
std::string proposal_text(const Json& obj, std::string_view key, size_t max);
// {title, detail, assignee} per task, trimmed and cut.
Json clean_proposal_tasks(const Json& tasks);
// Rewrites the document with "\n---\n", the line and "\n" when it was written; errors ignored.
void record_decision(bool written, const std::filesystem::path& folder, std::string_view relative,
                     std::string_view document, std::string_view line);

// Writes the whole file in place (no temporary file), creating its folders; the system's error text.
Result<void> write_in_place(const std::filesystem::path& path, std::string_view text);

// Local "%Y-%m-%d" (and "%Y-%m-%d %H:%M") of Unix milliseconds.
std::string local_date(int64_t ms);
std::string local_minute(int64_t ms);

// What a proposal puts to the owner, and the texts of its outcomes.
struct Proposal {
  std::string folder_name;  // ".molvane/plans" or ".molvane/designs"
  std::string title;
  std::function<std::string(std::string_view proposer, std::string_view date)> document;
  std::string question;  // the one question put to the owner, with its heading
  std::string header;
  std::string card_key;  // "plan" or "design"
  Json card;             // the card object; "file" is added
  Json tasks;            // the tasks as the caller sent them
  std::string approve_label;
  std::string approve_description;
  std::string change_label;    // set by run_proposal
  std::string kept_at;         // "The plan is kept at"
  std::string not_answered;    // skipped or timed out
  std::string approved_tasks;  // approved and the tasks are on the board
  std::string approved;        // approved without tasks
  std::string change_unsaid;   // "Change it" without words
  std::string change_head;     // the owner's words follow
  std::string change_tail;     // after the words
  std::stop_token hang_up;     // the proposing call's, as AskOptions::hang_up
};

// Writes the document, asks the owner and acts on the answer. Blocks until the owner decides.
Result<std::string> run_proposal(app::AppState& state, const std::string& team, const std::string& agent,
                                 Proposal proposal);

// /plan from the boss (any member when the project has none); `hang_up` is the call's.
Result<std::string> serve_plan(app::AppState& state, const std::string& team, const std::string& agent,
                               const Json& body, std::stop_token hang_up = {});

}  // namespace molvane::coord
