#include "app/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/paths.hpp"
#include "frame/process.hpp"

namespace molvane::app {

// ---- records --------------------------------------------------------------------------------------

LogFile::~LogFile() {
  if (fd >= 0) ::close(fd);
}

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
  j["queued"] = static_cast<uint64_t>(run.queue.size());
  j["usage"] = usage_json(run.usage);
  j["context"] = run.context;
  j["model"] = run.model.empty() ? Json(nullptr) : Json(run.model);
  return j;
}

Json approval_records(AppState& state) {
  Json out = Json::array();
  auto approvals = state.approvals.lock();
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

std::string member_key(std::string_view team, std::string_view member) {
  std::string key(team);
  key += '/';
  key += member;
  return key;
}

// ---- events ---------------------------------------------------------------------------------------

void AppState::set_emitter(Emitter emitter) {
  std::lock_guard g(emitter_mutex_);
  emitter_ = std::move(emitter);
}

Emitter AppState::emitter() {
  std::lock_guard g(emitter_mutex_);
  return emitter_;
}

void AppState::set_text_emitter(TextEmitter emitter) {
  std::lock_guard g(emitter_mutex_);
  text_emitter_ = std::move(emitter);
}

TextEmitter AppState::text_emitter() {
  std::lock_guard g(emitter_mutex_);
  return text_emitter_;
}

namespace {

thread_local EmitBarrier* thread_barrier = nullptr;

// Runs this thread's barrier once: what it sends itself does not run it again.
void pass_barrier() {
  EmitBarrier* barrier = thread_barrier;
  if (!barrier) return;
  thread_barrier = nullptr;
  struct Restore {
    EmitBarrier* b;
    ~Restore() { thread_barrier = b; }
  } restore{barrier};
  barrier->before_emit();
}

}  // namespace

EmitBarrier* set_emit_barrier(EmitBarrier* barrier) { return std::exchange(thread_barrier, barrier); }

void emit(AppState& state, std::string_view name, const Json& payload) {
  pass_barrier();
  Emitter e = state.emitter();
  if (e) e(name, payload);
}

void emit_lines(AppState& state, std::string_view name, std::string_view lines) {
  TextEmitter t = state.text_emitter();
  Emitter e = t ? Emitter() : state.emitter();
  if (!t && !e) return;
  while (!lines.empty()) {
    size_t nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    if (t)
      t(name, line);
    else if (auto payload = parse_json(line))
      e(name, *payload);
    if (nl == std::string_view::npos) break;
    lines.remove_prefix(nl + 1);
  }
}

void emit_text(AppState& state, std::string_view name, std::string_view payload_json) {
  pass_barrier();
  emit_lines(state, name, payload_json);  // compact JSON holds no line feed: one line
}

// ---- keeping a damaged config.json ----------------------------------------------------------------

namespace {

fs::path broken_path(const fs::path& config_path, int64_t seconds) {
  return config_path.parent_path() / fmt::format("config.broken-{}.json", seconds);
}

// Writes `bytes` (config.json's whole content) beside it under the broken name, never replacing
// another file; a file of that name with the same bytes counts as done.
Result<fs::path> keep_aside(const fs::path& config_path, std::string_view bytes, const Clock& clock) {
  int64_t ms = clock.now_ms();
  fs::path target = broken_path(config_path, ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::error_code ec;
  if (fs::exists(target, ec)) {
    auto existing = read_file(target);
    if (existing && *existing == bytes) return target;
    return fail("a different " + target.filename().string() + " is already there");
  }
  TRY(write_file_atomic(target, bytes));
  return target;
}

enum class Kept { aside, in_place };

void report_unreadable(std::string_view why, Kept kept) {
  std::string line = fmt::format("config unreadable ({}); starting empty, original {}\n", why,
                                 kept == Kept::aside ? "kept aside" : "left untouched until it can be kept aside");
  std::fputs(line.c_str(), stderr);
}

// Makes sure config.json may be replaced: when no copy of its content exists yet, tries to make
// one now. False when it still holds content that would be lost.
bool config_replaceable(AppState& state) {
  auto unkept = state.config_unkept.lock();
  if (!*unkept) return true;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(state.config_path, ec))) {
    *unkept = false;
    return true;
  }
  auto bytes = read_file(state.config_path);
  if (!bytes) return false;
  auto kept = keep_aside(state.config_path, *bytes, *state.clock);
  if (!kept) return false;
  std::fputs(fmt::format("config.json kept aside as {}\n", kept->filename().string()).c_str(), stderr);
  *unkept = false;
  return true;
}

}  // namespace

