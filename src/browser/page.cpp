// What the tools do on a session's page: scripts, navigation, the page guard, pictures, input and
// the page as text. Every call is made by the holder of the session's lock.
#include <chrono>
#include <cmath>
#include <thread>

#include "browser/browser.hpp"
#include "browser/url.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane::browser {

namespace {

void pause_ms(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A coordinate DevTools can read: non-finite numbers go as null.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// A missing key, a value that is not text and a `obj` that is no object all give the empty string,
// so callers cannot tell them from a member that is really empty.
std::string text_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Words enter scripts only as JSON string literals.
std::string literal(std::string_view words) {
  // `append_json_string` writes the surrounding quotes too, so the script builders put none of
  // their own around the result.
  std::string out;
  append_json_string(out, words);
  return out;
}

}  // namespace

// Runs the expression in the page and gives its value as JSON. A promise is awaited, so the caller
// gets what it settles to. The error is either the failed call's or the script's own exception,
// both as plain text.
Result<Json> page_evaluate(BrowserSession& s, std::string_view expression) {
  auto r = cdp_call(s.cdp, "Runtime.evaluate",
                    Json{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (!r) return std::unexpected(r.error());
  // A script that throws still comes back as an answered call, so the exception has to be looked
  // for in the reply before the result is read.
  if (r->is_object() && r->contains("exceptionDetails")) {
    const Json& d = (*r)["exceptionDetails"];
    // The fullest wording comes first: an Error object carries a description with its message and
    // stack. A thrown plain string has none and falls to the general text below.
    if (d.is_object() && d.contains("exception") && d["exception"].is_object() &&
        d["exception"].contains("description") && d["exception"]["description"].is_string())
      return std::unexpected(d["exception"]["description"].get<std::string>());
    if (d.is_object() && d.contains("text") && d["text"].is_string())
      return std::unexpected(d["text"].get<std::string>());
    return std::unexpected(std::string("script error"));
  }
  // `undefined` comes back with no `value` member and so ends as null below. Callers such as
  // `find_control` read null as "nothing found", not as a failure.
  if (r->is_object() && r->contains("result") && (*r)["result"].is_object() && (*r)["result"].contains("value"))
    return (*r)["result"]["value"];
  return Json(nullptr);
}

// A failed call gives the empty string as well; `guard_page` has a case of its own for it.
std::string page_url(BrowserSession& s) {
  auto r = page_evaluate(s, "location.href");
  return r && r->is_string() ? r->get<std::string>() : std::string();
}

// A failed call counts as not ready, so any loop on this needs a deadline: on a dead link it would
// otherwise never end.
bool page_ready(BrowserSession& s) {
  auto r = page_evaluate(s, "document.readyState");
  return r && r->is_string() && *r == "complete";
}

// The limits are the ones `page_navigate` puts on its wait, so that the message tells the time
// really waited: 100 is told as 500 and 60000 as 20000. Change both together.
std::string no_answer_text(std::string_view url, uint64_t wait_ms) {
  // The address goes in last, so that nothing in it can pass for a placeholder.
  return replace_all(replace_all(tr("{url} ไม่ตอบภายใน {ms} มิลลิวินาที", "{url} did not answer within {ms} milliseconds"),
                                 "{ms}", std::to_string(std::clamp<uint64_t>(wait_ms, 500, 20000))),
                     "{url}", std::string(url));
}

// Opens the address and waits for the load within one budget counted from the start: with a wait
// of 8000, an answer after 3000 leaves about 5000 for the page to become ready. A page still
// loading when the time is up is no error. Only a failed call, a navigation without an answer or
// one the browser could not carry out is.
Result<void> page_navigate(BrowserSession& s, std::string_view url, uint64_t wait_ms) {
  const auto wait = std::chrono::milliseconds(std::clamp<uint64_t>(wait_ms, 500, 20000));
  const auto start = std::chrono::steady_clock::now();
  // The browser answers a navigation once the server has begun to answer: one that takes the
  // connection and says nothing costs the caller its own wait, not the browser's.
  auto r = cdp_call_within(s.cdp, "Page.navigate", Json{{"url", url}}, wait);
  // There are two levels here: the outer error is a call that failed, while an empty value inside
  // a good result is an answer that did not come in time.
  if (!r) return std::unexpected(r.error());
  if (!*r) {
    // Until the navigation ends the browser holds every other command of the page: a blank page
    // takes its place, and the late answer is dropped when it comes.
    auto blank = cdp_call_within(s.cdp, "Page.navigate", Json{{"url", "about:blank"}}, std::chrono::seconds(5));
    if (blank && !*blank) s.cdp.dead = true;  // still held: the next call starts a browser afresh
    return std::unexpected(no_answer_text(url, wait_ms));
  }
  // The browser answers a navigation it could not carry out, a refused connection for instance, as
  // a normal reply with `errorText` filled in, so a good call alone does not mean the page opened.
  if (std::string err = text_member(**r, "errorText"); !err.empty())
    return std::unexpected(tr("เปิดไม่ได้", "Could not open") + " " + std::string(url) + ": " + err);
  while (std::chrono::steady_clock::now() - start < wait && !page_ready(s)) pump_page(s, 150);
  // Runs even when the loop above used up the wait, so a call can take a little longer than
  // `wait_ms`.
  pump_page(s, 300);
  return {};
}

// Judges where the page is now, after something may have moved it. Local web pages and files
// inside the project are remembered as the last good address; a refused navigation goes back to
// that address; anything else is replaced by a blank page and reported. The order of the cases
// matters, since an error page must be tried for a return before it is let through as harmless.
Result<void> guard_page(BrowserSession& s) {
  const std::string url = page_url(s);
  // The flag is read and cleared on every path, so one refusal causes at most one return and
  // cannot be held against a later, unrelated error page.
  const bool blocked = std::exchange(s.cdp.blocked, false);
  // All three are needed: an error page without a refusal is an ordinary failed load and stays on
  // view, and without a last good address there is nowhere to return to. The outcome of the way
  // back becomes the guard's own answer.
  if (starts_with(url, "chrome-error://") && blocked && !s.last_good_url.empty())
    return page_navigate(s, s.last_good_url, 8000);
  // No address could be read, so the remembered one is dropped too and a later refusal will not
  // lead back to it.
  if (url.empty()) {
    s.last_good_url.clear();
    return {};
  }
  // These pass without being remembered, so `last_good_url` still names the last real page.
  if (url == "about:blank" || starts_with(url, "chrome-error://")) return {};
  if (is_local_web_url(url) || (starts_with(url, "file://") && file_url_within(url, s.project_dir))) {
    s.last_good_url = url;
    return {};
  }
  (void)cdp_call(s.cdp, "Page.navigate", Json{{"url", "about:blank"}});
  // The result of the blanking call above is ignored because the caller gets this error either
  // way. `last_good_url` keeps its earlier value.
  return std::unexpected(replace_all(tr("หน้าไปที่ {url} ซึ่งอยู่นอกเครื่องนี้หรือนอกโปรเจกต์ จึงปิดไปแล้ว",
                                        "The page went to {url}, off this machine or outside the project, so it "
                                        "was closed"),
                                     "{url}", url));
}

// Gives the picture as the base64 text the browser sent. A clip wins over `whole`; with neither,
// the picture is of the visible view.
Result<std::string> page_screenshot(BrowserSession& s, std::optional<Clip> clip, WholePage whole) {
  Json params{{"format", "png"}};
  // NaN needs its own test: every comparison with it is false, so `std::max(v, low)` would hand
  // the NaN back. Otherwise an x of -5 becomes 0 and a width of 0 becomes 1. Infinity gets through
  // here and is turned to null by `number`.
  auto at_least = [](double v, double low) { return std::isnan(v) ? low : std::max(v, low); };
  if (clip) {
    params["clip"] = Json{{"x", number(at_least(clip->x, 0))},
                          {"y", number(at_least(clip->y, 0))},
                          {"width", number(at_least(clip->width, 1))},
                          {"height", number(at_least(clip->height, 1))},
                          {"scale", 1}};
    // Lets the clip reach parts of the page that are scrolled out of view.
    params["captureBeyondViewport"] = true;
  } else if (whole == WholePage::yes) {
    auto m = cdp_call(s.cdp, "Page.getLayoutMetrics", Json::object());
    if (!m) return std::unexpected(m.error());
    // The device's size stands in for either side the metrics do not give.
    double w = s.device.width, h = s.device.height;
    if (m->is_object() && m->contains("cssContentSize") && (*m)["cssContentSize"].is_object()) {
      const Json& size = (*m)["cssContentSize"];
      if (size.contains("width") && size["width"].is_number()) w = size["width"].get<double>();
      if (size.contains("height") && size["height"].is_number()) h = size["height"].get<double>();
    }
    // Cut both ways: a page wider than the browser can draw in one picture gives no picture at all.
    params["clip"] = Json{{"x", 0},
                          {"y", 0},
                          {"width", number(std::min(w, 8000.0))},
                          {"height", number(std::min(h, 8000.0))},
                          {"scale", 1}};
    params["captureBeyondViewport"] = true;
  }
  auto r = cdp_call(s.cdp, "Page.captureScreenshot", params);
  if (!r) return std::unexpected(r.error());
  if (r->is_object() && r->contains("data") && (*r)["data"].is_string()) return (*r)["data"].get<std::string>();
  return std::unexpected(std::string("no picture"));
}

// ---- input -------------------------------------------------------------------------------------------

void wait_for_load(BrowserSession& s) {
  // Gives a click or key time to start a navigation. Asked at once, the old page would still
  // answer "complete" and the wait would end before the new one began.
  pump_page(s, 250);
  if (page_ready(s)) return;
  // Running out of time is not reported: the function just returns, after at most about 250 + 8000
  // + 300 ms plus the time the ready checks take.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < deadline && !page_ready(s)) pump_page(s, 150);
  pump_page(s, 300);
}

void pump_page(BrowserSession& s, int64_t ms) {
  const auto start = std::chrono::steady_clock::now();
  if (cdp_pump(s.cdp, std::chrono::milliseconds(ms))) return;
  // A broken link answers at once: the wait is kept all the same, so no caller's loop spins.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Only the rest is slept: if the pump gave up after 2 ms of 150, the pause is 148.
  if (spent.count() < ms) pause_ms(ms - spent.count());
}

namespace {

// An empty `text` marks a key that types nothing, and `press_key` picks the kind of key-down event
// by it. The views point into string literals, so rows may be handed about freely.
struct NamedKey {
  std::string_view name, code;
  uint32_t vk;
  std::string_view text;
};
// The first row whose name matches is used. `vk` holds Windows virtual key codes, which DevTools
// expects on every platform. Enter carries "\r" because a key-down without text produces no
// character, and then forms and text areas would not react to it as to a typed Enter.
constexpr NamedKey named_keys[] = {
    {"Enter", "Enter", 13, "\r"},
    {"Tab", "Tab", 9, ""},
    {"Escape", "Escape", 27, ""},
    {"Backspace", "Backspace", 8, ""},
    {"Delete", "Delete", 46, ""},
    {"ArrowUp", "ArrowUp", 38, ""},
    {"ArrowDown", "ArrowDown", 40, ""},
    {"ArrowLeft", "ArrowLeft", 37, ""},
    {"ArrowRight", "ArrowRight", 39, ""},
    {"Home", "Home", 36, ""},
    {"End", "End", 35, ""},
    {"PageUp", "PageUp", 33, ""},
    {"PageDown", "PageDown", 34, ""},
    {" ", "Space", 32, " "},
    {"Space", "Space", 32, " "},
};

Result<void> dispatch_key(BrowserSession& s, const Json& params) {
  auto r = cdp_call(s.cdp, "Input.dispatchKeyEvent", params);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// Sends a key-down and a key-up for a named key or for one single character; anything else is
// refused with the list of names. The key goes to whatever has the focus in the page.
Result<void> press_key(BrowserSession& s, std::string_view given) {
  // A lone space is a key in its own right, and trimming would leave nothing of it.
  const std::string key = given == " " ? std::string(" ") : trim_unicode(given);
  for (const auto& row : named_keys) {
    // Case does not matter in what is given, but the events carry the table's spelling: "enter" is
    // sent as "Enter".
    if (ascii_lower(row.name) != ascii_lower(key)) continue;
    // `rawKeyDown` is the press that yields no character, `keyDown` the one that comes with text.
    Json down{{"type", row.text.empty() ? "rawKeyDown" : "keyDown"},
              {"key", row.name},
              {"code", row.code},
              {"windowsVirtualKeyCode", row.vk}};
    if (!row.text.empty()) down["text"] = row.text;
    // When the press fails no release is sent, and the caller gets the first error.
    if (auto r = dispatch_key(s, down); !r) return r;
    return dispatch_key(
        s, Json{{"type", "keyUp"}, {"key", row.name}, {"code", row.code}, {"windowsVirtualKeyCode", row.vk}});
  }
  // Counts decoded characters, not bytes, so a Thai letter of three bytes passes. A letter
  // followed by a separate combining mark is two and is refused.
  if (!key.empty() && utf8_decode(key).size() == 1) {
    if (auto r = dispatch_key(s, Json{{"type", "keyDown"}, {"key", key}, {"text", key}}); !r) return r;
    return dispatch_key(s, Json{{"type", "keyUp"}, {"key", key}});
  }
  return std::unexpected(replace_all(
      tr("ไม่รู้จักปุ่ม {key}: ใช้ Enter, Tab, Escape, Backspace, Delete, ArrowUp/Down/Left/Right, Home, End, PageUp, "
         "PageDown, Space หรืออักขระตัวเดียว",
         "Unknown key {key}: use Enter, Tab, Escape, Backspace, Delete, ArrowUp/Down/Left/Right, Home, End, PageUp, "
         "PageDown, Space or a single character"),
      "{key}", key));
}

Result<void> click_at(BrowserSession& s, double x, double y) {
  // The move comes first so that hover styles and handlers have run before the press, as with a
  // real mouse. `buttons` is the set held down after the step: 1 for the left button while
  // pressed, 0 once released. Without `clickCount` the page would see a press and a release but no
  // click. The point is in CSS pixels of the visible view, the same measure `find_control` answers
  // in.
  const Json steps[] = {
      Json{{"type", "mouseMoved"}, {"x", number(x)}, {"y", number(y)}},
      Json{{"type", "mousePressed"},
           {"x", number(x)},
           {"y", number(y)},
           {"button", "left"},
           {"buttons", 1},
           {"clickCount", 1}},
      Json{{"type", "mouseReleased"},
           {"x", number(x)},
           {"y", number(y)},
           {"button", "left"},
           {"buttons", 0},
           {"clickCount", 1}},
  };
  // The steps go strictly in order and stop at the first failure, so a press that failed is not
  // followed by a release.
  for (const auto& step : steps)
    if (auto r = cdp_call(s.cdp, "Input.dispatchMouseEvent", step); !r) return std::unexpected(r.error());
  return {};
}

// The text arrives in one piece at the focused element, without key events for its characters.
// `focus_script` selects the old content beforehand, which is why the insertion replaces it
// instead of adding to it.
Result<void> insert_text(BrowserSession& s, std::string_view text) {
  if (auto r = cdp_call(s.cdp, "Input.insertText", Json{{"text", text}}); !r) return std::unexpected(r.error());
  return {};
}

// A positive `dy` moves the page down. The pointer's place matters: the wheel acts on the
// scrollable part under it.
Result<void> scroll_at(BrowserSession& s, double x, double y, double dy) {
  auto r =
      cdp_call(s.cdp, "Input.dispatchMouseEvent",
               Json{{"type", "mouseWheel"}, {"x", number(x)}, {"y", number(y)}, {"deltaX", 0}, {"deltaY", number(dy)}});
  if (!r) return std::unexpected(r.error());
  // Gives the page a moment to move and to load what the scrolling brought up before the caller
  // looks again.
  pump_page(s, 150);
  return {};
}

// ---- the page as text ----------------------------------------------------------------------------------

namespace {

// Reading the page also changes it: old `data-molvane-ref` marks are removed and the visible
// controls are numbered afresh from 1 in document order, so numbers from an earlier snapshot no
// longer hold. The marks are how later scripts find a control again. `more` is set only when a
// 151st visible control turns up; exactly 150 leave it false. A filled password is shown as dots,
// never as its value. Texts are cut so that one large page cannot swell the answer.
constexpr std::string_view snapshot_script = R"JS((() => {
const clean = (t) => String(t == null ? '' : t).replace(/\s+/g, ' ').trim();
const visible = (el) => {
  const r = el.getBoundingClientRect();
  if (r.width < 1 || r.height < 1) return false;
  const cs = getComputedStyle(el);
  const op = cs.opacity === '' ? 1 : parseFloat(cs.opacity);
  return cs.visibility !== 'hidden' && cs.display !== 'none' && op > 0.05;
};
const nameOf = (el) => {
  const al = el.getAttribute('aria-label');
  if (al) return clean(al);
  const lb = el.getAttribute('aria-labelledby');
  if (lb) { const t = document.getElementById(lb); if (t) return clean(t.innerText); }
  if (el.id) { const l = document.querySelector('label[for="' + CSS.escape(el.id) + '"]'); if (l) return clean(l.innerText); }
  const enc = el.parentElement && el.parentElement.closest('label');
  if (enc && clean(enc.innerText)) return clean(enc.innerText);
  const img = el.querySelector && el.querySelector('img[alt]');
  const cands = [el.innerText, el.getAttribute('placeholder'), el.getAttribute('title'), el.getAttribute('alt'),
                 img ? img.getAttribute('alt') : '', el.type === 'submit' ? el.value : ''];
  for (const c of cands) if (c) return clean(c);
  return '';
};
document.querySelectorAll('[data-molvane-ref]').forEach((e) => e.removeAttribute('data-molvane-ref'));
const sel = 'a[href],button,input:not([type=hidden]),select,textarea,summary,[role=button],[role=link],' +
  '[role=checkbox],[role=radio],[role=tab],[role=menuitem],[role=option],[role=switch],[contenteditable=""],' +
  '[contenteditable=true],[onclick]';
const items = []; let more = false;
for (const el of document.querySelectorAll(sel)) {
  if (!visible(el)) continue;
  if (items.length >= 150) { more = true; break; }
  const ref = items.length + 1;
  el.setAttribute('data-molvane-ref', String(ref));
  const tag = el.tagName.toLowerCase();
  const it = { ref, tag, name: nameOf(el).slice(0, 80) };
  const role = el.getAttribute('role'); if (role !== null) it.role = role;
  if (tag === 'input') {
    it.type = el.type;
    if (el.type === 'checkbox' || el.type === 'radio') it.checked = !!el.checked;
    else it.value = el.type === 'password' ? (el.value ? '••••' : '') : String(el.value).slice(0, 60);
  } else if (tag === 'textarea') {
    it.value = String(el.value).slice(0, 60);
  } else if (tag === 'select') {
    const o = el.selectedOptions && el.selectedOptions[0];
    it.value = o ? clean(o.text) : '';
    it.options = Array.from(el.options).slice(0, 12).map((x) => clean(x.text).slice(0, 30));
  }
  if (tag === 'a') it.href = String(el.getAttribute('href')).slice(0, 100);
  if (el.disabled || el.getAttribute('aria-disabled') === 'true') it.disabled = true;
  items.push(it);
}
return { title: document.title, url: location.href, text: document.body ? clean(document.body.innerText).slice(0, 3000) : '',
         items, more };
})())JS";

// The number is tried first, the words only if it finds nothing. An exact match beats a partial
// one: "save" takes "Save" even when "Save as" stands earlier. A label gives way to its control.
// The centre is measured after scrolling, so it holds only until the page moves again. `covered`
// names an element at that point that is neither inside the control nor around it. A control
// without a mark gets one from 9000 to 9998, clear of the snapshot's 1 to 150, so that the focus
// and option scripts can find it.
constexpr std::string_view find_control_body = R"JS(((ref, words) => {
const clean = (t) => String(t == null ? '' : t).replace(/\s+/g, ' ').trim();
// A value the page shows as the control's words: never a password's, nor a box's hidden "on".
const shownValue = (e) => e.tagName === 'INPUT' && ['password', 'checkbox', 'radio'].includes(e.type) ? '' : e.value;
const labelOf = (e) => {
  const lb = e.getAttribute('aria-labelledby');
  if (lb) { const t = document.getElementById(lb); if (t) return t.innerText; }
  if (e.id) { const l = document.querySelector('label[for="' + CSS.escape(e.id) + '"]'); if (l) return l.innerText; }
  const enc = e.parentElement && e.parentElement.closest('label');
  return enc ? enc.innerText : '';
};
let el = null;
if (ref) el = document.querySelector('[data-molvane-ref="' + ref + '"]');
if (!el && words) {
  const want = clean(words).toLowerCase();
  const cands = Array.from(document.querySelectorAll('a[href],button,input,select,textarea,summary,label,' +
    '[role=button],[role=link],[role=checkbox],[role=tab],[role=menuitem],[role=option],[onclick]'))
    .filter((e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0; });
  const wordsOf = (e) => { for (const c of [e.getAttribute('aria-label'), e.innerText, shownValue(e),
    e.getAttribute('placeholder'), e.getAttribute('title')]) { const t = clean(c).toLowerCase(); if (t) return t; } return ''; };
  el = cands.find((e) => wordsOf(e) === want) || cands.find((e) => wordsOf(e).includes(want)) || null;
}
if (!el) return null;
if (el.tagName === 'LABEL' && el.control) el = el.control;
el.scrollIntoView({ block: 'center', inline: 'center' });
const r = el.getBoundingClientRect();
const x = r.left + r.width / 2, y = r.top + r.height / 2;
let covered = '';
const top = document.elementFromPoint(x, y);
if (top && top !== el && !el.contains(top) && !top.contains(el)) {
  covered = top.tagName.toLowerCase() + (top.id ? '#' + top.id : '') +
    (top.classList.length ? '.' + Array.from(top.classList).slice(0, 2).join('.') : '');
}
if (!el.hasAttribute('data-molvane-ref')) el.setAttribute('data-molvane-ref', String(9000 + Math.floor(Math.random() * 999)));
let name = '';
for (const c of [el.getAttribute('aria-label'), labelOf(el), el.innerText, shownValue(el), el.getAttribute('placeholder')]) {
  const t = clean(c); if (t) { name = t.slice(0, 60); break; } }
const tag = el.tagName.toLowerCase();
const kind = tag === 'select' ? 'select' : (tag === 'input' && (el.type === 'checkbox' || el.type === 'radio')) ? 'check' :
  el.isContentEditable ? 'edit' : (tag === 'input' || tag === 'textarea') ? 'text' : 'other';
return { x, y, tag, name, covered, kind, checked: !!el.checked, ref: Number(el.getAttribute('data-molvane-ref')) };
}))JS";

