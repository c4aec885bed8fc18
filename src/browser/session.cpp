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
    (void)cdp_send_to(s.cdp, "", "Browser.close", Json::object());  // the group is ended below all the same
    pause_ms(100);
    end_group(*s.process);
    s.process.reset();
  }
  remove_tree(s.profile_dir);
  s.profile_dir.clear();
  pipe_close(s.cdp.pipe);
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
  // The browsers themselves were children of the crashed run, ended with the others it left.
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(data_dir / "run", ec), end; !ec && it != end; it.increment(ec))
    if (starts_with(it->path().filename().string(), "cdp-")) leftovers.push_back(it->path());
  for (const auto& folder : leftovers) remove_tree(folder);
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

Result<BrowserSession> launch_browser(const fs::path& data_dir, const fs::path& project_dir,
                                      const BrowserLaunch& launch) {
  auto program = find_browser();
  if (!program)
    return std::unexpected(tr("เครื่องนี้ไม่มี Chrome, Edge, Brave หรือ Chromium: บอกเจ้าของว่าติดตั้ง Google Chrome แล้วจะใช้ได้",
                              "This machine has no Chrome, Edge, Brave or Chromium: tell the owner that installing "
                              "Google Chrome makes this work"));
  const std::string could_not = tr("เปิดเบราว์เซอร์ไม่ได้", "Could not start the browser") + ": ";
  auto pipes = make_cdp_pipes();
  if (!pipes) return std::unexpected(could_not + pipes.error());
  SpawnOptions options;
  options.program = program->string();
  options.args = headless_switches();
  // DevTools over the pipe of descriptors 3 and 4 alone: nothing listens on a port for other users.
  // Connections that no request of a page stands for (the browser's early connection to a frame's or
  // a navigation's host, which the interception never sees) find no host but this machine's names.
  // A page's peer connection sends no datagram (its STUN and TURN go to addresses, past both) and
  // answers no mDNS query for the names it would give this machine's addresses.
  options.args.insert(
      options.args.end(),
      {"--remote-debugging-pipe", "--webrtc-ip-handling-policy=disable_non_proxied_udp",
       "--disable-features=WebRtcHideLocalIpsWithMdns", "--user-data-dir=" + launch.profile_dir.string(),
       "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE *.localhost, "
       "EXCLUDE 127.0.0.1, EXCLUDE ::1"});
  options.args.insert(options.args.end(), launch.args.begin(), launch.args.end());
  add_root_switch(options.args);
  options.args.push_back("about:blank");
  options.stdin_from = Stdio::null_device;
  options.stdout_to = Stdio::null_device;
  options.stderr_to = launch.stderr_to;
  options.group = ProcessGroup::new_group;
  options.extra_fds = {pipes->browser_reads.get(), pipes->browser_writes.get()};
  auto child = spawn_recorded(options, data_dir);
  // The browser's ends are its own now: with ours closed, its end is seen at once.
  pipes->browser_reads.reset();
  pipes->browser_writes.reset();
  if (!child) return std::unexpected(could_not + child.error());
  BrowserSession s;
  s.process = std::move(*child);
  s.profile_dir = launch.profile_dir;
  s.project_dir = project_dir;
  s.cdp.file_root = project_dir;
  s.cdp.pipe = std::move(pipes->desk);
  s.device = {"desktop", 1440, 900};
  return s;
}

Result<void> attach_page(BrowserSession& s) {
  const std::string did_not_start = tr("เบราว์เซอร์ไม่ยอมเริ่ม", "The browser did not start");
  auto failed = [&](const std::string& error) -> Result<void> {
    // A browser whose end of the pipe closed is ending: given a moment, its end shows (once: the
    // look that sees it reaps it).
    bool ended = process_ended(s);
    for (int i = 0; i < 20 && !ended; ++i) {
      pause_ms(50);
      ended = process_ended(s);
    }
    return std::unexpected(ended ? did_not_start : error);
  };
  // Every target there is and every one to come (pages, service and shared workers) attaches and has
  // its requests held before it runs; the first page is the one driven.
  if (auto r = cdp_call_to(s.cdp, "", "Target.setAutoAttach",
                           Json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
      !r)
    return failed(r.error());
  // The browser may still be making its first page: its attach comes among these answers' events.
  for (int attempt = 0; s.cdp.page_session.empty(); ++attempt) {
    if (attempt >= 50) return std::unexpected(did_not_start);
    if (auto targets = cdp_call_to(s.cdp, "", "Target.getTargets", Json::object()); !targets)
      return failed(targets.error());
    if (s.cdp.page_session.empty()) pause_ms(100);
  }
  const Json fetch{{"patterns", Json::array({Json{{"urlPattern", "*"}, {"requestStage", "Request"}}})}};
  for (auto [method, params] : {std::pair<const char*, Json>{"Fetch.enable", fetch},
                                {"Page.enable", Json::object()},
                                {"Runtime.enable", Json::object()},
                                {"Log.enable", Json::object()}})
    if (auto r = cdp_call(s.cdp, method, params); !r) return failed(r.error());
  return {};
}

Result<BrowserSession> start_browser_session(const fs::path& data_dir, const fs::path& project_dir) {
  const fs::path profile = data_dir / "run" / ("cdp-" + random_hex(4));
  std::error_code ec;
  fs::create_directories(profile, ec);
  if (ec) return std::unexpected(ec.message());
  auto launched =
      launch_browser(data_dir, project_dir,
                     {.profile_dir = profile,
                      .args = {"--disable-background-networking", "--mute-audio", "--block-new-web-contents"}});
  if (!launched) {
    remove_tree(profile);
    return std::unexpected(launched.error());
  }
  BrowserSession s = std::move(*launched);
  auto ready = attach_page(s);
  if (ready) ready = set_page_device(s, "desktop");
  if (!ready) {
    drop_browser_session(s);
    return std::unexpected(ready.error());
  }
  return s;
}

}  // namespace molvane::browser
