/*
 * Asks the providers' command-line programs whether they are signed in and shapes the answers as
 * JSON for the page. provider_status takes one snapshot of path, settings and limits, finds a
 * working program for each provider and hands both to provider_entry, which calls the status
 * function that fits the provider word. auth_probe is the short way for one provider and one
 * account folder, without a version check. Program paths found along the way go back into the
 * settings under the config lock and are saved after it is released. Apart from this,
 * codex_accepts_env_vars tries Codex in a throwaway folder and remembers the answer.
 */
#include "providers/auth.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "agents/parse.hpp"
#include "app/facts.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "providers/cli.hpp"
#include "providers/models.hpp"
#include "providers/tables.hpp"
#include "runner/limits.hpp"
#include "runner/state.hpp"
#include "runner/status.hpp"

namespace molvane::providers {

namespace fs = std::filesystem;

namespace {

// A provider's program and what its --version printed; each status asks that once.
struct Installed {
  std::string program;
  std::string version;
};

// What a program answered: its standard output, without the warnings its errors may carry; one
// that answers on its errors alone gives their last line (warnings come before the answer).
std::string answer_text(const CliOutput& r) {
  // With empty output and the errors "warning: old\nLogged in", the answer is "Logged in". When
  // both are empty, the empty output is returned.
  if (!r.out.empty() || r.err.empty()) return r.out;
  std::string_view err = r.err;
  size_t lf = err.rfind('\n');
  return trim_unicode(lf == std::string_view::npos ? err : err.substr(lf + 1));
}

// The --version text when the run ended with 0.
std::optional<std::string> working_version(app::AppState& state, const std::string& program, std::string_view path) {
  // An unset path in the settings arrives here as empty text and counts as not working, without
  // starting a process.
  if (program.empty()) return std::nullopt;
  auto r = run_agent_cli(*facts_of(state).launcher, program, {"--version"}, path);
  if (!r || !r->ok) return std::nullopt;
  return answer_text(*r);
}

// An empty id together with no home stands for the machine's main sign-in.
struct AccountEntry {
  std::string id;
  std::string name;
  std::optional<std::string> home;
};

// Filled once per provider_status call, so all entries are worked out from the same settings even
// if the config changes meanwhile. A program path saved during the call does not show up in it.
struct StatusContext {
  std::string path;
  config::Settings settings;
  std::vector<runner::Limit> limits;
};

// The saved path is tried first and kept if its --version succeeds. Otherwise the path is
// searched, and a find replaces the saved one. Any word other than "claude" is taken as Codex
// here, so callers must pass one of those two.
std::optional<Installed> resolve_cli(app::AppState& state, const std::string& word, const StatusContext& c) {
  std::string saved = word == "claude" ? c.settings.claude_path : c.settings.codex_path;
  if (auto version = working_version(state, saved, c.path)) return Installed{saved, std::move(*version)};
  auto found = find_provider_cli(word, c.path);
  if (!found) return std::nullopt;
  {
    // The block ends the lock before the config is saved and before the program is started.
    auto cfg = facts_of(state).config.lock();
    (word == "claude" ? cfg->settings.claude_path : cfg->settings.codex_path) = *found;
  }
  app::persist_config(state);
  // A program found on the path is shown with whatever its --version printed.
  auto r = run_agent_cli(*facts_of(state).launcher, *found, {"--version"}, c.path);
  return Installed{*found, r ? answer_text(*r) : ""};
}

Json provider_entry(app::AppState& state, const std::string& word, const Installed& cli, const StatusContext& c) {
  const std::string& program = cli.program;
  // Gemini and OpenCode have no setting for the active account. The empty text equals the id of
  // the main entry, so that one is marked active.
  std::string active = word == "claude" ? c.settings.active_claude : word == "codex" ? c.settings.active_codex : "";
  std::vector<AccountEntry> entries{{"", tr("บัญชีหลักของเครื่องนี้", "This machine's main account"), std::nullopt}};
  for (auto& a : c.settings.accounts)
    if (a.provider == word) entries.push_back({a.id, a.name, a.home});
  auto key = openrouter_key(state);
  Json accounts = Json::array();
  for (auto& e : entries) {
    // Each account costs a status query of its own. The last two take no account folder, so an
    // extra account of those providers would be asked the same question as the main one.
    Json o = word == "claude"   ? claude_auth_status(state, program, c.path, e.home)
             : word == "codex"  ? codex_auth_status(state, program, c.path, e.home)
             : word == "gemini" ? agy_auth_status(state, program, c.path)
                                : opencode_auth_status(state, program, c.path, key);
    o["id"] = e.id;
    o["name"] = e.name;
    o["active"] = e.id == active;
    o["limit"] = nullptr;
    // The first limit that fits both provider and account is shown; without one the field stays
    // null.
    for (auto& l : c.limits)
      if (l.provider == word && l.account == e.id) {
        o["limit"] = runner::limit_json(l);
        break;
      }
    accounts.push_back(o);
  }
  Json out = Json::object();
  out["installed"] = true;
  out["path"] = program;
  out["version"] = cli.version;
  out["accounts"] = accounts;
  return out;
}

Json not_installed() {
  Json o = Json::object();
  o["installed"] = false;
  o["accounts"] = Json::array();
  return o;
}

}  // namespace

Json claude_auth_status(app::AppState& state, const std::string& program, std::string_view path,
                        const std::optional<std::string>& home) {
  // The variable points Claude at the account's own folder. Without a home it is not added, and
  // the program looks where it normally would.
  std::optional<ExtraVar> extra;
  if (home) extra = ExtraVar{"CLAUDE_CONFIG_DIR", *home};
  // Stays null when the run fails or prints no valid JSON, so the result has the same fields
  // either way. The exit code is not consulted, because the answer is in the JSON's "loggedIn".
  Json v = nullptr;
  if (auto r = run_agent_cli(*facts_of(state).launcher, program, {"auth", "status", "--json"}, path, extra))
    if (auto parsed = parse_json(r->text)) v = *parsed;
  Json o = Json::object();
  o["logged_in"] = agents::json_flag(v, "loggedIn");
  o["account"] = agents::json_at(v, "email");
  o["plan"] = agents::json_at(v, "subscriptionType");
  o["method"] = agents::json_at(v, "authMethod");
  o["org"] = agents::json_at(v, "orgName");
  return o;
}

Json codex_auth_status(app::AppState& state, const std::string& program, std::string_view path,
                       const std::optional<std::string>& home) {
  std::optional<ExtraVar> extra;
  if (home) extra = ExtraVar{"CODEX_HOME", *home};
  auto r = run_agent_cli(*facts_of(state).launcher, program, {"login", "status"}, path, extra);
  std::string text = r ? answer_text(*r) : "";
  Json o = Json::object();
  // Codex answers in plain words, so being signed in takes a zero exit code and a text without
  // "not logged in" in any letter case. A text like "Logged in using ChatGPT" gives true and the
  // method "chatgpt".
  o["logged_in"] = r && r->ok && ascii_lower(text).find("not logged in") == std::string::npos;
  // "ChatGPT" is looked for first, so it wins in a text that also mentions "API". With neither
  // word the method is empty.
  o["method"] = text.find("ChatGPT") != std::string::npos ? "chatgpt"
                : text.find("API") != std::string::npos   ? "api_key"
                                                          : "";
  o["detail"] = text;
  return o;
}

Json agy_auth_status(app::AppState& state, const std::string& program, std::string_view path) {
  Json o = Json::object();
  // No sign-in question is put to this program: listing at least one model is taken as being
  // signed in.
  o["logged_in"] = !agy_models(state, program, path).empty();
  o["method"] = "google";
  return o;
}

Json opencode_auth_status(app::AppState& state, const std::string& program, std::string_view path,
                          const std::optional<std::string>& key) {
  // As with agy, a list that is not empty counts as signed in. The free count covers names from
  // this list, while the local count comes from Ollama and LM Studio and does not affect the
  // sign-in.
  auto names = opencode_models(state, program, path, key);
  size_t free = 0;
  for (auto& n : names) free += is_free_model(n) ? 1 : 0;
  Json o = Json::object();
  o["logged_in"] = !names.empty();
  o["method"] = "opencode";
  o["free"] = free;
  o["local"] = ollama_models().size() + lmstudio_models().size();
  return o;
}

Json auth_probe(app::AppState& state, const std::string& provider, const std::string& home, const std::string& path) {
  // An empty home means the main sign-in. It becomes no value at all, because an empty text would
  // set the folder variable to nothing.
  std::optional<std::string> folder = home.empty() ? std::nullopt : std::optional<std::string>(home);
  if (provider == "claude" || provider == "codex") {
    std::string program;
    {
      auto cfg = facts_of(state).config.lock();
      program = provider == "claude" ? cfg->settings.claude_path : cfg->settings.codex_path;
    }
    // Without a saved path the bare provider word is run, to be found through the given path.
    // Gemini's fallback further down is "agy", which is not its provider word.
    if (program.empty()) program = provider;
    return provider == "claude" ? claude_auth_status(state, program, path, folder)
                                : codex_auth_status(state, program, path, folder);
  }
  if (provider == "gemini") {
    std::string program = facts_of(state).config.lock()->settings.gemini_path;
    return agy_auth_status(state, program.empty() ? "agy" : program, path);
  }
  if (provider == "opencode") {
    std::string program = facts_of(state).config.lock()->settings.opencode_path;
    return opencode_auth_status(state, program.empty() ? "opencode" : program, path, openrouter_key(state));
  }
  // An unknown provider word is answered as signed out, not as an error.
  Json o = Json::object();
  o["logged_in"] = false;
  return o;
}

Json provider_status(app::AppState& state) {
  // Has to come before cli_path is read, so that the snapshot holds the refreshed path.
  runner::refresh_cli_path(state);
  StatusContext c;
  c.path = runner::cli_path(state);
  c.settings = facts_of(state).config.lock()->settings;
  c.limits = runner::list_limits(state);
  Json out = Json::object();
  for (std::string word : {"claude", "codex"}) {
    auto cli = resolve_cli(state, word, c);
    out[word] = cli ? provider_entry(state, word, *cli, c) : not_installed();
  }
  struct Other {
    std::string word;
    std::vector<std::string> candidates;
    std::string saved;
  };
  // Candidates are tried in the order they are added: the saved path, then for OpenCode its folder
  // under the home directory, then what the path search finds. The first whose --version succeeds
  // is used.
  std::vector<Other> others;
  {
    std::vector<std::string> g{c.settings.gemini_path};
    if (auto f = find_provider_cli("agy", c.path)) g.push_back(*f);
    others.push_back({"gemini", g, c.settings.gemini_path});
    std::vector<std::string> o{c.settings.opencode_path};
    if (std::string home = home_dir(); !home.empty()) o.push_back(home + "/.opencode/bin/opencode");
    if (auto f = find_provider_cli("opencode", c.path)) o.push_back(*f);
    others.push_back({"opencode", o, c.settings.opencode_path});
  }
  for (auto& o : others) {
    std::optional<Installed> used;
    for (auto& cand : o.candidates)
      if (auto version = working_version(state, cand, c.path)) {
        used = Installed{cand, std::move(*version)};
        break;
      }
    if (!used) {
      out[o.word] = not_installed();
      continue;
    }
    // Saving just on a change avoids writing the config on each status query.
    if (used->program != o.saved) {
      {
        auto cfg = facts_of(state).config.lock();
        (o.word == "gemini" ? cfg->settings.gemini_path : cfg->settings.opencode_path) = used->program;
      }
      app::persist_config(state);
    }
    out[o.word] = provider_entry(state, o.word, *used, c);
  }
  // The registry agents have no common program or sign-in, so one fixed account that counts as
  // signed in gives the page the same shape as for the other providers.
  Json acp = Json::object();
  acp["installed"] = !c.settings.acp_agents.empty();
  acp["path"] = "";
  acp["version"] = "";
  Json registry = Json::object();
  registry["id"] = "";
  registry["name"] = "ACP Registry";
  registry["active"] = true;
  registry["logged_in"] = true;
  acp["accounts"] = Json::array({registry});
  out["acp"] = acp;
  out["auto_failover"] = c.settings.auto_failover;
  return out;
}

// The name counts inside an "env_vars" array, as plain text or as the "name" of an object, at any
// depth. {"env_vars":["MOLVANE_PROBE"]} gives true, while {"env":{"MOLVANE_PROBE":"1"}} gives
// false.
bool mentions_probe_var(const Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "env_vars" && it->is_array())
        for (auto& e : *it) {
          if (e.is_string() && e.get<std::string>() == "MOLVANE_PROBE") return true;
          if (e.is_object() && e.contains("name") && e["name"].is_string() &&
              e["name"].get<std::string>() == "MOLVANE_PROBE")
            return true;
        }
      if (mentions_probe_var(*it)) return true;
    }
  } else if (v.is_array()) {
    for (auto& e : v)
      if (mentions_probe_var(e)) return true;
  }
  return false;
}

