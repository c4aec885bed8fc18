/*
 * Collects model names from two kinds of source: programs asked with "models" and local servers
 * asked over loopback HTTP. The two program listings share a pattern: a fresh cached list is
 * returned at once, otherwise the program is run and its result stored, even when empty. The
 * server listings are not cached and ask again on each call. A source that fails gives an empty
 * list rather than an error, so callers can't tell "no models" from "not reachable".
 */
#include "providers/models.hpp"

#include "app/facts.hpp"
#include "core/loopback_http.hpp"
#include "core/text.hpp"
#include "providers/cli.hpp"
#include "providers/tables.hpp"
#include "runner/status.hpp"

namespace molvane::providers {

namespace {

std::vector<std::string> output_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (auto& l : split(text, '\n')) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  return lines;
}

}  // namespace

std::optional<std::string> openrouter_key(app::AppState& state) {
  auto key = facts_of(state).secrets.get("openrouter-key");
  if (!key || trim_unicode(*key).empty()) return std::nullopt;
  return key;
}

// The cache is not locked while the program runs, so two callers that both miss run it twice and
// the later one's list stays. The age is counted from the end of the run, as the clock is read
// again when storing.
std::vector<std::string> opencode_models(app::AppState& state, const std::string& program, std::string_view path,
                                         const std::optional<std::string>& key) {
  auto& t = tables_of(state);
  if (auto hit = fresh(t.opencode_models, facts_of(state).clock->monotonic_ms(), 900'000)) return *hit;
  std::optional<ExtraVar> extra;
  if (key) extra = ExtraVar{"OPENROUTER_API_KEY", *key};
  std::vector<std::string> names;
  // A run that failed or ended non-zero leaves `names` empty, so its error text is never taken for
  // model names.
  if (auto out = run_agent_cli(*facts_of(state).launcher, program, {"models"}, path, extra); out && out->ok)
    names = model_lines(out->text);
  *t.opencode_models.lock() = Cached<std::vector<std::string>>{facts_of(state).clock->monotonic_ms(), names};
  return names;
}

void forget_opencode_models(app::AppState& state) { tables_of(state).opencode_models.lock()->reset(); }

// "opencode/Big-Pickle" counts as free; "openrouter/x:free" does not, as the prefix has to match
// too.
bool is_free_model(std::string_view model) {
  std::string m = ascii_lower(model);
  return starts_with(m, "opencode/") &&
         (m.find("free") != std::string::npos || m.find("big-pickle") != std::string::npos);
}

std::string default_free_model(app::AppState& state) {
  // The config lock is let go at the end of this statement, so it is not held while the program is
  // run below.
  std::string program = facts_of(state).config.lock()->settings.opencode_path;
  if (program.empty()) program = "opencode";
  for (auto& name : opencode_models(state, program, runner::cli_path(state), openrouter_key(state)))
    if (is_free_model(name)) return name;
  return "opencode/big-pickle";
}

std::vector<std::pair<std::string, std::string>> agy_models(app::AppState& state, const std::string& program,
                                                            std::string_view path) {
  auto& t = tables_of(state);
  if (auto hit = fresh(t.agy_models, facts_of(state).clock->monotonic_ms(), 600'000)) return *hit;
  std::vector<std::pair<std::string, std::string>> pairs;
  if (auto out = run_agent_cli(*facts_of(state).launcher, program, {"models"}, path); out && out->ok) {
    for (auto& line : output_lines(out->text)) {
      // The first tab divides id from label: "m-1", a tab and "Model One" give ("m-1", "Model
      // One"). Lines without a tab are skipped, which matters because the text also holds the
      // program's error output. The label may be empty, the id may not.
      auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      std::string id(trim(std::string_view(line).substr(0, tab)));
      std::string label(trim(std::string_view(line).substr(tab + 1)));
      if (!id.empty() && id.find(' ') == std::string::npos) pairs.emplace_back(id, label);
    }
  }
  *t.agy_models.lock() =
      Cached<std::vector<std::pair<std::string, std::string>>>{facts_of(state).clock->monotonic_ms(), pairs};
  return pairs;
}

std::optional<Json> local_http_get(uint16_t port, std::string_view path) {
  using std::chrono::milliseconds;
  auto answer = loopback_exchange({
      .port = port,
      .target = std::string(path),
      .limits = {.connect = milliseconds(250), .send = milliseconds(800), .silence = milliseconds(800)},
  });
  // A cut answer is dropped whole, so a partial list never passes for the full one. The HTTP
  // status is not looked at: an error page with a JSON body is returned too, and the name readers
  // below find no list in it.
  if (!answer || !answer->head.complete || answer->cut) return std::nullopt;
  if (!is_valid_utf8(answer->head.text) || !is_valid_utf8(answer->body)) return std::nullopt;
  std::string_view body = answer->body;
  // Whatever follows the first blank line is cut off. The cut cannot fall inside a string of valid
  // JSON, where line breaks must be escaped.
  if (auto next = body.find("\r\n\r\n"); next != std::string_view::npos) body = body.substr(0, next);
  auto v = parse_json(body);
  if (!v) return std::nullopt;
  return *v;
}

std::vector<std::string> ollama_names(const std::optional<Json>& answer) {
  std::vector<std::string> out;
  // The key is tested before it is read, because reading a missing key of a const Json is
  // undefined. An entry of the wrong shape is skipped and the rest are kept.
  if (!answer || !answer->is_object() || !answer->contains("models") || !(*answer)["models"].is_array()) return out;
  for (auto& m : (*answer)["models"])
    if (m.is_object() && m.contains("name") && m["name"].is_string()) out.push_back(m["name"].get<std::string>());
  return out;
}

std::vector<std::string> lmstudio_ids(const std::optional<Json>& answer) {
  std::vector<std::string> out;
  if (!answer || !answer->is_object() || !answer->contains("data") || !(*answer)["data"].is_array()) return out;
  for (auto& m : (*answer)["data"])
    if (m.is_object() && m.contains("id") && m["id"].is_string()) {
      auto id = m["id"].get<std::string>();
      // Matches lower-case letters only: "text-embedding-x" is left out.
      if (id.find("embed") == std::string::npos) out.push_back(id);
    }
  return out;
}

std::vector<std::string> ollama_models() { return ollama_names(local_http_get(11434, "/api/tags")); }
std::vector<std::string> lmstudio_models() { return lmstudio_ids(local_http_get(1234, "/v1/models")); }

}  // namespace molvane::providers
