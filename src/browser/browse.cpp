// The agents' two browser tools, the addresses they may open and the pictures kept as proof.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "app/facts.hpp"
#include "bridge/tool_paths.hpp"
#include "browser/browser.hpp"
#include "browser/state.hpp"
#include "browser/url.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "runner/log.hpp"

namespace molvane::browser {

namespace {

// A missing key and a value that is not a text both come back empty, so callers cannot tell them
// from an empty text.
std::string text_of(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<uint64_t> request_count(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  // A text, a fraction or a negative number counts as absent.
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  // The JSON library stores whole numbers as signed or unsigned; a signed one is converted only
  // after its sign is checked, since a cast of -1 would become a huge count.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const int64_t v = it->get<int64_t>();
  return v < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(v));
}

namespace {

// Works on the text as filled so far, so a value put in early is searched again by later calls.
// Text from outside is best filled last.
std::string fill(std::string text, std::string_view name, std::string_view value) {
  return replace_all(std::move(text), name, value);
}

// One non-blocking connect, waited for at most 2 s.
bool connects(const sockaddr* addr, socklen_t len) {
  // The socket is non-blocking so that connect returns at once and the poll below sets the time
  // limit, not the system's much longer one.
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  UniqueFd owned(fd);
  if (::connect(fd, addr, len) == 0) return true;
  // EINPROGRESS means the attempt is still running; any other error is a final refusal.
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 2000) != 1) return false;
  // A socket also becomes writable when the attempt fails, so only SO_ERROR tells an accepted
  // connection from a refused one.
  int err = 0;
  socklen_t l = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) == 0 && err == 0;
}

// A local server may listen on only one of the two families, so IPv6 is tried when IPv4 fails.
// With both timing out this takes about 4 s.
bool loopback_answers(uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connects(reinterpret_cast<sockaddr*>(&v4), sizeof v4)) return true;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_addr = in6addr_loopback;
  return connects(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
}

}  // namespace

// ---- addresses -------------------------------------------------------------------------------------

