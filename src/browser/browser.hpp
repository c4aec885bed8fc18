#pragma once
// The driven browsers of the agents' browser tools: one kept headless Chromium per member (the
// registry of sessions, their start, the page operations and input, the page as text), the
// one-shot picture of check_in_browser, the addresses they may open and the pictures kept as proof.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cdp.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "frame/process.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::browser {

namespace fs = std::filesystem;
using app::AppState;

// ---- sessions ------------------------------------------------------------------------------------

// The page size in force: name, width and height in CSS pixels.
struct PageDevice {
  std::string name = "desktop";
  uint32_t width = 1440;
  uint32_t height = 900;
};

// One driven headless browser: its process (leading a group of its own), its own profile folder,
// its DevTools link over the pipe it was started with (console lines, the refused requests, the time
// of last use) and its page.
struct BrowserSession {
  std::optional<ChildProcess> process;
  fs::path profile_dir;  // data/run/cdp-<8 hex>, removed when the session is shut down
  fs::path project_dir;  // replaced on every take; file pages inside it are allowed
  std::string last_good_url;
  CdpConnection cdp;
  PageDevice device;
};

struct SessionHolder;  // browser/state.hpp

// A session held and locked for one caller's work. Letting go runs the after-work step: the lock
// is released, a session whose browser has ended leaves the registry, and the reference goes (the
// last one shuts the browser down).
class HeldSession {
 public:
  HeldSession(AppState& state, std::string key, std::shared_ptr<SessionHolder> holder);
  HeldSession(HeldSession&&) noexcept;
  HeldSession(const HeldSession&) = delete;
  HeldSession& operator=(const HeldSession&) = delete;
  HeldSession& operator=(HeldSession&&) = delete;
  ~HeldSession();
  BrowserSession& operator*() const;
  BrowserSession* operator->() const { return &**this; }

 private:
  AppState* state_;
  std::string key_;
  std::shared_ptr<SessionHolder> holder_;
};

// The key of a member's browser tool session.
std::string member_browser_key(std::string_view team, std::string_view member);

bool has_browser_session(AppState& state, std::string_view key);
// Gives the live session of the key, locked, or starts and registers a new one (at most four kept
// when any can be evicted). The first take starts the idle reaper on the state's workers.
Result<HeldSession> take_browser_session(AppState& state, const std::string& key, const fs::path& data_dir,
                                         const fs::path& project_dir);
// Whether a take waits for a session another call is using, or gives none at once.
enum class IfBusy { wait, skip };
// The live session of the key, locked, without ever starting one: none when there is none, none
// (the session let go) when its browser ended or its link is out of step, and none when it is busy
// and `if_busy` says skip.
std::optional<HeldSession> take_open_browser_session(AppState& state, const std::string& key,
                                                     const fs::path& project_dir, IfBusy if_busy = IfBusy::wait);
// Removes the key; the browser is shut down at once or when its last holder lets go.
void close_browser_session(AppState& state, std::string_view key);
// Every session of the project (keys "<team>/…"), shut down after the registry lock is let go.
void close_team_browsers(AppState& state, std::string_view team);
// Every session at exit, also those a call still holds, and the running check_in_browser browser;
// no browser starts after it.
void close_all_browsers(AppState& state);
// The refusal of a browser call once the desk closes.
std::string closing_text();
// What the last reference runs: Browser.close, a pause, the process group ended, the profile gone.
void drop_browser_session(BrowserSession& session);
// One pass of the reaper: sessions idle more than 600 s on the state's clock are closed; busy ones
// are skipped.
void reap_idle_browsers(AppState& state);
// The reaper's body: a pass every 60 s of the state's clock until the stop.
void idle_browser_reaper(AppState& state, std::stop_token stop);
// Removes the profiles of earlier runs' kept browsers ("run/cdp-*"); the browsers themselves were
// children of that run and are ended with the others it left.
void close_leftover_browsers(const fs::path& data_dir);
// Removes the "run/browser-*" folders of check_in_browser runs a crash cut off; run at start-up,
// once the crashed run's processes are ended and before any call can start a run of its own.
void remove_leftover_picture_runs(const fs::path& data_dir);

// ---- starting a browser --------------------------------------------------------------------------

// The first Chromium-family program found on the PATH, then in /usr/bin, then under /opt.
std::optional<fs::path> find_browser();

struct DeviceSize {
  std::string_view name;
  uint32_t width;
  uint32_t height;
  bool mobile;
};
// phone 390×844 (mobile), tablet 820×1180, desktop 1440×900; any other name is desktop.
DeviceSize device_sizes(std::string_view name);

// The switches both ways of starting a headless browser begin with; and --no-sandbox when the desk
// runs as root, where Chromium's sandbox refuses to start.
std::vector<std::string> headless_switches();
void add_root_switch(std::vector<std::string>& args);

// How one browser is started: its profile folder (made by the caller), the switches after the common
// ones, and where its standard error goes.
struct BrowserLaunch {
  fs::path profile_dir{};
  std::vector<std::string> args{};
  Stdio stderr_to = Stdio::null_device;
};
// Starts a headless browser (through the process launcher, recorded under the data folder) that
// speaks DevTools only over the pipe of its descriptors 3 and 4, on about:blank; no page is attached
// yet. The error says when there is no browser or it could not be started.
Result<BrowserSession> launch_browser(const fs::path& data_dir, const fs::path& project_dir,
                                      const BrowserLaunch& launch);
