#include "runner/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/state.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "runner/seams.hpp"
#include "runner/status.hpp"
#include "runner/stop.hpp"

namespace molvane::runner {

namespace fs = std::filesystem;

State& state_of(app::AppState& app) { return app.runner_area.get(); }

// ---- records --------------------------------------------------------------------------------------

Json usage_json(const UsageTally& usage) {
  Json j = Json::object();
  j["cost_usd"] = usage.cost_usd;
  j["input_tokens"] = usage.input_tokens;
  j["output_tokens"] = usage.output_tokens;
  j["turns"] = usage.turns;
  j["tool_calls"] = usage.tool_calls;
  return j;
}

Json member_status_json(const MemberRun& run) {
  Json j = Json::object();
  j["running"] = run.running;
  if (run.running) j["since"] = run.running_since;
  j["queued"] = static_cast<uint64_t>(run.queue.size());
  // The owner's messages still in the queue, by log record: the log alone can't tell them apart
  // from those the running turn took, as a turn logs its start after taking its batch.
  Json records = Json::array();
  for (const Inbox& m : run.queue)
    if (m.record != 0) records.push_back(m.record);
  j["queued_records"] = std::move(records);
  j["usage"] = usage_json(run.usage);
  j["context"] = run.context;
  j["model"] = run.model.empty() ? Json(nullptr) : Json(run.model);
  // The owner's to see to until the member's next turn starts.
  j["failed"] = run.failed && !run.running;
  return j;
}

Json approval_records(app::AppState& state) {
  Json out = Json::array();
  auto approvals = state_of(state).approvals.lock();
  for (const auto& [id, a] : *approvals) out.push_back(a.record);
  return out;
}

Json limit_json(const Limit& limit) {
  Json j = Json::object();
  j["provider"] = limit.provider;
  j["account"] = limit.account;
  j["message"] = limit.message;
  j["resets_at"] = limit.resets_at ? Json(*limit.resets_at) : Json(nullptr);
  j["since"] = limit.since;
  j["busy"] = limit.busy;
  if (!limit.why.empty()) j["why"] = limit.why;
  return j;
}

Json limits_json(app::AppState& state) {
  Json list = Json::array();
  auto limits = state_of(state).limits.lock();
  for (const auto& [key, limit] : *limits) list.push_back(limit_json(limit));
  return list;
}

std::string member_key(std::string_view team, std::string_view member) {
  std::string key(team);
  key += '/';
  key += member;
  return key;
}

bool provider_parked(app::AppState& state, config::Provider provider) {
  std::string account;
  if (provider == config::Provider::claude || provider == config::Provider::codex) {
    auto cfg = facts_of(state).config.lock();
    account = provider == config::Provider::claude ? cfg->settings.active_claude : cfg->settings.active_codex;
  }
  std::string key = std::string(config::provider_word(provider)) + ":" + account;
  auto limits = state_of(state).limits.lock();
  auto it = limits->find(key);
  return it != limits->end() && !it->second.busy;
}

// ---- usage counters from the logs -----------------------------------------------------------------

namespace {

using Counts = UsageTally;

uint64_t count_of(const Json& data, std::string_view key) {
  auto it = data.find(key);
  if (it == data.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return 0;
}

// The counts of a usage record's data (or of a kept entry): missing or odd values count 0.
Counts counts_from(const Json& j) {
  Counts c;
  if (!j.is_object()) return c;
  if (auto cost = j.find("cost_usd"); cost != j.end() && cost->is_number()) c.cost_usd = cost->get<double>();
  c.input_tokens = count_of(j, "input_tokens");
  c.output_tokens = count_of(j, "output_tokens");
  c.turns = count_of(j, "turns");
  c.tool_calls = count_of(j, "tool_calls");
  return c;
}

Counts counts_of(const Json& line) {
  auto it = line.find("data");
  return it == line.end() ? Counts{} : counts_from(*it);
}

void add(Counts& t, const Counts& c) {
  t.cost_usd += c.cost_usd;
  t.input_tokens += c.input_tokens;
  t.output_tokens += c.output_tokens;
  t.turns += c.turns;
  t.tool_calls += c.tool_calls;
}

}  // namespace

namespace {

// What one log's usage lines came to, up to `offset` (the end of its last whole line). Usage records
// carry running totals; a drop in turns or input tokens means a new series began (a fresh
// conversation), so the series before it goes into `done` in full.
struct LogUsage {
  uint64_t offset = 0;
  bool broken = false;  // not UTF-8 text: the log counts for nothing
  std::map<std::string, Counts> done;
  std::map<std::string, Counts> last;
};

Json counts_json(const Counts& c) {
  return Json{{"cost_usd", c.cost_usd},
              {"input_tokens", c.input_tokens},
              {"output_tokens", c.output_tokens},
              {"turns", c.turns},
              {"tool_calls", c.tool_calls}};
}

void take_usage_line(LogUsage& u, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find("\"kind\":\"usage\"") == std::string_view::npos) return;
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return;
  std::string key = member_key(json_str(*parsed, "team"), json_str(*parsed, "agent"));
  Counts now = counts_of(*parsed);
  auto prev = u.last.find(key);
  if (prev != u.last.end() && (now.turns < prev->second.turns || now.input_tokens < prev->second.input_tokens))
    add(u.done[key], prev->second);
  u.last[key] = now;
}

// The index beside the logs: per log its identity, size and time when last read, how far it was
// read, a fingerprint of the bytes before that point and the totals so far. A log that only grew
// is read from where the index left it; any other change reads it again from its start.
constexpr std::string_view usage_index_name = "usage-v1.json";
constexpr uint64_t fingerprint_bytes = 4096;
constexpr size_t usage_block = 1 << 20;

struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};

bool read_at(int fd, uint64_t at, size_t len, std::string& out) {
  out.resize(len);
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

std::string fingerprint(int fd, uint64_t offset) {
  uint64_t len = std::min(offset, fingerprint_bytes);
  std::string bytes;
  if (!read_at(fd, offset - len, static_cast<size_t>(len), bytes)) return {};
  return sha256_hex(bytes);
}

Json log_usage_json(const FileId& id, const LogUsage& u, const std::string& print) {
  Json members = Json::object();
  for (const auto& [key, last] : u.last) {
    auto d = u.done.find(key);
    members[key] = Json{{"done", counts_json(d == u.done.end() ? Counts{} : d->second)}, {"last", counts_json(last)}};
  }
  return Json{{"dev", id.dev},      {"ino", id.ino},  {"size", id.size},    {"mtime_ns", id.mtime_ns},
              {"offset", u.offset}, {"print", print}, {"broken", u.broken}, {"members", members}};
}

// The kept totals of a log whose identity matches, else nothing.
std::optional<LogUsage> kept_usage(const Json& entry, const FileId& id, int fd) {
  if (!entry.is_object() || count_of(entry, "dev") != id.dev || count_of(entry, "ino") != id.ino) return std::nullopt;
  // The same size at another time: changed in place.
  auto mtime = entry.find("mtime_ns");
  if (count_of(entry, "size") == id.size &&
      (mtime == entry.end() || !mtime->is_number_integer() || mtime->get<int64_t>() != id.mtime_ns))
    return std::nullopt;
  LogUsage u;
  u.offset = count_of(entry, "offset");
  if (u.offset > id.size) return std::nullopt;
  if (fingerprint(fd, u.offset) != json_str(entry, "print")) return std::nullopt;
  u.broken = entry.contains("broken") && entry["broken"].is_boolean() && entry["broken"].get<bool>();
  if (auto m = entry.find("members"); m != entry.end() && m->is_object()) {
    for (const auto& [key, v] : m->items()) {
      if (!v.is_object()) return std::nullopt;
      u.done[key] = counts_from(v.value("done", Json()));
      u.last[key] = counts_from(v.value("last", Json()));
    }
  }
  return u;
}

enum class ReadEnd { done, failed, stopped };

// Reads the log on from u.offset, whole lines only; the last one without its line end goes to
// `partial`. A stop asked between blocks leaves u.offset at the end of the last whole line read.
ReadEnd read_usage_on(int fd, uint64_t size, LogUsage& u, std::string& partial, const std::stop_token& stop) {
  std::string carry;
  std::string block;
  uint64_t at = u.offset;
  while (at < size && !u.broken) {
    if (stop.stop_requested()) return ReadEnd::stopped;
    size_t len = static_cast<size_t>(std::min<uint64_t>(usage_block, size - at));
    if (!read_at(fd, at, len, block)) return ReadEnd::failed;
    at += len;
    carry += block;
    size_t end = carry.rfind('\n');
    if (end == std::string::npos) continue;
    std::string_view whole(carry.data(), end + 1);
    // A line feed is never inside a UTF-8 sequence, so whole lines are checked on their own.
    if (!is_valid_utf8(whole)) {
      u.broken = true;
      break;
    }
    size_t pos = 0;
    while (pos < whole.size()) {
      size_t hit = whole.find("\"kind\":\"usage\"", pos);
      if (hit == std::string_view::npos) break;
      size_t line_start = whole.rfind('\n', hit);
      line_start = line_start == std::string_view::npos || line_start < pos ? pos : line_start + 1;
      size_t line_end = whole.find('\n', hit);
      take_usage_line(u, whole.substr(line_start, line_end - line_start));
      pos = line_end + 1;
    }
    u.offset += whole.size();
    carry.erase(0, whole.size());
  }
  partial = u.broken ? std::string() : std::move(carry);
  if (!partial.empty() && !is_valid_utf8(partial)) {
    partial.clear();
    u.broken = true;
  }
  return ReadEnd::done;
}

}  // namespace

std::optional<std::map<std::string, UsageTally>> count_usage(const fs::path& logs_dir, const std::stop_token& stop) {
  std::map<std::string, UsageTally> tallies;
  std::error_code ec;
  fs::directory_iterator it(logs_dir, ec);
  if (ec) return tallies;
  const fs::path index_file = logs_dir / usage_index_name;
  Json index = Json::object();
  if (auto text = read_file(index_file)) {
    if (auto parsed = parse_json(*text); parsed && parsed->is_object()) index = std::move(*parsed);
  }
  Json next = Json::object();
  bool index_changed = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!name.ends_with(".jsonl")) continue;
    // Not waiting on a pipe given a log's name: the count holds every turn back until it ends.
    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    FileId id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
              static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    const Json* entry = index.contains(name) ? &index[name] : nullptr;
    std::optional<LogUsage> kept = entry ? kept_usage(*entry, id, fd) : std::nullopt;
    LogUsage u = kept ? std::move(*kept) : LogUsage{};
    std::string partial;
    ReadEnd end = read_usage_on(fd, id.size, u, partial, stop);
    if (end != ReadEnd::failed) {
      next[name] = log_usage_json(id, u, fingerprint(fd, u.offset));
      if (!entry || *entry != next[name]) index_changed = true;
    }
    ::close(fd);
    if (end == ReadEnd::stopped) {
      // What was read so far is kept, and the logs not reached keep their entries: the next count
      // goes on from there.
      for (const auto& [other, kept_entry] : index.items())
        if (!next.contains(other)) next[other] = kept_entry;
      log_failed_write(usage_index_name, write_json_file(index_file, next, JsonStyle::compact, {.sync = false}));
      return std::nullopt;
    }
    if (end == ReadEnd::failed || u.broken) continue;
    // A last line without its line end (it may still be being written) counts now; the index keeps
    // the totals before it, so it is read again next time.
    if (!partial.empty()) take_usage_line(u, partial);
    for (const auto& [key, last] : u.last) {
      Counts sum = last;
      if (auto d = u.done.find(key); d != u.done.end()) add(sum, d->second);
      add(tallies[key], sum);
    }
  }
  if (next.size() != index.size()) index_changed = true;
  // A lost index only costs the next count a read from the logs' start, but says so.
  if (index_changed)
    log_failed_write(usage_index_name, write_json_file(index_file, next, JsonStyle::compact, {.sync = false}));
  return tallies;
}

std::map<std::string, UsageTally> usage_from_logs(const fs::path& logs_dir) {
  return *count_usage(logs_dir, std::stop_token());
}

void load_usage(app::AppState& state) { take_usage_count(state, usage_from_logs(facts_of(state).logs_dir)); }

bool usage_counting(app::AppState& state) { return state_of(state).usage_counting.load(); }

void take_usage_count(app::AppState& state, const std::map<std::string, UsageTally>& tallies) {
  {
    auto runs = state_of(state).runs.lock();
    for (const auto& [key, tally] : tallies) add((*runs)[key].usage, tally);
  }
  if (!state_of(state).usage_counting.exchange(false)) return;
  app::emit(state, "usage_counted", Json{{"status", member_status(state)}});
  kick_every_member(state);
}

Result<void> start_usage_count(app::AppState& state) {
  state_of(state).usage_counting.store(true);
  app::AppState* st = &state;
  auto started = start_thread(state, ThreadKind::usage_count, [st](std::stop_token stop) {
    auto tallies = count_usage(facts_of(*st).logs_dir, stop);
    if (tallies) take_usage_count(*st, *tallies);
  });
  if (!started) state_of(state).usage_counting.store(false);
  return started;
}

}  // namespace molvane::runner