bool url_answers(std::string_view text) {
  // A file address passes without a look at the disk. For the rest, success means only that the
  // port accepts a connection; no request is sent.
  auto url = parse_url(text);
  if (!url) return false;
  if (url->scheme == "file") return true;
  // A port in the address wins; otherwise the scheme decides: https gives 443, ftp 21 and http 80.
  const uint16_t port = url->port.value_or(url->scheme == "https" || url->scheme == "wss" ? 443
                                           : url->scheme == "ftp"                         ? 21
                                                                                          : 80);
  std::string host = url->host.empty() ? std::string("localhost") : url->host;
  // An IPv6 host is bracketed in an address, but getaddrinfo wants it bare: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Names under localhost go straight to the loopback addresses and do not depend on the machine's
  // resolver.
  if (host == "localhost" || ends_with(host, ".localhost")) return loopback_answers(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return false;
  // Only the first address found is tried. The list owns that address, so it can be freed only
  // after the attempt.
  const bool open = connects(found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  return open;
}

// Turns what the member gave, or the project's preview address when that is blank, into one
// checked address. Web addresses must be local; everything else is taken as a file in the project
// folder and comes back as a file address.
Result<std::string> resolve_browse_address(const config::Team& team, std::string_view given) {
  std::string wanted = trim_unicode(given);
  if (wanted.empty()) wanted = trim_unicode(team.preview_url);
  if (wanted.empty())
    return std::unexpected(tr("ไม่มีที่อยู่ให้เปิด: ใส่ url หรือตั้ง Preview ของโปรเจกต์ด้วย set_preview ก่อน",
                              "No address to open: give url, or set the project's preview with set_preview first"));
  if (starts_with(wanted, "http://") || starts_with(wanted, "https://")) {
    auto url = parse_url(wanted);
    if (!url) return std::unexpected(tr("อ่านที่อยู่นี้ไม่ได้", "That address cannot be read"));
    // Only our own serialization of the checked address goes on, never the text as given.
    const std::string href = serialize_url(*url);
    if (is_local_web_url(href)) return href;
    return std::unexpected(tr("เปิดได้เฉพาะหน้าของเครื่องนี้ (localhost, 127.0.0.1) หรือไฟล์ .html ในโปรเจกต์",
                              "Only pages of this machine (localhost, 127.0.0.1) or an .html file in the project can "
                              "be opened"));
  }
  const std::string refused =
      tr("ไฟล์ต้องเป็นไฟล์ .html ที่มีอยู่ในโฟลเดอร์โปรเจกต์", "The file must be an .html file that exists in the project folder");
  // Without a project folder there is nothing to hold the file against, so every file is refused.
  if (trim_unicode(team.cwd).empty()) return std::unexpected(refused);
  const fs::path folder = bridge::resolve_path(fs::absolute(fs::path(team.cwd)));
  std::string_view rest = wanted;
  // Noted before the prefix is stripped, because it decides whether the rest is percent-decoded. A
  // plain path named "a%20b.html" keeps its percent sign.
  const bool address = starts_with(rest, "file://");
  while (starts_with(rest, "file://")) rest.remove_prefix(7);
  // A file address is percent-encoded (as file_url_from_path writes it); a path as given is not.
  const std::string path_text = address ? percent_decode(rest) : std::string(rest);
  // Decoding can produce a NUL from "%00". System calls would stop reading there while the name
  // checks below would see the whole text.
  if (path_text.find('\0') != std::string::npos) return std::unexpected(refused);
  fs::path p(path_text);
  if (!p.is_absolute()) p = folder / p;
  // Links are resolved before the folder check, so a link inside the project that points outside
  // it is refused.
  p = bridge::resolve_path(p.lexically_normal());
  std::error_code ec;
  const std::string name = p.filename().string();
  const std::string lower = ascii_lower(name);
  // The length checks demand a name before the extension: "a.html" has 6 characters and passes, a
  // bare ".html" has 5 and does not.
  const bool html = (ends_with(lower, ".html") && name.size() > 5) || (ends_with(lower, ".htm") && name.size() > 4);
  if (!bridge::path_within(p, folder) || !fs::is_regular_file(p, ec) || !html) return std::unexpected(refused);
  return file_url_from_path(p);
}

// ---- pictures kept as proof --------------------------------------------------------------------------

std::string local_stamp() {
  // Local time to the second. Two pictures in one second get the same stamp, which
  // save_new_picture settles with a number. The text has 15 characters for a four-digit year, well
  // within the buffer.
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Writes the picture to .molvane/<kind>/ under the project and returns its path relative to the
// project, or nothing on failure. An existing file is not overwritten.
std::optional<std::string> save_new_picture(const fs::path& folder, std::string_view kind, std::string_view base,
                                            std::string_view png) {
  if (folder.empty()) return std::nullopt;
  // Each step is opened from the one before and never through a link, so a folder swapped for a link
  // between a check and the write cannot put the file outside the project.
  auto real_folder = [](int at, const std::string& name) {
    (void)::mkdirat(at, name.c_str(), 0755);
    // The result of mkdirat is ignored because the folder usually exists already; a real failure
    // shows up here as a folder that cannot be opened.
    return UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  };
  const UniqueFd project(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!project) return std::nullopt;
  const UniqueFd molvane = real_folder(project.get(), ".molvane");
  if (!molvane) return std::nullopt;
  const UniqueFd pictures = real_folder(molvane.get(), std::string(kind));
  if (!pictures) return std::nullopt;
  // Tries base.png, then base-2.png up to base-19.png, and gives up when all 19 names are taken.
  for (int n = 1; n <= 19; ++n) {
    const std::string name = std::string(base) + (n == 1 ? "" : "-" + std::to_string(n)) + ".png";
    // O_CREAT with O_EXCL checks and creates in one step, so two writers cannot both get the same
    // name.
    const int fd = ::openat(pictures.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Only a taken name is worth another number; an error such as a full disk would meet the
      // next name too.
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    UniqueFd owned(fd);
    // A partly written picture is removed, so a file that stays behind is a complete one.
    if (!write_fd(fd, png)) {
      ::unlinkat(pictures.get(), name.c_str(), 0);
      return std::nullopt;
    }
    return ".molvane/" + std::string(kind) + "/" + name;
  }
  return std::nullopt;
}

// Saves the picture, notes when it was taken and records an event. The time is noted even when
// saving fails or the project has no folder, so took_screenshot_since tells that a picture was
// taken, not that a file exists.
std::optional<std::string> keep_browser_picture(AppState& state, const config::Team& team, const PictureOf& of,
                                                std::string_view png) {
  std::optional<std::string> kept;
  if (!team.cwd.empty()) kept = save_new_picture(fs::path(team.cwd), "proof", local_stamp() + "-" + of.size, png);
  {
    // The block around this releases the lock before the event is appended. The key must keep the
    // form that took_screenshot_since looks up.
    auto times = state_of(state).picture_times.lock();
    (*times)[team.id + "/" + of.member] = std::max<int64_t>(0, facts_of(state).clock->now_ms());
  }
  // The event names the file as proof, so without a file there is none.
  if (kept) {
    std::string text =
        tr("{name} เปิด {url} ในเบราว์เซอร์ ({size}): {path}", "{name} opened {url} in a browser ({size}): {path}");
    text = fill(fill(fill(fill(std::move(text), "{name}", of.member_name), "{url}", of.url), "{size}", of.size),
                "{path}", *kept);
    runner::append_event(state, team.id, of.member, "info", std::move(text), Json{{"proof", *kept}, {"url", of.url}});
  }
  return kept;
}

bool took_screenshot_since(AppState& state, std::string_view team, std::string_view member, uint64_t since_ms) {
  auto times = state_of(state).picture_times.lock();
  auto it = times->find(std::string(team) + "/" + std::string(member));
  // A picture taken in the very millisecond of since_ms counts. The sign is checked first because
  // a negative time cast to unsigned would look later than any moment.
  return it != times->end() && it->second >= 0 && static_cast<uint64_t>(it->second) >= since_ms;
}

// ---- the browser tool -----------------------------------------------------------------------------------

namespace {

const std::string no_browser_text() {
  return tr("เครื่องนี้ไม่มี Chrome, Edge, Brave หรือ Chromium ให้เปิดหน้า: บอกเจ้าของว่าติดตั้ง Google Chrome แล้วเครื่องมือนี้จะใช้ได้",
            "This machine has no Chrome, Edge, Brave or Chromium to open the page: tell the owner that installing "
            "Google Chrome makes this tool work");
}

std::string nothing_answers_text(std::string_view url) {
  return fill(tr("ไม่มีอะไรตอบที่ {url}: เริ่มโปรเจกต์ด้วย run_preview ก่อน แล้วลองอีกครั้ง",
                 "Nothing answers at {url}: start the project with run_preview first, then try again"),
              "{url}", url);
}

std::string picture_line(std::string_view url, std::string_view size, uint32_t w, uint32_t h) {
  std::string text = tr("ภาพของ {url} ({size}, {w}×{h})", "The picture of {url} ({size}, {w}×{h})");
  text = fill(fill(std::move(text), "{size}", size), "{w}", std::to_string(w));
  // The address goes in last, so a "{w}" or "{h}" inside it is not mistaken for a placeholder.
  return fill(fill(std::move(text), "{h}", std::to_string(h)), "{url}", url);
}

// A copy of the settings, so the slow browser work runs without holding the configuration lock.
struct Project {
  config::Team team;
  std::string member_name;
};

// An unknown project is an error; an unknown member only leaves the name empty.
Result<Project> copy_project(AppState& state, std::string_view team, std::string_view member) {
  auto config = facts_of(state).config.lock();
  const config::Team* t = config::find_team(config->teams, team);
  if (!t) return std::unexpected(tr("ไม่พบโปรเจกต์", "Project not found"));
  Project p{*t, {}};
  if (const config::Agent* a = config::find_member(t->agents, member)) p.member_name = a->name;
  return p;
}

// One request on its way to run_browse_action. It refers to the caller's project, request and
// state, so it must not outlive the call it is built for.
struct Action {
  std::string word;
  std::string address;  // open: the checked address, known to answer
  const Project& project;
  const Json& request;
  uint64_t wait_ms;
  AppState& state;
  std::string member;
};

// Puts a fresh snapshot under the message. When the snapshot fails its error is returned instead,
// although the action itself has already happened.
Result<std::string> with_page(BrowserSession& s, std::string message) {
  auto snap = page_snapshot(s);
  if (!snap) return std::unexpected(snap.error());
  return message + "\n\n" + *snap;
}

template <typename T>
Result<void> done(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Any other word, and an empty value too, means off.
bool wants_on(std::string_view value) {
  const std::string v = ascii_lower(trim_unicode(value));
  for (std::string_view yes : {"1", "on", "yes", "true", "check", "checked", "ใช่", "เลือก"})
    if (v == yes) return true;
  return false;
}

// Finds the control, changes it in the way its kind needs, then lets the page settle and checks it
// before describing it again.
Result<std::string> fill_control(BrowserSession& s, const Json& request) {
  auto c = find_control(s, request);
  if (!c) return std::unexpected(c.error());
  const std::string value = text_of(request, "value");
  std::string message;
  if (c->kind == "text" || c->kind == "edit") {
    auto focused = page_evaluate(s, focus_script(c->ref));
    if (!focused) return std::unexpected(focused.error());
    // When the script does not report focus, a real click is tried and the script run once more.
    // The second run is checked for failing, not for its answer.
    if (*focused != Json(true)) {
      if (auto r = click_at(s, c->x, c->y); !r) return std::unexpected(r.error());
      if (auto r = page_evaluate(s, focus_script(c->ref)); !r) return std::unexpected(r.error());
    }
    // An empty value leaves nothing to insert, so a key press stands in for it.
    auto typed = value.empty() ? press_key(s, "Backspace") : insert_text(s, value);
    if (!typed) return std::unexpected(typed.error());
    message = fill(tr("พิมพ์ลงใน {what} แล้ว", "Typed into {what}"), "{what}", c->what);
  } else if (c->kind == "check") {
    const bool on = wants_on(value);
    // A click flips the box, so it is sent only when the state differs: "on" for a box already
    // checked clicks nothing.
    if (on != c->checked)
      if (auto r = click_at(s, c->x, c->y); !r) return std::unexpected(r.error());
    message =
        fill(fill(tr("ตั้ง {what} เป็น {state}", "Set {what} to {state}"), "{what}", c->what), "{state}", on ? "☑" : "☐");
  } else if (c->kind == "select") {
    auto chosen = page_evaluate(s, choose_option_script(c->ref, value));
    if (!chosen) return std::unexpected(chosen.error());
    // The script answers with a text when it chose an option; any other answer means no option
    // matched.
    if (!chosen->is_string())
      return std::unexpected(
          fill(fill(tr("{what} ไม่มีตัวเลือก \"{value}\"", "{what} has no option \"{value}\""), "{what}", c->what),
               "{value}", value));
    // The message shows the text the script returned, which tells the member what was really
    // chosen.
    message = fill(
        fill(tr("เลือก \"{value}\" ใน {what}", "Chose \"{value}\" in {what}"), "{value}", chosen->get<std::string>()),
        "{what}", c->what);
  } else {
    return std::unexpected(
        fill(tr("{what} ไม่ใช่ช่องกรอก: ใช้ click แทน", "{what} is not a field: use click instead"), "{what}", c->what));
  }
  // A changed field may make the page load another one, so the check comes after the wait and
  // before any of the page is shown.
  wait_for_load(s);
  if (auto g = guard_page(s); !g) return std::unexpected(g.error());
  return with_page(s, message);
}

// Carries out one action on an open session. Each word has its branch and whatever is left falls
// through to the console part, so the caller must have checked the word.
Result<BrowseAnswer> run_browse_action(const Action& a, BrowserSession& s) {
  const std::string& w = a.word;
  // Wraps a text result as an answer without a picture; errors pass through unchanged.
  auto answer = [](Result<std::string> r) -> Result<BrowseAnswer> {
    if (!r) return std::unexpected(r.error());
    return BrowseAnswer{std::move(*r), std::nullopt};
  };
  if (w == "open") {
    const std::string* url = &a.address;
    // The size is set before the page is opened, so its first layout already uses it.
    if (a.request.contains("size") && a.request["size"].is_string())
      if (auto r = set_page_device(s, a.request["size"].get<std::string>()); !r) return std::unexpected(r.error());
    if (auto r = page_navigate(s, *url, a.wait_ms); !r) return std::unexpected(r.error());
    // Checked again after loading, since a page may redirect away from the address that was
    // approved.
    if (auto r = guard_page(s); !r) return std::unexpected(r.error());
    return answer(page_snapshot(s));
  }
  if (w == "snapshot") return answer(page_snapshot(s));
  if (w == "click") {
    // The control is looked up first because the click goes to its coordinates, not to the
    // element.
    auto c = find_control(s, a.request);
    if (!c) return std::unexpected(c.error());
    if (auto r = click_at(s, c->x, c->y); !r) return std::unexpected(r.error());
    wait_for_load(s);
    if (auto r = guard_page(s); !r) return std::unexpected(r.error());
    std::string message = fill(tr("คลิก {what} แล้ว", "Clicked {what}"), "{what}", c->what);
    // The click lands on whatever lies on top at that point, so the member is told when that was
    // another element.
    if (!c->covered.empty())
      message += fill(tr(" แต่ {c} บังอยู่ตรงนั้น จึงคลิกโดน {c} แทน", ", but {c} covers it there, so the click went to that"),
                      "{c}", c->covered);
    return answer(with_page(s, message));
  }
  if (w == "fill") return answer(fill_control(s, a.request));
  if (w == "press") {
    const std::string key = text_of(a.request, "key");
    if (auto r = press_key(s, key); !r) return std::unexpected(r.error());
    wait_for_load(s);
    if (auto r = guard_page(s); !r) return std::unexpected(r.error());
    return answer(with_page(s, fill(tr("กด {key} แล้ว", "Pressed {key}"), "{key}", key)));
  }
  if (w == "wait") {
    const std::string words = trim_unicode(text_of(a.request, "text"));
    const std::string ms = std::to_string(a.wait_ms);
    // Without a text to look for, wait is a plain pause of the full time.
    if (words.empty()) {
      pump_page(s, static_cast<int64_t>(a.wait_ms));
      return answer(with_page(s, fill(tr("รอ {ms} ms แล้ว", "Waited {ms} ms"), "{ms}", ms)));
    }
    // A steady clock keeps the limit right when the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(a.wait_ms);
    std::string message;
    for (;;) {
      // A text that does not show is told as a message with the page below it, not as an error, so
      // the member sees what is there instead.
      if (std::chrono::steady_clock::now() >= deadline) {
        message =
            fill(fill(tr("\"{text}\" ไม่ขึ้นภายใน {ms} ms", "\"{text}\" did not show within {ms} ms"), "{text}", words),
                 "{ms}", ms);
        break;
      }
      auto found = page_evaluate(s, text_search_script(words));
      if (!found) return std::unexpected(found.error());
      if (*found == Json(true)) {
        message = fill(tr("\"{text}\" อยู่บนหน้าแล้ว", "\"{text}\" is on the page"), "{text}", words);
        break;
      }
      // Looks about four times a second; pumping between looks keeps the browser's messages being
      // read.
      pump_page(s, 250);
    }
    return answer(with_page(s, message));
  }
  if (w == "back") {
    if (auto r = page_evaluate(s, "history.back()"); !r) return std::unexpected(r.error());
    wait_for_load(s);
    if (auto r = guard_page(s); !r) return std::unexpected(r.error());
    return answer(page_snapshot(s));
  }
  if (w == "screenshot") {
    if (a.request.contains("size") && a.request["size"].is_string()) {
      if (auto r = set_page_device(s, a.request["size"].get<std::string>()); !r) return std::unexpected(r.error());
      // The page gets a moment to lay itself out in the new size before it is pictured.
      pump_page(s, 300);
    }
    // Only a JSON true asks for the whole page; the text "true" does not.
    const bool full = a.request.contains("full") && a.request["full"] == true;
    auto shot = page_screenshot(s, std::nullopt, full ? WholePage::yes : WholePage::no);
    if (!shot) return std::unexpected(shot.error());
    // Taken from the page itself, since clicks and redirects may have led away from the address
    // first opened.
    const std::string url = page_url(s);
    std::string png;
    // The decoded bytes go to the file, while the answer carries the base64 text as the browser
    // sent it.
    if (!base64_decode(*shot, png)) return std::unexpected(std::string("the picture is not valid base64"));
    auto kept =
        keep_browser_picture(a.state, a.project.team, {a.member, a.project.member_name, url, s.device.name}, png);
    std::string text = picture_line(url, s.device.name, s.device.width, s.device.height);
    if (full) text += " " + tr("ทั้งหน้า", "whole page");
    // A picture that could not be saved is still returned, only without this line.
    if (kept) text += "\n" + tr("เก็บไว้ที่", "Kept at") + " " + *kept;
    text += new_console_report(s);
    return BrowseAnswer{std::move(text), std::move(*shot)};
  }
  // console
  s.cdp.console.mark = s.cdp.console.dropped + s.cdp.console.lines.size();
  if (s.cdp.console.lines.empty())
    return BrowseAnswer{tr("หน้านี้ไม่ได้เขียนอะไรลงคอนโซล", "The page wrote nothing to its console"), {}};
  // Shows the last 50 lines held: with 120 lines it starts at 70 and shows 70 to 119.
  const size_t from = s.cdp.console.lines.size() > 50 ? s.cdp.console.lines.size() - 50 : 0;
  std::vector<std::string> lines(s.cdp.console.lines.begin() + static_cast<ptrdiff_t>(from), s.cdp.console.lines.end());
  return BrowseAnswer{join(lines, "\n"), {}};
}

// Must match the branches of run_browse_action: a word added only here would end in its console
// part. "close" is absent because serve_browse handles it before this list is consulted.
constexpr std::string_view browse_actions[] = {"open", "snapshot", "click",      "fill",   "press",
                                               "wait", "back",     "screenshot", "console"};

}  // namespace

// Serves one action on the member's lasting session. The cheap checks come first, and the session
// is taken only once the request is known to make sense.
Result<BrowseAnswer> serve_browse(AppState& state, std::string_view team, std::string_view member,
                                  const Json& request) {
  auto project = copy_project(state, team, member);
  if (!project) return std::unexpected(project.error());
  const std::string word = ascii_lower(trim_unicode(text_of(request, "action")));
  const std::string key = member_browser_key(team, member);
  // Handled before the search for a browser and before the session check, so closing works when
  // neither is there.
  if (word == "close") {
    close_browser_session(state, key);
    return BrowseAnswer{tr("ปิดเบราว์เซอร์แล้ว", "The browser is closed"), std::nullopt};
  }
  if (std::find(std::begin(browse_actions), std::end(browse_actions), word) == std::end(browse_actions))
    return std::unexpected(
        tr("action ต้องเป็น open, snapshot, click, fill, press, wait, back, screenshot, console หรือ close",
           "action must be open, snapshot, click, fill, press, wait, back, screenshot, console or "
           "close"));
  if (!find_browser()) return std::unexpected(no_browser_text());
  // Only open may start a session; any other action would otherwise start a browser with no page
  // to act on.
  if (word != "open" && !has_browser_session(state, key))
    return std::unexpected(tr("ยังไม่ได้เปิดหน้าใด: เริ่มด้วย action open (ไม่ใส่ url = ที่อยู่ Preview)",
                              "No page is open yet: start with action open (url left out = the preview address)"));
  // A missing value gives 5000 ms; 100 is raised to 300 and 60000 lowered to 15000.
  const uint64_t wait = std::clamp<uint64_t>(request_count(request, "wait_ms").value_or(5000), 300, 15000);
  // An address that is refused or where nothing answers costs no browser.
  std::string address;
  if (word == "open") {
    auto url = resolve_browse_address(project->team, text_of(request, "url"));
    if (!url) return std::unexpected(url.error());
    if (!url_answers(*url)) return std::unexpected(nothing_answers_text(*url));
    address = std::move(*url);
  }
  // The session stays held until this function returns, so the report below still reads the
  // session the action ran on.
  auto held = take_browser_session(state, key, facts_of(state).data_dir, project->team.cwd);
  if (!held) return std::unexpected(held.error());
  auto answer =
      run_browse_action(Action{word, std::move(address), *project, request, wait, state, std::string(member)}, **held);
  // What the page was kept from sending is told with every answer, a refusal too.
  const std::string refused = refused_report(**held);
  if (!answer) return std::unexpected(answer.error() + refused);
  answer->text += refused;
  return answer;
}

// ---- check_in_browser ----------------------------------------------------------------------------------

std::vector<std::string> log_console_lines(std::string_view log) {
  // Picks the page's console lines out of the browser's log, at most 20, so that a chatty page
  // cannot flood the answer.
  std::vector<std::string> out;
  for (const auto& line : split(log, '\n')) {
    if (out.size() >= 20) break;
    const size_t at = line.find("CONSOLE");
    if (at == std::string::npos) continue;
    std::string_view text = std::string_view(line).substr(at);
    // The search starts at CONSOLE and so finds the bracket that closes the log prefix: from
    // [1:INFO:CONSOLE(12)] "hi" only "hi" with its quotes remains.
    if (size_t b = text.find("] "); b != std::string_view::npos) text = text.substr(b + 2);
    std::string t = trim_unicode(to_valid_utf8(text));
    // Counted in characters, not bytes, so Thai text is not cut in the middle of a letter.
    if (char_count(t) > 300) t = first_chars(t, 300) + "…";
    out.push_back(std::move(t));
  }
  return out;
}

namespace {

// The picture (base64) of the address `wait_ms` after it was asked for, a while longer when it is still
// loading. A page that could not load is pictured as the browser shows it.
Result<std::string> one_shot_picture(BrowserSession& s, const std::string& url, uint64_t wait_ms) {
  // Messages are pumped in steps of at most 100 ms through both waits. The first always lasts the
  // full wait_ms; the second ends as soon as the page is ready.
  TRY(attach_page(s));
  const auto start = std::chrono::steady_clock::now();
  auto waited = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  TRY(cdp_call(s.cdp, "Page.navigate", Json{{"url", url}}));
  const auto wait = static_cast<int64_t>(wait_ms);
  while (waited() < wait) TRY(cdp_pump(s.cdp, std::chrono::milliseconds(std::min<int64_t>(100, wait - waited()))));
  // Allows 5 s more: with a wait of 3000 ms the picture is taken between about 3 and 8 s after the
  // start.
  for (const int64_t until = wait + 5000; waited() < until && !page_ready(s);)
    TRY(cdp_pump(s.cdp, std::chrono::milliseconds(100)));
  return page_screenshot(s, std::nullopt, WholePage::no);
}

}  // namespace

// Takes one picture with a browser started for this call alone, and reports the page's console
// from the browser's log. The member's lasting session is not used.
Result<BrowseAnswer> serve_browser(AppState& state, std::string_view team, std::string_view member,
                                   const Json& request) {
  auto project = copy_project(state, team, member);
  if (!project) return std::unexpected(project.error());
  auto url = resolve_browse_address(project->team, text_of(request, "url"));
  if (!url) return std::unexpected(url.error());
  if (!find_browser()) return std::unexpected(no_browser_text());
  if (!url_answers(*url)) return std::unexpected(nothing_answers_text(*url));
  const DeviceSize size = device_sizes(text_of(request, "size"));
  // A missing value gives 3000 ms; 200 is raised to 500 and 20000 lowered to 15000.
  const uint64_t wait = std::clamp<uint64_t>(request_count(request, "wait_ms").value_or(3000), 500, 15000);

  auto& b = state_of(state);
  const auto slot = b.one_shot.take(b.closed);
  if (!slot) return std::unexpected(closing_text());
  // Gives the slot back on every way out. It is declared before the run folder's guard and so is
  // destroyed after it: the folder is gone before the slot is free again.
  struct SlotHeld {
    OneShotSlots& slots;
    size_t slot;
    ~SlotHeld() { slots.give_back(slot); }
  } slot_held{b.one_shot, *slot};
  // The random name keeps browsers that run at the same time out of each other's profile.
  const fs::path run = facts_of(state).data_dir / "run" / ("browser-" + random_hex(4));
  std::error_code ec;
  fs::create_directories(run, ec);
  if (ec) return std::unexpected(ec.message());
  struct RunFolder {
    fs::path path;
    ~RunFolder() {
      // The error code form is used because an exception leaving a destructor would end the
      // program.
      std::error_code e;
      fs::remove_all(path, e);
    }
  } folder{run};

  const std::string window = "--window-size=" + std::to_string(size.width) + "," + std::to_string(size.height);
  // The console report depends on both logging to standard error and the pipe that catches it. The
  // profile lies in the run folder and is removed with it.
  auto launched = launch_browser(facts_of(state).data_dir, project->team.cwd,
                                 {.profile_dir = run / "profile",
                                  .args = {"--mute-audio", "--enable-logging=stderr", "--v=0", window},
                                  .stderr_to = Stdio::pipe});
  if (!launched) return std::unexpected(launched.error());
  BrowserSession& s = *launched;
  const pid_t group = s.process->pid();
  // Seen by the close at exit, which ends it (and so every wait on its pipe); a close that came first
  // is caught by the look after.
  b.one_shot.set_group(*slot, group);
  // A negative number signals a whole process group. The check on group matters: -1 would reach
  // every process this user may signal, and 0 our own group.
  if (b.closed && group > 1) ::kill(-group, SIGKILL);

  std::string log;
  // Standard error is read on its own thread while this one talks to the page. No return may stand
  // between here and the join: destroying a thread that is not joined ends the program.
  std::thread reader([fd = std::move(s.process->stderr_pipe), &log]() mutable {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      // A read broken off by a signal is repeated; end of file or any other error ends the
      // reading.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Read on so the browser never stalls on a full pipe, but keep only the start: a page may
      // write to its console without end, and only the first lines are shown.
      constexpr size_t kept_log_bytes = 1 << 20;
      // The last piece is cut to fit, so the log ends at 1 MiB exactly.
      if (log.size() < kept_log_bytes) log.append(buf, std::min(static_cast<size_t>(n), kept_log_bytes - log.size()));
    }
  });
  // A browser that stops answering gives no picture within a minute or so.
  s.cdp.answer_wait = std::chrono::milliseconds(b.one_shot_answer_ms.load());
  s.cdp.pipe.read_timeout = s.cdp.answer_wait;
  auto shot = one_shot_picture(s, *url, wait);
  // Read before the session is dropped, and before a failed picture is looked at, so both outcomes
  // can carry it.
  const std::string refused = refused_report(s);
  drop_browser_session(s);
  // Helpers of the browser may still hold its standard error open.
  if (group > 1) ::kill(-group, SIGKILL);
  // The group has been ended and its number may be given to other processes, so the close at exit
  // must no longer find it here.
  b.one_shot.set_group(*slot, 0);
  // The reader ends only when nobody holds the write end any more, which is why the group is
  // killed first. After the join the log can be read without a lock.
  reader.join();

  std::string png;
  // A failed capture, unreadable base64 and an empty picture all give the same advice.
  if (!shot || !base64_decode(*shot, png) || png.empty())
    return std::unexpected(tr("เบราว์เซอร์ไม่ได้ส่งภาพกลับมา: ลองอีกครั้ง หรือให้ wait_ms นานขึ้น",
                              "The browser gave no picture back: try again, or give a longer wait_ms") +
                           refused);
  auto kept = keep_browser_picture(state, project->team,
                                   {std::string(member), project->member_name, *url, std::string(size.name)}, png);
  std::string text = fill(tr("{picture} หลังจาก {wait} ms", "{picture} after {wait} ms"), "{picture}",
                          picture_line(*url, size.name, size.width, size.height));
  text = fill(std::move(text), "{wait}", std::to_string(wait));
  if (kept) text += "\n" + tr("เก็บไว้ที่", "Kept at") + " " + *kept;
  // The log may have been cut in the middle of a character at its size limit, so it is made valid
  // text first.
  auto lines = log_console_lines(to_valid_utf8(log));
  if (lines.empty())
    text += "\n" + tr("หน้านี้ไม่ได้เขียนอะไรลงคอนโซล", "The page wrote nothing to its console");
  else
    text += "\n" + tr("คอนโซลของหน้า:", "The page's console:") + "\n" + join(lines, "\n");
  // What the page was kept from sending closes the text, as it does in the refusal above.
  return BrowseAnswer{std::move(text) + refused, std::move(*shot)};
}

}  // namespace molvane::browser
