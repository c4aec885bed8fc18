/*
 * Builds the tool list offered to an agent. The environment is first read into a set of gates, and
 * the list is then made from those gates alone. Two entries always lead it when a desk is present;
 * the rest come from a table in its own order, each row admitted by comparing its threshold with
 * the agent's level. Filtering for plain members and marking entries to load up front work on the
 * finished entries, matching them by their "name" text.
 */
#include "mcp/tools.hpp"

#include <array>
#include <cstdlib>
#include <limits>

#include "bridge/crew_tools.hpp"
#include "core/text.hpp"
#include "mcp/catalogue.hpp"

namespace molvane::mcp {

namespace {

namespace cat = catalogue;

// Each tool is offered from its own level; the levels are thresholds, not a prefix of the order.
struct Row {
  // Compared on its own for each row: level 8 takes run_checks (8) but skips models (11) just
  // before it.
  std::uint32_t from_level;
  Json (*build)(std::uint32_t level);
};

// Gives a builder that takes no level the signature Row needs, so both kinds fit in one constexpr
// table.
template <Json (*F)()>
Json plain(std::uint32_t) {
  return F();
}

// Places 3 onward (the first two are always offered). `knowledge` and `recall` are gated apart.
constexpr std::array rows = {
    Row{4, plain<cat::run_preview>},
    Row{4, plain<cat::preview_log>},
    Row{4, plain<cat::stop_preview>},
    Row{4, plain<cat::goal_report>},
    Row{5, plain<cat::manage_team>},
    Row{6, plain<cat::held_messages>},
    Row{7, plain<cat::ask_owner>},
    Row{8, cat::tasks},
    Row{11, plain<cat::models>},
    Row{8, plain<cat::run_checks>},
    Row{0, nullptr},  // knowledge, in one of its two forms
    Row{10, plain<cat::recall>},
    Row{12, plain<cat::look_at_screen>},
    Row{3, plain<cat::merge_work>},
    Row{13, plain<cat::propose_plan>},
    Row{15, plain<cat::check_in_browser>},
    Row{16, plain<cat::browser>},
    Row{14, plain<cat::propose_design>},
    Row{17, plain<cat::mark_changes>},
    Row{21, plain<cat::handover_note>},
    Row{20, plain<cat::deploy>},
    Row{19, plain<cat::goal_check>},
    Row{18, plain<cat::wake_when>},
    Row{2, plain<cat::set_preview>},
    Row{2, plain<cat::db_list>},
    Row{2, plain<cat::db_query>},
    Row{2, plain<cat::approve>},
};

constexpr std::array<std::string_view, 4> loaded_up_front = {"tasks", "knowledge", "run_checks", "message_teammate"};

// Unset and not valid UTF-8 both read as missing.
std::optional<std::string_view> env_value(const char* name) {
  // The view returned points into the environment's own storage, so it must be used before that
  // variable is changed.
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

bool has_name(const Json& entry, std::string_view name) {
  auto it = entry.find("name");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

}  // namespace

std::optional<std::uint32_t> parse_tool_level(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value can't wrap before the test: 4294967295 passes,
    // 4294967296 gives none.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

ToolGates tool_gates_from_env() {
  ToolGates gates;
  gates.desk = env_value("MOLVANE_PORT").has_value();
  // Text that is no valid level leaves this empty, and list_tools then adds no table rows.
  if (auto v = env_value("MOLVANE_V")) gates.level = parse_tool_level(*v);
  gates.plain_member = env_value("MOLVANE_MEMBER") == std::optional<std::string_view>("1");
  // Presence alone counts here, even with an empty value, while the member gate needs exactly "1".
  gates.up_front = env_value("MOLVANE_UP_FRONT").has_value();
  return gates;
}

bool is_boss_only_tool(const Json& entry) {
  if (!entry.is_object()) return false;
  for (const auto& row : bridge::crew_tools)
    if (row.boss_only == bridge::BossOnly::yes && has_name(entry, row.tool)) return true;
  return false;
}

Json list_tools(const ToolGates& gates) {
  Json list = Json::array();
  // Without a desk there is nothing to forward to.
  if (!gates.desk) return list;
  list.push_back(cat::message_teammate());
  list.push_back(cat::list_team());
  if (gates.level) {
    const std::uint32_t level = *gates.level;
    for (const Row& row : rows) {
      // Must come before the level test: this row's threshold of 0 would pass and call a null
      // builder. Level 8 gets no knowledge entry, 9 the older form, 10 and up the full one.
      if (!row.build) {
        if (level >= 10)
          list.push_back(cat::knowledge());
        else if (level == 9)
          list.push_back(cat::knowledge_decisions());
        continue;
      }
      if (level >= row.from_level) list.push_back(row.build(level));
    }
  }
  if (gates.plain_member) {
    Json kept = Json::array();
    for (auto& entry : list)
      if (!is_boss_only_tool(entry)) kept.push_back(std::move(entry));
    list = std::move(kept);
  }
  if (gates.up_front) {
    for (auto& entry : list)
      for (auto name : loaded_up_front)
        if (has_name(entry, name)) entry["_meta"] = Json{{"anthropic/alwaysLoad", true}};
  }
  return list;
}

}  // namespace molvane::mcp
