#include "agents/codex/usage.hpp"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/json.hpp"

namespace molvane::agents {

namespace {

// A table of another shape (any value not [text, count, count]) is no table at all.
std::optional<std::map<std::string, CodexThreadTotals>> usage_table_of(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::map<std::string, CodexThreadTotals> out;
  for (const auto& [key, value] : doc->items()) {
    if (!value.is_array() || value.size() != 3 || !value[0].is_string() || !value[1].is_number_unsigned() ||
        !value[2].is_number_unsigned())
      return std::nullopt;
    out[key] = {value[0].get<std::string>(), value[1].get<uint64_t>(), value[2].get<uint64_t>()};
  }
  return out;
}

// Under the book's lock: the file read once. One that is there and does not read is tried again at
// the next turn and never written over meanwhile: taken for empty, the save would drop every
// member's totals and their next turns would count whole threads again.
void load_usage(CodexUsageBook& book, const std::filesystem::path& file) REQUIRES(book.lock) {
  if (book.loaded) return;
  auto text = read_store_file(file);
  if (!text) {
    if (!book.unread)
      std::fputs(
          fmt::format("codex-usage.json could not be read ({}); it is not written over until it reads\n", text.error())
              .c_str(),
          stderr);
    book.unread = true;
    return;
  }
  book.loaded = true;
  book.unread = false;
  if (!*text) return;
  auto table = usage_table_of(**text);
  if (!table) return;  // misshapen: the first save keeps it aside
  // Totals seen while the file did not read are newer than the file's.
  for (auto& [k, t] : book.threads) (*table)[k] = std::move(t);
  book.threads = std::move(*table);
}

}  // namespace

TurnTokens record_codex_usage(CodexUsageBook& book, const std::filesystem::path& data_dir, std::string_view key,
                              std::string_view thread, uint64_t input, uint64_t output) {
  const std::filesystem::path run = data_dir / "run";
  const std::filesystem::path file = run / "codex-usage.json";
  TurnTokens answer{input, output};
  {
    MutexLock guard(book.lock);
    load_usage(book, file);
    auto it = book.threads.find(std::string(key));
    if (it != book.threads.end() && it->second.thread == thread && input >= it->second.input &&
        output >= it->second.output)
      answer = {input - it->second.input, output - it->second.output};
    book.threads[std::string(key)] = {std::string(thread), input, output};
  }
  save_newest(book.saves, [&] {
    Json doc = Json::object();
    {
      MutexLock guard(book.lock);
      load_usage(book, file);
      if (!book.loaded) return;  // said once as the read failed
      for (const auto& [k, t] : book.threads) doc[k] = Json::array({t.thread, t.input, t.output});
    }
    std::error_code ec;
    std::filesystem::create_directories(run, ec);
    // Whole file through a .tmp: a torn table would count whole thread totals again. A misshapen
    // one is kept aside first.
    log_failed_write(
        "codex-usage.json",
        replace_document(
            file, dump_compact(doc), [](std::string_view text) { return usage_table_of(text).has_value(); }, now_ms()));
  });
  return answer;
}

}  // namespace molvane::agents
