#pragma once
// The members' recall tool (/recall): the project's event log and its active knowledge searched
// for the query's words, best hits first, with their date and author.
#include <string>
#include <string_view>
#include <vector>

#include "app/state_fwd.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::memory {

// The search words of a recall query: RecallWords, a word equal to the one just before it dropped.
std::vector<std::string> recall_words(std::string_view query);

Result<std::string> serve_recall(app::AppState& state, std::string_view team, const Json& body);

}  // namespace molvane::memory
