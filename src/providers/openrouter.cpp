/*
 * Checks the owner's OpenRouter key, prices models from the service's list and keeps today's spend
 * in memory and in openrouter.json. A run's cost enters through add_openrouter_spend, which looks
 * the price up in the cached list, adds the cost to the day's figure and then saves it.
 * spend_locked loads that figure, or starts it afresh on a new day, and must run under the spend
 * lock. openrouter_cap_reached compares the figure with the configured cap, and openrouter_status
 * gathers the figure, the cap and the key check for the page.
 */
#include "providers/openrouter.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "agents/parse.hpp"
#include "app/facts.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "providers/models.hpp"
#include "providers/usage.hpp"

namespace molvane::providers {

namespace fs = std::filesystem;

namespace {

// Dollars per token as a number or a decimal text; NaN otherwise.
double price_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    // strtod takes nothing from an empty text and returns 0 with end at the start, which the
    // whole-text check below would accept as a price of 0.
    if (s.empty()) return NAN;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // Anything left after the number spoils the whole price: "0.5x" gives NaN, not 0.5.
    if (end != s.c_str() + s.size()) return NAN;
    return d;
  }
  return NAN;
}

// Rounding to four decimals removes the binary noise of the multiplication: 0.00000015 dollars per
// token becomes 0.15 per million.
double per_million(double per_token) { return std::round(per_token * 1'000'000.0 * 10'000.0) / 10'000.0; }

// Today's spend; the caller holds the spend lock. None while openrouter.json is there and does not
// read or is damaged: read as nothing spent, it would lift the cap. Tried again at each use.
std::optional<double> spend_locked(app::AppState& state, Tables& t, const std::string& today) REQUIRES(t.spend_lock) {
  // The figure is stored with its day, so after midnight the pair no longer matches and the file
  // is consulted again.
  if (t.spend && t.spend->first == today) return t.spend->second;
  const fs::path file = facts_of(state).data_dir / "openrouter.json";
  auto text = read_store_file(file);
  std::optional<Json> doc;
  if (text && *text) {
    auto v = parse_json(**text);
    if (v && v->is_object()) doc = std::move(*v);
    // Today's record with a spend that is no amount is damaged too: read as 0 it would lift the cap.
    if (doc) {
      const Json& day = agents::json_at(*doc, "day");
      const Json& spent = agents::json_at(*doc, "spent");
      // A record of another day passes whatever its spend holds, because that figure is not used.
      if (day.is_string() && day.get<std::string>() == today &&
          !(spent.is_number() && std::isfinite(spent.get<double>()) && spent.get<double>() >= 0))
        doc.reset();
    }
  }
  // A read that succeeds without a text falls through and counts as 0; only a failed read, or a
  // text that gave no usable record, stops here.
  if (!text || (*text && !doc)) {
    std::string why = text ? tr("ข้อมูลในไฟล์เสีย", "its contents are damaged") : text.error();
    if (!t.spend_unread)
      std::fputs(
          fmt::format("openrouter.json could not be read ({}); the daily cap holds until it reads\n", why).c_str(),
          stderr);
    // Kept for two readers: openrouter_status shows the reason, and the save in
    // add_openrouter_spend writes nothing while it is set.
    t.spend_unread = why;
    return std::nullopt;
  }
  t.spend_unread.reset();
  double figure = 0;
  if (doc) {
    const Json& day = agents::json_at(*doc, "day");
    const Json& spent = agents::json_at(*doc, "spent");
    if (day.is_string() && day.get<std::string>() == today && spent.is_number()) figure = spent.get<double>();
  }
  // Spent today while the file did not read.
  if (t.spend_meanwhile.first == today) figure += t.spend_meanwhile.second;
  // Emptied whether or not its day matched: today's part is now in the figure, and a sum from
  // another day must not be counted later.
  t.spend_meanwhile = {};
  t.spend = std::make_pair(today, figure);
  return figure;
}

}  // namespace