// An option whose value or text equals the words is preferred to one that merely contains them.
// Setting `value` from a script fires no events, so `input` and `change` are sent by hand; without
// them the page's own handlers would miss the choice. Answers the chosen option's text, or null
// when the element is gone, is no select or has no such option.
constexpr std::string_view choose_option_body = R"JS(((ref, words) => {
const el = document.querySelector('[data-molvane-ref="' + ref + '"]');
if (!el || el.tagName !== 'SELECT') return null;
const want = String(words).trim().toLowerCase();
const opts = Array.from(el.options);
const o = opts.find((x) => x.value.toLowerCase() === want || x.text.trim().toLowerCase() === want) ||
  opts.find((x) => x.text.toLowerCase().includes(want));
if (!o) return null;
el.value = o.value;
el.dispatchEvent(new Event('input', { bubbles: true }));
el.dispatchEvent(new Event('change', { bubbles: true }));
return o.text.trim();
}))JS";

// Selects all of the content along with the focus, so that text inserted next replaces it. The
// answer is whether the focus really landed on the element or inside it; a disabled field, for
// one, gives false.
constexpr std::string_view focus_body = R"JS(((ref) => {
const el = document.querySelector('[data-molvane-ref="' + ref + '"]');
if (!el) return false;
el.focus();
if (el.isContentEditable) {
  const range = document.createRange(); range.selectNodeContents(el);
  const s = window.getSelection(); s.removeAllRanges(); s.addRange(range);
} else if (typeof el.select === 'function') el.select();
return document.activeElement === el || el.contains(document.activeElement);
}))JS";