void persist_config(AppState& state) {
  if (!config_replaceable(state)) {
    std::fputs("save config: config.json could not be copied aside, so it is left as it is\n", stderr);
    // The page still learns about the change in memory.
    config::Config copy = state.config.copy();
    emit(state, "config", config::config_to_json(copy));
    return;
  }
  config::ConfigStore store{
      .config_path = state.config_path,
      .config = state.config,
      .secrets = state.secrets,
      .env_cache = state.mcp_env_cache,
      .flight = state.config_saves,
      .emit_config = [&state](const Json& payload) { emit(state, "config", payload); },
      .export_project_files =
          [&state](const config::Config& saved) { return ask(state).export_project_files(state, saved); },
  };
  config::persist_config(store);
}

bool provider_parked(AppState& state, config::Provider provider) {
  std::string account;
  if (provider == config::Provider::claude || provider == config::Provider::codex) {
    auto cfg = state.config.lock();
    account = provider == config::Provider::claude ? cfg->settings.active_claude : cfg->settings.active_codex;
  }
  std::string key = std::string(config::provider_word(provider)) + ":" + account;
  auto limits = state.limits.lock();
  auto it = limits->find(key);
  return it != limits->end() && !it->second.busy;
}

// ---- boss inference -------------------------------------------------------------------------------

namespace {

constexpr std::string_view boss_words[] = {"boss", "lead", "หัวหน้า", "coordinator", "manager"};

// The words are ASCII and Thai, and no other character lower-cases into ASCII letters that could
// complete one of them, so ASCII lower-casing matches exactly what full lower-casing would.
std::string lower(std::string_view s) { return ascii_lower(s); }

bool holds_boss_word(std::string_view lowered) {
  for (auto w : boss_words)
    if (lowered.find(w) != std::string_view::npos) return true;
  return false;
}

// The role as the inference reads it: trimmed, its first line, at most 40 characters, lower case.
std::string role_head(std::string_view role) {
  std::u32string u = utf8_decode(role);
  size_t b = 0, e = u.size();
  while (b < e && is_unicode_space(u[b])) ++b;
  while (e > b && is_unicode_space(u[e - 1])) --e;
  std::u32string t = u.substr(b, e - b);
  if (auto nl = t.find(U'\n'); nl != std::u32string::npos) {
    t.resize(nl);
    if (!t.empty() && t.back() == U'\r') t.pop_back();
  }
  if (t.size() > 40) t.resize(40);
  return lower(utf8_encode(t));
}

}  // namespace

std::string infer_boss(const config::Team& team) {
  if (!team.boss_id.empty() || team.agents.size() <= 1) return {};
  std::vector<const config::Agent*> found;
  for (const auto& a : team.agents)
    if (holds_boss_word(lower(a.name))) found.push_back(&a);
  if (found.empty())
    for (const auto& a : team.agents)
      if (holds_boss_word(role_head(a.role))) found.push_back(&a);
  return found.size() == 1 ? found.front()->id : std::string();
}

// ---- usage counters from the logs -----------------------------------------------------------------

namespace {

struct Counts {
  double cost_usd = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t turns = 0;
  uint64_t tool_calls = 0;
};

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

// Into a tally or another set of counts.
template <class Totals>
void add(Totals& t, const Counts& c) {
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

// Reads the log on from u.offset, whole lines only; the last one without its line end goes to
// `partial`. False on a read error.
bool read_usage_on(int fd, uint64_t size, LogUsage& u, std::string& partial) {
  std::string carry;
  std::string block;
  uint64_t at = u.offset;
  while (at < size && !u.broken) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(usage_block, size - at));
    if (!read_at(fd, at, len, block)) return false;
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
  return true;
}

}  // namespace

std::map<std::string, UsageTally> usage_from_logs(const fs::path& logs_dir) {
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
    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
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
    bool read_ok = read_usage_on(fd, id.size, u, partial);
    if (read_ok) {
      next[name] = log_usage_json(id, u, fingerprint(fd, u.offset));
      if (!entry || *entry != next[name]) index_changed = true;
    }
    ::close(fd);
    if (!read_ok || u.broken) continue;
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
  if (index_changed) (void)write_json_file(index_file, next, JsonStyle::compact, {.sync = false});
  return tallies;
}

// ---- load_app_state -------------------------------------------------------------------------------

