#pragma once
// The member's standing instructions: who it is, whom it works with, how it reaches the desk's
// tools and keeps the owner's quota small, and what the project has settled. Built anew each turn.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/facts.hpp"
#include "config/config.hpp"
#include "runner/asks_fwd.hpp"

namespace molvane::runner {

namespace fs = std::filesystem;

// An entry of the project's knowledge or of the owner's facts.
struct KnowledgeItem {
  uint64_t id = 0;
  std::string kind;  // "" a decision, "lesson", "skill"
  std::string title;
  std::string text;
  std::string state;  // "active", …
  uint64_t replaces = 0;
};

// The whole text for this turn member. Reads the member's folder, the big documents the team's
// texts name (writing their tables of contents under .molvane/wiki), and git for the base branch;
// the knowledge and the owner's facts are asked of coordination.
// Call with no lock of the state held.
std::string standing_instructions(app::AppState& state, const config::Team& team, const config::Agent& member,
                                  const Asks& asks = no_asks()) EXCLUDES(facts_of(state).config);

// The same without the state: `base_branch` stands for the git look-up (only read when some member
// is isolated) and the documents come in already loaded.
struct InstructionInput {
  const config::Team& team;
  const config::Agent& member;
  std::vector<KnowledgeItem> knowledge;
  std::vector<KnowledgeItem> owner_facts;
  std::function<std::string()> base_branch;  // empty: "main"
};
std::string compose_instructions(const InstructionInput& input);

// ---- blocks and readers, for tests and other callers

// The knowledge and lessons groups with the note on entries left out.
std::string knowledge_block(const std::vector<KnowledgeItem>& items);
std::string skills_block(const std::vector<KnowledgeItem>& items);
std::string owner_facts_block(const std::vector<KnowledgeItem>& items);
// The active entries of one kind that replace nothing, in document order ("" selects decisions).
std::vector<KnowledgeItem> active_items_of_kind(const std::vector<KnowledgeItem>& items, std::string_view kind);

// A table of contents of a markdown document.
struct TocSection {
  size_t first = 0;
  size_t last = 0;
  std::string title;
};
std::vector<TocSection> toc_sections(std::string_view text);
// The whole text of the table of contents file.
std::string toc_text(std::string_view path, std::string_view document, const std::vector<TocSection>& sections);

}  // namespace molvane::runner
