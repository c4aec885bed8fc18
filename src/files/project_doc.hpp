#pragma once
// The project settings document: the portable copy of a project's settings in its own folder
// (.molvane/project.json), with every secret masked, and the export that keeps it current.
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/page_form.hpp"
#include "core/json.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::files {

// The text a masked value reads, as on the page.
inline constexpr std::string_view masked = config::masked_value;

// The masking the page's view of the configuration shares (config/page_form.hpp).
using config::looks_secret;
using config::mask_secret_args;
using config::mask_url_secrets;
// A command line with each word's secret masked as mask_secret_args masks arguments; blanks kept.
std::string mask_command_secrets(std::string_view line);
// The names of an environment map, in byte order.
std::vector<std::string> env_key_names(const config::TextMap& env);

// The document of one project; pure.
Json project_document(const config::Team& team, const std::vector<config::McpServer>& servers);
// The file form: two-space pretty JSON, UTF-8, one final line feed.
std::string document_file_text(const Json& document);

// Writes .molvane/project.json of every project whose folder exists, only where the text changed.
// Silent; exports of two saves at once are serialised.
void export_project_files(app::AppState& state, const config::Config& saved);

}  // namespace molvane::files