namespace {

// Brings a configuration read from an older file up to date, in memory only.
void migrate(config::Config& config) {
  auto& s = config.settings;
  if (s.gather_v == 0) {
    if (s.gather_secs == 15) s.gather_secs = 5;
    s.gather_v = 1;
  }
  for (auto& team : config.teams) {
    team.cwd = slash_path(team.cwd);
    for (auto& agent : team.agents) agent.cwd = slash_path(agent.cwd);
  }
}

config::Config default_config() {
  config::Config c;
  c.settings = config::default_settings();
  return c;
}

struct Loaded {
  config::Config config;
  bool valid_file = false;  // read from a valid config.json
  bool unkept = false;      // config.json holds content no copy protects
  fs::path kept_as;         // where an invalid config.json was copied at this start
};

Loaded load_config_file(const fs::path& config_path, const Clock& clock) {
  Loaded out{default_config()};
  std::error_code ec;
  auto status = fs::symlink_status(config_path, ec);
  if (!fs::exists(status)) return out;  // a first start: nothing to report
  auto bytes = read_file(config_path);
  if (!bytes) {
    // No copy can be made of what cannot be read: keep saves off it until one can.
    report_unreadable(bytes.error(), Kept::in_place);
    out.unkept = true;
    return out;
  }
  std::string why;
  if (!is_valid_utf8(*bytes)) {
    why = "not UTF-8 text";
  } else {
    auto read = config::read_config_text(*bytes);
    if (read) {
      out.config = std::move(*read);
      out.valid_file = true;
      migrate(out.config);
      return out;
    }
    why = read.error().text();
  }
  auto kept = keep_aside(config_path, *bytes, clock);
  if (!kept) out.unkept = true;
  if (kept) out.kept_as = *kept;
  report_unreadable(why, kept ? Kept::aside : Kept::in_place);
  return out;
}

}  // namespace

Result<std::shared_ptr<AppState>> load_app_state(const fs::path& data_dir, LoadOptions options) {
  auto state = std::make_shared<AppState>();
  state->data_dir = data_dir;
  state->config_path = data_dir / "config.json";
  state->logs_dir = data_dir / "logs";
  if (options.emitter) state->set_emitter(std::move(options.emitter));
  if (options.text_emitter) state->set_text_emitter(std::move(options.text_emitter));
  // The system clock is stateless: the state shares it without owning it.
  state->clock = options.clock ? std::move(options.clock)
                               : std::shared_ptr<Clock>(std::shared_ptr<void>(), &SystemClock::instance());
  state->launcher = options.launcher ? std::move(options.launcher) : std::make_shared<PosixLauncher>();
  state->http = options.http ? std::move(options.http) : std::make_shared<CurlHttpClient>();
  state->run_mode = options.run_mode ? std::move(*options.run_mode) : read_run_mode();
  state->secrets = SecretStore(data_dir, state->run_mode.secret_place());

  Loaded loaded = load_config_file(state->config_path, *state->clock);
  *state->config_unkept.lock() = loaded.unkept;
  *state->config_kept_as.lock() = loaded.kept_as.string();
  config::Config& config = loaded.config;

  config::restore_mcp_env(config, state->secrets, state->mcp_env_cache);

  bool bosses_found = false;
  for (auto& team : config.teams) {
    std::string boss = infer_boss(team);
    if (!boss.empty()) {
      team.boss_id = std::move(boss);
      bosses_found = true;
    }
  }
  if (bosses_found && !loaded.unkept) {
    // A failed save leaves the bosses in memory; the next change saves them.
    (void)config::write_config(config, state->config_path, state->secrets, state->mcp_env_cache);
  }
  *state->config.lock() = std::move(config);

  {
    auto runs = state->runs.lock();
    for (auto& [key, tally] : usage_from_logs(state->logs_dir)) {
      UsageTally& t = (*runs)[key].usage;
      t.cost_usd += tally.cost_usd;
      t.input_tokens += tally.input_tokens;
      t.output_tokens += tally.output_tokens;
      t.turns += tally.turns;
      t.tool_calls += tally.tool_calls;
    }
  }

  try {
    state->bridge_token = random_uuid();
    state->file_token = replace_all(random_uuid(), "-", "");
  } catch (const std::exception& e) {
    return fail(fmt::format("no random source for the session tokens: {}", e.what()));
  }

  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  state->exe_path = ec ? fs::path() : exe;

  *state->tool_path.lock() = ToolPath{refresh_path(), state->clock->monotonic_ms()};

  int64_t ms = state->clock->now_ms();
  state->next_event_id.store(ms > 0 ? static_cast<uint64_t>(ms) * 1000 : 0);
  return state;
}

}  // namespace molvane::app
