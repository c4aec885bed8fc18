/*
 * Keeps one JSON record for each started child, so that the next start can deal with what an
 * earlier run left behind. A ChildRecord writes the pid and the kernel's start time when built and
 * removes the file when destroyed, so files stay behind when a run dies before its destructors
 * run. end_leftover_children reads them back at start-up. Both sides ask process_start_time, so a
 * pid that has since passed to another process does not match and is left alone.
 */
#include "frame/children.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "frame/process.hpp"

namespace molvane {

namespace {

fs::path children_dir(const fs::path& data_dir) { return data_dir / "run" / "children"; }

}  // namespace

std::optional<unsigned long long> process_start_time(pid_t pid) {
  auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // The name in brackets may hold blanks and brackets itself; the fields after the last ")" start
  // with the third (state), so the start time, the 22nd, is the 20th of them.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  for (auto& f : split(std::string_view(*stat).substr(close + 1), ' '))
    if (!f.empty()) fields.push_back(std::move(f));
  // A zombie (Z) or dead (X) process counts as gone, although its stat file can still be read.
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  try {
    return std::stoull(fields[19]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ChildRecord::ChildRecord(const fs::path& data_dir, pid_t pid, Leftover leftover) {
  if (data_dir.empty()) return;
  auto start = process_start_time(pid);
  if (!start) return;
  fs::path file = children_dir(data_dir) / fmt::format("{}.json", pid);
  Json record = Json::object();
  record["pid"] = pid;
  record["start"] = *start;
  if (leftover == Leftover::finish) record["finish"] = true;
  // The path is kept only after a successful write, so an empty file_ means there is nothing to
  // remove.
  if (write_json_file(file, record, JsonStyle::compact, {.mode = 0600, .sync = false}))
    file_ = std::move(file);
  else
    std::fputs(fmt::format("could not record child process {}\n", pid).c_str(), stderr);
}

// Emptying the source leaves exactly one object that will remove the file.
ChildRecord::ChildRecord(ChildRecord&& other) noexcept : file_(std::exchange(other.file_, {})) {}

ChildRecord& ChildRecord::operator=(ChildRecord&& other) noexcept {
  if (this != &other) {
    // The record held so far goes first; once file_ is overwritten nothing would lead to it.
    if (!file_.empty()) {
      std::error_code ec;
      fs::remove(file_, ec);
    }
    file_ = std::exchange(other.file_, {});
  }
  return *this;
}

ChildRecord::~ChildRecord() {
  if (file_.empty()) return;
  std::error_code ec;
  fs::remove(file_, ec);
}

void end_leftover_children(const fs::path& data_dir, std::chrono::milliseconds finish_bound) {
  if (data_dir.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(children_dir(data_dir), ec);
  if (ec) return;
  struct Live {
    pid_t pid;
    unsigned long long start;
    bool finish;
  };
  std::vector<Live> live;
  std::vector<fs::path> files;
  for (const auto& entry : it) {
    const fs::path file = entry.path();
    files.push_back(file);
    auto text = read_file(file);
    Result<Json> record = text ? parse_json(*text) : fail(text.error());
    if (record && record->is_object() && (*record)["pid"].is_number_unsigned() &&
        (*record)["start"].is_number_unsigned()) {
      auto pid = (*record)["pid"].get<unsigned long long>();
      auto start = (*record)["start"].get<unsigned long long>();
      auto finish = record->find("finish");
      // The range check comes before the cast, so the pid fits pid_t and is never 0 or 1. A
      // process that is gone gives no start time, which compares unequal to any recorded one.
      if (pid >= 2 && pid <= 0x3fffffff && process_start_time(static_cast<pid_t>(pid)) == start)
        live.push_back(
            {static_cast<pid_t>(pid), start, finish != record->end() && finish->is_boolean() && finish->get<bool>()});
    }
  }
  // Asked again on each round and just before the kill, because a child may end during the wait
  // and its pid be reused.
  const auto same = [](const Live& c) { return process_start_time(c.pid) == c.start; };
  const auto until = std::chrono::steady_clock::now() + finish_bound;
  while (std::any_of(live.begin(), live.end(), [&](const Live& c) { return c.finish && same(c); }) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int ended = 0;
  for (const auto& c : live)
    if (same(c)) {
      kill_process_tree(c.pid);
      ++ended;
    }
  // Records go only after the kills, so a start that is cut short leaves them for the next one.
  // Unreadable records are in the list too and go with the rest.
  for (const auto& file : files) fs::remove(file, ec);
  if (ended > 0)
    std::fputs(fmt::format("ended {} process(es) left running by the previous run\n", ended).c_str(), stderr);
}

}  // namespace molvane
