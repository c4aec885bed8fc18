#pragma once
// What the members learned about the owner that holds in every project: owner.json in the data
// directory, a knowledge document of its own (entries P<n>), kept in memory once changed. Members propose
// facts through the knowledge tool with scope "owner"; the owner confirms them on the page.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/state_fwd.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "memory/knowledge.hpp"

namespace molvane::memory {

// owner.json of the data directory; never fails (an empty document for anything missing or damaged).
Knowledge load_owner_facts(const fs::path& data_dir);
// The facts as they stand: the copy in memory once a change has loaded it, else owner.json.
Knowledge owner_facts(app::AppState& state);

// "P3".
std::string fact_label(uint32_t id);

// The knowledge tool's scope "owner": list, or add/propose a fact (always "proposed").
Result<std::string> serve_owner_facts(app::AppState& state, const config::Team& team, std::string_view agent,
                                      const Json& body);

// The "owner" event with the whole document.
void emit_owner(app::AppState& state, const Knowledge& doc);

// The rows of owner_get, owner_add and owner_decide.
std::vector<app::CommandRow> owner_command_rows();

}  // namespace molvane::memory