// Writes one control as a line of the snapshot, such as `[3] input[checkbox] "Remember me" ☑` or
// `[5] link "Home" → /home`. Members the script left out simply leave their part of the line out.
std::string item_line(const Json& item) {
  std::string line = "[" + (item.contains("ref") ? dump_compact(item["ref"]) : std::string("null")) + "] ";
  const std::string type = text_member(item, "type"), tag = text_member(item, "tag"), role = text_member(item, "role");
  // The input's type says most and comes first. A link is called a link even when it has a role,
  // and the bare tag is the last resort.
  line += !type.empty() ? "input[" + type + "]" : tag == "a" ? std::string("link") : !role.empty() ? role : tag;
  line += " \"" + text_member(item, "name") + "\"";
  // A box shows its tick and not its value; the script sends one or the other, never both.
  if (item.contains("checked") && item["checked"].is_boolean())
    line += item["checked"].get<bool>() ? " ☑" : " ☐";
  else if (item.contains("value") && item["value"].is_string())
    line += " = \"" + item["value"].get<std::string>() + "\"";
  if (item.contains("options") && item["options"].is_array()) {
    std::vector<std::string> options;
    for (const auto& o : item["options"])
      if (o.is_string()) options.push_back(o.get<std::string>());
    line += " (" + join(options, " | ") + ")";
  }
  if (std::string href = text_member(item, "href"); !href.empty()) line += " → " + href;
  if (item.contains("disabled") && item["disabled"] == true) line += " (" + tr("ปิดใช้งาน", "disabled") + ")";
  return line;
}

}  // namespace

