/*
 * Answers a recall query from two sources, the project's event log and its active knowledge
 * entries. The query is split into lower-case words, and both collectors append finished lines
 * with a score and a time to one shared list, which is then ranked, cut to the limit and joined.
 * One matching word is enough for a hit; more matching words raise the score. Matching runs on
 * lower-cased copies, while the lines shown are cut from the text as written.
 */
#include "memory/recall.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "memory/knowledge.hpp"
#include "memory/search.hpp"
#include "runner/log.hpp"

namespace molvane::memory {

namespace {

// The line is ready to show; score and time serve the ordering alone.
struct Hit {
  std::string line;
  unsigned score = 0;
  uint64_t time = 0;
};

// Counts how many list entries occur in the text, each at most once however often it appears
// there. It matches parts of words, so "art" is found in "start". Both sides must be lower-cased
// already.
unsigned words_in(std::string_view lower, const std::vector<std::string>& words) {
  return static_cast<unsigned>(
      std::count_if(words.begin(), words.end(), [&](const std::string& w) { return lower.find(w) != lower.npos; }));
}

// Turns milliseconds into local time. An empty string comes back when the seconds do not fit
// time_t or cannot be converted; the range test stands first, so localtime_r does not see a value
// that was cut by the cast.
std::string local_minute(uint64_t ts) {
  const auto secs = static_cast<std::time_t>(ts / 1000);
  std::tm tm{};
  if (ts / 1000 > static_cast<uint64_t>(std::numeric_limits<std::time_t>::max()) || !localtime_r(&secs, &tm)) return {};
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm) == 0) return {};
  return buf;
}

// Up to 260 characters around the first match, counted on the lower-cased text; a start past the
// end of the text as written gives an empty excerpt.
std::string excerpt(const std::string& text, const std::string& lower, const std::vector<std::string>& words) {
  // npos is the largest size_t, so std::min passes over words that were not found and keeps the
  // earliest match.
  size_t first = std::string::npos;
  for (const auto& w : words) first = std::min(first, lower.find(w));
  // find gives a byte offset, but the slice counts characters. With the match at character 100,
  // start is 14 and characters 14 to 273 are taken, with "…" in front, and another behind if the
  // text has more than 274. With the match at 50 the excerpt begins at 0 without a leading mark.
  const size_t p = first == std::string::npos ? 0 : char_count(std::string_view(lower).substr(0, first));
  const size_t start = p > 86 ? p - 86 : 0;
  std::string out = replace_all(char_slice(text, start, 260), "\n", " ");
  if (p > 86) out = "…" + out;
  if (char_count(text) > start + 260) out += "…";
  return out;
}

// For "user" events the agent field names the recipient, as the owner is the sender; for the other
// kinds it names the sender.
std::string author(const config::Team& team, const Json& event, std::string_view kind) {
  const std::string agent = json_str(event, "agent");
  const auto& members = team.agents;
  if (kind == "user") return fmt::format("{} → {}", sender_name(members, "you"), sender_name(members, agent));
  if (kind == "question") return fmt::format("{} {}", sender_name(members, agent), tr("ถามเจ้าของ", "asked the owner"));
  if (kind == "msg") {
    const Json data = event.contains("data") ? event["data"] : Json();
    // A message without "to" leaves the place after the arrow empty. Passing an empty id to
    // sender_name would name the owner instead.
    const auto to = json_opt_str(data, "to");
    return fmt::format("{} → {}", sender_name(members, agent), to ? sender_name(members, *to) : std::string());
  }
  return sender_name(members, agent);
}

