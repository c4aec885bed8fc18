#include "runner/slim.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

#include "core/files.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "runner/log.hpp"
#include "runner/services.hpp"

namespace molvane::runner {

using app::AppState;

std::string counts_to_json(const std::map<std::string, uint64_t>& counts) {
  Json j = Json::object();
  for (const auto& [name, count] : counts) j[name] = count;
  return dump_compact(j);
}

namespace {

constexpr std::string_view marker_name = "slim-v1.json";

std::map<std::string, uint64_t> read_marker(const fs::path& file) {
  std::map<std::string, uint64_t> out;
  auto text = read_file(file);
  if (!text) return out;
  auto parsed = parse_strict_json(*text);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& m : parsed->members) {
    const auto& v = m.value;
    if (v.kind != StrictNode::Kind::number || v.number != StrictNode::Number::unsigned_int) return {};
    out[m.key] = v.unsigned_value;
  }
  return out;
}

uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto s = fs::file_size(p, ec);
  return ec ? 0 : static_cast<uint64_t>(s);
}

struct File {
  std::FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
};

enum class Outcome { rewritten, unchanged };

// Rewrites one log into `tmp`; the caller holds the log lock.
Result<Outcome> slim_one(const fs::path& log, const fs::path& tmp, uint64_t& new_size) {
  char in_buf[8192];
  char out_buf[8192];
  File out{std::fopen(tmp.c_str(), "wbe")};
  if (!out.f) return fail(errno_text(errno));
  std::setvbuf(out.f, out_buf, _IOFBF, sizeof out_buf);
  File in{std::fopen(log.c_str(), "rbe")};
  if (!in.f) return fail(errno_text(errno));
  std::setvbuf(in.f, in_buf, _IOFBF, sizeof in_buf);

  std::map<std::string, std::pair<uint64_t, std::string>> last_full;  // member -> (id, text)
  bool changed = false;
  char* raw = nullptr;
  size_t cap = 0;
  struct Free {
    char*& p;
    ~Free() { std::free(p); }
  } free_raw{raw};
  for (;;) {
    errno = 0;
    ssize_t n = ::getline(&raw, &cap, in.f);
    if (n < 0) {
      if (std::ferror(in.f)) return fail(errno_text(errno ? errno : EIO));
      break;
    }
    std::string_view line(raw, static_cast<size_t>(n));
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
    std::optional<std::string> rewritten;
    if (line.find("\"kind\":\"prompt\"") != std::string_view::npos) {
      auto parsed = parse_json(line);
      if (parsed && parsed->is_object()) {
        Json& rec = *parsed;
        std::string agent = json_str(rec, "agent");
        Json* data = rec.contains("data") && rec["data"].is_object() ? &rec["data"] : nullptr;
        std::optional<std::string> system;
        if (data && data->contains("system") && (*data)["system"].is_string())
          system = (*data)["system"].get<std::string>();
        std::optional<uint64_t> id;
        if (rec.contains("id") && rec["id"].is_number_unsigned()) id = rec["id"].get<uint64_t>();
        if (system && id) {
          auto it = last_full.find(agent);
          if (it != last_full.end() && it->second.second == *system) {
            data->erase("system");
            (*data)["system_at"] = it->second.first;
            rewritten = dump_compact(rec);
            changed = true;
          } else {
            last_full[agent] = {*id, std::move(*system)};
          }
        }
      }
    }
    std::string_view written = rewritten ? std::string_view(*rewritten) : line;
    if (std::fwrite(written.data(), 1, written.size(), out.f) != written.size() || std::fputc('\n', out.f) == EOF)
      return fail(errno_text(errno ? errno : EIO));
  }
  if (std::fflush(out.f) != 0 || ::fsync(::fileno(out.f)) != 0) return fail(errno_text(errno));
  std::fclose(out.f);
  out.f = nullptr;
  if (!changed) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return Outcome::unchanged;
  }
  if (std::rename(tmp.c_str(), log.c_str()) != 0) return fail(errno_text(errno));
  std::error_code ec;
  auto s = fs::file_size(log, ec);
  if (ec) return fail(ec.message());
  new_size = static_cast<uint64_t>(s);
  return Outcome::rewritten;
}

}  // namespace

void slim_logs_pass(AppState& state) {
  const fs::path marker_file = state.logs_dir / marker_name;
  auto done = read_marker(marker_file);
  std::error_code ec;
  fs::directory_iterator it(state.logs_dir, ec);
  if (ec) return;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const auto& path : entries) {
    std::string file_name = to_valid_utf8(path.filename().native());
    if (file_name.ends_with(".jsonl.slim")) {
      std::error_code rm;
      fs::remove(path, rm);
      continue;
    }
    if (!file_name.ends_with(".jsonl")) continue;
    std::string name = file_name.substr(0, file_name.size() - 6);
    if (done.contains(name) || state.closing.load()) continue;

    fs::path tmp = path;
    tmp += ".slim";
    uint64_t old_size = 0;
    uint64_t new_size = 0;
    Result<Outcome> outcome = fail("");
    {
      std::lock_guard g(state.log_lock);
      std::error_code sz;
      auto s = fs::file_size(path, sz);
      if (sz) {
        outcome = fail(sz.message());
      } else {
        old_size = static_cast<uint64_t>(s);
        outcome = slim_one(path, tmp, new_size);
      }
    }
    if (!outcome) {
      std::fputs(fmt::format("log {}: not rewritten ({})\n", name, outcome.error()).c_str(), stderr);
      continue;
    }
    if (*outcome == Outcome::rewritten) {
      std::fputs(fmt::format("log {}: {} → {} bytes\n", name, old_size, new_size).c_str(), stderr);
      forget_logged_prompts(state, name);
    }
    done[name] = size_or_zero(path);
    (void)write_file_atomic(marker_file, counts_to_json(done));
  }
}

void slim_logs(std::shared_ptr<AppState> state, std::stop_token stop) {
  if (!state->clock->wait_ms(20000, stop)) return;
  slim_logs_pass(*state);
}

bool start_slim_logs(const std::shared_ptr<AppState>& state) {
  auto started =
      start_thread(*state, ThreadKind::slim_logs, [state](std::stop_token stop) { slim_logs(state, std::move(stop)); });
  return started.has_value();
}

}  // namespace molvane::runner
