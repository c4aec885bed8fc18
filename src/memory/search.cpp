/*
 * Searches the event logs of several projects for events whose text holds every word of a query,
 * and holds the text helpers that recall shares. The command copies the project list out of the
 * config, then search_logs reads one log after another into a single list, sorts it by time and
 * cuts it. Each log line passes cheap text tests before it is parsed as JSON, and is then tested
 * again on its text field alone.
 */
#include "memory/search.hpp"

#include <algorithm>
#include <fstream>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "runner/log.hpp"

namespace molvane::memory {

// A run of white space yields no empty pieces, because a piece is stored just when it has
// characters.
std::vector<std::string> unicode_words(std::string_view text) {
  std::vector<std::string> out;
  std::u32string piece;
  for (char32_t c : utf8_decode(text)) {
    if (is_unicode_space(c)) {
      if (!piece.empty()) out.push_back(utf8_encode(piece));
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  // The last piece has no space behind it to close it.
  if (!piece.empty()) out.push_back(utf8_encode(piece));
  return out;
}

std::string lower_text(std::string_view text) { return unicode_lower(text).value_or(std::string(text)); }

// Counts code points, not bytes, so a character is not split. The early return is needed because
// substr throws when start lies past the end.
std::string char_slice(std::string_view text, size_t start, size_t count) {
  std::u32string chars = utf8_decode(text);
  if (start >= chars.size()) return {};
  return utf8_encode(std::u32string_view(chars).substr(start, count));
}

RecallWords::RecallWords(std::string_view query) : pieces_(unicode_words(query)) {}

std::optional<std::string> RecallWords::next() {
  while (at_ < pieces_.size()) {
    // The position moves on before the piece is judged, so a skipped piece is not looked at again
    // and the loop ends.
    std::u32string c = utf8_decode(pieces_[at_++]);
    size_t b = 0, e = c.size();
    while (b < e && !is_unicode_alnum(c[b])) ++b;
    while (e > b && !is_unicode_alnum(c[e - 1])) --e;
    // "(Don't!)" becomes "don't": marks inside a word stay. A piece made of marks alone leaves b
    // equal to e, gives an empty word and is skipped by the length test, as is "C++", which
    // shrinks to "c".
    std::string word = lower_text(utf8_encode(std::u32string_view(c).substr(b, e - b)));
    if (char_count(word) >= 2) return word;
  }
  return std::nullopt;
}

std::string sender_name(const std::vector<config::Agent>& members, std::string_view id) {
  if (id.empty() || id == "you") return tr("เจ้าของ", "the owner");
  if (const auto* m = config::find_member(members, id)) return m->name;
  return std::string(id);
}

namespace {

// These are compared with the raw line, so they rely on the log being written without a space
// after the colon.
constexpr std::string_view searched_kinds[] = {R"("kind":"user")", R"("kind":"text")", R"("kind":"msg")",
                                               R"("kind":"question")"};

// True for an empty word list, so callers must bring at least one word; search_logs makes sure of
// that.
bool contains_all(std::string_view text, const std::vector<std::string>& words) {
  return std::all_of(words.begin(), words.end(), [&](const std::string& w) { return text.find(w) != text.npos; });
}

// Accepting a value that is not an object lets calls be nested: for an event without "data",
// looking up "to" gives null.
Json field_or_null(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// With the first word at character 100, the slice starts at 40 and covers up to 200 characters.
// Runs of white space are then joined into single spaces, so the result fits one line and can be
// shorter.
std::string snippet(const std::string& text, const std::string& lower, const std::string& first_word) {
  size_t at = lower.find(first_word);
  size_t c = at == std::string::npos ? 0 : char_count(std::string_view(lower).substr(0, at));
  size_t start = c > 60 ? c - 60 : 0;
  std::string taken = join(unicode_words(char_slice(text, start, 200)), " ");
  return start > 0 ? "…" + taken : taken;
}

// Null or any other value that is not an unsigned number sorts as the oldest.
uint64_t sort_ts(const Json& hit) {
  const Json& ts = hit["ts"];
  return ts.is_number_unsigned() ? ts.get<uint64_t>() : 0;
}

void search_one_log(const fs::path& file, const std::string& team, const std::string& team_name,
                    const std::vector<std::string>& words, std::vector<Json>& hits) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    // The file is opened in binary mode, so a carriage return before the line break is still
    // there.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line that is not valid UTF-8 ends the reading of this log; the hits gathered before it
    // stay.
    if (!is_valid_utf8(line)) return;
    if (std::none_of(std::begin(searched_kinds), std::end(searched_kinds),
                     [&](std::string_view k) { return line.find(k) != std::string::npos; }))
      continue;
    // The whole line contains its text, keys and ids, so this test just rules lines out. The one
    // on the parsed text below decides.
    if (!contains_all(lower_text(line), words)) continue;
    auto event = parse_json(line);
    if (!event) continue;
    const std::string text = json_str(*event, "text");
    const std::string lower = lower_text(text);
    if (!contains_all(lower, words)) continue;
    hits.push_back(Json{{"team", team},
                        {"team_name", team_name},
                        {"id", field_or_null(*event, "id")},
                        {"ts", field_or_null(*event, "ts")},
                        {"agent", field_or_null(*event, "agent")},
                        {"kind", field_or_null(*event, "kind")},
                        {"to", field_or_null(field_or_null(*event, "data"), "to")},
                        {"snippet", snippet(text, lower, words.front())}});
  }
}

Result<Json> search_history(app::AppState& state, const app::Args& args) {
  const std::string query = TRY(args.text("query"));
  // 30 when no limit is given; 0 becomes 1 and 500 becomes 60.
  const uint64_t limit = std::clamp<uint64_t>(TRY(args.opt_integer<uint64_t>("limit")).value_or(30), 1, 60);
  // Ids and names are copied inside the block, so the config lock is released before any log is
  // read.
  std::vector<std::pair<std::string, std::string>> projects;
  {
    auto config = facts_of(state).config.lock();
    for (const auto& t : config->teams) projects.emplace_back(t.id, t.name);
  }
  Json out = Json::array();
  for (auto& hit : search_logs(facts_of(state).logs_dir, projects, query, limit)) out.push_back(std::move(hit));
  return out;
}

}  // namespace

std::vector<Json> search_logs(const fs::path& logs_dir,
                              const std::vector<std::pair<std::string, std::string>>& projects, std::string_view query,
                              size_t limit) {
  // The length counts the whole trimmed query, not each word: "a b" passes with three characters.
  // Passing also guarantees at least one word, which snippet needs for words.front().
  if (char_count(trim_unicode(query)) < 2) return {};
  std::vector<std::string> words;
  // Marks stay on the words here, unlike in RecallWords, so "build," is found just where the comma
  // follows.
  for (auto& piece : unicode_words(query)) words.push_back(lower_text(piece));
  std::vector<Json> hits;
  for (const auto& [id, name] : projects) {
    // A project id that is not a plain name has no log of its own.
    auto file = runner::log_path(logs_dir, id);
    if (file) search_one_log(*file, id, name, words, hits);
  }
  // Hits of all projects are sorted together before the cut, so the limit keeps the newest
  // overall. Equal times keep the order of the projects and of their logs.
  std::stable_sort(hits.begin(), hits.end(), [](const Json& a, const Json& b) { return sort_ts(a) > sort_ts(b); });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

std::vector<app::CommandRow> search_command_rows() {
  return {{"search_history", app::Mode::immediate, {"query", "limit"}, search_history}};
}

}  // namespace molvane::memory
