#pragma once
// The rows of the tool list: one entry (name, description, input schema) per tool, its texts in the
// current language. Which rows are offered, and in what order, is tools.cpp's matter.
#include <cstdint>

#include "core/json.hpp"

namespace molvane::mcp::catalogue {

// Messaging, team, preview, goal and question tools.
Json message_teammate();
Json list_team();
Json run_preview();
Json preview_log();
Json stop_preview();
Json goal_report();
Json manage_team();
Json held_messages();
Json ask_owner();

// Board, models, checks, knowledge, merge, plan and browser tools. The board's entry grows with the
// tool-set level (from 11 and again from 15).
Json tasks(std::uint32_t level);
Json models();
Json run_checks();
Json knowledge();            // decisions, lessons and skills
Json knowledge_decisions();  // the older form: decisions only
Json merge_work();
Json propose_plan();
Json check_in_browser();
Json browser();

// Design, hand-over, deploy, goal check, wait, preview set-up, database, approval, recall and look.
Json recall();
Json look_at_screen();
Json propose_design();
Json mark_changes();
Json handover_note();
Json deploy();
Json goal_check();
Json wake_when();
Json set_preview();
Json db_list();
Json db_query();
Json approve();

}  // namespace molvane::mcp::catalogue
