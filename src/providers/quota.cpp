/*
 * Gathers how much of each account's plan windows is used and keeps the result in memory and in
 * quota.json. read_codex_limits takes it from the end of a Codex session log, fetch_claude_usage
 * from a request for each Claude account, and both hand their windows to save_quota. That merges
 * them into the shared table under the quota lock and, when more than the time changed, saves the
 * file and emits the new list. table_locked loads the file on first use; while it does not read,
 * reports collect in a separate table and nothing is written. load_quotas gives out a sorted copy
 * without expired windows.
 */
#include "providers/quota.hpp"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "agents/parse.hpp"
#include "app/facts.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "frame/process.hpp"
#include "providers/openrouter.hpp"

namespace molvane::providers {

namespace fs = std::filesystem;
using agents::json_member;

namespace {

// A whole number from 0 up; 5.0, -1 and "5" give none. The unsigned case comes first because a
// value above the int64_t range would not survive the signed read.
std::optional<uint64_t> whole(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Order counts: the same windows in another order compare as different. save_quota therefore
// updates a window in its place, and fetch_claude_usage sorts its list first.
bool same_windows(const std::vector<Window>& a, const std::vector<Window>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].warning != b[i].warning || a[i].resets_at != b[i].resets_at) return false;
    if (a[i].used.has_value() != b[i].used.has_value()) return false;
    if (a[i].used && *a[i].used != *b[i].used) return false;
  }
  return true;
}

// The table, read from quota.json on first use; the caller holds the quota lock. While the file is
// there and does not read, the reports of this run alone (and the file is tried again next time):
// taken for empty, the next save would drop every other account's windows.
std::map<std::string, Quota>& table_locked(app::AppState& state, Tables& t) REQUIRES(t.quota_lock) {
  // The reference points into the shared tables, so it may be used only while the caller still
  // holds the lock.
  if (t.quotas) return *t.quotas;
  auto text = read_store_file(facts_of(state).data_dir / "quota.json");
  if (!text) {
    if (!t.quotas_unread)
      std::fputs(fmt::format("quota.json could not be read ({}); it is not written over until it reads\n", text.error())
                     .c_str(),
                 stderr);
    // save_quota tests this mark before it writes, which is what protects the unread file.
    t.quotas_unread = true;
    return t.quotas_meanwhile;
  }
  t.quotas_unread = false;
  auto parsed = *text ? parse_quota_file(**text) : std::nullopt;  // damaged: the first save keeps it aside
  // With no file or a damaged one the table starts empty, and from here on it is the one in use:
  // the file is not read again.
  t.quotas = parsed ? std::move(*parsed) : std::map<std::string, Quota>{};
  // Reported while the file did not read: newer than the file's.
  for (auto& [k, q] : t.quotas_meanwhile) (*t.quotas)[k] = std::move(q);
  t.quotas_meanwhile.clear();
  return *t.quotas;
}

// A known key of the wrong type fails the window, and through quota_of and parse_quota_file the
// whole file. Unknown keys are passed over, and missing ones keep their defaults.
std::optional<Window> window_of(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Window w;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto& k = it.key();
    if (k == "kind") {
      if (!it->is_string()) return std::nullopt;
      w.kind = it->get<std::string>();
    } else if (k == "used") {
      // null is accepted because window_json writes it for a figure that is not finite; it reads
      // back as no figure.
      if (it->is_number())
        w.used = it->get<double>();
      else if (!it->is_null())
        return std::nullopt;
    } else if (k == "warning") {
      if (!it->is_boolean()) return std::nullopt;
      w.warning = it->get<bool>();
    } else if (k == "resets_at") {
      auto n = whole(*it);
      if (!n) return std::nullopt;
      w.resets_at = *n;
    }
  }
  return w;
}