// Attaches the browser's first page and every target there is or will be, each request held to the
// rule of request_allowed, with the page's console and dialogs followed. "The browser did not start"
// when it ended or showed no page.
Result<void> attach_page(BrowserSession& session);
// A kept session: launch_browser into "run/cdp-<8 hex>", attach_page, the desktop size.
Result<BrowserSession> start_browser_session(const fs::path& data_dir, const fs::path& project_dir);
Result<void> set_page_device(BrowserSession& session, std::string_view name);

// ---- page operations and input -------------------------------------------------------------------

Result<Json> page_evaluate(BrowserSession& session, std::string_view expression);
std::string page_url(BrowserSession& session);
bool page_ready(BrowserSession& session);
Result<void> page_navigate(BrowserSession& session, std::string_view url, uint64_t wait_ms);
// page_navigate's error for a server that took the connection and gave no answer within the wait
// (500 to 20,000 milliseconds): the page is left blank and the session stays usable.
std::string no_answer_text(std::string_view url, uint64_t wait_ms);
// Keeps the page on this machine or in the project folder; a page elsewhere is closed.
Result<void> guard_page(BrowserSession& session);
struct Clip {
  double x, y, width, height;
};
enum class WholePage { no, yes };
Result<std::string> page_screenshot(BrowserSession& session, std::optional<Clip> clip, WholePage whole);

void wait_for_load(BrowserSession& session);
Result<void> press_key(BrowserSession& session, std::string_view key);
Result<void> click_at(BrowserSession& session, double x, double y);
Result<void> insert_text(BrowserSession& session, std::string_view text);
Result<void> scroll_at(BrowserSession& session, double x, double y, double dy);

// ---- the page as text ----------------------------------------------------------------------------

Result<std::string> page_snapshot(BrowserSession& session);
std::string new_console_report(BrowserSession& session);
// The requests refused since the last report, a line each ("(and N more)" past the bound), and none
// reported from then on.
std::vector<std::string> refused_lines(BrowserSession& session);
// The same under a heading, after a line break; empty when none.
std::string refused_report(BrowserSession& session);
// Handles the page's events for `ms` milliseconds, so that its requests go on meanwhile.
void pump_page(BrowserSession& session, int64_t ms);

struct FoundControl {
  std::string kind;  // text, edit, check, select or other
  std::string what;  // tag and name in double quotes
  std::string covered;
  double x = 0;
  double y = 0;
  uint64_t ref = 0;
  bool checked = false;
};
Result<FoundControl> find_control(BrowserSession& session, const Json& request);
std::string find_control_script(uint64_t ref, std::string_view words);
std::string choose_option_script(uint64_t ref, std::string_view words);
std::string focus_script(uint64_t ref);
// Whether the body's text holds the words, compared in lower case.
std::string text_search_script(std::string_view words);

// ---- addresses -----------------------------------------------------------------------------------

// The address a browser may open: a local web page, or an .html file of the project as a file URL.
Result<std::string> resolve_browse_address(const config::Team& team, std::string_view url);
// Whether a TCP connection to the address opens within 2 s; file addresses answer at once.
bool url_answers(std::string_view url);

// ---- pictures kept as proof ----------------------------------------------------------------------

struct PictureOf {
  std::string member;
  std::string member_name;
  std::string url;
  std::string size;
};
// The local time as "%Y%m%d-%H%M%S", the stamp of kept pictures.
std::string local_stamp();
// Creates the PNG under <folder>/.molvane/<kind>/ on the first free name of "<base>.png", "<base>-2.png"
// … "<base>-19.png", never replacing a file nor writing through a link; the relative path, or none.
std::optional<std::string> save_new_picture(const fs::path& folder, std::string_view kind, std::string_view base,
                                            std::string_view png);
// The picture under .molvane/proof/ of the project; the relative path, or none when not kept.
std::optional<std::string> keep_browser_picture(AppState& state, const config::Team& team, const PictureOf& of,
                                                std::string_view png);
bool took_screenshot_since(AppState& state, std::string_view team, std::string_view member, uint64_t since_ms);

// ---- the tools -----------------------------------------------------------------------------------

// A request's whole number that is not negative; none for a text, a fraction or a negative number.
std::optional<uint64_t> request_count(const Json& request, std::string_view key);

struct BrowseAnswer {
  std::string text;
  std::optional<std::string> image;  // base64 PNG
};
// The browser tool (/browse): one action on the member's kept browser.
Result<BrowseAnswer> serve_browse(AppState& state, std::string_view team, std::string_view member, const Json& request);
// check_in_browser (/browser): a one-shot headless picture with the page's console lines.
Result<BrowseAnswer> serve_browser(AppState& state, std::string_view team, std::string_view member,
                                   const Json& request);
// The console texts of a browser log, at most 20.
std::vector<std::string> log_console_lines(std::string_view log);

}  // namespace molvane::browser
