#pragma once
// Working with the workspace backup from any computer (peek, bring a project back, remove one) and
// the team templates published through links.
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::account {

// cloud_peek, cloud_import_team, cloud_remove_team.
std::vector<app::CommandRow> copies_command_rows();

// The template as published: boss name, cc_mode, max_hops, rules and each member's name, role,
// provider, model, effort and color; nothing else of the project.
Json team_template(const config::Team& team);
// Any JSON value as a clean project document: boss, cc_mode, max_hops, rules, agents (at most 20,
// unnamed ones left out).
Json template_to_document(const Json& value);
// One member of a template with names, texts and colour brought into their bounds.
Json template_member(const Json& value);
// The code at the end of a template link (or the bare code); "Invalid template link" otherwise.
Result<std::string> template_code(std::string_view link);

// share_team, share_list, share_delete, share_fetch, team_from_template.
std::vector<app::CommandRow> template_command_rows();

}  // namespace molvane::account
