#pragma once
// What the runner asks the areas above it (board, coordination, provider accounts, project files,
// checkpoints, pull requests) while it builds and runs a turn. The desk answers once, in its wiring;
// each default is the answer of an area that is not there, so an unanswered question turns its
// feature off. Answers may come from any runner thread: an implementation keeps no state of its own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/acp/opencode.hpp"
#include "agents/parse.hpp"
#include "app/state_fwd.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "runner/asks_fwd.hpp"
#include "runner/instructions.hpp"
#include "runner/turn_settings.hpp"

namespace molvane::runner {

// A restore point of a working folder: the repository that holds it and its commit.
struct RestorePoint {
  std::filesystem::path git_dir;
  std::string commit;
};

// The files a turn changed, for the idle event: "files" (at most 30 [path, added, removed], null
// counts for binary files) and "files_sum" ([files, added, removed] over all of them).
struct ChangedFiles {
  Json files = Json::array();
  Json files_sum = Json::array();
  size_t count = 0;
};

class Asks {
 public:
  virtual ~Asks() = default;

  // ---- the parts of a turn
  // The member's current board task among the batch's task numbers (board). None: the turn works on
  // no board task.
  virtual std::optional<BoardTask> current_task(const std::filesystem::path& data_dir, const std::string& team,
                                                const std::string& member, const std::vector<uint32_t>& tasks) const;
  // The project's board tasks (board). None: the message has no board note.
  virtual std::optional<std::vector<BoardTask>> board_tasks(const std::filesystem::path& data_dir,
                                                            const std::string& team) const;
  // The board text for prompts, only the given member's tasks when a member id is given (board).
  virtual std::string render_board(const std::vector<BoardTask>& tasks, const std::vector<config::Agent>& members,
                                   const std::optional<std::string>& member) const;
  // The entries of knowledge.json in .molvane of the project folder (coordination). None by default.
  virtual std::vector<KnowledgeItem> knowledge(const std::filesystem::path& project_folder) const;
  // The owner's facts of owner.json in the data directory (coordination). None by default.
  virtual std::vector<KnowledgeItem> owner_facts(const std::filesystem::path& data_dir) const;
  // Readies a member's new worktree: copies and set-up, and the text that tells of them (project
  // files). None: nothing was done.
  virtual std::optional<std::string> prepare_worktree(app::AppState& state, const config::Team& team,
                                                      const std::filesystem::path& project_folder,
                                                      const std::filesystem::path& workspace) const;
  // A restore point of the working folder taken before a turn (checkpoints). None: none was taken.
  virtual std::optional<RestorePoint> take_restore_point(app::AppState& state, const config::Team& team,
                                                         const config::Agent& member,
                                                         const std::filesystem::path& folder) const;
  // The files changed in the folder since the turn's restore point (checkpoints). None: unknown.
  virtual std::optional<ChangedFiles> restore_point_changes(app::AppState& state, const RestorePoint& point,
                                                            const std::filesystem::path& folder) const;
  // After a normal end of an isolated member: commit what it left in its workspace (project files),
  // then push its pull-request branch (pull requests). Nothing by default.
  virtual void commit_member_work(app::AppState& state, const config::Team& team, const config::Agent& member,
                                  const std::string& commit_text) const;
  virtual void push_pr_branch(app::AppState& state, const std::string& team, const std::string& member) const;

  // ---- provider accounts
  // Whether today's OpenRouter spending cap is reached. Not by default.
  virtual bool openrouter_cap_reached(app::AppState& state) const;
  // The free OpenRouter model a capped member runs on instead. None: the member's own model.
  virtual std::optional<std::string> free_model(app::AppState& state) const;
  // The models the local Ollama and LM Studio servers list, for OpenCode. None by default.
  virtual agents::LocalModels local_models(app::AppState& state) const;
  // A sign-in check: the answer object, whose "logged_in" true qualifies. `home` is the account's
  // configuration folder, empty for the machine's main sign-in. None: no account qualifies.
  virtual std::optional<Json> sign_in_status(app::AppState& state, const std::string& provider, const std::string& home,
                                             const std::string& path) const;
  // An OpenRouter model's price per token. None: the cost stays unknown.
  virtual std::optional<agents::ModelPrice> openrouter_price(app::AppState& state, std::string_view model) const;

  // ---- coordination
  // Whether the boss may send held messages on now: none allows, a text refuses. Allowed by default.
  virtual std::optional<std::string> held_release_refusal(app::AppState& state, const std::string& team,
                                                          uint32_t limit) const;
  // The ids of the member's own open questions, not those the program asked for it. None by default.
  virtual std::vector<std::string> open_questions_of(app::AppState& state, const std::string& team,
                                                     const std::string& agent) const;
  // Whether any question of the project waits for the owner. None waits by default.
  virtual bool project_has_questions(app::AppState& state, const std::string& team) const;
  // The member's turn ended: its open questions, but those from its final text, are marked so.
  // Nothing is marked by default.
  virtual void questions_turn_ended(app::AppState& state, const std::string& team, const std::string& agent) const;
};

// The state's asks; unanswered ones (every feature off) when it holds none.
const Asks& asks_of(app::AppState& state);

}  // namespace molvane::runner