// The body is a function in parentheses, and this adds the call to it. A `ref` of 0 is false in
// the script and so means a search by words alone.
std::string find_control_script(uint64_t ref, std::string_view words) {
  return std::string(find_control_body) + "(" + std::to_string(ref) + ", " + literal(words) + ")";
}
std::string choose_option_script(uint64_t ref, std::string_view words) {
  return std::string(choose_option_body) + "(" + std::to_string(ref) + ", " + literal(words) + ")";
}
std::string focus_script(uint64_t ref) { return std::string(focus_body) + "(" + std::to_string(ref) + ")"; }
std::string text_search_script(std::string_view words) {
  // Both sides lower-cased by the page's own Unicode rules.
  return "(document.body ? document.body.innerText.toLowerCase() : '').includes(" + literal(words) + ".toLowerCase())";
}

// Gives the console lines added since the last report, at most the ten newest, and marks them all
// as reported. The text starts with a line break so that it can be put straight after another; it
// is empty when there is nothing new.
std::string new_console_report(BrowserSession& s) {
  const uint64_t kept = s.cdp.console.lines.size();
  // `mark` counts lines from the session's start while `lines` holds only those not yet dropped,
  // so the difference is the index. With mark 40, 30 dropped and 25 kept, the new ones start at
  // 10. If lines past the mark were dropped too, it starts at 0 instead of wrapping below zero.
  uint64_t first = s.cdp.console.mark > s.cdp.console.dropped ? s.cdp.console.mark - s.cdp.console.dropped : 0;
  // Keeps `kept - first` from wrapping round, as both are unsigned.
  first = std::min(first, kept);
  // In the same example 15 lines are new, so the start moves from 10 to 15.
  if (kept - first > 10) first = kept - 10;
  // Moves to the very end, here 55, so lines passed over by the limit of ten do not come up in a
  // later report.
  s.cdp.console.mark = s.cdp.console.dropped + kept;
  if (first == kept) return {};
  std::vector<std::string> lines(s.cdp.console.lines.begin() + static_cast<ptrdiff_t>(first),
                                 s.cdp.console.lines.end());
  return "\n" + tr("คอนโซล (ใหม่):", "Console (new):") + "\n" + join(lines, "\n");
}

