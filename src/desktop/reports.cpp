/*
 * Puts reports, notices, history exports and browser policy reports on disk, or finds them there,
 * and answers with a path where the caller needs one. A report's name is first reduced to a usable
 * file stem, then the page is written, and only after that is a program asked to show it. The run
 * mode, executable path and folders come from the facts held in the state. Policy reports take a
 * separate path: they are counted, reduced to a fixed set of fields and appended as single lines.
 */
#include "desktop/reports.hpp"

#include <unicode/uchar.h>

#include <chrono>
#include <fstream>

#include "app/facts.hpp"
#include "app/project.hpp"
#include "core/clock.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "desktop/desktop.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"

namespace molvane::desktop {

using namespace app;

namespace fs = std::filesystem;

std::string report_file_stem(std::string_view name) {
  // Cut and replaced by whole code points, so a multi-byte character is never split. For example
  // "Q3/plan: v2" becomes "Q3-plan- v2".
  std::u32string chars = utf8_decode(first_chars(name, 80));
  for (auto& c : chars) {
    auto u = static_cast<UChar32>(c);
    auto type = u_charType(u);
    bool alphanumeric =
        u_isUAlphabetic(u) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (!alphanumeric && c != U' ' && c != U'-' && c != U'_') c = U'-';
  }
  // A name made only of replaced characters keeps its dashes, so "///" gives "---"; the fallback
  // serves empty and blank names.
  std::string stem(trim(utf8_encode(chars)));
  return stem.empty() ? "report" : stem;
}

namespace {

Result<void> open_path(AppState& state, const fs::path& path) {
  // A headless run counts as success, so callers go on to answer the path as usual.
  if (facts_of(state).run_mode.headless) return ok();
  return open_with_default_program(path);
}

Result<void> write_text(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return fail(errno_text(errno));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a disk that fills up at the very end still shows in the test
  // below; the destructor would drop that error.
  out.close();
  if (!out) return fail(errno_text(errno));
  return ok();
}

}  // namespace

Result<std::string> open_report(AppState& state, std::string_view name, std::string_view html) {
  fs::path folder = facts_of(state).data_dir / "reports";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  // Names with the same stem share one file: "a/b" and "a:b" both write a-b.html, and the later
  // one replaces the earlier.
  fs::path file = folder / (report_file_stem(name) + ".html");
  TRY(write_text(file, html));
  // The report is saved either way: with no program for web pages its folder is shown instead, and
  // the answer names where it is.
  if (!open_path(state, file)) (void)reveal_in_file_manager(file);
  return file.string();
}

fs::path resource_dir(AppState& state) {
  fs::path exe_dir = facts_of(state).exe_path.parent_path();
  fs::path installed = exe_dir.parent_path() / "share" / "molvane";
  std::error_code ec;
  // An error while looking counts as "not there". With the executable in /opt/x/bin, the folder
  // tried is /opt/x/share/molvane.
  if (fs::is_regular_file(installed / "THIRD-PARTY-NOTICES.txt", ec)) return installed;
  return exe_dir;
}

Result<std::string> open_notices(AppState& state) {
  // Tested first, because an empty path would make the lookup below relative to the working
  // directory.
  if (facts_of(state).exe_path.empty()) return fail("the program's own folder is unknown");
  fs::path file = resource_dir(state) / "THIRD-PARTY-NOTICES.txt";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return fail(file.string() + " is missing");
  // Here a failed opening is the caller's error, while open_report falls back to showing the
  // folder.
  TRY(open_path(state, file));
  return file.string();
}

Result<std::string> export_history(AppState& state, std::string_view team) {
  auto folder = project_folder(state, team);
  if (!folder) return fail(tr("ไม่พบโฟลเดอร์โปรเจกต์", "Project folder not found"));
  auto source = config::id_file_path(facts_of(state).logs_dir, team, ".jsonl");
  std::error_code ec;
  if (!source || !fs::exists(*source, ec)) return fail(tr("ยังไม่มีประวัติ", "There is no history yet"));
  fs::path dir = fs::path(*folder) / ".molvane";
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  fs::path target = dir / "history.jsonl";
  // Each export replaces the one before it, so the target is a copy of the log as it stood at that
  // moment.
  fs::copy_file(*source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(ec.message());
  return path_text(target);
}

Json csp_record(const Json& report, uint64_t at_ms) {
  // A missing key, a value that is not text or a report that is not an object gives "", so the
  // record has all its keys whatever the page sent.
  auto text = [&](const char* key) -> std::string {
    if (!report.is_object()) return "";
    auto it = report.find(key);
    if (it == report.end() || !it->is_string()) return "";
    return first_chars(it->get<std::string>(), 300);
  };
  Json r = Json::object();
  r["at"] = at_ms;
  r["directive"] = text("directive");
  r["blocked"] = text("blocked");
  r["source"] = text("source");
  r["sample"] = text("sample");
  return r;
}

void record_csp_report(AppState& state, const Json& report) {
  // fetch_add gives the count before this call: the 200th report sees 199 and is written, the
  // 201st sees 200 and is dropped. The count goes up before the write, so a failed write uses up a
  // place too.
  if (facts_of(state).csp_reports.fetch_add(1) >= csp_report_limit) return;
  int64_t now = facts_of(state).clock->now_ms();
  // A negative clock reading is recorded as 0, as the cast would turn it into a huge number.
  Json line = csp_record(report, now > 0 ? static_cast<uint64_t>(now) : 0);
  std::error_code ec;
  fs::create_directories(facts_of(state).logs_dir, ec);
  // Appends from several threads land whole: each record is one write of one line.
  log_failed_write("csp.jsonl", append_line(facts_of(state).logs_dir / "csp.jsonl",
                                            line.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

}  // namespace molvane::desktop
