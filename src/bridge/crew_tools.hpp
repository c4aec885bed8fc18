#pragma once
// Every crew tool once: the MCP server (mcp/) forwards a call by its row, the bridge routes and gates
// the row's path, and desk/bridge_tools.cpp gives each path its handler. The tool's description and
// input schema are the MCP catalogue's (mcp/catalogue.cpp). Only constants here, so the crew server
// includes it without linking the bridge.
#include <array>
#include <string_view>

namespace molvane::bridge {

// What the MCP server sends of the call's arguments: all of them, the row's keys, or none.
enum class CrewBody { whole, picked, empty };
enum class BossOnly { no, yes };  // refused for members other than the boss of a project that has one
enum class Picture { no, yes };   // the answer's envelope carries `image`
// The call waits for the owner, an outside peer, a stream or a child: the bridge runs it apart from
// the quick calls, so no number of them keeps /team or any other call waiting.
enum class Waits { no, yes };

struct CrewTool {
  std::string_view tool;  // the MCP tool's name
  std::string_view path;  // the bridge path, 4 to 11 characters
  BossOnly boss_only;
  CrewBody body;
  std::string_view keys;  // the picked arguments, in their order, separated by spaces
  Picture picture;
  Waits waits;
};

// In the MCP server's order; a path is compared whole, so the order decides nothing for the bridge.
inline constexpr std::array<CrewTool, 29> crew_tools = {{
    {"message_teammate", "/send", BossOnly::no, CrewBody::picked, "to text news", Picture::no, Waits::no},
    {"list_team", "/team", BossOnly::no, CrewBody::empty, "", Picture::no, Waits::no},
    {"run_preview", "/run", BossOnly::no, CrewBody::empty, "", Picture::no, Waits::yes},
    {"preview_log", "/runlog", BossOnly::no, CrewBody::empty, "", Picture::no, Waits::no},
    {"stop_preview", "/runstop", BossOnly::no, CrewBody::empty, "", Picture::no, Waits::no},
    {"goal_report", "/goal", BossOnly::yes, CrewBody::picked, "status note options links", Picture::no, Waits::no},
    {"manage_team", "/manage", BossOnly::yes, CrewBody::whole, "", Picture::no, Waits::yes},
    {"held_messages", "/held", BossOnly::yes, CrewBody::picked, "action ids", Picture::no, Waits::no},
    {"ask_owner", "/ask", BossOnly::no, CrewBody::picked, "questions", Picture::no, Waits::yes},
    {"tasks", "/tasks", BossOnly::no, CrewBody::whole, "", Picture::no, Waits::no},
    {"models", "/models", BossOnly::no, CrewBody::empty, "", Picture::no, Waits::no},
    {"run_checks", "/checks", BossOnly::no, CrewBody::empty, "", Picture::no, Waits::yes},
    {"knowledge", "/knowledge", BossOnly::no, CrewBody::whole, "", Picture::no, Waits::no},
    {"recall", "/recall", BossOnly::no, CrewBody::whole, "", Picture::no, Waits::no},
    {"look_at_screen", "/look", BossOnly::no, CrewBody::picked, "path size", Picture::yes, Waits::yes},
    {"merge_work", "/merge", BossOnly::yes, CrewBody::picked, "member", Picture::no, Waits::yes},
    {"propose_plan", "/plan", BossOnly::yes, CrewBody::whole, "", Picture::no, Waits::yes},
    {"check_in_browser", "/browser", BossOnly::no, CrewBody::picked, "url size wait_ms", Picture::yes, Waits::yes},
    {"browser", "/browse", BossOnly::no, CrewBody::picked, "action url ref text value key size full wait_ms",
     Picture::yes, Waits::yes},
    {"propose_design", "/design", BossOnly::yes, CrewBody::whole, "", Picture::no, Waits::yes},
    {"mark_changes", "/changes", BossOnly::no, CrewBody::whole, "", Picture::no, Waits::no},
    {"handover_note", "/handover", BossOnly::no, CrewBody::picked, "note", Picture::no, Waits::no},
    {"deploy", "/deploy", BossOnly::no, CrewBody::picked, "target note", Picture::no, Waits::yes},
    {"goal_check", "/goal_check", BossOnly::no, CrewBody::picked, "pass note", Picture::no, Waits::no},
    {"wake_when", "/wake", BossOnly::no, CrewBody::picked, "path until timeout_min note", Picture::no, Waits::no},
    {"set_preview", "/preview", BossOnly::no, CrewBody::picked, "command url", Picture::no, Waits::no},
    {"db_list", "/db_list", BossOnly::no, CrewBody::empty, "", Picture::no, Waits::yes},
    {"db_query", "/db_query", BossOnly::no, CrewBody::picked, "database query", Picture::no, Waits::yes},
    // The agent program's permission prompt; the MCP server builds its body apart.
    {"approve", "/approve", BossOnly::no, CrewBody::picked, "", Picture::no, Waits::yes},
}};

// The row of exactly `tool`; nullptr for any other name.
constexpr const CrewTool* find_crew_tool(std::string_view tool) {
  for (const CrewTool& row : crew_tools)
    if (row.tool == tool) return &row;
  return nullptr;
}

}  // namespace molvane::bridge