std::vector<std::string> refused_lines(BrowserSession& s) {
  BlockedRequests refused = take_refused(s.cdp);
  // `more` counts requests beyond those listed, so the list ends with a line such as "(and 3
  // more)".
  if (refused.more > 0)
    refused.lines.push_back(
        replace_all(tr("(และอีก {n} รายการ)", "(and {n} more)"), "{n}", std::to_string(refused.more)));
  // A member of a local is not moved on return by itself; without `std::move` the whole list would
  // be copied.
  return std::move(refused.lines);
}

// Starts with a line break like `new_console_report`, so it can be added to any answer.
// `page_snapshot` does not include it.
std::string refused_report(BrowserSession& s) {
  const std::vector<std::string> lines = refused_lines(s);
  if (lines.empty()) return {};
  return "\n" + tr("คำขอที่ถูกกันไว้:", "Blocked requests:") + "\n" + join(lines, "\n");
}

// Not a pure read: each call renumbers the controls in the page and uses up the new console lines,
// so only the numbers of the latest snapshot are good for `find_control`.
Result<std::string> page_snapshot(BrowserSession& s) {
  auto r = page_evaluate(s, snapshot_script);
  if (!r) return std::unexpected(r.error());
  const Json& v = *r;
  const std::string text = text_member(v, "text");
  std::string out = tr("หน้า:", "Page:") + " " + text_member(v, "title") + " — " + text_member(v, "url") + "\n" +
                    tr("ข้อความบนหน้า:", "Text on the page:") + "\n" + (text.empty() ? std::string("-") : text);
  if (v.is_object() && v.contains("items") && v["items"].is_array() && !v["items"].empty()) {
    out += "\n" + tr("ปุ่มและช่อง (ใช้หมายเลขกับ click / fill):", "Controls (use the number with click / fill):");
    for (const auto& item : v["items"]) out += "\n" + item_line(item.is_object() ? item : Json::object());
  } else {
    out += "\n" + tr("ไม่มีปุ่มหรือช่องให้ใช้", "No controls to use");
  }
  if (v.is_object() && v.contains("more") && v["more"] == true)
    out += "\n… " + tr("และอื่นๆ อีก (แสดง 150 รายการแรก)", "and more (the first 150 shown)");
  // Comes last, after the page was read: a snapshot that failed above leaves the console mark
  // alone, and its lines stay for the next report.
  return out + new_console_report(s);
}

