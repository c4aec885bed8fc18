#pragma once
// Opening a folder that carries a project settings document as a project: reading the document,
// what in it needs the owner's trust, the safe way that lowers it, and making the project.
#include <filesystem>
#include <optional>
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
  std::string text;    // the file as read
  Json document;
};
Result<ReadDocument> read_project_document(const std::filesystem::path& folder);

// The configured servers the owner has put to use (a member or a project names it). One that only a
// safe import added, used by nobody, is not among them: the next import asks about it again.
std::vector<config::McpServer> servers_in_use(const config::Config& config);

// What the document asks for that could act without asking: [{kind, member|name, value}, …].
Json risky_settings(const Json& document, const config::Config& config);

// The questions shown before a trusted import and the hash of the text and questions shown, which
// the trusted import is given back.
struct TrustQuestions {
  Json asks;
  std::string hash;
};
TrustQuestions trust_questions(const ReadDocument& read, const config::Config& config);

// Where a project document comes from: a folder here, or a server (the account's backup, the cloud
// space). The MCP servers a server sends are added marked untrusted and linked to nobody; the
// members they were linked to are kept with the mark, and linked when the owner trusts the server.
enum class Source { folder, server };

struct FromDocument {
  config::Team team;
  std::string document_id;
  std::vector<std::string> mcp_warnings;
  // The names of the servers that came with the project and wait for the owner's trust.
  std::vector<std::string> untrusted;
};
// Adds the project (and the servers it brings) to `config`; the caller holds the configuration lock.
// From a server, members are linked only to servers the owner trusts and uses already.
Result<FromDocument> project_from_document(config::Config& config, const Json& document, const std::string& folder,
                                           Source source = Source::folder);
config::Agent member_from_document(const Json& entry, const std::vector<config::McpServer>& servers);

enum class Trust { safe_way, trusted };
// The project made, or (trusted, when what needs trust is no longer what the owner was shown)
// the questions to ask again.
struct Imported {
  std::optional<config::Team> team;
  TrustQuestions again;
  std::vector<std::string> untrusted;  // as FromDocument's
};
// Makes the project from an already read document, takes its history over, saves and logs. A
// trusted import takes the document only when its questions, judged now, hash to `shown`.
Result<Imported> import_project_document(app::AppState& state, const ReadDocument& read, Trust trust,
                                         std::string_view shown = {}, Source source = Source::folder);

// Opens the folder's project document as a new project: the risky settings stay off unless
// `trust` is trusted. The new project, or the text of the first failure; `untrusted` gets the
// names of the servers that wait for the owner's trust.
Result<config::Team> import_project_folder(app::AppState& state, const std::filesystem::path& folder, Trust trust,
                                           Source source = Source::folder,
                                           std::vector<std::string>* untrusted = nullptr);

// Notes in the project's log which servers that came with it wait for the owner's trust (the
// names, as FromDocument gives them); nothing when there are none.
void log_untrusted_servers(app::AppState& state, const std::string& team, const std::vector<std::string>& names);
// The owner trusts a server a server sent: its mark goes and the members it was asked for get it.
Result<void> trust_mcp_server(app::AppState& state, std::string_view id);

// One log record moved to another project: its `team` set to `team` (added at the end when
// missing, the other keys kept in order), as one compact line ending in a line feed.
std::string retag_log_line(std::string_view team, Json record);

// The rows of the page commands of the project files owned here (import, workspaces, merges, git, GitHub).
std::vector<app::CommandRow> sync_command_rows();

}  // namespace molvane::files
