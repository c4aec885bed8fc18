#include "reports/audit.hpp"

#include <time.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "app/facts.hpp"
#include "bridge/security.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "reports/logread.hpp"
#include "reports/records.hpp"
#include "reports/usage_reports.hpp"

namespace molvane::reports {

using app::AppState;

namespace {

std::string lowered(std::string_view text) { return unicode_lower(text).value_or(ascii_lower(text)); }

std::string local_stamp(uint64_t ms, const char* format) {
  if (ms / 1000 > static_cast<uint64_t>(INT64_MAX)) return {};
  const auto seconds = static_cast<time_t>(ms / 1000);
  struct tm local{};
  if (!localtime_r(&seconds, &local) || local.tm_year + 1900 > 9999) return {};
  char out[32];
  return strftime(out, sizeof out, format, &local) == 0 ? std::string() : std::string(out);
}

// The text up to its first white space (empty when it opens with one).
std::string first_word(std::string_view text) {
  std::string word;
  for (char32_t c : utf8_decode(text)) {
    if (is_unicode_space(c)) break;
    utf8_append(word, c);
  }
  return word;
}

bool file_tool(std::string_view n) {
  for (std::string_view end :
       {"edit", "write", "create", "multiedit", "notebookedit", "apply_patch", "str_replace_editor"})
    if (n.ends_with(end)) return true;
  return false;
}

std::string first_text(const Json& input, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (std::string v = text_of(input, key); !v.empty()) return v;
  return {};
}

std::string cut(std::string_view s, size_t n) { return cut_chars(s, n); }

}  // namespace

std::string member_label(const config::Team& team, std::string_view id) {
  const config::Agent* a = config::find_member(team.agents, id);
  return a ? a->name : std::string(id);
}

std::optional<std::string> tool_call_summary(std::string_view name, const Json& input) {
  const std::string n = lowered(name);
  if (file_tool(n)) {
    std::string path = first_text(input, {"file_path", "path", "notebook_path"});
    return path.empty() ? std::string(name) : path;
  }
  if (n == "bash" || n == "shell" || n == "local_shell" || n.ends_with("exec_command")) {
    if (std::string c = text_of(input, "command"); !c.empty()) return first_chars(c, 400);
    if (std::string c = text_of(input, "cmd"); !c.empty()) return first_chars(c, 400);
    if (const Json& parts = member_of(input, "command"); parts.is_array()) {
      std::vector<std::string> texts;
      for (const Json& p : parts)
        if (p.is_string()) texts.push_back(p.get<std::string>());
      return first_chars(join(texts, " "), 400);
    }
  }
  return std::nullopt;
}

std::string csv_cell(std::string_view text) {
  std::string s(text);
  std::ranges::replace(s, '\r', ' ');
  std::ranges::replace(s, '\n', ' ');
  // A spreadsheet reads these openings as a formula; a tab is dropped by some and then so does "=".
  if (!s.empty() && std::string_view("-=+@\t").find(s.front()) != std::string_view::npos) s.insert(0, "'");
  if (s.find_first_of("\",") == std::string::npos) return s;
  return "\"" + replace_all(std::move(s), "\"", "\"\"") + "\"";
}

std::string mask_secrets(std::string_view text) { return bridge::mask_secrets(text, bridge::MaskStyle::labelled); }

std::vector<AuditRow> audit_rows(const std::vector<Json>& records, const config::Team& team) {
  std::vector<AuditRow> rows;
  for (const Json& r : records) {
    const std::string kind = text_of(r, "kind");
    const std::string text = text_of(r, "text");
    const Json& data = member_of(r, "data");
    const std::string agent = text_of(r, "agent");
    const std::string sender = agent.empty() ? "app" : member_label(team, agent);
    const uint64_t ts = count_of(r, "ts");
    const Json& to_value = member_of(data, "to");
    const std::string to = to_value.is_string() ? member_label(team, to_value.get<std::string>()) : "";
    auto add = [&](std::string who, std::string what, std::string detail, std::string result) {
      rows.push_back({ts, std::move(who), std::move(what), std::move(detail), std::move(result)});
    };
    const std::string state = text_of(data, "state");
    if (kind == "msg") {
      add(sender, "member message", mask_secrets("→ " + to + ": " + cut(text, 200)),
          is_true(data, "news") ? "news" : "");
    } else if (kind == "user") {
      const Json& files = member_of(data, "attachments");
      add("owner", "owner message", mask_secrets("→ " + to + ": " + cut(text, 300)),
          files.is_array() && !files.empty() ? std::to_string(files.size()) + " file(s) attached" : "");
    } else if (kind == "tool") {
      const std::string word = first_word(text);
      const std::string name = word.empty() ? text : word;
      auto summary = tool_call_summary(name, member_of(data, "input"));
      if (!summary) summary = tool_call_summary(name, member_of(data, "args"));
      if (!summary) continue;
      const std::string n = lowered(name);
      const bool written = (summary->find('/') != std::string::npos && summary->find(' ') == std::string::npos) ||
                           n.ends_with("edit") || n.ends_with("write") || n.ends_with("multiedit") ||
                           n.ends_with("apply_patch");
      add(sender, written ? "file written" : "command", mask_secrets(*summary), name);
    } else if (kind == "held") {
      add(sender, "message held", mask_secrets(cut(text, 200)), "");
    } else if (kind == "info") {
      if (has_key(data, "deploy") && !has_key(data, "running")) {
        add(sender, "deploy", mask_secrets(trim_unicode(text_of(data, "deploy") + " " + text_of(data, "url"))),
            is_true(data, "ok") ? "ok" : "failed");
      } else if (has_key(data, "security")) {
        add(sender, "security gate", mask_secrets(cut(text, 200)), "stopped");
      } else if (has_key(data, "goal")) {
        add(sender, "goal", mask_secrets(cut(text, 300)), text_of(data, "goal"));
      }
    } else if (kind == "prompt") {
      std::vector<std::string> parts;
      for (std::string_view key : {"provider", "model", "effort"})
        if (std::string v = text_of(data, key); !v.empty()) parts.push_back(v);
      std::vector<std::string> from;
      if (const Json& f = member_of(data, "from"); f.is_array())
        for (const Json& e : f)
          if (e.is_string()) from.push_back(e.get<std::string>() == "you" ? "owner" : e.get<std::string>());
      add(sender, "turn", mask_secrets(parts.empty() ? "-" : join(parts, " ")),
          from.empty() ? "" : "woken by " + join(from, ", "));
    } else if (kind == "question") {
      if (state == "answered") {
        std::vector<std::string> answers;
        if (const Json& a = member_of(data, "answers"); a.is_array())
          for (const Json& e : a)
            if (e.is_string()) answers.push_back(e.get<std::string>());
        add("owner", "owner answer", mask_secrets(cut(text, 200)), mask_secrets(cut(join(answers, " · "), 300)));
      } else if (state == "pending") {
        add(sender, "question to owner", mask_secrets(cut(text, 300)), "");
      } else {
        add(sender, "question to owner", mask_secrets(cut(text, 200)), state);
      }
    } else if (kind == "approval") {
      if (state == "pending")
        add(sender, "permission asked",
            mask_secrets(text + " " + first_chars(dump_compact(member_of(data, "args")), 300)), "");
      else
        add("owner", "permission answered", mask_secrets(text + " (" + sender + ")"), state);
    }
  }
  return rows;
}

std::string audit_csv(const std::vector<AuditRow>& rows) {
  std::string out =
      "\xEF\xBB\xBF"
      "time,who,what,detail,result\n";
  for (const auto& row : rows)
    out += local_stamp(row.time, "%Y-%m-%d %H:%M:%S") + "," + csv_cell(row.who) + "," + row.what + "," +
           csv_cell(row.detail) + "," + csv_cell(row.result) + "\n";
  return out;
}

std::string audit_file_name(std::string_view project_name, uint64_t now_ms) {
  std::u32string chars = utf8_decode(first_chars(project_name, 40));
  for (auto& c : chars) {
    const auto u = static_cast<UChar32>(c);
    const auto type = u_charType(u);
    if (!(u_isUAlphabetic(u) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER))
      c = U'-';
  }
  return "audit-" + utf8_encode(chars) + "-" + local_stamp(now_ms, "%Y%m%d-%H%M") + ".csv";
}

Result<std::string> audit_export(AppState& state, const Asks& asks, std::string_view team, uint32_t days) {
  const uint32_t period = days == 0 ? 1 : std::min(days, most_days);
  std::optional<config::Team> copy;
  {
    auto cfg = facts_of(state).config.lock();
    if (const config::Team* t = config::find_team(cfg->teams, team)) copy = *t;
  }
  if (!copy) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
  const uint64_t now = clamp_now(facts_of(state).clock->now_ms());
  const uint64_t span = period * day_ms;
  const auto records = usable_team_id(team)
                           ? read_log_since(log_path(facts_of(state).logs_dir, team), now > span ? now - span : 0)
                           : std::vector<Json>{};
  const std::string content = audit_csv(audit_rows(records, *copy));
  const std::filesystem::path folder = facts_of(state).data_dir / "reports";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  const std::filesystem::path file = folder / audit_file_name(copy->name, now);
  TRY(write_file_atomic(file, content));
  if (!facts_of(state).run_mode.headless) (void)asks.show_file(file);
  return to_valid_utf8(file.string());
}

Result<void> reveal_report(AppState& state, const Asks& asks, std::string_view path) {
  namespace fs = std::filesystem;
  const fs::path folder = facts_of(state).data_dir / "reports";
  const fs::path given = fs::path(path).is_absolute() ? fs::path(path) : folder / fs::path(path);
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) return fail(ec.message());
  // Links are followed before the check, so a link inside the folder that points out is refused too.
  const fs::path target = fs::weakly_canonical(given, ec);
  if (ec) return fail(ec.message());
  const fs::path inside = target.lexically_relative(root);
  if (path.empty() || inside.empty() || *inside.begin() == ".." || *inside.begin() == ".")
    return fail(tr("อยู่นอกโฟลเดอร์รายงาน", "Outside the reports folder"));
  if (!fs::is_regular_file(target, ec)) return fail(tr("ไม่พบไฟล์", "File not found"));
  if (!facts_of(state).run_mode.headless) TRY(asks.show_file(target));
  return ok();
}

}  // namespace molvane::reports
