/*
 * Drives a browser page for a team, keeps the parts picked from that page in a table by team, and
 * sends those parts with notes to a member of the team. Opening takes the session under the team's
 * key, while acts, peeks and picks use only a session that is already open; an open and an act
 * both answer with a fresh page_view. A pick runs a script in the page, crops a picture, searches
 * the project's files for matching lines and only then enters the table. A send reads the table,
 * builds the message, saves the crops and at the end removes what it sent. The hold on the session
 * and the lock of the pick table are taken one after the other, not together, and the command rows
 * at the end check the arguments before any of this runs.
 */
#include "browser/designmode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <system_error>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "board/commands.hpp"
#include "browser/state.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "files/project.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "runner/send.hpp"

namespace molvane::browser {

namespace {

// Of the lines the console keeps, a view shows the newest 20; the refused requests that page_view
// adds after them do not count towards this.
constexpr size_t view_console_lines = 20;

std::string closed_text() { return tr("Design Mode ถูกปิดแล้ว: เปิดใหม่อีกครั้ง", "Design Mode was closed: open it again"); }

// A number as JavaScript reads it.
std::string js_number(double v) {
  // Infinity and NaN become 0, so the text put into a script is a plain numeric literal.
  if (!std::isfinite(v)) return "0";
  // to_chars without a format writes the shortest text that reads back as the same double, at most
  // some two dozen characters, so 64 bytes suffice and r.ec needs no look. It also ignores the
  // locale: 12.5 never turns into "12,5", which a script would read as two arguments.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Used only by open_design_page; the other functions that work on the page go through
// open_design_session.
Result<HeldSession> take_design_session(AppState& state, const config::Team& team) {
  return take_browser_session(state, design_mode_key(team.id), facts_of(state).data_dir, fs::path(team.cwd));
}

// The open Design Mode session; an act, peek or pick never starts a browser of its own (a closed or
// dead session would come back as an empty page).
std::optional<HeldSession> open_design_session(AppState& state, const config::Team& team,
                                               IfBusy if_busy = IfBusy::wait) {
  return take_open_browser_session(state, design_mode_key(team.id), fs::path(team.cwd), if_busy);
}

// Takes viewport coordinates, as elementFromPoint does, and gives null where no element is. The
// label is the tag with its id, or else with its first two classes: a button with id "save" gives
// "button#save", one with the classes "btn big wide" gives "button.btn.big". A cut at 120 units
// that leaves half a surrogate pair drops that half, so the label stays valid text.
constexpr std::string_view peek_script = R"((x, y) => {
  const e = document.elementFromPoint(x, y);
  if (!e) return null;
  let label = e.tagName.toLowerCase();
  if (e.id) label += '#' + e.id;
  else if (e.classList.length) label += '.' + Array.from(e.classList).slice(0, 2).join('.');
  const r = e.getBoundingClientRect();
  label = label.slice(0, 120);
  if (/[\ud800-\udbff]$/.test(label)) label = label.slice(0, -1);
  return {label, x: r.left, y: r.top, w: r.width, h: r.height};
})";

// Describes the element under a viewport point, or gives null. The selector climbs at most six
// levels and stops at an id or at body: the second of three li in a ul with id "nav" gives "ul#nav
// > li:nth-of-type(2)". Styles whose computed value is in `usual` are left out. The HTML comes
// from a clone, so neither the masking nor anything else here alters the live page. The box
// carries both page coordinates (x, y with the scroll added), used by pick_clip, and viewport ones
// (vx, vy), kept in the pick.
constexpr std::string_view pick_script = R"((x, y) => {
  const e = document.elementFromPoint(x, y);
  if (!e) return null;
  const clean = (t) => String(t == null ? '' : t).replace(/\s+/g, ' ').trim();
  // Never half of a surrogate pair at the end.
  const cut = (t, n) => { const s = t.slice(0, n); return /[\ud800-\udbff]$/.test(s) ? s.slice(0, -1) : s; };
  const part = (el) => {
    let p = el.tagName.toLowerCase();
    if (el.id) return p + '#' + CSS.escape(el.id);
    if (el.classList.length) p += '.' + Array.from(el.classList).slice(0, 3).map((c) => CSS.escape(c)).join('.');
    const parent = el.parentElement;
    if (parent) {
      const same = Array.from(parent.children).filter((c) => c.tagName === el.tagName);
      if (same.length > 1) p += ':nth-of-type(' + (same.indexOf(el) + 1) + ')';
    }
    return p;
  };
  const parts = [];
  for (let el = e; el && parts.length < 6; el = el.parentElement) {
    parts.unshift(part(el));
    if (el.id || el === document.body) break;
  }
  const names = ['color', 'background-color', 'background-image', 'font-family', 'font-size', 'font-weight',
    'line-height', 'text-align', 'padding', 'margin', 'border', 'border-radius', 'box-shadow', 'width', 'height',
    'display', 'gap', 'opacity'];
  const usual = new Set(['none', 'normal', '0px', 'auto', 'rgba(0, 0, 0, 0)', '0px none rgb(0, 0, 0)', '1', 'start']);
  const cs = getComputedStyle(e);
  const styles = [];
  for (const n of names) {
    const v = cs.getPropertyValue(n);
    if (v && !usual.has(v)) styles.push([n, cut(v, 120)]);
  }
  const r = e.getBoundingClientRect();
  let own = '';
  for (const n of e.childNodes) if (n.nodeType === 3) own += n.textContent;
  // A password's value never leaves the page, not even as the attribute it was served with.
  const copy = e.cloneNode(true);
  for (const p of [copy, ...copy.querySelectorAll('input')])
    if (p.tagName === 'INPUT' && p.type === 'password' && p.hasAttribute('value')) p.setAttribute('value', '\u2022\u2022\u2022\u2022');
  let html = copy.outerHTML.replace(/ data-molvane-ref="\d+"/g, '');
  if (html.length > 3000) html = cut(html, 3000) + '\u2026';
  return {selector: cut(parts.join(' > '), 300), tag: cut(e.tagName.toLowerCase(), 100), id: cut(e.id || '', 200),
    classAttr: cut((e.getAttribute('class') || '').trim(), 200), text: cut(clean(e.innerText), 200),
    own: cut(clean(own), 120), html, styles,
    box: {x: r.left + window.scrollX, y: r.top + window.scrollY, w: r.width, h: r.height, vx: r.left, vy: r.top}};
})";