std::optional<Quota> quota_of(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Quota q;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto& k = it.key();
    if (k == "provider" || k == "account" || k == "plan") {
      if (!it->is_string()) return std::nullopt;
      (k == "provider" ? q.provider : k == "account" ? q.account : q.plan) = it->get<std::string>();
    } else if (k == "windows") {
      if (!it->is_array()) return std::nullopt;
      for (auto& e : *it) {
        auto w = window_of(e);
        // One bad window fails the record, so a file is never taken over with some of its windows
        // silently lost.
        if (!w) return std::nullopt;
        q.windows.push_back(*w);
      }
    } else if (k == "extra" || k == "live") {
      if (!it->is_boolean()) return std::nullopt;
      (k == "extra" ? q.extra : q.live) = it->get<bool>();
    } else if (k == "ts") {
      auto n = whole(*it);
      if (!n) return std::nullopt;
      q.ts = *n;
    }
  }
  return q;
}

// Sorted by kind; from a directory listing, folders only, newest name first.
std::vector<std::string> folders_desc(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // An error ends the listing with what was found so far; a folder that does not exist gives an
  // empty list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    // symlink_status does not follow links, so a link to a folder is not entered.
    auto st = it->symlink_status(tec);
    if (tec || !fs::is_directory(st)) continue;
    out.push_back(it->path().filename().string());
  }
  // Names are compared as text, so newest first holds only for zero-padded numbers, such as "10"
  // before "09".
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

