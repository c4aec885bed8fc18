/*
 * Builds the model lists the page offers, one array per provider, together with the defaults from
 * Codex's configuration. Claude's list is fixed in the code, Codex's is read from a file under the
 * home folder, and the others come from asking the installed programs and the local model servers.
 * A missing program or unreadable file leaves its own list empty while the rest are still filled.
 * OpenRouter's names are thinned out and sorted by price before they join OpenCode's.
 */
#include "providers/catalogue.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "agents/parse.hpp"
#include "app/facts.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "providers/cli.hpp"
#include "providers/models.hpp"
#include "providers/openrouter.hpp"
#include "runner/status.hpp"

namespace molvane::providers {

namespace fs = std::filesystem;

namespace {

// The tier is a rank, from 4 for the most capable down to 1. opencode_entries fills the same field
// from 0, for free models, up to 3.
Json claude_tiers() {
  Json efforts = Json::array({"low", "medium", "high", "xhigh", "max"});
  struct Tier {
    const char* id;
    int tier;
    std::string label;
  };
  Tier tiers[] = {
      {"fable", 4, tr("Fable (ใหม่ล่าสุด เก่งที่สุด)", "Fable (newest, most capable)")},
      {"opus", 3, tr("Opus (เก่ง คิดลึก)", "Opus (capable, thinks deeply)")},
      {"sonnet", 2, tr("Sonnet (สมดุล)", "Sonnet (balanced)")},
      {"haiku", 1, tr("Haiku (เร็ว ประหยัด)", "Haiku (fast, cheap)")},
  };
  Json out = Json::array();
  for (auto& t : tiers) {
    Json e = Json::object();
    e["id"] = t.id;
    e["label"] = t.label;
    e["tier"] = t.tier;
    e["efforts"] = efforts;
    out.push_back(e);
  }
  return out;
}

Json codex_models(const fs::path& home) {
  Json out = Json::array();
  // This is Codex's own cache file, so no program is started. If it is missing, unreadable or of
  // another shape, the list is empty.
  auto text = read_file(home / ".codex" / "models_cache.json");
  if (!text) return out;
  auto v = parse_json(*text);
  if (!v || !v->is_object() || !v->contains("models") || !(*v)["models"].is_array()) return out;
  for (auto& m : (*v)["models"]) {
    // Models with another visibility, or with none, are left out.
    if (!m.is_object() || !m.contains("visibility") || m["visibility"] != "list") continue;
    Json e = Json::object();
    e["id"] = agents::json_at(m, "slug");
    e["label"] = json_str(m, "display_name") + " — " + json_str(m, "description");
    Json efforts = Json::array();
    // The levels keep the file's order. "ultra" is left out, and so is anything that is not text.
    if (m.contains("supported_reasoning_levels") && m["supported_reasoning_levels"].is_array())
      for (auto& l : m["supported_reasoning_levels"])
        if (l.is_object() && l.contains("effort") && l["effort"].is_string() && l["effort"] != "ultra")
          efforts.push_back(l["effort"]);
    e["efforts"] = efforts;
    e["default_effort"] = agents::json_at(m, "default_reasoning_level");
    out.push_back(e);
  }
  return out;
}

bool is_file(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

// The closing "/" makes the whole vendor name count, so "openai/" does not match a longer name
// that merely begins with "openai". Paid OpenRouter models of other vendors are not listed; free
// ones are not held to this table.
const char* vendors[] = {"anthropic/",  "openai/", "google/", "deepseek/",  "qwen/",
                         "moonshotai/", "z-ai/",   "x-ai/",   "mistralai/", "minimax/"};

Json opencode_entries(app::AppState& state, const std::optional<std::string>& key) {
  Json out = Json::array();
  std::string program = facts_of(state).config.lock()->settings.opencode_path;
  // A setting with a slash in it is a file path and is tested as one; a bare name, or the fallback
  // "opencode", is searched on PATH. This way a missing program is not started just to fail.
  bool available =
      program.find('/') != std::string::npos || program.find('\\') != std::string::npos
          ? is_file(program)
          : find_cli(program.empty() ? "opencode" : program, std::getenv("PATH") ? std::getenv("PATH") : "", {})
                .has_value();
  if (!available) return out;
  auto names = opencode_models(state, program.empty() ? "opencode" : program, runner::cli_path(state), key);
  std::vector<std::string> own, router;
  for (auto& n : names) (n.size() >= 11 && starts_with(n, "openrouter/") ? router : own).push_back(n);
  // A stable partition: free models come first, and within each group the program's own order is
  // kept.
  std::stable_partition(own.begin(), own.end(), [](const std::string& n) { return is_free_model(n); });
  for (auto& n : own) {
    bool free = is_free_model(n);
    Json e = Json::object();
    e["id"] = n;
    e["label"] = free ? n + " — " + tr("ฟรี", "free") : n;
    e["efforts"] = Json::array();
    e["free"] = free;
    e["tier"] = free ? 0 : 2;
    out.push_back(e);
  }
  // Without a key the OpenRouter names are dropped and their prices are not asked for.
  if (key && !router.empty()) {
    auto prices = openrouter_models(state);
    struct Taken {
      std::string name;
      OpenRouterModel price;
      bool free;
    };
    std::vector<Taken> taken;
    std::map<std::string, int> per_vendor;
    // Walked from the back, so the limit of three per vendor keeps the ones listed last: of five
    // eligible paid models from one vendor, the first two are dropped.
    for (auto it = router.rbegin(); it != router.rend(); ++it) {
      std::string_view id = *it;
      while (starts_with(id, "openrouter/")) id.remove_prefix(11);
      while (!id.empty() && id.front() == '~') id.remove_prefix(1);
      auto p = prices.find(std::string(id));
      // A model without a known price, or one that cannot use tools, is skipped before it counts
      // towards its vendor's three.
      if (p == prices.end() || !p->second.tools) continue;
      bool free = p->second.prompt == 0 && p->second.completion == 0;
      if (!free) {
        const char* vendor = nullptr;
        for (auto v : vendors)
          if (starts_with(id, v)) vendor = v;
        if (!vendor || per_vendor[vendor] >= 3) continue;
        ++per_vendor[vendor];
      }
      taken.push_back({*it, p->second, free});
    }
    // Free models first, then by the sum of input and output price. Equal sums keep the order of
    // the walk above.
    std::stable_sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) {
      if (a.free != b.free) return a.free;
      return a.price.prompt + a.price.completion < b.price.prompt + b.price.completion;
    });
    for (auto& t : taken) {
      std::string_view shown = t.name;
      while (starts_with(shown, "openrouter/")) shown.remove_prefix(11);
      double sum = t.price.prompt + t.price.completion;
      std::string price = t.free ? tr("ฟรี (จำกัดจำนวนครั้งต่อวัน)", "free (limited requests a day)")
                                 : "$" + price_text(t.price.prompt) + " / $" + price_text(t.price.completion) + " " +
                                       tr("ต่อล้านโทเค็น เข้า/ออก", "per million tokens in/out");
      Json e = Json::object();
      e["id"] = t.name;
      e["label"] = std::string(shown) + " — " + price;
      e["efforts"] = Json::array();
      e["free"] = t.free;
      // Graded on the sum of both prices: 0.5 in and 1.5 out make 2, tier 1; 2 and 8 make 10, tier
      // 2; 3 and 15 make 18, tier 3.
      e["tier"] = t.free ? 0 : sum <= 2 ? 1 : sum <= 10 ? 2 : 3;
      Json pr = Json::object();
      // JSON has no way to write infinity or NaN, so such a price is given as null.
      pr["in"] = std::isfinite(t.price.prompt) ? Json(t.price.prompt) : Json(nullptr);
      pr["out"] = std::isfinite(t.price.completion) ? Json(t.price.completion) : Json(nullptr);
      e["price"] = pr;
      e["openrouter"] = true;
      out.push_back(e);
    }
  }
  // Local models are offered when OpenCode itself listed at least one name. The "ollama/" or
  // "lmstudio/" in front of the id tells the two servers apart.
  if (!names.empty()) {
    std::string here = tr("บนเครื่องนี้ ฟรี", "on this computer, free");
    auto local = [&](std::string id, std::string label) {
      Json e = Json::object();
      e["id"] = std::move(id);
      e["label"] = std::move(label);
      e["efforts"] = Json::array();
      e["free"] = true;
      e["local"] = true;
      e["tier"] = 0;
      out.push_back(e);
    };
    for (auto& n : ollama_models()) local("ollama/" + n, n + " — " + here);
    for (auto& n : lmstudio_models()) local("lmstudio/" + n, n + " — LM Studio, " + here);
  }
  return out;
}

}  // namespace

