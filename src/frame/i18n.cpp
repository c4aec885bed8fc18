/*
 * Holds the current interface language and picks the text to show in it. apply_lang stores a code
 * under the writer lock; tr takes a copy of it under the reader lock, returns the Thai or English
 * argument directly, and for other codes looks the English text up in a table parsed from the
 * embedded files. Tables are parsed on first use and then kept. Separately, resolve_lang turns a
 * setting or the system locale into a code, without changing the current one.
 */
#include "frame/i18n.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "core/embed.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/thread_safety.hpp"

MOLVANE_DECLARE_EMBED(i18n)

namespace molvane {

namespace {

// English text -> translation. A kept table never changes, so lookups need no lock.
using Table = std::unordered_map<std::string, std::string>;

struct LangState {
  SharedMutex lock;
  std::string_view code GUARDED_BY(lock) = lang_codes[0];  // always one of lang_codes
};

LangState& lang_state() {
  static LangState s;
  return s;
}

struct TableCache {
  Mutex lock;
  // The keys are views, so a code passed in must live as long as the cache; those from read_code
  // point to constants. The tables sit behind pointers, so their addresses hold when the map
  // grows.
  std::unordered_map<std::string_view, std::unique_ptr<const Table>> tables GUARDED_BY(lock);
};

TableCache& table_cache() {
  static TableCache c;
  return c;
}

// The table's text parsed as an object of texts; anything else gives an empty table.
std::unique_ptr<const Table> parse_table(std::string_view text) {
  auto table = std::make_unique<Table>();
  auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return table;
  for (const auto& [key, value] : doc->items()) {
    if (!value.is_string()) {
      // One value that is not a text discards the entries already read, so a table is used whole
      // or not at all.
      table->clear();
      return table;
    }
    table->emplace(key, value.get<std::string>());
  }
  return table;
}

// The kept table of `code`, parsed on first use; null when the code has no table.
const Table* table_for(std::string_view code) {
  auto& cache = table_cache();
  // Held through the parsing, so threads asking for the same new table parse it once. The returned
  // pointer stays good after the unlock because entries are never removed or replaced.
  MutexLock guard(cache.lock);
  auto it = cache.tables.find(code);
  if (it != cache.tables.end()) return it->second.get();
  auto text = embedded_file(embedded::i18n(), std::string(code) + ".json");
  if (!text) return nullptr;
  auto [pos, added] = cache.tables.emplace(code, parse_table(*text));
  return pos->second.get();
}

std::string_view read_code() {
  auto& s = lang_state();
  ReaderLock guard(s.lock);
  return s.code;
}

std::string_view env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

bool is_lang_code(std::string_view text) {
  return std::find(lang_codes.begin(), lang_codes.end(), text) != lang_codes.end();
}

std::string tr(std::string_view thai, std::string_view english) {
  std::string_view code = read_code();
  if (code == "th") return std::string(thai);
  if (code == "en") return std::string(english);
  const Table* table = table_for(code);
  if (table) {
    auto it = table->find(std::string(english));
    // An empty translation counts as missing and falls through to the English text.
    if (it != table->end() && !it->second.empty()) return it->second;
  }
  return std::string(english);
}

bool not_thai() { return read_code() != "th"; }

std::string current_lang() { return std::string(read_code()); }

void apply_lang(std::string_view text) {
  auto it = std::find(lang_codes.begin(), lang_codes.end(), text);
  // Takes the view from the constant list, not from `text`, whose characters may be gone after the
  // call.
  std::string_view code = it != lang_codes.end() ? *it : std::string_view("en");
  auto& s = lang_state();
  WriterLock guard(s.lock);
  s.code = code;
}

std::string system_ui_culture() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string_view value = trim(env_text(name));
    // The encoding is cut off for the test only: "C.UTF-8" gives "C" and is passed over, while
    // "de_DE.UTF-8" is returned in full.
    std::string_view base = value.substr(0, value.find('.'));
    if (value.empty() || base == "C" || base == "POSIX") continue;
    return std::string(value);
  }
  return "";
}

std::string lang_from_culture(std::string_view culture) {
  std::string norm = ascii_lower(culture.substr(0, culture.find('.')));
  std::replace(norm.begin(), norm.end(), '_', '-');
  if (norm.empty()) return "en";
  // Chinese is settled by script or region before the general match: "zh_TW.UTF-8" becomes "zh-tw"
  // and gives zh-Hant, "zh_CN" gives zh-Hans.
  if (starts_with(norm, "zh")) {
    for (std::string_view mark : {"hant", "-tw", "-hk", "-mo"})
      if (norm.find(mark) != std::string::npos) return "zh-Hant";
    return "zh-Hans";
  }
  std::string primary = norm.substr(0, norm.find('-'));
  if (char_count(primary) == 2) {
    // Maps a bare language to the spelling in the list, in lower case: "pt_PT" has primary "pt",
    // becomes "pt-br" and so finds pt-BR.
    if (primary == "pt")
      primary = "pt-br";
    else if (primary == "tl")
      primary = "fil";
    else if (primary == "iw")
      primary = "he";
    else if (primary == "in")
      primary = "id";
  }
  // The full text is tried before the primary part, and the code is returned in the list's own
  // spelling, since codes are compared exactly elsewhere.
  for (std::string_view code : lang_codes)
    if (ascii_lower(code) == norm) return std::string(code);
  for (std::string_view code : lang_codes)
    if (ascii_lower(code) == primary) return std::string(code);
  return "en";
}

std::string resolve_lang(std::string_view text) {
  if (is_lang_code(text)) return std::string(text);
  return lang_from_culture(system_ui_culture());
}

}  // namespace molvane
