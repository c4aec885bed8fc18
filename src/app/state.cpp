#include "app/state.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "config/page_form.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "frame/paths.hpp"
#include "frame/process.hpp"

namespace molvane::app {

// ---- events ---------------------------------------------------------------------------------------

void AppState::set_emitter(Emitter emitter) {
  MutexLock g(emitter_mutex_);
  emitter_ = std::move(emitter);
}

Emitter AppState::emitter() {
  MutexLock g(emitter_mutex_);
  return emitter_;
}

void AppState::set_text_emitter(TextEmitter emitter) {
  MutexLock g(emitter_mutex_);
  text_emitter_ = std::move(emitter);
}

TextEmitter AppState::text_emitter() {
  MutexLock g(emitter_mutex_);
  return text_emitter_;
}

void AppState::set_lines_emitter(LinesEmitter emitter) {
  MutexLock g(emitter_mutex_);
  lines_emitter_ = std::move(emitter);
}

LinesEmitter AppState::lines_emitter() {
  MutexLock g(emitter_mutex_);
  return lines_emitter_;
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
  if (lines.empty()) return;
  if (LinesEmitter l = state.lines_emitter()) {
    l(name, lines);
    return;
  }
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

// Links config.json to a free broken name beside it, never replacing another file; config.json itself
// stays as it is until the next save replaces it.
Result<fs::path> keep_aside(const fs::path& config_path, const Clock& clock) {
  fs::path kept = TRY(set_aside_broken(config_path, clock.now_ms(), DamagedOriginal::keep));
  if (kept.empty()) return fail(errno_text(ENOENT));
  return kept;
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
  auto kept = keep_aside(state.config_path, *state.clock);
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
    emit(state, "config", config::config_to_page_json(copy));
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
  bool damaged = false;     // config.json is there but could not be taken
  fs::path kept_as;         // where an invalid config.json was copied at this start
};

// True when the text's one value is an object.
bool holds_object(std::string_view text) {
  auto tree = parse_strict_json(text, {.duplicates = Duplicates::keep});
  return tree && tree->is_object();
}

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
    out.damaged = true;
    return out;
  }
  std::string why;
  if (!is_valid_utf8(*bytes)) {
    why = "not UTF-8 text";
  } else {
    auto read = config::read_config_text(*bytes);
    // The reader takes a list for a record, as its value form does; the file holds one object.
    if (read && !holds_object(*bytes)) {
      why = "not a JSON object";
    } else if (read) {
      out.config = std::move(*read);
      out.valid_file = true;
      migrate(out.config);
      return out;
    }
    if (why.empty()) why = read.error().text();
  }
  out.damaged = true;
  auto kept = keep_aside(config_path, clock);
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
  if (options.lines_emitter) state->set_lines_emitter(std::move(options.lines_emitter));
  // The system clock is stateless: the state shares it without owning it.
  state->clock = options.clock ? std::move(options.clock)
                               : std::shared_ptr<Clock>(std::shared_ptr<void>(), &SystemClock::instance());
  state->launcher = options.launcher ? std::move(options.launcher) : std::make_shared<PosixLauncher>(data_dir);
  state->http = options.http ? std::move(options.http) : std::make_shared<CurlHttpClient>();
  state->run_mode = options.run_mode ? std::move(*options.run_mode) : read_run_mode();
  state->secrets = SecretStore(data_dir, state->run_mode.secret_place());

  Loaded loaded = load_config_file(state->config_path, *state->clock);
  *state->config_unkept.lock() = loaded.unkept;
  state->config_damaged = loaded.damaged;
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
    log_failed_write("save config",
                     config::write_config(config, state->config_path, state->secrets, state->mcp_env_cache));
  }
  *state->config.lock() = std::move(config);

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

Facts& facts_of(AppState& state) { return state; }
const Facts& facts_of(const AppState& state) { return state; }
std::weak_ptr<AppState> weak_of(AppState& state) { return state.weak_from_this(); }
std::shared_ptr<AppState> shared_of(AppState& state) { return state.shared_from_this(); }
Workers& workers_of(AppState& state) { return state.workers; }
TaskPool& tasks_of(AppState& state) { return state.tasks; }
PeerPool& peers_of(AppState& state) { return state.peers; }
CommandRegistry& commands_of(AppState& state) { return state.commands; }

}  // namespace molvane::app