// Finds the control a request means by number or words, scrolls it into view and gives its centre
// for `click_at`. Use the point before anything else moves the page.
Result<FoundControl> find_control(BrowserSession& s, const Json& request) {
  // 0 stands for "no number given", which works because the snapshot counts from 1.
  const uint64_t ref = request_count(request, "ref").value_or(0);
  const std::string words = trim_unicode(text_member(request, "text"));
  if (ref == 0 && words.empty())
    return std::unexpected(tr("ให้ ref (หมายเลขของปุ่มหรือช่องจากข้อความของหน้า) หรือ text (คำบนปุ่มหรือช่อง)",
                              "Give ref (the control's number from the page text) or text (the words on the control)"));
  auto r = page_evaluate(s, find_control_script(ref, words));
  if (!r) return std::unexpected(r.error());
  if (r->is_null()) {
    // With both number and words given, the message speaks of the number, though the words were
    // tried as well.
    if (ref == 0)
      return std::unexpected(
          replace_all(tr("ไม่มีปุ่มหรือช่องที่มีคำว่า \"{text}\": ถ่าย snapshot เพื่อดูว่ามีอะไรบ้าง",
                         "No control with the words \"{text}\": take a snapshot to see what there is"),
                      "{text}", words));
    return std::unexpected(replace_all(tr("[{ref}] ไม่อยู่บนหน้าแล้ว (หน้าอาจเปลี่ยน): ถ่าย snapshot เพื่อดูหมายเลขใหม่",
                                          "[{ref}] is not on the page any more (it may have changed): take a snapshot "
                                          "for the new numbers"),
                                       "{ref}", std::to_string(ref)));
  }
  const Json& v = *r;
  FoundControl c;
  if (v.contains("x") && v["x"].is_number()) c.x = v["x"].get<double>();
  if (v.contains("y") && v["y"].is_number()) c.y = v["y"].get<double>();
  // The script's number is taken because a control found by words had none in the request; the
  // focus and option scripts need it to reach the same element.
  c.ref = v.contains("ref") && v["ref"].is_number_unsigned() ? v["ref"].get<uint64_t>() : ref;
  c.kind = v.contains("kind") && v["kind"].is_string() ? v["kind"].get<std::string>() : "other";
  c.checked = v.contains("checked") && v["checked"].is_boolean() && v["checked"].get<bool>();
  // A short name for messages, such as `button "Save"`.
  c.what = text_member(v, "tag") + " \"" + text_member(v, "name") + "\"";
  // A covered control is still a found one: the cover's name is handed on, empty when the point is
  // free, and the caller decides what to make of it.
  c.covered = text_member(v, "covered");
  return c;
}

}  // namespace molvane::browser
