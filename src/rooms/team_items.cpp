/*
 * Turns a project's log, config and tool requests into small, bounded pieces for viewers outside
 * the desk, and checks what comes back from them. The log's tail is read into events, which the
 * member summary searches for the tool call a running member is on. Text drawn from tool calls
 * passes through secret masking as it is shortened. The remaining helpers pick out a waiting
 * record, test a request against a fixed access level and limit incoming answers. Nothing here
 * keeps state between calls.
 */
#include "rooms/team_items.hpp"

#include <fstream>
#include <utility>

#include "bridge/security.hpp"
#include "core/text.hpp"
#include "frame/process.hpp"
#include "runner/log.hpp"
#include "server/fields.hpp"

namespace molvane::rooms {

using server::field;
using server::text_field;

namespace {

constexpr std::uint64_t recent_window = 98'304;

}  // namespace

// A missing or unreadable log gives an empty list, not an error.
std::vector<Json> recent_log_events(const std::filesystem::path& logs_dir, std::string_view team) {
  std::vector<Json> events;
  auto path = runner::log_path(logs_dir, team);
  if (!path) return events;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return events;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  bool from_inside = false;
  if (size > 0 && static_cast<std::uint64_t>(size) > recent_window) {
    in.seekg(size - static_cast<std::streamoff>(recent_window));
    from_inside = true;
  } else {
    // Clears any failed state left by seeking and measuring, as reads would otherwise give
    // nothing.
    in.clear();
    in.seekg(0);
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (from_inside) {
    // The window may open in the middle of a line, so everything up to the first line feed is
    // dropped. This costs one whole line when it happens to open at a line's start.
    const auto lf = text.find('\n');
    if (lf == std::string::npos) return events;
    text.erase(0, lf + 1);
  }
  for (const std::string& line : split(text, '\n')) {
    // A line torn by a crash must not hide the records around it.
    if (line.empty() || !is_valid_utf8(line)) continue;
    auto value = parse_json(line);
    if (value) events.push_back(std::move(*value));
  }
  return events;
}

Json member_item(const config::Team& team, const config::Agent& member, const Json& statuses,
                 const std::vector<Json>& recent) {
  // Only the first line of the role is shown: "Tester\r\nChecks builds" gives "Tester".
  std::string_view role = member.role;
  if (auto lf = role.find('\n'); lf != std::string_view::npos) {
    role = role.substr(0, lf);
    if (!role.empty() && role.back() == '\r') role.remove_suffix(1);
  }
  // Statuses are keyed "team/member". Each field's type is tested before use, so a member without
  // a status shows as not running with 0 queued.
  const Json& status = field(statuses, team.id + "/" + member.id);
  const Json& running_flag = field(status, "running");
  const bool running = running_flag.is_boolean() && running_flag.get<bool>();
  const Json& queued_count = field(status, "queued");
  std::uint64_t queued = 0;
  // JSON integers may be held signed or unsigned, so both are read. A negative count stays 0
  // instead of wrapping.
  if (queued_count.is_number_unsigned())
    queued = queued_count.get<std::uint64_t>();
  else if (queued_count.is_number_integer() && queued_count.get<std::int64_t>() > 0)
    queued = static_cast<std::uint64_t>(queued_count.get<std::int64_t>());
  std::string doing;
  if (running) {
    // Walks from the newest event back and stops at this member's latest tool call. An idle member
    // skips this, so an old call is not shown as current.
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
      const Json& agent = field(*it, "agent");
      const Json& kind = field(*it, "kind");
      if (!agent.is_string() || agent.get<std::string>() != member.id) continue;
      if (!kind.is_string() || kind.get<std::string>() != "tool") continue;
      doing = bridge::mask_secrets_cut(text_field(*it, "text"), 60);
      break;
    }
  }
  Json item = Json::object();
  item["id"] = member.id;
  item["name"] = member.name;
  item["role"] = cut_chars(role, 80);
  item["provider"] = std::string(config::provider_word(member.provider));
  item["boss"] = member.id == team.boss_id;
  item["running"] = running;
  item["doing"] = doing;
  item["queued"] = queued;
  return item;
}

// The first of these keys holding a string wins, in the listed order and even if that string is
// empty: {"url": "u", "path": "a.txt"} gives "a.txt". Other arguments are shown as compact JSON,
// and null as empty text.
std::string tool_args_summary(const Json& args) {
  std::string text;
  bool found = false;
  if (args.is_object()) {
    for (const char* key : {"command", "file_path", "path", "url", "query", "action", "name"}) {
      const Json& v = field(args, key);
      if (v.is_string()) {
        text = v.get<std::string>();
        found = true;
        break;
      }
    }
  }
  if (!found && !args.is_null()) text = dump_compact(args);
  // Masked before the cut: a secret cut in two is no longer one the masking knows.
  return bridge::mask_secrets_cut(trim_unicode(text), 600);
}

bool work_access_allows(const config::Team& team, const Json& request, const bridge::GuardPlaces& places) {
  const std::string agent = text_field(request, "agent");
  // The level is changed on a copy, leaving the project as it is. `member` points into that copy's
  // agents.
  config::Team at_work = team;
  at_work.access = "work";
  const config::Agent* member = nullptr;
  for (const auto& m : at_work.agents)
    if (m.id == agent) {
      member = &m;
      break;
    }
  if (!member) return false;
  return bridge::check_tool_access(at_work, *member, text_field(request, "tool"), field(request, "args"), home_dir(),
                                   places);
}

// `records` is taken by value so that the match can be moved out instead of copied.
std::optional<Json> find_team_record(std::vector<Json> records, std::string_view id, std::string_view team) {
  for (Json& record : records) {
    if (!record.is_object()) continue;
    const Json& rid = field(record, "id");
    const Json& rteam = field(record, "team");
    if (rid.is_string() && rid.get<std::string>() == id && rteam.is_string() && rteam.get<std::string>() == team)
      return std::move(record);
  }
  return std::nullopt;
}

std::vector<std::string> answer_texts(const Json& answers, std::size_t most) {
  std::vector<std::string> texts;
  if (!answers.is_array()) return texts;
  for (const Json& a : answers) {
    // Skipped elements do not count towards the limit: ["a", 1, "b", "c"] with `most` 2 gives "a"
    // and "b".
    if (texts.size() >= most) break;
    if (a.is_string()) texts.push_back(cut_chars(a.get<std::string>(), 2000));
  }
  return texts;
}

}  // namespace molvane::rooms