// Each script is a bare arrow function, so the parentheses turn it into an expression that can be
// called at once: "((x, y) => {...})(10, 20.5)". Only js_number output is put in as arguments.
std::string apply_to_point(std::string_view script, double x, double y) {
  return "(" + std::string(script) + ")(" + js_number(x) + ", " + js_number(y) + ")";
}

// What the page returned is not relied on for its shape: a value that is no object, a missing key
// or a member that is no number gives the fallback instead of an exception.
double number_or(const Json& obj, std::string_view key, double fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace

// The single place that forms the session key, "shop/#owner" for the team "shop". Opening, looking
// up and closing must agree on it, or a close would miss the session that an open made.
std::string design_mode_key(std::string_view team) { return std::string(team) + "/#owner"; }

Json page_view_json(const PageView& v) {
  return Json{{"png", v.png}, {"url", v.url}, {"title", v.title},    {"size", v.size},
              {"w", v.w},     {"h", v.h},     {"console", v.console}};
}

// Fails only when the picture fails. The caller must hold the session, as this reads and changes
// its console state.
Result<PageView> page_view(BrowserSession& s) {
  PageView v;
  v.png = TRY(page_screenshot(s, std::nullopt, WholePage::no));
  v.url = page_url(s);
  // A title that cannot be read, or is no string, leaves the field empty; the view is still worth
  // showing without it.
  if (auto title = page_evaluate(s, "document.title"); title && title->is_string()) v.title = title->get<std::string>();
  // Name, width and height come from the device that is set, not from measuring the picture.
  v.size = s.device.name;
  v.w = s.device.width;
  v.h = s.device.height;
  const auto& lines = s.cdp.console.lines;
  // The size is compared first because the subtraction is unsigned. With 30 lines kept the view
  // starts at index 10; with 12 it starts at 0.
  const size_t first = lines.size() > view_console_lines ? lines.size() - view_console_lines : 0;
  v.console.assign(lines.begin() + static_cast<ptrdiff_t>(first), lines.end());
  // The mark counts lines absolutely, dropped ones included: 50 dropped and 200 kept set it to
  // 250. All lines so far thus count as reported, also those too old for the 20 shown, and
  // take_unreported_lines later gives only newer ones.
  s.cdp.console.mark = s.cdp.console.dropped + lines.size();
  // The requests the page was kept from sending follow, so the owner sees what is missing and why.
  const std::vector<std::string> refused = refused_lines(s);
  v.console.insert(v.console.end(), refused.begin(), refused.end());
  return v;
}

// Loads an address in the team's session and returns the view. `size` of none leaves the device as
// it is.
Result<PageView> open_design_page(AppState& state, std::string_view team_id, std::string_view url,
                                  std::optional<std::string> size) {
  const config::Team team = TRY(config::find_team(facts_of(state).config, team_id));
  const std::string address = TRY(resolve_browse_address(team, url));
  const std::string nothing_answers =
      fill_positional(tr("ไม่มีอะไรตอบที่ {}: กด Run ในแท็บ Preview ก่อน แล้วลองอีกครั้ง",
                         "Nothing answers at {}: press Run in the Preview tab first, then try again"),
                      {address});
  // Asked before a session is taken, so an address where nothing listens fails without a browser
  // being involved.
  if (!url_answers(address)) return std::unexpected(nothing_answers);
  {
    // This block bounds the hold on the session: it ends at the closing brace, before
    // design_mode_close is called below.
    auto held = TRY(take_design_session(state, team));
    // Set ahead of the navigation, so the page is laid out for the new size from its first load.
    if (size) TRY(set_page_device(*held, *size));
    // Read once into a local: the comparison with no_answer_text below works only with the very
    // number that page_navigate was given, and the setting is atomic and may change in between.
    const uint64_t wait_ms = state_of(state).design_navigate_ms.load();
    auto navigated = page_navigate(*held, address, wait_ms);
    if (navigated) {
      TRY(guard_page(*held));
      return page_view(*held);
    }
    // Two failures count as silence: page_navigate's own no-answer text, and a link marked dead
    // with the system's time-out text. Both are recognised by comparing whole texts, so a changed
    // wording on one side would turn silence into an ordinary error.
    const bool silent = navigated.error() == no_answer_text(address, wait_ms) ||
                        (held->cdp.dead && navigated.error() == std::make_error_code(std::errc::timed_out).message());
    // Any other navigation error goes back as it is, and the session stays open for the next try.
    if (!silent) return std::unexpected(navigated.error());
  }
  // A server that takes the connection and never answers (or a browser link that timed out waiting
  // on one): its browser is ended now rather than left to the idle reaper.
  design_mode_close(state, team.id);
  return std::unexpected(nothing_answers);
}

// Performs one act on the open page and returns the page as it looks afterwards. The acts share
// the ending: wait for the load, run the guard, take the view. A failed act returns at once,
// without a view.
Result<PageView> design_mode_act(AppState& state, std::string_view team_id, const DesignAct& a) {
  // Handled before the session is looked up, since "go" is the one act that also works when Design
  // Mode is closed; its address comes in the text field.
  if (a.act == "go") return open_design_page(state, team_id, a.text, std::nullopt);
  const config::Team team = TRY(config::find_team(facts_of(state).config, team_id));
  auto held = open_design_session(state, team);
  if (!held) return std::unexpected(closed_text());
  BrowserSession& s = **held;
  if (a.act == "click") {
    TRY(click_at(s, a.x, a.y));
  } else if (a.act == "type") {
    TRY(insert_text(s, a.text));
  } else if (a.act == "key") {
    TRY(press_key(s, a.text));
  } else if (a.act == "scroll") {
    // A wheel step is held to 5000 either way: a dy of -9000 scrolls by -5000.
    TRY(scroll_at(s, a.x, a.y, std::clamp(a.dy, -5000.0, 5000.0)));
  } else if (a.act == "back") {
    TRY(page_evaluate(s, "history.back()"));
  } else if (a.act == "reload") {
    TRY(cdp_call(s.cdp, "Page.reload", Json::object()));
  } else if (a.act == "size") {
    TRY(set_page_device(s, a.text));
  } else if (a.act != "view") {
    // "view" passes through the chain without doing anything and still gets a fresh picture; only
    // names not listed here end in this error.
    return std::unexpected("unknown act " + a.act);
  }
  // A click, a key, going back or a reload may start a navigation, so the load is awaited before
  // the guard and the picture; otherwise the view could show the page being left.
  wait_for_load(s);
  TRY(guard_page(s));
  return page_view(s);
}

Result<Json> design_mode_peek(AppState& state, std::string_view team_id, double x, double y) {
  // Checked first because peeks come often: with no session the answer is a plain null rather than
  // an error, before the team is even looked up.
  if (!has_browser_session(state, design_mode_key(team_id))) return Json(nullptr);
  const config::Team team = TRY(config::find_team(facts_of(state).config, team_id));
  // A peek follows the pointer: while an open, act or pick has the page it is only skipped, never
  // left holding a worker of the task pool.
  auto held = open_design_session(state, team, IfBusy::skip);
  if (!held) return Json(nullptr);
  return page_evaluate(**held, apply_to_point(peek_script, x, y));
}

// ---- picks ---------------------------------------------------------------------------------------

Json pick_json(const Pick& p) {
  Json styles = Json::array();
  for (const auto& [name, value] : p.styles) styles.push_back(Json::array({name, value}));
  return Json{{"id", p.id},           {"url", p.url},
              {"size", p.size},       {"selector", p.selector},
              {"tag", p.tag},         {"text", p.text},
              {"html", p.html},       {"styles", std::move(styles)},
              {"sources", p.sources}, {"bx", Json::array({p.bx[0], p.bx[1], p.bx[2], p.bx[3]})},
              {"crop", p.crop}};
}

// Looks up without creating an entry, so null means that nothing was ever picked for the team. The
// pointer leads into the table and must not outlive the lock under which it was obtained.
ProjectPicks* project_picks(PickTable& table, std::string_view team) {
  auto it = table.projects.find(team);
  return it == table.projects.end() ? nullptr : &it->second;
}

// Keeps the order and drops each item that is not an array starting with two strings; further
// elements of an item are ignored. Anything but an array gives an empty list.
std::vector<std::pair<std::string, std::string>> json_string_pairs(const Json& items) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!items.is_array()) return out;
  for (const auto& item : items)
    if (item.is_array() && item.size() >= 2 && item[0].is_string() && item[1].is_string())
      out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
  return out;
}

