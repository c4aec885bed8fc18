#include "reports/logread.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "reports/records.hpp"

namespace molvane::reports {

namespace {

// Calls `take` with each line, a "\r" before its "\n" removed.
template <typename F>
void each_line(std::string_view text, F&& take) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    take(line);
    at = end + 1;
  }
}

bool bulky(std::string_view line) {
  return line.find(R"("kind":"tool_result")") != std::string_view::npos ||
         line.find(R"("kind":"text")") != std::string_view::npos ||
         line.find(R"("kind":"thinking")") != std::string_view::npos ||
         line.find(R"("kind":"preview")") != std::string_view::npos;
}

// The bytes from `start` to the end of the file as it is now; a log cut shorter meanwhile gives less.
std::optional<std::string> read_from(int fd, uint64_t start, uint64_t length) {
  std::string bytes;
  bytes.reserve(length > start ? length - start : 0);
  char buf[1 << 16];
  auto at = static_cast<off_t>(start);
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace

std::vector<Json> read_log_since(const std::filesystem::path& log_file, uint64_t since) {
  const UniqueFd in = open_log_file(log_file);
  if (!in) return {};
  struct stat st{};
  const uint64_t length = ::fstat(in.get(), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  uint64_t window = first_window_bytes;
  std::string text;
  for (;;) {
    const bool partial = length > 0 && window < length;
    // One window in memory at a time: a 512 MiB one must not stand beside copies of itself.
    text = std::string();
    {
      auto bytes = read_from(in.get(), partial ? length - window : 0, length);
      if (!bytes) return {};
      text = to_valid_utf8(*bytes);
    }
    if (partial) {
      const size_t cut = text.find('\n');
      text.erase(0, cut == std::string::npos ? text.size() : cut + 1);
    }
    // Windows of 8, 32, 128 and 512 MiB; the widest is read with whatever it holds.
    if (!partial || window >= widest_window_bytes) break;
    uint64_t first_ts = 0;
    bool found = false;
    each_line(text, [&](std::string_view line) {
      if (found) return;
      if (auto value = parse_record(line)) {
        found = true;
        first_ts = count_of(*value, "ts");
      }
    });
    if (since >= first_ts) break;
    window *= 4;
  }
  std::vector<Json> out;
  each_line(text, [&](std::string_view line) {
    if (bulky(line)) return;
    auto value = parse_record(line);
    if (!value) return;
    if (count_of(*value, "ts") >= since) out.push_back(std::move(*value));
  });
  return out;
}

}  // namespace molvane::reports