bool codex_accepts_env_vars(app::AppState& state, const std::string& program, std::string_view path) {
  // A replaced or updated program file gets a key of its own.
  std::string resolved = program;
  // A bare name is looked up on the path first, since stat needs the real file to read its change
  // time.
  if (program.find('/') == std::string::npos)
    if (auto f = find_cli(program, path, {})) resolved = *f;
  struct stat st{};
  std::string stamp = ::stat(resolved.c_str(), &st) == 0
                          ? std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec)
                          : "unknown";
  // The time goes in as seconds and nanoseconds, as in "codex|12.5". If stat fails, the key ends
  // in "unknown".
  std::string key = program + "|" + stamp;
  auto& t = tables_of(state);
  // The cache lock ends with this statement, so it is not held while Codex runs.
  if (auto cache = t.codex_probe.lock(); cache->count(key)) return cache->at(key);
  // The process id and a random UUID keep probes running at the same time apart. As CODEX_HOME,
  // this folder also keeps the user's own Codex configuration out of the probe.
  fs::path folder =
      fs::temp_directory_path() / ("molvane-codex-probe-" + std::to_string(::getpid()) + "-" + random_uuid());
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The two -c options describe a made-up server that has env_vars, and "mcp list" is asked to
  // print it back. Finding the name in that listing shows that the field was understood and kept.
  auto r = run_agent_cli(*facts_of(state).launcher, program,
                         {"-c", "mcp_servers.molvane_probe.command=\"molvane-probe\"", "-c",
                          "mcp_servers.molvane_probe.env_vars=[\"MOLVANE_PROBE\"]", "mcp", "list", "--json"},
                         path, ExtraVar{"CODEX_HOME", folder.string()});
  fs::remove_all(folder, ec);
  bool answer = false;
  if (r && r->ok) {
    auto at = r->text.find_first_of("[{");
    std::string_view text = r->text;
    // Skips any text printed before the JSON. Without a bracket nothing is cut, the scan finds no
    // end and the answer is false.
    if (at != std::string::npos) text.remove_prefix(at);
    // One value from the first bracket; whatever follows it is left unread.
    Json value;
    bool got = false;
    int depth = 0;
    bool in_string = false, escape = false;
    size_t stop = std::string_view::npos;
    // Depth counts both kinds of bracket, and those inside strings are passed over. For
    // [{"a":"]"}] tail, depth goes 1, 2, skips the quoted bracket, then 1 and 0, and the cut falls
    // just before " tail". Mismatched pairs are left to the parser to reject.
    for (size_t i = 0; i < text.size(); ++i) {
      char ch = text[i];
      if (in_string) {
        if (escape)
          escape = false;
        else if (ch == '\\')
          escape = true;
        else if (ch == '"')
          in_string = false;
        continue;
      }
      if (ch == '"') in_string = true;
      if (ch == '[' || ch == '{') ++depth;
      if (ch == ']' || ch == '}') {
        if (--depth == 0) {
          stop = i + 1;
          break;
        }
      }
    }
    if (stop != std::string_view::npos)
      if (auto parsed = parse_json(text.substr(0, stop))) {
        value = *parsed;
        got = true;
      }
    // A value that never closes or does not parse leaves got false, which counts as not accepted.
    answer = got && mentions_probe_var(value);
  }
  (*t.codex_probe.lock())[key] = answer;
  return answer;
}

}  // namespace molvane::providers
