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

struct CrewTool {
  std::string_view tool;  // the MCP tool's name
  std::string_view path;  // the bridge path, 4 to 11 characters
  BossOnly boss_only;
  CrewBody body;
  std::string_view keys;  // the picked arguments, in their order, separated by spaces
  Picture picture;
};

// In the MCP server's order; a path is compared whole, so the order decides nothing for the bridge.
inline constexpr std::array<CrewTool, 29> crew_tools = {{
    {"message_teammate", "/send", BossOnly::no, CrewBody::picked, "to text news", Picture::no},
    {"list_team", "/team", BossOnly::no, CrewBody::empty, "", Picture::no},
    {"run_preview", "/run", BossOnly::no, CrewBody::empty, "", Picture::no},
    {"preview_log", "/runlog", BossOnly::no, CrewBody::empty, "", Picture::no},
    {"stop_preview", "/runstop", BossOnly::no, CrewBody::empty, "", Picture::no},
    {"goal_report", "/goal", BossOnly::yes, CrewBody::picked, "status note options links", Picture::no},
    {"manage_team", "/manage", BossOnly::yes, CrewBody::whole, "", Picture::no},
    {"held_messages", "/held", BossOnly::yes, CrewBody::picked, "action ids", Picture::no},
    {"ask_owner", "/ask", BossOnly::no, CrewBody::picked, "questions", Picture::no},
    {"tasks", "/tasks", BossOnly::no, CrewBody::whole, "", Picture::no},
    {"models", "/models", BossOnly::no, CrewBody::empty, "", Picture::no},
    {"run_checks", "/checks", BossOnly::no, CrewBody::empty, "", Picture::no},
    {"knowledge", "/knowledge", BossOnly::no, CrewBody::whole, "", Picture::no},
    {"recall", "/recall", BossOnly::no, CrewBody::whole, "", Picture::no},
    {"look_at_screen", "/look", BossOnly::no, CrewBody::picked, "path size", Picture::yes},
    {"merge_work", "/merge", BossOnly::yes, CrewBody::picked, "member", Picture::no},
    {"propose_plan", "/plan", BossOnly::yes, CrewBody::whole, "", Picture::no},
    {"check_in_browser", "/browser", BossOnly::no, CrewBody::picked, "url size wait_ms", Picture::yes},
    {"browser", "/browse", BossOnly::no, CrewBody::picked, "action url ref text value key size full wait_ms",
     Picture::yes},
    {"propose_design", "/design", BossOnly::yes, CrewBody::whole, "", Picture::no},
    {"mark_changes", "/changes", BossOnly::no, CrewBody::whole, "", Picture::no},
    {"handover_note", "/handover", BossOnly::no, CrewBody::picked, "note", Picture::no},
    {"deploy", "/deploy", BossOnly::no, CrewBody::picked, "target note", Picture::no},
    {"goal_check", "/goal_check", BossOnly::no, CrewBody::picked, "pass note", Picture::no},
    {"wake_when", "/wake", BossOnly::no, CrewBody::picked, "path until timeout_min note", Picture::no},
    {"set_preview", "/preview", BossOnly::no, CrewBody::picked, "command url", Picture::no},
    {"db_list", "/db_list", BossOnly::no, CrewBody::empty, "", Picture::no},
    {"db_query", "/db_query", BossOnly::no, CrewBody::picked, "database query", Picture::no},
    // The agent program's permission prompt; the MCP server builds its body apart.
    {"approve", "/approve", BossOnly::no, CrewBody::picked, "", Picture::no},
}};

// The row of exactly `tool`; nullptr for any other name.
constexpr const CrewTool* find_crew_tool(std::string_view tool) {
  for (const CrewTool& row : crew_tools)
    if (row.tool == tool) return &row;
  return nullptr;
}

}  // namespace molvane::bridge
