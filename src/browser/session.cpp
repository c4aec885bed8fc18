// The registry of kept browsers, their start and their end.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/facts.hpp"
#include "browser/browser.hpp"
#include "browser/state.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/loopback_http.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"

namespace molvane::browser {

namespace {

void pause_ms(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int64_t clock_now(AppState& state) { return facts_of(state).clock->monotonic_ms(); }

void remove_tree(const fs::path& p) {
  std::error_code ec;
  if (!p.empty()) fs::remove_all(p, ec);
}

// Whether the browser has ended; a check that fails counts as alive.
bool process_ended(BrowserSession& s) {
  if (!s.process) return true;
  auto r = s.process->try_wait();
  return r && r->has_value();
}

void end_group(ChildProcess& process) {
  // The browser leads its own group: its helpers (renderers, the zygote) go with it.
  if (process.pid() > 1) ::kill(-process.pid(), SIGKILL);
  process.kill_and_reap();
}

}  // namespace

void drop_browser_session(BrowserSession& s) {
  if (s.process) {
    (void)cdp_send(s.cdp, "Browser.close", Json::object());
    pause_ms(100);
    end_group(*s.process);
    s.process.reset();
  }
  remove_tree(s.profile_dir);
  s.profile_dir.clear();
  ws_close(s.cdp.ws);
  s.cdp.console.lines.clear();
}

void SessionHolder::drop() { drop_browser_session(session); }

// ---- holding a session -----------------------------------------------------------------------------

HeldSession::HeldSession(AppState& state, std::string key, std::shared_ptr<SessionHolder> holder)
    : state_(&state), key_(std::move(key)), holder_(std::move(holder)) {}

HeldSession::HeldSession(HeldSession&& other) noexcept
    : state_(other.state_), key_(std::move(other.key_)), holder_(std::move(other.holder_)) {}

BrowserSession& HeldSession::operator*() const { return holder_->session; }

HeldSession::~HeldSession() NO_THREAD_SAFETY_ANALYSIS {
  if (!holder_) return;
  // A holder that leaves through an exception may have left the page or the stream half done.
  if (std::uncaught_exceptions() > 0) holder_->broken = true;
  const bool ended = process_ended(holder_->session);
  holder_->lock.unlock();
  std::shared_ptr<SessionHolder> removed;
  if (ended) {
    auto& b = state_of(*state_);
    MutexLock registry(b.sessions_lock);
    auto it = b.sessions.find(key_);
    // Only this session: a newer one under the key stays.
    if (it != b.sessions.end() && it->second == holder_) {
      removed = std::move(it->second);
      b.sessions.erase(it);
    }
  }
  removed.reset();
  holder_.reset();
}

std::string member_browser_key(std::string_view team, std::string_view member) {
  return std::string(team) + "/" + std::string(member);
}

bool has_browser_session(AppState& state, std::string_view key) {
  auto& b = state_of(state);
  MutexLock registry(b.sessions_lock);
  return b.sessions.contains(std::string(key));
}

namespace {

// Whether a session found in the registry can be used again.
bool session_alive(SessionHolder& h) {
  MutexLock lock(h.lock);
  return !h.broken && !process_ended(h.session) && !h.session.cdp.dead;
}

// The locked holder handed to a caller, set up for this project's work.
HeldSession held_for_work(AppState& state, const std::string& key, std::shared_ptr<SessionHolder> holder,
                          const fs::path& project_dir) NO_THREAD_SAFETY_ANALYSIS {
  holder->session.cdp.clock = facts_of(state).clock.get();
  holder->session.cdp.last_used_ms = clock_now(state);
  holder->session.project_dir = project_dir;
  holder->session.cdp.file_root = project_dir;
  return HeldSession(state, key, std::move(holder));
}

}  // namespace

Result<HeldSession> take_browser_session(AppState& state, const std::string& key, const fs::path& data_dir,
                                         const fs::path& project_dir) NO_THREAD_SAFETY_ANALYSIS {
  auto& b = state_of(state);
  if (b.closed) return std::unexpected(closing_text());
  if (!b.reaper_started.exchange(true)) {
    AppState* st = &state;
    if (!workers_of(state).start("browser reaper", [st](std::stop_token stop) { idle_browser_reaper(*st, stop); }))
      b.reaper_started = false;
  }
  std::shared_ptr<SessionHolder> holder;
  {
    MutexLock registry(b.sessions_lock);
    if (auto it = b.sessions.find(key); it != b.sessions.end()) holder = it->second;
  }
  if (!holder || !session_alive(*holder)) {
    holder.reset();
    auto started = start_browser_session(data_dir, project_dir);
    if (!started) return std::unexpected(started.error());
    started->cdp.clock = facts_of(state).clock.get();
    started->cdp.last_used_ms = clock_now(state);
    holder = std::make_shared<SessionHolder>(std::move(*started));
    std::vector<std::shared_ptr<SessionHolder>> aside;
    {
      MutexLock registry(b.sessions_lock);
      if (auto it = b.sessions.find(key); it != b.sessions.end()) {
        aside.push_back(std::move(it->second));
        b.sessions.erase(it);
      }
      while (b.sessions.size() >= 4) {
        auto chosen = b.sessions.end();
        int64_t oldest = 0;
        for (auto it = b.sessions.begin(); it != b.sessions.end(); ++it) {
          SessionHolder& h = *it->second;
          if (!h.lock.try_lock()) continue;
          const bool usable = !h.broken;
          const int64_t used = h.session.cdp.last_used_ms;
          h.lock.unlock();
          if (!usable) continue;
          if (chosen == b.sessions.end() || used < oldest) {
            chosen = it;
            oldest = used;
          }
        }
        if (chosen == b.sessions.end()) break;
        aside.push_back(std::move(chosen->second));
        b.sessions.erase(chosen);
      }
      // A browser that came up while the desk closed is not kept: nothing would end it.
      if (b.closed) {
        aside.push_back(std::move(holder));
      } else {
        b.sessions[key] = holder;
      }
    }
    aside.clear();  // outside the registry lock: these may shut browsers down
    if (!holder) return std::unexpected(closing_text());
  }
  holder->lock.lock();
  return held_for_work(state, key, std::move(holder), project_dir);
}

std::optional<HeldSession> take_open_browser_session(AppState& state, const std::string& key,
                                                     const fs::path& project_dir,
                                                     IfBusy if_busy) NO_THREAD_SAFETY_ANALYSIS {
  auto& b = state_of(state);
  if (b.closed) return std::nullopt;
  std::shared_ptr<SessionHolder> holder;
  {
    MutexLock registry(b.sessions_lock);
    if (auto it = b.sessions.find(key); it != b.sessions.end()) holder = it->second;
  }
  if (!holder) return std::nullopt;
  if (if_busy == IfBusy::skip) {
    if (!holder->lock.try_lock()) return std::nullopt;
  } else {
    holder->lock.lock();
  }
  if (!holder->broken && !process_ended(holder->session) && !holder->session.cdp.dead)
    return held_for_work(state, key, std::move(holder), project_dir);
  holder->lock.unlock();
  // A browser that died or a link out of step is let go rather than left running under the key.
  {
    MutexLock registry(b.sessions_lock);
    if (auto it = b.sessions.find(key); it != b.sessions.end() && it->second == holder) b.sessions.erase(it);
  }
  return std::nullopt;
}

namespace {

// A call may still hold a removed session (a page that never loads, a long wait): its browser is
// ended now, so the call comes back at once and the last holder finds nothing left running.
void end_held_browsers(std::vector<std::shared_ptr<SessionHolder>>& removed) NO_THREAD_SAFETY_ANALYSIS {
  for (const auto& h : removed) {
    if (h->lock.try_lock()) {
      h->lock.unlock();
    } else if (h->group > 1) {
      ::kill(-h->group, SIGKILL);
    }
  }
}

}  // namespace

void close_browser_session(AppState& state, std::string_view key) {
  auto& b = state_of(state);
  std::vector<std::shared_ptr<SessionHolder>> removed;
  {
    MutexLock registry(b.sessions_lock);
    if (auto it = b.sessions.find(std::string(key)); it != b.sessions.end()) {
      removed.push_back(std::move(it->second));
      b.sessions.erase(it);
    }
  }
  end_held_browsers(removed);
}

namespace {

template <typename Pick>
void close_where(AppState& state, Pick pick) {
  auto& b = state_of(state);
  std::vector<std::shared_ptr<SessionHolder>> removed;
  {
    MutexLock registry(b.sessions_lock);
    for (auto it = b.sessions.begin(); it != b.sessions.end();) {
      if (pick(it->first)) {
        removed.push_back(std::move(it->second));
        it = b.sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  end_held_browsers(removed);
}

}  // namespace

void close_team_browsers(AppState& state, std::string_view team) {
  const std::string prefix = std::string(team) + "/";
  close_where(state, [&](const std::string& key) { return starts_with(key, prefix); });
}

std::string closing_text() { return tr("โปรแกรมกำลังปิด", "Molvane is closing"); }

void close_all_browsers(AppState& state) {
  auto& b = state_of(state);
  b.closed = true;
  b.one_shot.close();
  for (const pid_t group : b.one_shot.groups())
    if (group > 1) ::kill(-group, SIGKILL);
  close_where(state, [](const std::string&) { return true; });
}

void reap_idle_browsers(AppState& state) NO_THREAD_SAFETY_ANALYSIS {
  auto& b = state_of(state);
  const int64_t now = clock_now(state);
  std::vector<std::shared_ptr<SessionHolder>> removed;
  {
    MutexLock registry(b.sessions_lock);
    for (auto it = b.sessions.begin(); it != b.sessions.end();) {
      SessionHolder& h = *it->second;
      bool idle = false;
      if (h.lock.try_lock()) {
        const int64_t used = h.session.cdp.last_used_ms;
        idle = !h.broken && (used >= now ? 0 : now - used) > 600'000;
        h.lock.unlock();
      }
      if (idle) {
        removed.push_back(std::move(it->second));
        it = b.sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void idle_browser_reaper(AppState& state, std::stop_token stop) {
  while (facts_of(state).clock->wait_ms(60'000, stop)) reap_idle_browsers(state);
}

void close_leftover_browsers(const fs::path& data_dir) {
  std::error_code ec;
  fs::directory_iterator it(data_dir / "run", ec);
  if (ec) return;
  std::vector<fs::path> leftovers;
  for (const auto& entry : it)
    if (starts_with(entry.path().filename().string(), "cdp-")) leftovers.push_back(entry.path());
  for (const auto& folder : leftovers) {
    auto port_file = read_file(folder / "DevToolsActivePort");
    if (port_file) {
      const size_t nl = port_file->find('\n');
      if (nl != std::string::npos && nl + 1 < port_file->size()) {
        const std::string port(trim(std::string_view(*port_file).substr(0, nl)));
        std::string rest = port_file->substr(nl + 1);
        const std::string path(trim(std::string_view(rest).substr(0, rest.find('\n'))));
        if (auto conn = ws_connect("ws://127.0.0.1:" + port + path)) {
          (void)ws_send_frame(*conn, WsOpcode::text, R"({"id":1,"method":"Browser.close"})");
          pause_ms(500);
        }
      }
    }
    remove_tree(folder);
  }
}

// ---- starting a browser ------------------------------------------------------------------------------

void remove_leftover_picture_runs(const fs::path& data_dir) {
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(data_dir / "run", ec), end; !ec && it != end; it.increment(ec))
    if (starts_with(it->path().filename().string(), "browser-")) leftovers.push_back(it->path());
  for (const auto& folder : leftovers) remove_tree(folder);
}

namespace {

constexpr std::string_view browser_names[] = {
    "chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge", "brave-browser"};

}  // namespace

std::optional<fs::path> find_browser() {
  auto runnable = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  const char* path_env = ::getenv("PATH");
  std::vector<std::string> dirs = split(path_env ? path_env : "", ':');
  dirs.push_back("/usr/bin");
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    for (auto name : browser_names)
      if (fs::path p = fs::path(dir) / name; runnable(p)) return p;
  }
  // Vendors' own packages install under /opt (/opt/google/chrome/google-chrome and the like).
  std::error_code ec;
  for (fs::recursive_directory_iterator it("/opt", fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it.depth() > 3) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = it->path().filename().string();
    for (auto n : browser_names)
      if (name == n && runnable(it->path())) return it->path();
  }
  return std::nullopt;
}

std::vector<std::string> headless_switches() {
  return {"--headless=new",       "--disable-gpu", "--hide-scrollbars", "--no-first-run", "--no-default-browser-check",
          "--disable-extensions", "--disable-sync"};
}

void add_root_switch(std::vector<std::string>& args) {
  // Chromium refuses to run as root with its sandbox on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
}

DeviceSize device_sizes(std::string_view name) {
  if (name == "phone") return {"phone", 390, 844, true};
  if (name == "tablet") return {"tablet", 820, 1180, false};
  return {"desktop", 1440, 900, false};
}

Result<void> set_page_device(BrowserSession& s, std::string_view name) {
  const DeviceSize d = device_sizes(name);
  s.device = {std::string(d.name), d.width, d.height};
  auto r = cdp_call(s.cdp, "Emulation.setDeviceMetricsOverride",
                    Json{{"width", d.width}, {"height", d.height}, {"deviceScaleFactor", 1}, {"mobile", d.mobile}});
  if (!r) return std::unexpected(r.error());
  return {};
}

void end_browser_process(ChildProcess& process, const fs::path& profile_dir) {
  end_group(process);
  remove_tree(profile_dir);
}

namespace {

// The WebSocket address of the browser's first page from /json/list; empty when there is none.
std::string page_socket_address(uint16_t port) {
  const auto answer = loopback_exchange({
      .port = port,
      .target = "/json/list",
      .version = "HTTP/1.1",
      .host = "127.0.0.1:" + std::to_string(port),
      .headers = {{"Connection", "close"}},
      .limits = {.silence = std::chrono::seconds(5)},
  });
  if (!answer || !answer->head.complete || answer->cut) return {};
  const std::string& buf = answer->body;
  auto list = parse_json(to_valid_utf8(buf));
  if (!list || !list->is_array()) return {};
  for (const auto& entry : *list) {
    if (!entry.is_object() || json_str(entry, "type") != "page") continue;
    auto ws = entry.find("webSocketDebuggerUrl");
    return ws != entry.end() && ws->is_string() ? ws->get<std::string>() : std::string();
  }
  return {};
}

std::optional<uint16_t> port_of(const std::string& text) {
  const std::string first(trim(std::string_view(text).substr(0, text.find('\n'))));
  auto n = parse_count(first);
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

}  // namespace

Result<BrowserSession> start_browser_session(const fs::path& data_dir, const fs::path& project_dir) {
  auto program = find_browser();
  if (!program)
    return std::unexpected(tr("เครื่องนี้ไม่มี Chrome, Edge, Brave หรือ Chromium: บอกเจ้าของว่าติดตั้ง Google Chrome แล้วจะใช้ได้",
                              "This machine has no Chrome, Edge, Brave or Chromium: tell the owner that installing "
                              "Google Chrome makes this work"));
  std::string hex = random_hex(4);
  const fs::path profile = data_dir / "run" / ("cdp-" + hex);
  std::error_code ec;
  fs::create_directories(profile, ec);
  if (ec) return std::unexpected(ec.message());
  SpawnOptions options;
  options.program = program->string();
  options.args = headless_switches();
  options.args.insert(options.args.end(),
                      {"--disable-background-networking", "--mute-audio", "--block-new-web-contents",
                       "--remote-debugging-port=0", "--user-data-dir=" + profile.string()});
  add_root_switch(options.args);
  options.args.push_back("about:blank");
  options.stdin_from = Stdio::null_device;
  options.stdout_to = Stdio::null_device;
  options.stderr_to = Stdio::null_device;
  options.group = ProcessGroup::new_group;
  auto child = spawn_recorded(options, data_dir);
  if (!child) {
    remove_tree(profile);
    return std::unexpected(tr("เปิดเบราว์เซอร์ไม่ได้", "Could not start the browser") + ": " + child.error());
  }
  const auto started = std::chrono::steady_clock::now();
  std::optional<uint16_t> port;
  for (;;) {
    if (auto text = read_file(profile / "DevToolsActivePort"); text && (port = port_of(*text))) break;
    auto ended = child->try_wait();
    if ((ended && ended->has_value()) || std::chrono::steady_clock::now() - started > std::chrono::seconds(20)) {
      end_browser_process(*child, profile);
      return std::unexpected(tr("เบราว์เซอร์ไม่ยอมเริ่ม", "The browser did not start"));
    }
    pause_ms(100);
  }
  std::string address;
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (attempt > 0) pause_ms(100);
    address = page_socket_address(*port);
    if (!address.empty()) break;
  }
  auto socket = ws_connect(address);
  if (!socket) {
    end_browser_process(*child, profile);
    return std::unexpected(socket.error());
  }
  BrowserSession s;
  s.process = std::move(*child);
  s.profile_dir = profile;
  s.project_dir = project_dir;
  s.cdp.file_root = project_dir;
  s.cdp.ws = std::move(*socket);
  s.device = {"desktop", 1440, 900};
  const Json fetch{{"patterns", Json::array({Json{
                                    {"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}}})}};
  for (auto [method, params] : {std::pair<const char*, Json>{"Page.enable", Json::object()},
                                {"Runtime.enable", Json::object()},
                                {"Log.enable", Json::object()},
                                {"Fetch.enable", fetch}}) {
    if (auto r = cdp_call(s.cdp, method, params); !r) {
      drop_browser_session(s);
      return std::unexpected(r.error());
    }
  }
  if (auto r = set_page_device(s, "desktop"); !r) {
    drop_browser_session(s);
    return std::unexpected(r.error());
  }
  return s;
}

}  // namespace molvane::browser