// Reads the log line by line; a team without a log path or a file that cannot be opened just adds
// no hits.
void log_hits(const fs::path& logs_dir, const config::Team& team, const std::vector<std::string>& words,
              std::vector<Hit>& hits) {
  auto file = runner::log_path(logs_dir, team.id);
  if (!file) return;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return;
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string line = to_valid_utf8(raw);
    // A coarse test on the whole line spares parsing most misses. It can also match a key or an
    // id, so the text field is scored by itself further down.
    if (words_in(lower_text(line), words) == 0) continue;
    auto event = parse_json(line);
    if (!event || !event->is_object()) continue;
    const std::string kind = json_str(*event, "kind");
    if (kind != "user" && kind != "text" && kind != "msg" && kind != "question") continue;
    const std::string text = json_str(*event, "text");
    const std::string lower = lower_text(text);
    const unsigned score = words_in(lower, words);
    if (score == 0) continue;
    // A time that is missing or not an unsigned number counts as 0 and so ranks last among hits of
    // equal score.
    const Json& ts = (*event)["ts"];
    const uint64_t time = ts.is_number_unsigned() ? ts.get<uint64_t>() : 0;
    hits.push_back(
        {fmt::format("- {} · {}: {}", local_minute(time), author(team, *event, kind), excerpt(text, lower, words)),
         score, time});
  }
}

// Title and text are searched as one string, so words spread over both add up. The doubled score
// puts an entry with one matching word level with a log event matching two.
void knowledge_hits(const config::Team& team, const std::vector<std::string>& words, std::vector<Hit>& hits) {
  for (const auto& it : load_knowledge(team.cwd).items) {
    if (it.state != "active") continue;
    const std::string searched = it.title.empty() ? it.text : it.title + " " + it.text;
    const unsigned count = words_in(lower_text(searched), words);
    if (count == 0) continue;
    hits.push_back(
        {fmt::format("- {} [{}] {}", entry_label(it.id), it.kind.empty() ? tr("ความจำ", "knowledge") : it.kind,
                     cut_chars(replace_all(searched, "\n", " "), 260)),
         count * 2, it.ts});
  }
}

}  // namespace

// Dropping neighbours keeps a repeated word from scoring twice: "Build build test" gives build and
// test. In "build test build" all three stay, and build counts twice.
std::vector<std::string> recall_words(std::string_view query) {
  std::vector<std::string> out;
  RecallWords words(query);
  while (auto w = words.next())
    if (out.empty() || out.back() != *w) out.push_back(std::move(*w));
  return out;
}

Result<std::string> serve_recall(app::AppState& state, std::string_view team, const Json& body) {
  const config::Team record = TRY(config::find_team(facts_of(state).config, team));
  size_t limit = 8;
  // A negative number, or one with a fraction or an exponent, counts as no limit given.
  if (body.is_object() && body.contains("limit") && body["limit"].is_number_integer() && body["limit"] >= 0)
    limit = static_cast<size_t>(std::clamp<uint64_t>(body["limit"].get<uint64_t>(), 1, 20));
  const auto words = recall_words(json_str(body, "query"));
  // This is a normal answer rather than a failure, so the member reads it as the tool's reply.
  if (words.empty()) return tr("ระบุคำที่ต้องการค้น (query) อย่างน้อยหนึ่งคำ", "Give at least one word to look for (query)");

  std::vector<Hit> hits;
  log_hits(facts_of(state).logs_dir, record, words, hits);
  knowledge_hits(record, words, hits);
  if (hits.empty())
    return not_thai() ? fmt::format("Nothing in this project's history or knowledge mentions: {}", join(words, ", "))
                      : fmt::format("ไม่พบคำว่า {} ในประวัติหรือความจำของโปรเจกต์นี้", join(words, ", "));
  // More matching words win over a newer date, and the date breaks ties. Sorting comes before the
  // limit, so the lines cut off are the lowest ranked ones.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.score != b.score ? a.score > b.score : a.time > b.time; });
  std::vector<std::string> lines;
  for (size_t i = 0; i < hits.size() && i < limit; ++i) lines.push_back(hits[i].line);
  // With 12 hits and a limit of 8, the last line says that 4 more exist.
  if (hits.size() > limit)
    lines.push_back(not_thai() ? fmt::format("({} more: narrow the words to find them)", hits.size() - limit)
                               : fmt::format("(อีก {} รายการ: ระบุคำให้แคบลงเพื่อหา)", hits.size() - limit));
  return join(lines, "\n");
}

}  // namespace molvane::memory
