#include "runner/slim.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "runner/log.hpp"
#include "runner/seams.hpp"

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

// The copy of one log under way: the source, the slimmed copy and what the lines seen so far set.
struct Slimming {
  File in;
  File out;
  char in_buf[65536];
  char out_buf[65536];
  std::map<std::string, std::pair<uint64_t, std::string>> last_full;  // member -> (id, text)
  bool changed = false;
  uint64_t done_to = 0;  // source offset after the last line copied
};

// Copies the source's lines from `done_to` on into the copy, the repeated texts made references.
// A last line without its line feed may still be being written: it is left for a later call
// unless `to_end` (the caller holds the log's lock, so no append is half-way).
Result<void> copy_lines(Slimming& s, bool to_end) {
  if (::fseeko(s.in.f, static_cast<off_t>(s.done_to), SEEK_SET) != 0) return fail(errno_text(errno));
  char* raw = nullptr;
  size_t cap = 0;
  struct Free {
    char*& p;
    ~Free() { std::free(p); }
  } free_raw{raw};
  for (;;) {
    errno = 0;
    ssize_t n = ::getline(&raw, &cap, s.in.f);
    if (n < 0) {
      if (std::ferror(s.in.f)) return fail(errno_text(errno ? errno : EIO));
      break;
    }
    std::string_view line(raw, static_cast<size_t>(n));
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    } else if (!to_end) {
      break;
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
          auto it = s.last_full.find(agent);
          if (it != s.last_full.end() && it->second.second == *system) {
            data->erase("system");
            (*data)["system_at"] = it->second.first;
            rewritten = dump_compact(rec);
            s.changed = true;
          } else {
            s.last_full[agent] = {*id, std::move(*system)};
          }
        }
      }
    }
    std::string_view written = rewritten ? std::string_view(*rewritten) : line;
    if (std::fwrite(written.data(), 1, written.size(), s.out.f) != written.size() || std::fputc('\n', s.out.f) == EOF)
      return fail(errno_text(errno ? errno : EIO));
    s.done_to += static_cast<uint64_t>(n);
  }
  return ok();
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Rewrites one log through `tmp`. The copy and its flush to disk run without the log's lock, so
// the project keeps logging meanwhile; the lock is held only to copy what was appended since and
// to put the copy in place. `old_size` is the log's size at that moment.
Result<Outcome> slim_one(AppState& state, const std::string& name, const fs::path& log, const fs::path& tmp,
                         uint64_t& old_size, uint64_t& new_size) {
  auto s = std::make_unique<Slimming>();
  s->out.f = std::fopen(tmp.c_str(), "wbe");
  if (!s->out.f) return fail(errno_text(errno));
  std::setvbuf(s->out.f, s->out_buf, _IOFBF, sizeof s->out_buf);
  // Without a wait: a FIFO by the name would hold the pass, and the desk's close, until a writer came.
  const int in_fd = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in_fd < 0) return fail(errno_text(errno));
  s->in.f = ::fdopen(in_fd, "rb");
  if (!s->in.f) {
    const int err = errno;
    ::close(in_fd);
    return fail(errno_text(err));
  }
  std::setvbuf(s->in.f, s->in_buf, _IOFBF, sizeof s->in_buf);
  struct stat source{};
  if (::fstat(::fileno(s->in.f), &source) != 0) return fail(errno_text(errno));
  if (!S_ISREG(source.st_mode)) return fail(errno_text(EINVAL));

  // Twice without the lock: the second pass takes up most of what was logged during the first.
  for (int pass = 0; pass < 2; ++pass) {
    TRY(copy_lines(*s, false));
    if (std::fflush(s->out.f) != 0 || ::fsync(::fileno(s->out.f)) != 0) return fail(errno_text(errno));
  }

  auto file = log_file_of(state, name);
  {
    // lock-scope: the log's lock, so no append lands between the last copy and the swap.
    MutexLock g(file->lock);
    write_held_lines(state, *file, name);
    struct stat now{};
    if (::stat(log.c_str(), &now) != 0) return fail(errno_text(errno));
    // Cleared (or replaced) while it was copied: the copy is of a log that is gone.
    if (!same_file(now, source) || static_cast<uint64_t>(now.st_size) < s->done_to)
      return fail("the log was replaced while it was slimmed");
    TRY(copy_lines(*s, true));
    if (std::fflush(s->out.f) != 0) return fail(errno_text(errno));
    old_size = s->done_to;
    if (!s->changed) return Outcome::unchanged;
    if (std::rename(tmp.c_str(), log.c_str()) != 0) return fail(errno_text(errno));
  }
  // What came in under the lock reaches the disk after it is let go.
  if (::fsync(::fileno(s->out.f)) != 0) return fail(errno_text(errno));
  struct stat after{};
  if (::fstat(::fileno(s->out.f), &after) != 0) return fail(errno_text(errno));
  new_size = static_cast<uint64_t>(after.st_size);
  return Outcome::rewritten;
}

}  // namespace

void slim_logs_pass(AppState& state) {
  const fs::path marker_file = facts_of(state).logs_dir / marker_name;
  auto done = read_marker(marker_file);
  std::error_code ec;
  fs::directory_iterator it(facts_of(state).logs_dir, ec);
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
    if (done.contains(name) || facts_of(state).closing.load()) continue;

    fs::path tmp = path;
    tmp += ".slim";
    uint64_t old_size = 0;
    uint64_t new_size = 0;
    Result<Outcome> outcome = slim_one(state, name, path, tmp, old_size, new_size);
    if (!outcome || *outcome == Outcome::unchanged) {
      std::error_code rm;
      fs::remove(tmp, rm);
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
    log_failed_write(marker_file.filename().string(), write_file_atomic(marker_file, counts_to_json(done)));
  }
}

void slim_logs(std::shared_ptr<AppState> state, std::stop_token stop) {
  if (!facts_of(*state).clock->wait_ms(20000, stop)) return;
  slim_logs_pass(*state);
}

bool start_slim_logs(const std::shared_ptr<AppState>& state) {
  auto started =
      start_thread(*state, ThreadKind::slim_logs, [state](std::stop_token stop) { slim_logs(state, std::move(stop)); });
  return started.has_value();
}

}  // namespace molvane::runner