// Walks year, month and day folders from the newest back and returns the first file whose name has
// the given ending. The limits keep an id without a log from costing a walk through the whole
// history: two years, three months in each, 45 days in all.
std::optional<fs::path> find_session_log(const fs::path& sessions, const std::string& ending) {
  int days = 0;
  auto years = folders_desc(sessions);
  for (size_t y = 0; y < years.size() && y < 2; ++y) {
    auto months = folders_desc(sessions / years[y]);
    for (size_t m = 0; m < months.size() && m < 3; ++m) {
      auto month_dir = sessions / years[y] / months[m];
      for (auto& day : folders_desc(month_dir)) {
        // The count runs on across months and years, so the 46th day folder ends the whole search,
        // not just its month.
        if (++days > 45) return std::nullopt;
        std::error_code ec;
        for (fs::directory_iterator it(month_dir / day, ec), end; !ec && it != end; it.increment(ec)) {
          std::string name = it->path().filename().string();
          if (is_valid_utf8(name) && ends_with(name, ending)) return it->path();
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_tail(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  auto size = static_cast<int64_t>(in.tellg());
  if (size < 0) return std::nullopt;
  // At most the last 512 KiB: a file of 600,000 bytes is read from byte 75,712.
  int64_t from = size >= 524'288 ? size - 524'288 : 0;
  in.seekg(from);
  std::string bytes(static_cast<size_t>(size - from), '\0');
  // If the file has become shorter since its size was taken, the read falls short and gives none.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
  // The cut can fall inside a character, hence the repair. It can also fall inside a line; such a
  // piece does not parse as JSON, and read_codex_limits passes over it.
  return to_valid_utf8(bytes);
}

}  // namespace

Json window_json(const Window& w) {
  Json o = Json::object();
  o["kind"] = w.kind;
  // Left out when there is no figure, and null when it is not finite, since JSON has no NaN or
  // infinity.
  if (w.used) o["used"] = std::isfinite(*w.used) ? Json(*w.used) : Json(nullptr);
  o["warning"] = w.warning;
  o["resets_at"] = w.resets_at;
  return o;
}

// The same form goes into the emitted event and into quota.json, so a key or type changed here
// must be changed in quota_of too, or saved files no longer read.
Json quota_json(const Quota& q) {
  Json o = Json::object();
  o["provider"] = q.provider;
  o["account"] = q.account;
  Json ws = Json::array();
  for (auto& w : q.windows) ws.push_back(window_json(w));
  o["windows"] = ws;
  o["extra"] = q.extra;
  o["ts"] = q.ts;
  if (!q.plan.empty()) o["plan"] = q.plan;
  o["live"] = q.live;
  return o;
}

// All or nothing: one bad record gives none. save_quota also hands this test to replace_document
// to tell a damaged file from a good one, so loading and saving agree on what damaged means.
std::optional<std::map<std::string, Quota>> parse_quota_file(std::string_view text) {
  auto v = parse_json(text);
  if (!v || !v->is_object()) return std::nullopt;
  std::map<std::string, Quota> out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    auto q = quota_of(*it);
    if (!q) return std::nullopt;
    out[it.key()] = std::move(*q);
  }
  return out;
}

Json quotas_json(const std::vector<Quota>& list) {
  Json a = Json::array();
  for (auto& q : list) a.push_back(quota_json(q));
  return a;
}

void emit_quota(app::AppState& state, const std::vector<Quota>& list) { app::emit(state, "quota", quotas_json(list)); }

// Merges by kind: if the record holds five_hour and seven_day and the report only five_hour, the
// first is replaced and the second stays. With update.replace the old windows go first, so only
// reported kinds remain. An absent extra or plan leaves the stored value as it was.
void save_quota(app::AppState& state, const std::string& provider, const std::string& account,
                std::vector<Window> windows, std::optional<bool> extra, const QuotaUpdate& update) {
  auto& t = tables_of(state);
  {
    MutexLock g(t.quota_lock);
    auto& table = table_locked(state, t);
    // The default Claude account has an empty id, so its key is "claude/".
    std::string key = provider + "/" + account;
    auto [it, added] = table.try_emplace(key, Quota{.provider = provider, .account = account});
    Quota& q = it->second;
    // A full copy, taken before the changes, to tell at the end whether anything but the time is
    // different.
    Quota before = q;
    if (update.replace) q.windows.clear();
    for (auto& w : windows) {
      auto same = std::find_if(q.windows.begin(), q.windows.end(), [&](const Window& s) { return s.kind == w.kind; });
      if (same != q.windows.end())
        *same = w;
      else
        q.windows.push_back(w);
    }
    if (extra) q.extra = *extra;
    if (update.plan) {
      q.plan = *update.plan;
      q.live = true;
    }
    // The clock is held at 0 or above before the unsigned cast. The time is left out of the
    // comparison below, so a report that repeats the known figures refreshes it in memory but
    // neither saves nor emits.
    q.ts = static_cast<uint64_t>(std::max<int64_t>(0, facts_of(state).clock->now_ms()));
    if (same_windows(before.windows, q.windows) && before.extra == q.extra && before.plan == q.plan &&
        before.live == q.live)
      return;
  }
  // One writer at a time, with the lock released; each round writes the newest table.
  save_newest(t.quota_saves, [&] {
    Json doc = Json::object();
    {
      MutexLock g(t.quota_lock);
      // Must come before the test of quotas_unread: the call tries the file again and sets or
      // clears that mark.
      for (auto& [k, rec] : table_locked(state, t)) doc[k] = quota_json(rec);
      if (t.quotas_unread) return;  // said once as the read failed
    }
    // Through a sibling and a rename, so a torn file never loses the other accounts; a damaged one
    // is kept aside first.
    log_failed_write("quota.json", replace_document(
                                       facts_of(state).data_dir / "quota.json", dump_pretty(doc),
                                       [](std::string_view text) { return parse_quota_file(text).has_value(); },
                                       facts_of(state).clock->now_ms()));
  });
  // Called with the quota lock released, because load_quotas takes it itself. The list is emitted
  // even if the file could not be written.
  emit_quota(state, load_quotas(state));
}

std::vector<Quota> load_quotas(app::AppState& state) {
  uint64_t now = static_cast<uint64_t>(std::max<int64_t>(0, facts_of(state).clock->now_ms()));
  auto& t = tables_of(state);
  std::vector<Quota> out;
  {
    MutexLock g(t.quota_lock);
    // Copied under the lock and filtered afterwards, so the stored table keeps its expired
    // windows.
    for (auto& [k, q] : table_locked(state, t)) out.push_back(q);
  }
  // A reset time of 0 means not known, and such a window never expires here.
  for (auto& q : out) std::erase_if(q.windows, [&](const Window& w) { return w.resets_at != 0 && w.resets_at <= now; });
  // An account without windows still shows when its extra flag is set.
  std::erase_if(out, [](const Quota& q) { return q.windows.empty() && !q.extra; });
  std::sort(out.begin(), out.end(), [](const Quota& a, const Quota& b) {
    return a.provider != b.provider ? a.provider < b.provider : a.account < b.account;
  });
  return out;
}

// ---- Codex session logs -------------------------------------------------------------------------

std::optional<CodexReading> codex_reading(const Json& rl, uint64_t now_ms) {
  CodexReading r;
  for (std::string slot : {"primary", "secondary"}) {
    const Json* s = json_member(rl, slot);
    if (!s || !s->is_object()) continue;
    Window w;
    // The slot's name stands only when no window length is given: 300 minutes become "five_hour",
    // 10080 "seven_day", and 60 would become "60m".
    w.kind = slot;
    if (const Json* m = json_member(*s, "window_minutes"); m && m->is_number_integer() && m->get<int64_t>() > 0) {
      int64_t minutes = m->get<int64_t>();
      w.kind = minutes == 300 ? "five_hour" : minutes == 10080 ? "seven_day" : std::to_string(minutes) + "m";
    }
    if (const Json* u = json_member(*s, "used_percent"); u && u->is_number())
      w.used = std::clamp(u->get<double>(), 0.0, 100.0);
    // Seconds are turned into milliseconds. Without a usable absolute time the relative one is
    // counted from now_ms, so 90 seconds give now_ms + 90,000; with neither, the time stays 0.
    if (const Json* at = json_member(*s, "resets_at"); at && whole(*at))
      w.resets_at = *whole(*at) * 1000;
    else if (const Json* in = json_member(*s, "resets_in_seconds"); in && whole(*in))
      w.resets_at = now_ms + *whole(*in) * 1000;
    // Judged on the clamped figure and inclusive: 80 warns, 79.9 does not, and no figure gives no
    // warning.
    w.warning = w.used && *w.used >= 80;
    r.windows.push_back(w);
  }
  if (const Json* c = json_member(rl, "credits"); c && c->is_object()) {
    const Json* has = json_member(*c, "has_credits");
    const Json* unlimited = json_member(*c, "unlimited");
    // True only when has_credits is true and unlimited is not; a missing has_credits or one of
    // another type counts as false.
    r.extra = has && has->is_boolean() && has->get<bool>() &&
              !(unlimited && unlimited->is_boolean() && unlimited->get<bool>());
  }
  if (r.windows.empty() && !r.extra) return std::nullopt;
  return r;
}

void read_codex_limits(app::AppState& state, const std::string& account, const std::optional<std::string>& home,
                       const std::string& thread_id) {
  std::string id = trim_unicode(thread_id);
  // An empty id would leave ".jsonl" as the ending, and the newest log of any thread would match.
  if (id.empty()) return;
  fs::path codex = home ? fs::path(*home) : fs::path(home_dir()) / ".codex";
  auto log = find_session_log(codex / "sessions", id + ".jsonl");
  if (!log) return;
  auto tail = read_tail(*log);
  if (!tail) return;
  auto lines = split(*tail, '\n');
  // The line feed after the last record leaves one empty piece, which is no line.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  // From the end backwards, so the newest record is met first.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = *it;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A plain text search spares parsing the lines that cannot hold limits.
    if (line.find("\"rate_limits\"") == std::string::npos) continue;
    auto v = parse_json(line);
    if (!v) continue;
    const Json* rl = nullptr;
    // The limits may sit in "payload", at the top level or in "msg". The empty branches leave rl
    // on the object found; a null in one place moves on to the next.
    if (const Json* p = json_member(*v, "payload"); p && (rl = json_member(*p, "rate_limits")) && rl->is_object()) {
    } else if ((rl = json_member(*v, "rate_limits")) && rl->is_object()) {
    } else if (const Json* m = json_member(*v, "msg"); m && (rl = json_member(*m, "rate_limits")) && rl->is_object()) {
    } else {
      continue;
    }
    auto reading = codex_reading(*rl, static_cast<uint64_t>(std::max<int64_t>(0, facts_of(state).clock->now_ms())));
    if (reading) save_quota(state, "codex", account, std::move(reading->windows), reading->extra);
    // Ends at the newest record even if it gave no reading: older lines would report outdated
    // figures.
    return;
  }
}

// ---- Claude plan usage --------------------------------------------------------------------------

std::optional<std::pair<std::string, std::string>> read_claude_credentials(std::string_view text, uint64_t now_ms) {
  auto v = parse_json(trim_unicode(text));
  if (!v) return std::nullopt;
  const Json* oauth = json_member(*v, "claudeAiOauth");
  const Json* token = oauth ? json_member(*oauth, "accessToken") : nullptr;
  // token is null whenever oauth is, so past this check oauth may be dereferenced.
  if (!token || !token->is_string() || token->get<std::string>().empty()) return std::nullopt;
  if (const Json* exp = json_member(*oauth, "expiresAt"); exp && whole(*exp)) {
    uint64_t at = *whole(*exp);
    // Compared in milliseconds; an expiry of 0, or none at all, does not count as expired.
    if (at > 0 && at < now_ms) return std::nullopt;
  }
  const Json* plan = json_member(*oauth, "subscriptionType");
  // A missing plan becomes an empty text, which save_quota still takes as a plan and so marks the
  // record live.
  return std::make_pair(token->get<std::string>(), plan && plan->is_string() ? plan->get<std::string>() : "");
}

std::optional<uint64_t> rfc3339_ms(std::string_view s) {
  // Reads exactly n digits at a position; none if the text ends sooner or another character stands
  // there, so signs and blanks are refused.
  auto digits = [&](size_t at, size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2), se = digits(17, 2);
  // Once all six fields have parsed, the text has at least 19 characters, so the fixed positions
  // here and below can be indexed.
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  // Second 60 is let through for leap seconds and counts as the first of the next minute.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  size_t i = 19;
  int64_t ms = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    // ".25" gives 2 * 100 + 5 * 10 = 250 ms. From the fourth digit on the scale is 0, so finer
    // digits are read but add nothing.
    int64_t scale = 100;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ms += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset_min = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
    // Subtracted below to reach UTC: "+02:00" gives 120 minutes, so 10:00 becomes 08:00.
    offset_min = (*oh * 60 + *om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    // A time without a zone is refused, since it names no single moment.
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Days from the civil date (proleptic Gregorian).
  int64_t yy = *y - (*mo <= 2);
  // The year is counted from March, which puts the leap day last, and eras are blocks of 400
  // years. For 1 January 1970, yy is 1969, era 4, yoe 369, doy 306 and doe 135,080, so days comes
  // to 0.
  int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  int64_t yoe = yy - era * 400;
  int64_t doy = (153 * (*mo + (*mo > 2 ? -3 : 9)) + 2) / 5 + *d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  int64_t total = ((days * 24 + *h) * 60 + *mi - offset_min) * 60 + *se;
  int64_t out = total * 1000 + ms;
  // Times before 1970 become 0, which load_quotas reads as no known reset.
  return out < 0 ? 0 : static_cast<uint64_t>(out);
}

void fetch_claude_usage(app::AppState& state) {
  bool live = true;
  std::vector<std::pair<std::string, fs::path>> accounts;
  {
    // What is needed is copied in this block, so the config lock is not held during the requests.
    auto cfg = facts_of(state).config.lock();
    live = cfg->settings.claude_usage_live;
    accounts.emplace_back("", fs::path(home_dir()) / ".claude");
    for (auto& a : cfg->settings.accounts)
      if (a.provider == "claude" && !a.home.empty()) accounts.emplace_back(a.id, fs::path(a.home));
  }
  bool test_copy = facts_of(state).run_mode.test_copy();
  std::string endpoint = "https://api.anthropic.com/api/oauth/usage";
  std::optional<std::string> creds_override;
  if (test_copy) {
    // A test copy talks only to the stand-ins it names, and only on loopback or over TLS.
    const auto& url = facts_of(state).run_mode.claude_usage_url;
    // With no accepted address the endpoint is empty and the function returns below, so a test
    // copy does not reach the public service.
    endpoint = url && allowed_override(*url) ? *url : "";
    creds_override = facts_of(state).run_mode.claude_creds;
  }
  if (!live || endpoint.empty()) return;
  for (auto& [id, folder] : accounts) {
    std::optional<std::string> text;
    if (test_copy) {
      // A test copy reads only the credentials file it names, never the ones in the account
      // folders.
      if (!creds_override) continue;
      if (auto r = read_file(*creds_override)) text = *r;
    } else if (auto r = read_file(folder / ".credentials.json")) {
      text = *r;
    }
    if (!text) continue;
    auto creds =
        read_claude_credentials(*text, static_cast<uint64_t>(std::max<int64_t>(0, facts_of(state).clock->now_ms())));
    // Here as at the other failures, only this account is passed over: its stored windows stay and
    // the next one is tried.
    if (!creds) continue;
    HttpRequest req;
    req.url = endpoint;
    req.timeout_ms = 10'000;
    req.headers = {{"Authorization", "Bearer " + creds->first},
                   {"anthropic-beta", "oauth-2025-04-20"},
                   {"Content-Type", "application/json"},
                   {"User-Agent", "Molvane/" + std::string(app_version)}};
    auto r = facts_of(state).http->send(req);
    if (!r || r->status < 200 || r->status > 299) continue;
    auto body = parse_json(r->body);
    if (!body) continue;
    std::vector<Window> windows;
    if (body->is_object())
      for (auto it = body->begin(); it != body->end(); ++it) {
        const Json* u = json_member(*it, "utilization");
        // Members without a numeric utilization are not windows; the others take their key as the
        // kind.
        if (!it->is_object() || !u || !u->is_number()) continue;
        Window w{.kind = it.key(), .used = std::clamp(u->get<double>(), 0.0, 100.0)};
        w.warning = *w.used >= 80;
        if (const Json* at = json_member(*it, "resets_at"); at && at->is_string())
          w.resets_at = rfc3339_ms(at->get<std::string>()).value_or(0);
        windows.push_back(w);
      }
    std::sort(windows.begin(), windows.end(), [](const Window& a, const Window& b) { return a.kind < b.kind; });
    // Stays none when the answer does not say, so save_quota keeps the earlier flag.
    std::optional<bool> extra;
    if (const Json* e = json_member(*body, "extra_usage"); e && e->is_object())
      if (const Json* on = json_member(*e, "is_enabled"); on && on->is_boolean()) extra = on->get<bool>();
    // Replaces rather than merges, so a kind that is no longer in the answer disappears from the
    // record.
    save_quota(state, "claude", id, std::move(windows), extra, {.replace = true, .plan = creds->second});
  }
}

void claude_usage_loop(app::AppState& state, std::stop_token stop) {
  // A false from wait_ms ends the loop, here before the first request and below between rounds.
  // The stop token is looked at only in these waits, so a round already begun runs to its end.
  if (!facts_of(state).clock->wait_ms(8'000, stop)) return;
  do {
    fetch_claude_usage(state);
  } while (facts_of(state).clock->wait_ms(300'000, stop));
}

}  // namespace molvane::providers
