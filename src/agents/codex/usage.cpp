#include "agents/codex/usage.hpp"

#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/json.hpp"

namespace molvane::agents {

namespace {

// A table of another shape (any value not [text, count, count]) is no table at all.
std::map<std::string, CodexThreadTotals> read_usage_file(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return {};
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return {};
  std::map<std::string, CodexThreadTotals> out;
  for (const auto& [key, value] : doc->items()) {
    if (!value.is_array() || value.size() != 3 || !value[0].is_string() || !value[1].is_number_unsigned() ||
        !value[2].is_number_unsigned())
      return {};
    out[key] = {value[0].get<std::string>(), value[1].get<uint64_t>(), value[2].get<uint64_t>()};
  }
  return out;
}

}  // namespace

TurnTokens record_codex_usage(CodexUsageBook& book, const std::filesystem::path& data_dir, std::string_view key,
                              std::string_view thread, uint64_t input, uint64_t output) {
  const std::filesystem::path run = data_dir / "run";
  const std::filesystem::path file = run / "codex-usage.json";
  TurnTokens answer{input, output};
  {
    MutexLock guard(book.lock);
    if (!book.loaded) {
      book.threads = read_usage_file(file);
      book.loaded = true;
    }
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
      for (const auto& [k, t] : book.threads) doc[k] = Json::array({t.thread, t.input, t.output});
    }
    std::error_code ec;
    std::filesystem::create_directories(run, ec);
    // Whole file through a .tmp: a torn table would count whole thread totals again.
    log_failed_write("codex-usage.json", write_file_atomic(file, dump_compact(doc)));
  });
  return answer;
}

}  // namespace molvane::agents