// Adds 8 pixels on every side and limits each dimension to 1600: a box at 20, 30 of 100 by 40
// gives a clip at 12, 22 of 116 by 56, and a width of 2000 becomes 1600. It needs the page
// coordinates x and y, not vx and vy.
Clip pick_clip(const Json& box) {
  constexpr double margin = 8;
  constexpr double largest = 1600;
  return Clip{number_or(box, "x", 0) - margin, number_or(box, "y", 0) - margin,
              std::min(number_or(box, "w", 1) + 2 * margin, largest),
              std::min(number_or(box, "h", 1) + 2 * margin, largest)};
}

namespace {

std::string too_many_text() {
  return fill_positional(tr("เลือกไว้แล้ว {} ส่วน: ส่งส่วนเหล่านี้ก่อน", "{} parts are picked already: send these first"),
                         {std::to_string(max_picks)});
}

std::string member_text(const Json& v, std::string_view key) {
  return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : std::string();
}

}  // namespace

// Works in three stages: read the element and its picture while holding the session, search the
// files with nothing held, then store under the table's lock. Slow work thus stays outside the
// lock that the other pick functions need.
Result<Pick> design_mode_pick(AppState& state, std::string_view team_id, double x, double y) {
  const config::Team team = TRY(config::find_team(facts_of(state).config, team_id));
  if (!has_browser_session(state, design_mode_key(team.id))) return std::unexpected(closed_text());
  auto& picks = state_of(state).picks;
  // An early refusal that saves the browser work and the file search when the list is full
  // already.
  if (picks.with([&](PickTable& t) {
        const ProjectPicks* p = project_picks(t, team.id);
        return p && p->picks.size() >= max_picks;
      }))
    return std::unexpected(too_many_text());
  Json found;
  std::string crop, url, size;
  {
    // The hold ends with this block, so the page is free for acts and peeks while the project's
    // files are searched.
    auto held = open_design_session(state, team);
    if (!held) return std::unexpected(closed_text());
    found = TRY(page_evaluate(**held, apply_to_point(pick_script, x, y)));
    // The script gives null when no element lies under the point, for instance outside the
    // viewport.
    if (!found.is_object()) return std::unexpected(tr("ตรงนั้นไม่มีส่วนใดของหน้า", "There is nothing of the page there"));
    const Json box = found.contains("box") ? found["box"] : Json(nullptr);
    // A failed picture does not lose the pick: the crop stays empty, and design_mode_send later
    // leaves out the picture for it.
    if (auto png = page_screenshot(**held, pick_clip(box), WholePage::no)) crop = std::move(*png);
    url = page_url(**held);
    size = (*held)->device.name;
  }
  Pick pick;
  pick.sources = likely_files(state, team.id, fs::path(team.cwd), found);
  pick.url = std::move(url);
  pick.size = std::move(size);
  pick.selector = member_text(found, "selector");
  pick.tag = member_text(found, "tag");
  pick.text = member_text(found, "text");
  pick.html = member_text(found, "html");
  pick.styles = json_string_pairs(found.contains("styles") ? found["styles"] : Json(nullptr));
  const Json box = found.contains("box") ? found["box"] : Json(nullptr);
  // Position in the viewport, unlike the clip above, which was placed in page coordinates.
  pick.bx = {number_or(box, "vx", 0), number_or(box, "vy", 0), number_or(box, "w", 0), number_or(box, "h", 0)};
  pick.crop = std::move(crop);
  // Picks made at the same moment each passed the first check; the limit holds here.
  auto table = picks.lock();
  ProjectPicks& entry = table->projects[team.id];
  if (entry.picks.size() >= max_picks) return std::unexpected(too_many_text());
  // Numbers start at 1 and are not used again after an unpick or a send, because those remove
  // picks but leave the entry and its last_id. A page still showing an old number therefore cannot
  // hit a newer pick.
  pick.id = ++entry.last_id;
  entry.picks.push_back(pick);
  return pick;
}

