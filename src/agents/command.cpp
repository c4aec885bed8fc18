/*
 * Builds the argument text, environment entries and file paths that the back ends' command
 * builders share. The text helpers work on their arguments alone. run_file only composes a path
 * and run_folder only prepares the folder, so a caller about to write there needs both.
 */
#include "agents/command.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

namespace molvane::agents {

std::string json_quoted(std::string_view text) { return dump_compact(Json(std::string(text))); }

std::string quoted_pairs(const EnvPairs& pairs) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : pairs) parts.push_back(k + "=" + json_quoted(v));
  return join(parts, ", ");
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::vector<std::string> parts;
  for (const auto& t : texts) parts.push_back(json_quoted(t));
  return join(parts, ", ");
}

void add_arg_pair(std::vector<std::string>& args, std::string option, std::string value) {
  args.push_back(std::move(option));
  args.push_back(std::move(value));
}

// A resumed turn never looks at in.instructions, so a change to them does not reach that
// conversation through here.
std::string first_prompt(const LaunchInput& in) {
  return in.resume ? in.message : in.instructions + "\n\n---\n\n" + in.message;
}

void add_env_pairs(std::vector<EnvVar>& env, const EnvPairs& pairs) {
  for (const auto& [k, v] : pairs) env.push_back({k, v});
}

std::string mcp_server_key(std::string_view name) {
  if (name.empty()) return "mcp";
  std::string out;
  // Decoding first gives one "_" per character instead of one per byte: "é" becomes "_", not "__".
  for (char32_t c : utf8_decode(name)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

Result<fs::path> run_folder(const fs::path& data_dir) {
  fs::path run = data_dir / "run";
  std::error_code ec;
  fs::create_directories(run, ec);
  if (ec) return fail(ec.message());
  // Applied on each call, so a folder that already existed becomes owner-only too.
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace, ec);
  return run;
}

namespace {
std::string run_file_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    // "%" is escaped as well, otherwise the ids "a-b" and "a%2Db" would both come out as "a%2Db".
    if (c == '%')
      out += "%25";
    else if (c == '-')
      out += "%2D";
    else
      out.push_back(c);
  }
  return out;
}
}  // namespace

Result<fs::path> run_file(const fs::path& data_dir, std::string_view team, std::string_view member, RunFile kind) {
  // Both ids are checked as given, before escaping.
  for (std::string_view id : {team, member})
    if (auto checked = config::id_file_path(data_dir, id); !checked) return fail(checked.error());
  std::string pair = run_file_id(team) + "-" + run_file_id(member);
  switch (kind) {
    case RunFile::system_prompt:
      return data_dir / "run" / (pair + "-system.txt");
    case RunFile::mcp_config:
      return data_dir / "run" / ("mcp-" + pair + ".json");
    case RunFile::instructions:
      return data_dir / "run" / (pair + "-instructions.json");
  }
  return fail("unknown run file");
}

}  // namespace molvane::agents
