#pragma once
// A project's knowledge (.molvane/knowledge.json): decisions, lessons and skills, each entry K<n>.
// The same document shape holds the owner facts (owner.json, see owner.hpp). This module has the
// document and its exact file form, the rules every writer keeps, the one change sequence under the
// file's lock, the use counts of knowledge-uses.json, the knowledge tool of the bridge and the
// page's knowledge commands.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/state_fwd.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "runner/instructions.hpp"

namespace molvane::memory {

namespace fs = std::filesystem;

struct Item {
  uint32_t id = 0;
  std::string text;
  std::string why;
  std::string by;  // a member id, or "you" for the owner
  uint64_t ts = 0;
  std::string state;  // "active", "proposed", "archived"
  std::string kind;   // "" a decision, "lesson", "skill"
  std::string title;
  uint32_t rev = 0;
  uint32_t replaces = 0;  // a proposed improvement names the entry it would change
  uint32_t uses = 0;
  uint64_t used = 0;
  std::string from;  // where an imported skill came from
};

struct Knowledge {
  uint32_t next = 0;  // the highest id handed out so far
  std::vector<Item> items;
};

// ---- the file form -------------------------------------------------------------------------------

// The strict reader: one object, every key optional, unknown keys skipped; a repeated key, a value
// of the wrong type or width, or text after the object is an error (the reason).
Result<Knowledge> parse_knowledge_text(std::string_view text);
// Indented by two blanks, keys in their fixed order, empty kind/title/from and zero
// rev/replaces/uses/used left out, no line feed at the end.
std::string knowledge_to_text(const Knowledge& doc);
// The same keys, order and omissions as a JSON value (the "knowledge" event, cloud copies).
Json knowledge_to_json(const Knowledge& doc);
// The strict reader for such a value (a cloud copy's knowledge).
Result<Knowledge> knowledge_from_json(const Json& value);

// A document file as read: missing, unreadable and damaged files give an empty document; `broken`
// tells that the file's bytes do not read, so a writer must set it aside first; `unread` holds the
// error of a file that is there but could not be read at all (no descriptor left, an I/O error),
// which a writer must leave alone.
struct ReadDocument {
  Knowledge doc;
  bool broken = false;
  std::optional<std::string> unread;
};
ReadDocument read_document(const fs::path& file);
// Sets a broken file aside, then writes the document through a ".tmp" sibling and a rename. The
// error is the system's text.
Result<void> save_document(const fs::path& file, const Knowledge& doc, bool broken, int64_t now_ms);

// <folder>/.molvane/knowledge.json, whether or not it exists.
fs::path knowledge_file(const fs::path& folder);
// The same, or "Project folder not found" when the folder is not an existing directory.
Result<fs::path> knowledge_path(const fs::path& folder);
// The project's document; never fails (an empty one for anything missing or damaged). No lock.
Knowledge load_knowledge(const fs::path& folder);
// A whole document written back (cloud take-in, space restore): under the file's lock, no event.
Result<void> put_knowledge(app::AppState& state, const fs::path& folder, const Knowledge& doc);

// ---- the rules ---------------------------------------------------------------------------------

// Whether the writer may settle decisions (the owner, the boss, any member of a project without one).
enum class Direct { no, yes };

// "K3".
std::string entry_label(uint32_t id);
// "There is no K3 in the project's knowledge".
std::string no_entry_text(uint32_t id);

// The stored kind of a requested kind word, or "unknown kind '…': use decision, lesson or skill".
Result<std::string> normalize_kind(std::string_view word);
// The entry id of a tool call's `id` (K3, k3, #3, +3, 3 or a JSON number), or "Give the id, e.g. "K3"".
Result<uint32_t> parse_entry_id(const Json& value);

// Adds an entry (or finds its duplicate) and gives its id; changes only the document.
Result<uint32_t> add_entry(Knowledge& doc, std::string_view kind, std::string_view title, std::string_view text,
                           std::string_view why, std::string_view by, Direct direct, uint64_t ts);
// Improves an entry in place (same id) or adds a proposed improvement (its new id).
Result<uint32_t> update_entry(Knowledge& doc, uint32_t id, std::string_view title, std::string_view text,
                              std::string_view why, std::string_view by, Direct direct, uint64_t ts);
// accept, reject, remove, archive, restore.
Result<void> decide_entry(Knowledge& doc, uint32_t id, std::string_view action);
// "K4 Deploy (improvements: 2)", a line feed and the whole text.
Result<std::string> show_entry(const Knowledge& doc, uint32_t id);

// ---- project operations ------------------------------------------------------------------------

// Every change of a project's knowledge: the project and its folder looked up, the document loaded
// under the file's lock, changed, saved (a damaged file set aside first), the lock released and
// the "knowledge" event sent. A failing change leaves the file as it was.
using KnowledgeChange = std::function<Result<void>(Knowledge& doc, uint64_t now_ms)>;
Result<void> change_knowledge(app::AppState& state, std::string_view team, const KnowledgeChange& change);

// Counts one look-up of an entry in knowledge-uses.json; never fails.
void note_knowledge_use(app::AppState& state, std::string_view team, uint32_t id);
// Fills `uses` and `used` from the counts (for the page only).
void apply_knowledge_uses(app::AppState& state, std::string_view team, Knowledge& doc);

// The bridge's /knowledge: the project's knowledge, or the owner facts with scope "owner".
Result<std::string> serve_knowledge(app::AppState& state, std::string_view team, std::string_view agent,
                                    const Json& body);

// The rows of knowledge_get, knowledge_add, knowledge_update and knowledge_decide.
std::vector<app::CommandRow> knowledge_command_rows();

// The project's knowledge and the owner's facts for the members' standing instructions.
std::vector<runner::KnowledgeItem> instruction_knowledge(const fs::path& project_folder);
std::vector<runner::KnowledgeItem> instruction_owner_facts(const fs::path& data_dir);

}  // namespace molvane::memory
