#pragma once
// The team doctor: a background round over every project that tells the owner of new or grown
// problems and, with `doctor_auto` on, advises the boss, starts over-long conversations afresh and
// reports idle members and tasks left waiting; what it told is kept in doctor-told.json. Also the
// page's doctor_scan (the rows alone) and doctor_week (seven days' figures).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state_fwd.hpp"
#include "config/config.hpp"
#include "core/failed_write.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "reports/scan.hpp"

namespace molvane::reports {

// Told key → the row's count when last told, or the time of the last idle / stale report.
using ToldTable = std::map<std::string, uint64_t, std::less<>>;

inline constexpr uint64_t tail_records = 20'000;
inline constexpr uint64_t big_doc_bytes = 102'400;
inline constexpr uint64_t doctor_window_ms = 86'400'000;
inline constexpr uint64_t idle_gap_ms = 2'700'000;
inline constexpr uint64_t stale_gap_ms = 21'600'000;

// What a round copies of one project under the configuration lock.
struct ProjectSnapshot {
  std::string id;
  std::string name;
  std::vector<std::pair<std::string, std::string>> members;  // (id, name) in member order
  MemberNames names;
  std::string boss_id;
  std::optional<Json> big_docs;
};

// The title of a problem kind in the current language.
std::string problem_title(std::string_view kind);
// The row for over-large required reading: the markdown files the roles, brief and rules mention
// that are larger than 100 KiB; none without such a file or a project folder.
std::optional<Json> find_big_docs(const config::Team& team, uint64_t now_ms);
// What the doctor does about a told row (doctor_auto on): its info line, or none.
std::optional<std::string> act_on_row(app::AppState& state, std::string_view team, const Json& row);

// The boss hears of members idle for 15 minutes while the team works; true when told.
bool check_idle_members(app::AppState& state, const ProjectSnapshot& project, uint64_t now);
// The boss hears of tasks long in review (6 h) or blocked (8 h); true when told.
bool check_stale_tasks(app::AppState& state, std::string_view team, std::string_view boss, uint64_t now);

// The scan's rows over the records, then the big_docs row when there is one.
// A row for each member whose agent program is not on this computer.
std::vector<Json> missing_program_rows(app::AppState& state, const config::Team& team);
std::vector<Json> gather_problem_rows(const ProjectSnapshot& project, const std::vector<Json>& records,
                                      uint64_t context_cap);

// One round over every project; true when anything was told.
bool doctor_round(app::AppState& state, ToldTable& told);
// One round, then doctor-told.json written when the round told something or an earlier write of
// the table failed (a failing run of writes is told once).
void doctor_step(app::AppState& state, ToldTable& told, WriteRetry& writes);
// The doctor's thread: the told table loaded, a first wait, then a step and a pause for ever.
void run_doctor(app::AppState& state, std::stop_token stop);

// MOLVANE_DOCTOR_EVERY as (first wait, pause) in seconds; 300 and 600 unless it is a plain count.
std::pair<uint64_t, uint64_t> doctor_pace(const char* every);
// doctor-told.json: empty when missing or not an object of counts.
ToldTable load_told(const std::filesystem::path& data_dir);
Result<void> save_told(const std::filesystem::path& data_dir, const ToldTable& told);

// The page's commands.
Json doctor_scan(app::AppState& state, std::string_view team);
Json doctor_week(app::AppState& state, std::string_view team);

}  // namespace molvane::reports