bool allowed_override(std::string_view url) {
  const bool tls = url.starts_with("https://");
  if (!tls && !url.starts_with("http://")) return false;
  std::string_view rest = url.substr(tls ? 8 : 7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The host is judged as a client reads it: only a name or address and a port, so no user info
  // ("@"), escape or backslash can make it read another host than the one looked at here.
  std::string_view host = authority;
  std::string_view after;
  // The bracketed address is taken first, since its own colons would otherwise be read as the
  // start of a port.
  if (authority.starts_with("[::1]")) {
    host = authority.substr(0, 5);
    after = authority.substr(5);
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    after = authority.substr(colon);
  }
  constexpr std::string_view name_chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-";
  // name_chars holds no bracket, so an IPv6 address other than [::1] is refused over https too.
  if (host.empty() || (host != "[::1]" && host.find_first_not_of(name_chars) != std::string_view::npos)) return false;
  if (!after.empty()) {
    std::string_view port = after.substr(1);
    // The length and digit checks come before std::stoul, so it can neither throw nor overflow;
    // 65536 has five digits and fails on the range.
    if (!after.starts_with(':') || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos || std::stoul(std::string(port)) > 65535)
      return false;
  }
  return tls || host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::string openrouter_base(app::AppState& state) {
  // The override counts only in a test copy, and one that allowed_override refuses falls back to
  // the public address.
  if (facts_of(state).run_mode.test_copy())
    if (const auto& v = facts_of(state).run_mode.openrouter_url; v && allowed_override(*v)) return *v;
  return "https://openrouter.ai/api/v1";
}

std::string local_today(app::AppState& state) {
  return day_stamp(static_cast<uint64_t>(facts_of(state).clock->now_ms()));
}

Result<Json> check_openrouter_key(app::AppState& state, const std::string& key) {
  HttpRequest req;
  req.url = openrouter_base(state) + "/key";
  req.timeout_ms = 15'000;
  req.headers.push_back({"Authorization", "Bearer " + key});
  auto r = facts_of(state).http->send(req);
  if (!r) return fail(r.error());
  // A body that does not parse stays null and does not by itself fail the check; the status
  // decides.
  Json body = nullptr;
  if (auto v = parse_json(r->body)) body = *v;
  if (r->status == 401 || r->status == 403)
    return fail(tr("OpenRouter ไม่รับคีย์นี้", "OpenRouter does not accept this key"));
  if (r->status >= 200 && r->status <= 299) {
    const Json& data = agents::json_at(body, "data");
    const Json& free = agents::json_at(data, "free_model_daily_requests");
    Json out = Json::object();
    for (auto k : {"label", "usage_daily", "usage", "limit", "limit_remaining"}) out[k] = agents::json_at(data, k);
    // Flattened under names of their own, since "limit" above already holds the key's own limit.
    out["free_left"] = agents::json_at(free, "remaining");
    out["free_limit"] = agents::json_at(free, "limit");
    return out;
  }
  return fail("OpenRouter: " + std::to_string(r->status) + " " + std::string(http_reason_phrase(r->status)));
}

std::optional<double> openrouter_spend_today(app::AppState& state) {
  auto& t = tables_of(state);
  std::string today = local_today(state);
  MutexLock g(t.spend_lock);
  return spend_locked(state, t, today);
}

bool openrouter_cap_reached(app::AppState& state) {
  double cap = facts_of(state).config.lock()->settings.openrouter_cap;
  // A cap of 0 means no cap, and then the spend is not even looked up.
  if (!(cap > 0)) return false;
  auto spent = openrouter_spend_today(state);
  return !spent || *spent >= cap;  // not known: held as reached
}

void add_openrouter_spend(app::AppState& state, std::string_view model, uint64_t input, uint64_t output) {
  // Looked up before the spend lock is taken, since it may wait on the network. A model without a
  // known price adds nothing.
  auto price = openrouter_model_price(state, model);
  if (!price) return;
  auto& t = tables_of(state);
  std::string today = local_today(state);
  {
    MutexLock g(t.spend_lock);
    // Prices are per million tokens: 2,000 input at 3 dollars and 500 output at 15 make (6,000 +
    // 7,500) / 1,000,000 = 0.0135 dollars.
    const double cost =
        (static_cast<double>(input) * price->prompt + static_cast<double>(output) * price->completion) / 1'000'000.0;
    auto spent = spend_locked(state, t, today);
    if (!spent) {
      // A sum left from an earlier day is dropped first, as only today's costs count towards the
      // cap.
      if (t.spend_meanwhile.first != today) t.spend_meanwhile = {today, 0.0};
      t.spend_meanwhile.second += cost;
      return;  // added to the file's figure once it reads
    }
    t.spend = std::make_pair(today, *spent + cost);
  }
  // One writer at a time, with the lock released; each round writes the newest figure.
  save_newest(t.spend_saves, [&] {
    Json doc = Json::object();
    {
      MutexLock g(t.spend_lock);
      // Looked at anew because the lock was released: another thread may have met a failed read
      // since, for example after the day changed, and the file must then stay as it is.
      if (t.spend_unread || !t.spend) return;
      doc["day"] = t.spend->first;
      doc["spent"] = t.spend->second;
    }
    // Through a sibling and a rename: a torn file would read as nothing spent and lift the cap.
    log_failed_write("openrouter.json",
                     write_json_file(facts_of(state).data_dir / "openrouter.json", doc, JsonStyle::compact));
  });
}

std::optional<OpenRouterModel> openrouter_model_price(app::AppState& state, std::string_view model) {
  if (model.size() <= 10 || !starts_with(model, "openrouter/")) return std::nullopt;
  // Eleven is the length of "openrouter/". Leading "~" characters go as well, so "openrouter/~a/b"
  // is looked up as "a/b".
  std::string_view id = model.substr(11);
  while (!id.empty() && id.front() == '~') id.remove_prefix(1);
  auto list = openrouter_models(state);
  auto it = list.find(std::string(id));
  if (it == list.end()) return std::nullopt;
  return it->second;
}

OpenRouterModels parse_openrouter_models(const Json& body) {
  OpenRouterModels out;
  const Json& data = agents::json_at(body, "data");
  if (!data.is_array()) return out;
  for (const auto& e : data) {
    if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) continue;
    const Json& pricing = agents::json_at(e, "pricing");
    double prompt = price_of(agents::json_at(pricing, "prompt"));
    double completion = price_of(agents::json_at(pricing, "completion"));
    // Left out whole, so an entry in the list has both prices.
    if (std::isnan(prompt) || std::isnan(completion)) continue;
    OpenRouterModel m{.prompt = per_million(prompt), .completion = per_million(completion)};
    m.context_length = agents::json_count(e, "context_length");
    const Json& params = agents::json_at(e, "supported_parameters");
    if (params.is_array())
      for (auto& p : params)
        if (p.is_string() && p.get<std::string>() == "tools") m.tools = true;
    // When an id comes twice, the later entry replaces the earlier.
    out[e["id"].get<std::string>()] = m;
  }
  return out;
}

OpenRouterModels openrouter_models(app::AppState& state) {
  auto& t = tables_of(state);
  if (auto hit = fresh(t.openrouter_models, facts_of(state).clock->monotonic_ms(), 21'600'000, 60'000)) return *hit;
  // The HTTP client blocks this thread only; no lock is held meanwhile.
  OpenRouterModels list;
  HttpRequest req;
  req.url = openrouter_base(state) + "/models";
  req.timeout_ms = 20'000;
  // A failed request leaves the list empty, and the empty list is cached below as well, so a
  // service that is down is not asked again at each lookup.
  if (auto r = facts_of(state).http->send(req))
    if (auto v = parse_json(r->body)) list = parse_openrouter_models(*v);
  *t.openrouter_models.lock() = Cached<OpenRouterModels>{facts_of(state).clock->monotonic_ms(), list};
  return list;
}

// Failures do not end the answer: an unknown spend goes into "spend_error" and a failed key check
// into "error". With a key stored, the call waits for that check.
Json openrouter_status(app::AppState& state) {
  double cap = facts_of(state).config.lock()->settings.openrouter_cap;
  Json out = Json::object();
  out["set"] = false;
  auto spent = openrouter_spend_today(state);
  out["spent_today"] = spent ? Json(*spent) : Json(nullptr);
  if (!spent) {
    std::string why;
    {
      auto& t = tables_of(state);
      MutexLock g(t.spend_lock);
      // openrouter_spend_today has released the lock, so the reason may have been cleared in
      // between; the text is then empty.
      why = t.spend_unread.value_or("");
    }
    out["spend_error"] = fmt::format(
        fmt::runtime(tr("อ่าน openrouter.json ไม่ได้ ({}) จึงไม่ทราบยอดใช้วันนี้ และถือว่าถึงเพดานแล้วจนกว่าจะอ่านได้: "
                        "แก้หรือลบไฟล์นี้ในโฟลเดอร์ข้อมูล",
                        "openrouter.json could not be read ({}), so today's spend is not known and the cap holds as "
                        "reached until it reads: fix or remove that file in the data folder")),
        why);
  }
  out["cap"] = cap;
  if (auto key = openrouter_key(state)) {
    // Says only that a key is stored; whether it is accepted shows in "key" or "error".
    out["set"] = true;
    auto r = check_openrouter_key(state, *key);
    if (r)
      out["key"] = *r;
    else
      out["error"] = r.error();
  }
  return out;
}

Result<Json> openrouter_set_key(app::AppState& state, const std::string& key) {
  std::string k = trim_unicode(key);
  bool blank_inside = false;
  for (char32_t c : utf8_decode(k))
    if (is_unicode_space(c)) blank_inside = true;
  if (k.empty() || k.size() > 200 || blank_inside) return fail(tr("คีย์ไม่ถูกต้อง", "The key is not valid"));
  // Checked before it is stored: if the key is refused or the request fails, TRY returns here and
  // the earlier key stays.
  Json summary = TRY(check_openrouter_key(state, k));
  TRY(facts_of(state).secrets.set("openrouter-key", k));
  forget_opencode_models(state);
  return summary;
}

Result<Json> openrouter_forget(app::AppState& state) {
  TRY(facts_of(state).secrets.set("openrouter-key", ""));
  forget_opencode_models(state);
  return Json(nullptr);
}

Result<Json> openrouter_set_cap(app::AppState& state, double cap) {
  // isfinite is needed because NaN passes both comparisons. 0 is allowed and switches the cap off.
  if (!std::isfinite(cap) || cap < 0 || cap > 10'000)
    return fail(tr("เพดานต้องอยู่ระหว่าง 0 ถึง 10,000 ดอลลาร์", "The cap must be between 0 and 10,000 dollars"));
  // The config lock lasts for this statement only, so it is free again when persist_config runs.
  facts_of(state).config.lock()->settings.openrouter_cap = cap;
  app::persist_config(state);
  return Json(nullptr);
}

}  // namespace molvane::providers
