#include "reports/records.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "core/text.hpp"

namespace molvane::reports {

namespace {
const Json null_json = nullptr;
}

const Json& member_of(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return null_json;
  auto it = obj.find(key);
  return it == obj.end() ? null_json : *it;
}

bool has_key(const Json& obj, std::string_view key) { return obj.is_object() && obj.contains(key); }

std::string text_of(const Json& obj, std::string_view key) {
  const Json& v = member_of(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<uint64_t> opt_count_of(const Json& obj, std::string_view key) {
  const Json& v = member_of(obj, key);
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

uint64_t count_of(const Json& obj, std::string_view key) { return opt_count_of(obj, key).value_or(0); }

bool is_true(const Json& obj, std::string_view key) {
  const Json& v = member_of(obj, key);
  return v.is_boolean() && v.get<bool>();
}

bool usable_team_id(std::string_view team) {
  if (team.empty()) return false;
  if (team.find('/') != std::string_view::npos || team.find('\\') != std::string_view::npos) return false;
  if (team.find("..") != std::string_view::npos) return false;
  return team.find('\0') == std::string_view::npos;
}

std::filesystem::path log_path(const std::filesystem::path& logs_dir, std::string_view team) {
  return logs_dir / (std::string(team) + ".jsonl");
}

uint64_t clamp_now(int64_t ms) { return ms > 0 ? static_cast<uint64_t>(ms) : 0; }

UniqueFd open_log_file(const std::filesystem::path& file) {
  // Non-blocking, so a FIFO at the name never holds the reader; only a plain file is read.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return fd;
}

bool each_log_line(const std::filesystem::path& file, const std::function<bool(std::string_view)>& take) {
  UniqueFd fd = open_log_file(file);
  if (!fd) return false;
  std::string line;
  bool overlong = false;  // inside a line past the cap: its bytes are dropped up to its end
  bool go_on = true;
  auto emit = [&] {
    std::string_view text = line;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    go_on = is_valid_utf8(text) && take(text);
    line.clear();
  };
  char buf[8192];
  while (go_on) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (go_on && !chunk.empty()) {
      // A NUL never stands in a JSON line: a run of them is a hole a crash left, and what follows
      // it is a record of its own.
      const size_t end = chunk.find_first_of(std::string_view("\n\0", 2));
      const std::string_view piece = chunk.substr(0, end);
      if (!overlong && line.size() + piece.size() > longest_log_line) {
        overlong = true;
        line.clear();
      }
      if (!overlong) line.append(piece);
      if (end == std::string_view::npos) break;
      const bool feed = chunk[end] == '\n';
      chunk.remove_prefix(end);
      const size_t after = feed ? 1 : chunk.find_first_not_of('\0');
      chunk.remove_prefix(after == std::string_view::npos ? chunk.size() : after);
      if (overlong) {
        overlong = false;
        line.clear();
      } else if (feed || !line.empty()) {
        emit();
      }
    }
  }
  if (go_on && !overlong && !line.empty()) emit();
  return true;
}

std::optional<Json> parse_record(std::string_view line) {
  auto value = parse_json(line);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Json money(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace molvane::reports