std::string price_text(double dollars) {
  // Small prices get a third decimal so they do not round away: 0.004 gives "0.004", not "0.00".
  // Zero gives "0.00" and 0.1 gives "0.10".
  return dollars > 0 && dollars < 0.1 ? fmt::format("{:.3f}", dollars) : fmt::format("{:.2f}", dollars);
}

// Reads one top-level value without a full TOML parser. For the line model = "abc" and the key
// "model ", the rest is = "abc"; the equals sign, the blanks and the quotes are then stripped,
// which leaves abc.
std::optional<std::string> codex_config_value(std::string_view toml, std::string_view key) {
  for (auto line : split(toml, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view l = line;
    size_t lead = l.find_first_not_of(" \t");
    // A line that opens with "[" begins a table, and keys after it belong to that table, so the
    // search ends there.
    if (lead != std::string_view::npos && l[lead] == '[') return std::nullopt;
    if (!starts_with(l, key)) continue;
    std::string_view rest = trim(l.substr(key.size()));
    while (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
    rest = trim(rest);
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
    return std::string(rest);
  }
  return std::nullopt;
}

Json model_catalogue(app::AppState& state) {
  fs::path home = home_dir();
  Json out = Json::object();
  out["claude"] = claude_tiers();
  out["codex"] = home.empty() ? Json::array() : codex_models(home);
  Json gemini = Json::array();
  std::string agy = facts_of(state).config.lock()->settings.gemini_path;
  // An unset path gives an empty list without starting anything.
  if (is_file(agy))
    for (auto& [id, label] : agy_models(state, agy, runner::cli_path(state))) {
      Json e = Json::object();
      e["id"] = id;
      e["label"] = label;
      e["efforts"] = Json::array();
      gemini.push_back(e);
    }
  out["gemini"] = gemini;
  out["opencode"] = opencode_entries(state, openrouter_key(state));
  // Stays empty without a home folder or a readable file, and both defaults are then empty texts.
  std::string toml;
  if (!home.empty())
    if (auto t = read_file(home / ".codex" / "config.toml")) toml = *t;
  Json def = Json::object();
  // The space after "model" keeps the line for model_reasoning_effort from matching, since keys
  // are compared as prefixes.
  def["model"] = codex_config_value(toml, "model ").value_or("");
  def["effort"] = codex_config_value(toml, "model_reasoning_effort").value_or("");
  out["codex_default"] = def;
  return out;
}

}  // namespace molvane::providers