// Returns copies made under the lock, so a caller can work on them at leisure while picks are
// added or removed.
std::vector<Pick> design_mode_picks(AppState& state, std::string_view team) {
  return state_of(state).picks.with([&](PickTable& t) {
    const ProjectPicks* p = project_picks(t, team);
    return p ? p->picks : std::vector<Pick>{};
  });
}

// An unknown team or number changes nothing and is no error, so a repeated unpick is harmless.
void design_mode_unpick(AppState& state, std::string_view team, uint32_t id) {
  state_of(state).picks.with([&](PickTable& t) {
    if (ProjectPicks* p = project_picks(t, team)) std::erase_if(p->picks, [&](const Pick& k) { return k.id == id; });
  });
}

// The pick table is not touched here, and a send needs no open session, so parts picked before can
// still be sent.
void design_mode_close(AppState& state, std::string_view team) { close_browser_session(state, design_mode_key(team)); }

// ---- likely source lines -------------------------------------------------------------------------

namespace {

// Counts the paths walked, including those passed over for their name or extension.
constexpr size_t max_listed_paths = 20000;
constexpr uint64_t max_file_bytes = 512 * 1024;
// The total read for one pick. With files of at most 512 KiB, at least 80 of them fit.
constexpr uint64_t max_pick_bytes = 40ull * 1024 * 1024;

struct Clue {
  std::string text;
  int32_t weight;
};

// Text that cannot be lowered is used unchanged. Clues and file lines both go through here, which
// is what makes the match ignore case.
std::string lowered(std::string_view text) { return unicode_lower(text).value_or(std::string(text)); }

// The element's own text is preferred, since the full text of a container is spread over its
// children's lines; with two characters or fewer the full text is tried. Very short texts, ids and
// classes are left out because they would match nearly everywhere. The class clue is the whole
// attribute, so "btn primary" does not match a line with "primary btn".
std::vector<Clue> make_clues(const Json& found) {
  std::vector<Clue> clues;
  std::string text = trim_unicode(member_text(found, "own"));
  if (char_count(text) <= 2) text = trim_unicode(member_text(found, "text"));
  if (char_count(text) > 2) clues.push_back({lowered(first_chars(text, 40)), 3});
  if (const std::string id = member_text(found, "id"); id.size() > 2) clues.push_back({lowered(id), 2});
  if (const std::string cls = member_text(found, "classAttr"); cls.size() > 5) clues.push_back({lowered(cls), 2});
  return clues;
}

// Leaves out dependencies, built or minified output, lock files and the .molvane folder. Some
// rules apply only at the start of the path: "build/x.js" is skipped, "src/build/x.js" is not.
bool skipped_path(std::string_view p) {
  // A label is one line of the message: a name with a line break or another control character
  // would break it.
  if (std::ranges::any_of(p, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) return true;
  return p.find("node_modules/") != std::string_view::npos || p.starts_with(".molvane/") || p.starts_with("dist/") ||
         p.find("/dist/") != std::string_view::npos || p.starts_with("build/") ||
         p.find(".min.") != std::string_view::npos || p.ends_with("-lock.json") || p.ends_with(".lock");
}

// Compares without regard to ASCII case, so "Page.TSX" is searched. A path without a dot is
// compared whole.
bool searched_extension(std::string_view p) {
  constexpr std::array<std::string_view, 25> extensions = {
      "js",  "ts",  "py",  "rb",  "md",   "htm",  "jsx",  "tsx",  "mjs",  "vue",   "php",    "erb",   "hbs",
      "ejs", "njk", "mdx", "css", "html", "twig", "json", "scss", "dart", "astro", "svelte", "liquid"};
  const size_t dot = p.rfind('.');
  const std::string ext = ascii_lower(dot == std::string_view::npos ? p : p.substr(dot + 1));
  return std::ranges::find(extensions, ext) != extensions.end();
}

// The file's bytes when it is a regular file (after links) of at most max_file_bytes that fits the
// budget; never more than the size measured, so a device or a FIFO cannot hang the search.
enum class Read { ok, skipped, stop };
// `skipped` passes over this one file, while `stop` means that the budget would be exceeded and
// ends the whole search. Only files that are going to be read are charged to budget_used.
Read read_bounded(const fs::path& path, uint64_t& budget_used, std::string& out) {
  // O_NONBLOCK keeps the open itself from waiting on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is checked on the open descriptor, so it
  // is that of the file actually read, even if the path is replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Read::skipped;
  UniqueFd owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Read::skipped;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > max_file_bytes) return Read::skipped;
  if (budget_used + size > max_pick_bytes) return Read::stop;
  budget_used += size;
  out.assign(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the file became shorter since it was measured; an error also ends the loop,
    // and what was read so far is used.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off the zero bytes that were filled in but never overwritten.
  out.resize(got);
  return Read::ok;
}

}  // namespace

// Scores each line by the weights of the clues it contains and returns up to five labels such as
// "src/App.tsx:12", best first. With the own text "Buy now", the id "buy-btn" and the class "btn
// primary", a line holding all three scores 3 + 2 + 2 = 7.
std::vector<std::string> likely_lines(const fs::path& folder, const std::vector<std::string>& paths,
                                      const Json& found) {
  const std::vector<Clue> clues = make_clues(found);
  if (folder.empty() || clues.empty()) return {};
  struct LineHit {
    int32_t score;
    std::string label;
  };
  std::vector<LineHit> hits;
  uint64_t used = 0;
  std::string bytes;
  for (size_t i = 0; i < paths.size() && i < max_listed_paths; ++i) {
    const std::string& p = paths[i];
    if (skipped_path(p) || !searched_extension(p)) continue;
    const Read r = read_bounded(folder / p, used, bytes);
    // The budget is used up: the search ends, but the hits found so far still count.
    if (r == Read::stop) break;
    if (r == Read::skipped || !is_valid_utf8(bytes)) continue;
    size_t line_no = 0;
    // Runs up to and including the end of the text, so a last line without a newline is seen too.
    // After a final newline this adds one empty line, which is passed over below.
    for (size_t at = 0; at <= bytes.size();) {
      size_t nl = bytes.find('\n', at);
      const bool last = nl == std::string::npos;
      if (last) nl = bytes.size();
      std::string_view line(bytes.data() + at, nl - at);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // Counted before the test for an empty line, so blank lines keep the numbers in step with an
      // editor's.
      ++line_no;
      if (!line.empty()) {
        const std::string low = lowered(line);
        int32_t score = 0;
        for (const auto& c : clues)
          if (low.find(c.text) != std::string::npos) score += c.weight;
        if (score > 0) hits.push_back({score, p + ":" + std::to_string(line_no)});
      }
      if (last) break;
      at = nl + 1;
    }
  }
  // Stable, so lines with equal scores stay in the order of the listed paths and, within a file,
  // from top to bottom.
  std::ranges::stable_sort(hits, [](const LineHit& a, const LineHit& b) { return a.score > b.score; });
  std::vector<std::string> out;
  for (size_t i = 0; i < hits.size() && i < 5; ++i) out.push_back(std::move(hits[i].label));
  return out;
}

std::vector<std::string> likely_files(AppState& state, std::string_view team, const fs::path& folder,
                                      const Json& found) {
  // Without a usable clue the project is not even listed. A listing that fails also gives an empty
  // result, so the pick itself goes through without sources.
  if (folder.empty() || make_clues(found).empty()) return {};
  auto paths = files::list_project_files(state, team);
  if (!paths) return {};
  return likely_lines(folder, *paths, found);
}

// ---- sending -------------------------------------------------------------------------------------

std::string design_message(const std::vector<SentPick>& parts, std::string_view extra) {
  std::string out;
  if (const std::string e = trim_unicode(extra); !e.empty()) out += e + "\n\n";
  // Needs at least one part; design_mode_send returns before this call when there is none.
  const Pick& first = parts.front().pick;
  out += fill_positional(tr("จาก Design Mode — หน้า {} ({}):", "From Design Mode — the page {} ({}):"),
                         {first.url, first.size});
  for (size_t k = 0; k < parts.size(); ++k) {
    const SentPick& part = parts[k];
    const std::string note = trim_unicode(part.note);
    out += "\n\n" + std::to_string(k + 1) + ". " + part.pick.tag + " \"" + cut_chars(part.pick.text, 60) + "\" — " +
           (note.empty() ? tr("(ไม่มีโน้ต: ดูภาพ)", "(no note: see the picture)") : note);
    out += "\n   selector: " + part.pick.selector;
    if (!part.pick.sources.empty())
      out += "\n   " + tr("ไฟล์ที่น่าจะใช่:", "Likely files:") + " " + join(part.pick.sources, ", ");
    if (!part.pick.styles.empty()) {
      std::vector<std::string> pairs;
      for (size_t i = 0; i < part.pick.styles.size() && i < 10; ++i)
        pairs.push_back(part.pick.styles[i].first + " " + part.pick.styles[i].second);
      out += "\n   style: " + join(pairs, " · ");
    }
    if (part.picture) out += "\n   " + tr("ภาพ:", "Picture:") + " " + *part.picture;
    std::string html = part.pick.html;
    // Line breaks become spaces so that the markup stays on its one line of the block; only then
    // is it cut to 500 characters.
    std::ranges::replace(html, '\n', ' ');
    std::ranges::replace(html, '\r', ' ');
    out += "\n   html: " + cut_chars(html, 500);
  }
  out += "\n\n" + tr("แก้แต่ละส่วนตามโน้ต แล้วเปิดหน้าเดิมด้วย crew → browser (screenshot) เพื่อดูผลก่อนรายงาน",
                     "Change each part as its note says, then open the same page with crew → browser (screenshot) "
                     "to see the result before you report.");
  return out;
}

// Sends the chosen picks as a direct message or as a board task. The notes must have passed
// notes_fault already, as the ids are read here without a check of their type.
Result<std::string> design_mode_send(AppState& state, std::string_view team_id, const SendPicks& send) {
  const config::Team team = TRY(config::find_team(facts_of(state).config, team_id));
  const auto member = std::ranges::find(team.agents, send.agent, &config::Agent::id);
  if (member == team.agents.end()) return std::unexpected(tr("ไม่พบสมาชิกคนนั้น", "That member was not found"));
  const std::vector<Pick> picks = design_mode_picks(state, team.id);
  std::vector<SentPick> parts;
  for (const auto& n : send.notes) {
    const uint32_t id = n.is_array() ? n[0].get<uint32_t>() : n["id"].get<uint32_t>();
    std::string note;
    if (n.is_array() && n.size() > 1 && n[1].is_string()) note = n[1].get<std::string>();
    if (n.is_object() && n.contains("note") && n["note"].is_string()) note = n["note"].get<std::string>();
    // The parts follow the order of the notes, not that of picking. An id no longer in the table
    // is passed over; only when none is left does the send fail.
    if (auto it = std::ranges::find(picks, id, &Pick::id); it != picks.end()) parts.push_back({*it, note, {}});
  }
  if (parts.empty()) return std::unexpected(tr("ยังไม่ได้เลือกส่วนใดของหน้า", "No part of the page is picked yet"));

  const std::string stamp = local_stamp();
  const fs::path folder(std::string(trim(team.cwd)));
  std::vector<std::string> attachments;
  for (size_t k = 0; k < parts.size(); ++k) {
    std::string png;
    // A part without a folder, a crop or valid base64 is sent without a picture rather than
    // stopping the send.
    if (folder.empty() || parts[k].pick.crop.empty() || !base64_decode(parts[k].pick.crop, png)) continue;
    // The part's position goes into the name, so the pictures of one send, which share a stamp,
    // stay apart: "-1", "-2" and so on.
    parts[k].picture = save_new_picture(folder, "picks", stamp + "-" + std::to_string(k + 1), png);
    if (parts[k].picture) attachments.push_back(*parts[k].picture);
  }
  // Built after the pictures are saved, because the text names their paths.
  const std::string message = design_message(parts, send.extra);
  std::string answer;
  if (!send.task) {
    runner::send_owner_message(state, team.id, member->id, message, std::move(attachments));
    answer = fill_positional(tr("ส่งถึง {} แล้ว", "Sent to {}"), {member->name});
  } else {
    std::string title;
    // The first note that is not blank gives the title, cut to 60 characters; with no such note
    // the title states the number of parts.
    for (const auto& p : parts)
      if (const std::string note = trim_unicode(p.note); !note.empty()) {
        title = tr("Design Mode:", "Design Mode:") + " " + cut_chars(note, 60);
        break;
      }
    if (title.empty())
      title = fill_positional(
          tr("แก้หน้าตามที่เลือกใน Design Mode ({} ส่วน)", "Change the page as picked in Design Mode ({} parts)"),
          {std::to_string(parts.size())});
    auto number = board::add_board_task(
        state, team.id, Json{{"title", title}, {"detail", message}, {"assignee", member->id}, {"status", "todo"}});
    if (!number) {
      // No message names these pictures: a send tried again makes its own.
      for (const auto& part : parts)
        if (part.picture) ::unlink((folder / *part.picture).c_str());
      return std::unexpected(number.error());
    }
    answer = fill_positional(tr("ส่งเป็นงาน {} ถึง {} แล้ว", "Sent as task {} to {}"),
                             {"T" + std::to_string(*number), member->name});
  }
  // Reached only past the error returns, so after a failed task the picks are still there for
  // another try. Only the ids that were sent are removed: a pick added meanwhile, or one not named
  // in the notes, stays.
  state_of(state).picks.with([&](PickTable& t) {
    if (ProjectPicks* p = project_picks(t, team.id))
      std::erase_if(p->picks, [&](const Pick& k) {
        return std::ranges::any_of(parts, [&](const SentPick& s) { return s.pick.id == k.id; });
      });
  });
  return answer;
}

// ---- the page's commands -------------------------------------------------------------------------

namespace {

// Each note as {id, note} or [id, note] / [id], its id a whole number that fits 32 bits; the reason
// otherwise.
std::optional<std::string> notes_fault(const Json& v) {
  if (!v.is_array()) return app::Args::wrong_type(v, "a sequence");
  // The sign is tested before the value is read as unsigned, or -1 would turn into a huge number.
  // 4294967295 passes, 4294967296 does not, and neither does 3.0, which is a floating-point number
  // in JSON.
  auto id_ok = [](const Json& id) {
    return (id.is_number_unsigned() || (id.is_number_integer() && id.get<int64_t>() >= 0)) &&
           id.get<uint64_t>() <= UINT32_MAX;
  };
  for (const auto& n : v) {
    const Json* id = nullptr;
    if (n.is_array() && !n.empty() && n.size() <= 2) id = &n[0];
    if (n.is_object() && n.contains("id")) id = &n["id"];
    if (!id || !id_ok(*id)) return std::string("a note is {id, note} or [id, note] with a whole id");
  }
  return std::nullopt;
}

Json pick_list_json(const std::vector<Pick>& picks) {
  Json out = Json::array();
  for (const auto& p : picks) out.push_back(pick_json(p));
  return out;
}

}  // namespace

// Binds the command names to the functions above. The commands that wait for the page to answer
// (open, act, peek and pick) are Mode::task, the others Mode::immediate. An argument that is
// missing or of the wrong kind returns its error from TRY before the function behind the command
// is called.
std::vector<app::CommandRow> design_mode_command_rows() {
  using app::Args;
  using app::Mode;
  return {
      {"design_mode_picks",
       Mode::immediate,
       {"team"},
       [](AppState& s, const Args& a) -> Result<Json> {
         return pick_list_json(design_mode_picks(s, TRY(a.text("team"))));
       }},
      {"design_mode_unpick",
       Mode::immediate,
       {"team", "id"},
       [](AppState& s, const Args& a) -> Result<Json> {
         const std::string team = TRY(a.text("team"));
         design_mode_unpick(s, team, TRY(a.integer<uint32_t>("id")));
         return Json(nullptr);
       }},
      {"design_mode_close",
       Mode::immediate,
       {"team"},
       [](AppState& s, const Args& a) -> Result<Json> {
         design_mode_close(s, TRY(a.text("team")));
         return Json(nullptr);
       }},
      {"design_mode_send",
       Mode::immediate,
       {"team", "agent", "notes", "task", "extra"},
       [](AppState& s, const Args& a) -> Result<Json> {
         const std::string team = TRY(a.text("team"));
         SendPicks send;
         send.agent = TRY(a.text("agent"));
         send.notes = TRY(a.json("notes"));
         send.task = TRY(a.boolean("task"));
         send.extra = TRY(a.opt_text("extra")).value_or("");
         // Must come before design_mode_send, which relies on the form checked here.
         if (auto fault = notes_fault(send.notes)) return std::unexpected(a.wrong_kind("notes", *fault));
         return Json(TRY(design_mode_send(s, team, send)));
       }},
      {"design_mode_open",
       Mode::task,
       {"team", "url", "size"},
       [](AppState& s, const Args& a) -> Result<Json> {
         const std::string team = TRY(a.text("team"));
         const std::string url = TRY(a.opt_text("url")).value_or("");
         auto size = TRY(a.opt_text("size"));
         return page_view_json(TRY(open_design_page(s, team, url, std::move(size))));
       }},
      {"design_mode_act",
       Mode::task,
       {"team", "act", "x", "y", "dy", "text"},
       [](AppState& s, const Args& a) -> Result<Json> {
         const std::string team = TRY(a.text("team"));
         DesignAct act;
         act.act = TRY(a.text("act"));
         act.x = TRY(a.opt_number("x")).value_or(0);
         act.y = TRY(a.opt_number("y")).value_or(0);
         // A scroll that names no distance moves by 400; the other numbers fall back to 0.
         act.dy = TRY(a.opt_number("dy")).value_or(400);
         act.text = TRY(a.opt_text("text")).value_or("");
         return page_view_json(TRY(design_mode_act(s, team, act)));
       }},
      {"design_mode_peek",
       Mode::task,
       {"team", "x", "y"},
       [](AppState& s, const Args& a) -> Result<Json> {
         const std::string team = TRY(a.text("team"));
         const double x = TRY(a.number("x"));
         return design_mode_peek(s, team, x, TRY(a.number("y")));
       }},
      {"design_mode_pick",
       Mode::task,
       {"team", "x", "y"},
       [](AppState& s, const Args& a) -> Result<Json> {
         const std::string team = TRY(a.text("team"));
         const double x = TRY(a.number("x"));
         return pick_json(TRY(design_mode_pick(s, team, x, TRY(a.number("y")))));
       }},
  };
}

}  // namespace molvane::browser
