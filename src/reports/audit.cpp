/*
 * Turns a project's event log into an audit trail of who did what, with which detail and result,
 * and writes it as a CSV file in the reports folder. audit_export streams the chosen period: each
 * record passes through add_audit_rows and audit_csv_line on the reading threads, and the
 * resulting text goes to a WholeFile that takes its final name at the end. audit_rows and
 * audit_csv build the same rows and lines in memory. Each detail goes through mask_secrets before
 * it enters a row. reveal_report shows a file of that folder again, after checking that the path
 * stays inside it.
 */
#include "reports/audit.hpp"

#include <fcntl.h>
#include <time.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "app/facts.hpp"
#include "bridge/security.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "frame/process.hpp"
#include "reports/logread.hpp"
#include "reports/records.hpp"
#include "reports/usage_reports.hpp"

namespace molvane::reports {

using app::AppState;

namespace {

// Falls back to ASCII lowering when unicode_lower gives no value, so a tool name can still be
// compared.
std::string lowered(std::string_view text) { return unicode_lower(text).value_or(ascii_lower(text)); }

std::string local_stamp(uint64_t ms, const char* format) {
  if (ms / 1000 > static_cast<uint64_t>(INT64_MAX)) return {};
  const auto seconds = static_cast<time_t>(ms / 1000);
  struct tm local{};
  // A year past 9999 gives an empty stamp, which keeps the year at no more than four digits in
  // rows and file names.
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

// Matches on the ending, so a prefixed name such as "files_write" counts too. The name must
// already be lower case.
bool file_tool(std::string_view n) {
  for (std::string_view end :
       {"edit", "write", "create", "multiedit", "notebookedit", "apply_patch", "str_replace_editor"})
    if (n.ends_with(end)) return true;
  return false;
}

// The order of the keys is the order of preference: the first one with a non-empty text wins.
std::string first_text(const Json& input, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (std::string v = text_of(input, key); !v.empty()) return v;
  return {};
}

std::string cut(std::string_view s, size_t n) { return cut_chars(s, n); }

// A file written a piece at a time that appears at its name only whole, as write_file_atomic's do:
// written unnamed in its folder (on a file system without unnamed files, at a name of its own
// beside it), then named. One given up, or cut short by a stop of the desk, leaves nothing behind.
class WholeFile {
 public:
  static Result<WholeFile> open(const std::filesystem::path& path) {
    WholeFile f;
    f.path_ = path;
    const std::filesystem::path folder = path.parent_path();
    f.fd_.reset(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!f.fd_) {
      // These three errors are how a system without unnamed files answers; others, such as a
      // missing folder or denied access, end the opening.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(errno_text(errno));
      f.named_ = path;
      f.named_ += ".tmp-" + random_hex(4);
      // A link left at the temporary name is never written through.
      f.fd_.reset(::open(f.named_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!f.fd_) return fail(errno_text(errno));
    }
    return f;
  }
  // The source's temporary name is emptied explicitly, since its destructor would otherwise unlink
  // the file the new object is still writing.
  WholeFile(WholeFile&& other) noexcept
      : path_(std::move(other.path_)),
        named_(std::exchange(other.named_, {})),
        fd_(std::move(other.fd_)),
        buffer_(std::move(other.buffer_)) {}
  WholeFile& operator=(WholeFile&&) = delete;
  // Removes a file that still has its temporary name. An unnamed file needs no step here: it
  // disappears when its descriptor closes.
  ~WholeFile() {
    if (!named_.empty()) ::unlink(named_.c_str());
  }

  // Gathers text until at least 256 KiB are waiting, so that many short rows do not each cost a
  // write. What remains in the buffer reaches the file through finish.
  Result<void> add(std::string_view text) {
    buffer_ += text;
    if (buffer_.size() < flush_bytes) return ok();
    return flush();
  }

  // Call this last: until it succeeds, the new content is not at the file's own name.
  Result<void> finish() {
    TRY(flush());
    // The content is forced to disk before it gets its name, so that after a crash the name does
    // not stand for a file with missing data.
    if (::fsync(fd_.get()) != 0) return fail(errno_text(errno));
    if (named_.empty()) {
      // The unnamed file takes its name at once, or (a file of the same minute is there) a name of
      // its own first and then the file's by a rename, which replaces it whole.
      if (link_to(path_)) return ok();
      // A hard link never replaces an existing name, so EEXIST means that an earlier file is there
      // and the rename below has to take its place.
      if (errno != EEXIST) return fail(errno_text(errno));
      std::filesystem::path beside = path_;
      beside += ".tmp-" + random_hex(4);
      if (!link_to(beside)) return fail(errno_text(errno));
      // Recorded before the rename, so that the destructor removes the extra link if the rename
      // fails.
      named_ = beside;
    }
    if (::rename(named_.c_str(), path_.c_str()) != 0) return fail(errno_text(errno));
    // After the rename nothing is left at the temporary name, so the destructor must have nothing
    // to unlink.
    named_.clear();
    return ok();
  }

 private:
  WholeFile() = default;
  static constexpr size_t flush_bytes = 256u << 10;

  Result<void> flush() {
    TRY(write_fd(fd_.get(), buffer_));
    buffer_.clear();
    return ok();
  }
  // Gives the open file a name through its /proc entry; AT_SYMLINK_FOLLOW makes the link point to
  // the file itself and not to that entry. On failure errno is left for finish to read.
  bool link_to(const std::filesystem::path& name) const {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }

  std::filesystem::path path_;
  std::filesystem::path named_;  // the temporary name, while the file has one
  UniqueFd fd_;
  std::string buffer_;
};

}  // namespace

// A member no longer in the team is shown by its id, so old records still say who acted.
std::string member_label(const config::Team& team, std::string_view id) {
  const config::Agent* a = config::find_member(team.agents, id);
  return a ? a->name : std::string(id);
}

// The path for a file tool, up to 400 characters of the command for a shell tool, and none for
// other tools, which add_audit_rows then leaves out. A file tool called without a path is summed
// up by its own name.
std::optional<std::string> tool_call_summary(std::string_view name, const Json& input) {
  const std::string n = lowered(name);
  if (file_tool(n)) {
    std::string path = first_text(input, {"file_path", "path", "notebook_path"});
    return path.empty() ? std::string(name) : path;
  }
  if (n == "bash" || n == "shell" || n == "local_shell" || n.ends_with("exec_command")) {
    if (std::string c = text_of(input, "command"); !c.empty()) return first_chars(c, 400);
    if (std::string c = text_of(input, "cmd"); !c.empty()) return first_chars(c, 400);
    // A command may also come as a list of arguments: ["git", "status"] becomes "git status".
    // Entries that are not text are skipped.
    if (const Json& parts = member_of(input, "command"); parts.is_array()) {
      std::vector<std::string> texts;
      for (const Json& p : parts)
        if (p.is_string()) texts.push_back(p.get<std::string>());
      return first_chars(join(texts, " "), 400);
    }
  }
  return std::nullopt;
}

// Line breaks become spaces, so one row stays one line of the file. The apostrophe goes in before
// the quoting and so ends up inside the quotes: =A1,"x" becomes "'=A1,""x""".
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

// Appends the rows for one log record, chosen by its kind; a kind not named here adds nothing.
// audit_export lists the same kinds as its filter, so a new branch here needs its kind added there
// as well.
void add_audit_rows(const Json& r, const config::Team& team, std::vector<AuditRow>& rows) {
  const std::string kind = text_of(r, "kind");
  const std::string text = text_of(r, "text");
  const Json& data = member_of(r, "data");
  const std::string agent = text_of(r, "agent");
  // A record without an agent is put down to the app itself.
  const std::string sender = agent.empty() ? "app" : member_label(team, agent);
  const uint64_t ts = count_of(r, "ts");
  const Json& to_value = member_of(data, "to");
  const std::string to = to_value.is_string() ? member_label(team, to_value.get<std::string>()) : "";
  auto add = [&](std::string who, std::string what, std::string detail, std::string result) {
    rows.push_back({ts, std::move(who), std::move(what), std::move(detail), std::move(result)});
  };
  const std::string state = text_of(data, "state");
  if (kind == "msg") {
    add(sender, "member message", mask_secrets("→ " + to + ": " + cut(text, 200)), is_true(data, "news") ? "news" : "");
  } else if (kind == "user") {
    const Json& files = member_of(data, "attachments");
    add("owner", "owner message", mask_secrets("→ " + to + ": " + cut(text, 300)),
        files.is_array() && !files.empty() ? std::to_string(files.size()) + " file(s) attached" : "");
  } else if (kind == "tool") {
    // The tool's name is the first word of the text; when the text opens with white space that
    // word is empty, and the whole text serves as the name.
    const std::string word = first_word(text);
    const std::string name = word.empty() ? text : word;
    // The call's arguments are looked for under "input" first and under "args" when that gives no
    // summary.
    auto summary = tool_call_summary(name, member_of(data, "input"));
    if (!summary) summary = tool_call_summary(name, member_of(data, "args"));
    if (!summary) return;
    const std::string n = lowered(name);
    // A slash without a space reads as a path: "src/a.cpp" is a file, "cat src/a.cpp" a command.
    // The name endings catch what this misses, such as an edit of "my notes.txt".
    const bool written = (summary->find('/') != std::string::npos && summary->find(' ') == std::string::npos) ||
                         n.ends_with("edit") || n.ends_with("write") || n.ends_with("multiedit") ||
                         n.ends_with("apply_patch");
    add(sender, written ? "file written" : "command", mask_secrets(*summary), name);
  } else if (kind == "held") {
    add(sender, "message held", mask_secrets(cut(text, 200)), "");
  } else if (kind == "info") {
    // A deploy record that carries "running" gives no deploy row, so the trail shows the outcome
    // and not the progress. The presence of the key decides, not its value.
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
    // Joins the parts that are present with spaces; a record with none of them shows "-".
    for (std::string_view key : {"provider", "model", "effort"})
      if (std::string v = text_of(data, key); !v.empty()) parts.push_back(v);
    // Who woke the turn: "you" in the log is written as "owner", and other entries stay as they
    // are recorded.
    std::vector<std::string> from;
    if (const Json& f = member_of(data, "from"); f.is_array())
      for (const Json& e : f)
        if (e.is_string()) from.push_back(e.get<std::string>() == "you" ? "owner" : e.get<std::string>());
    add(sender, "turn", mask_secrets(parts.empty() ? "-" : join(parts, " ")),
        from.empty() ? "" : "woken by " + join(from, ", "));
  } else if (kind == "question") {
    // An answered question is the owner's act, with the question as detail and the answers as
    // result. A pending one belongs to the member who asked, and another state is shown as the
    // result.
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
    // A pending approval is the member's request, with up to 300 characters of its arguments. Any
    // other state is put down to the owner, with the asking member named in brackets.
    if (state == "pending")
      add(sender, "permission asked",
          mask_secrets(text + " " + first_chars(dump_compact(member_of(data, "args")), 300)), "");
    else
      add("owner", "permission answered", mask_secrets(text + " (" + sender + ")"), state);
  }
}

std::vector<AuditRow> audit_rows(const std::vector<Json>& records, const config::Team& team) {
  std::vector<AuditRow> rows;
  for (const Json& r : records) add_audit_rows(r, team, rows);
  return rows;
}

// `what` goes out without csv_cell because add_audit_rows fills it with fixed texts that hold no
// comma or quote; a new text with either would shift the columns. The time comes from a fixed
// format and needs no quoting either.
std::string audit_csv_line(const AuditRow& row) {
  return local_stamp(row.time, "%Y-%m-%d %H:%M:%S") + "," + csv_cell(row.who) + "," + row.what + "," +
         csv_cell(row.detail) + "," + csv_cell(row.result) + "\n";
}

// Gives the heading and lines that audit_export writes, but holds them all in one string.
std::string audit_csv(const std::vector<AuditRow>& rows) {
  std::string out(audit_csv_head);
  for (const auto& row : rows) out += audit_csv_line(row);
  return out;
}

// Characters that are neither alphabetic nor numeric become dashes, so a slash in the project's
// name cannot add a folder: "Shop v2/beta" gives "audit-Shop-v2-beta-20250314-0930.csv". The stamp
// stops at the minute, so two exports within one minute share a name and the later replaces the
// earlier.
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

// Writes the last `days` days of the project's trail and returns the file's path. A failure on the
// way returns early, and the unfinished file goes with `out`.
Result<std::string> audit_export(AppState& state, const Asks& asks, std::string_view team, uint32_t days) {
  // 0 days is taken as 1, and a longer period is cut to most_days.
  const uint32_t period = days == 0 ? 1 : std::min(days, most_days);
  // A copy of the team lets the config lock go before the log is read, which may take long, and
  // gives the reading threads a team that does not change.
  std::optional<config::Team> copy;
  {
    auto cfg = facts_of(state).config.lock();
    if (const config::Team* t = config::find_team(cfg->teams, team)) copy = *t;
  }
  if (!copy) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
  const uint64_t now = clamp_now(facts_of(state).clock->now_ms());
  // The start is now minus this span, or 0 when the span reaches back past 1970, because the
  // unsigned subtraction would wrap to a far future time.
  const uint64_t span = period * day_ms;
  const std::filesystem::path folder = facts_of(state).data_dir / "reports";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  const std::filesystem::path file = folder / audit_file_name(copy->name, now);
  WholeFile out = TRY(WholeFile::open(file));
  TRY(out.add(audit_csv_head));
  // An id that is not usable never becomes a log path; the export then holds just the heading.
  if (usable_team_id(team)) {
    // The period goes to the file as it is read: however long, it is never held.
    const PeriodLog period(log_path(facts_of(state).logs_dir, team), now > span ? now - span : 0);
    // Only the kinds add_audit_rows gives rows for are parsed.
    constexpr std::array<std::string_view, 8> kept = {
        R"("kind":"msg")",  R"("kind":"user")",   R"("kind":"tool")",     R"("kind":"held")",
        R"("kind":"info")", R"("kind":"prompt")", R"("kind":"question")", R"("kind":"approval")"};
    // The callback can tell the reader no more than whether to go on, so a write error, such as a
    // full disk, is kept here: it stops the reading and is returned after it.
    Result<void> written = ok();
    TRY(period.each(
        [&](const Json& lines) {
          written = out.add(lines.get_ref<const std::string&>());
          return written.has_value();
        },
        kept,
        // The rows are made and masked on the reading threads; only their text comes back.
        [&](Json&& record) -> std::optional<Json> {
          // Each record fills its own list, so the reading threads share nothing but the
          // unchanging team.
          std::vector<AuditRow> rows;
          add_audit_rows(record, *copy, rows);
          if (rows.empty()) return std::nullopt;
          std::string lines;
          for (const auto& row : rows) lines += audit_csv_line(row);
          // The finished text travels as a Json string because that is the type the reader passes
          // on; the callback above takes the string out again.
          return Json(std::move(lines));
        }));
    TRY(written);
  }
  TRY(out.finish());
  // Showing the file is an extra: the export is already complete, so a failure here is dropped.
  if (!facts_of(state).run_mode.headless) (void)asks.show_file(file);
  return to_valid_utf8(file.string());
}

// Accepts an absolute path or one relative to the reports folder, and refuses whatever resolves to
// a place outside that folder.
Result<void> reveal_report(AppState& state, const Asks& asks, std::string_view path) {
  namespace fs = std::filesystem;
  const fs::path folder = facts_of(state).data_dir / "reports";
  const fs::path given = fs::path(path).is_absolute() ? fs::path(path) : folder / fs::path(path);
  std::error_code ec;
  // The weak form also accepts a path whose last parts do not exist, so a missing file gets its
  // own message further down.
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) return fail(ec.message());
  // Links are followed before the check, so a link inside the folder that points out is refused too.
  const fs::path target = fs::weakly_canonical(given, ec);
  if (ec) return fail(ec.message());
  // With the folder at /d/reports, /d/reports-old/x.csv gives "../reports-old/x.csv" and is
  // refused, where a comparison of text beginnings would let it in. The folder itself gives "."
  // and is refused as well.
  const fs::path inside = target.lexically_relative(root);
  if (path.empty() || inside.empty() || *inside.begin() == ".." || *inside.begin() == ".")
    return fail(tr("อยู่นอกโฟลเดอร์รายงาน", "Outside the reports folder"));
  if (!fs::is_regular_file(target, ec)) return fail(tr("ไม่พบไฟล์", "File not found"));
  // Showing the file is the whole purpose here, so unlike in audit_export a failure is returned.
  // Without a desktop the checks alone decide the answer.
  if (!facts_of(state).run_mode.headless) TRY(asks.show_file(target));
  return ok();
}

}  // namespace molvane::reports
