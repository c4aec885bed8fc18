#pragma once
// Opening a folder that carries a project settings document as a project: reading the document,
// what in it needs the owner's trust, the safe way that lowers it, and making the project.
#include <filesystem>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::files {

struct ReadDocument {
  std::string folder;  // canonical
  Json document;
};
Result<ReadDocument> read_project_document(const std::filesystem::path& folder);

// What the document asks for that could act without asking: [{kind, member|name, value}, …].
Json risky_settings(const Json& document, const std::vector<config::McpServer>& servers);

struct FromDocument {
  config::Team team;
  std::string document_id;
  std::vector<std::string> mcp_warnings;
};
// Adds the project (and the servers it brings) to `config`; the caller holds the configuration lock.
Result<FromDocument> project_from_document(config::Config& config, const Json& document, const std::string& folder);
config::Agent member_from_document(const Json& entry, const std::vector<config::McpServer>& servers);

enum class Trust { safe_way, trusted };
// Makes the project from an already read document, takes its history over, saves and logs.
Result<config::Team> import_project_document(app::AppState& state, const ReadDocument& read, Trust trust);
Result<config::Team> import_project_folder(app::AppState& state, const std::filesystem::path& folder, Trust trust);

// The rows of the page commands of the project files owned here (import, workspaces, merges, git, GitHub).
std::vector<app::CommandRow> sync_command_rows();

}  // namespace molvane::files
