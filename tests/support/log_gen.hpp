#pragma once
// Event logs of a busy project made fast, for the reports' tests and benchmarks: turns of the members
// one after another, spread evenly over a span of time, each a prompt, its status lines, texts, two
// tool calls and their output, a message and a usage record, as the desk writes them. What was
// written from a moment on is counted, so a test knows what every report should find.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace molvane::testing {

struct LogShape {
  std::string team = "p1";
  std::vector<std::string> members = {"m1", "m2"};
  uint64_t first_ts = 0;    // the first turn's time
  uint64_t last_ts = 0;     // the last turn's time
  uint64_t bytes = 0;       // turns are written until the file grew by at least this much
  size_t text_bytes = 400;  // each text and each tool's output
  uint64_t count_from = 0;  // what is counted: the records at or after this time
  uint64_t first_id = 1;
};

struct LogCounts {
  uint64_t bytes = 0;    // written
  uint64_t records = 0;  // counted, as the rest
  uint64_t turns = 0;    // usage records
  uint64_t input = 0;    // their tokens
  uint64_t output = 0;
  uint64_t audit_rows = 0;  // a row each in the audit: the prompt, the command, the file written, the message
  uint64_t edits = 0;       // edit tool calls
  uint64_t last_id = 0;
};

// Appends the turns to `file` (made when missing).
inline LogCounts append_generated_log(const std::filesystem::path& file, const LogShape& shape) {
  constexpr int records_per_turn = 10;
  const std::string pad(shape.text_bytes, 'x');
  LogCounts counts;
  std::string out;
  uint64_t id = shape.first_id;
  // One turn of member `who` at `ts` (its records a millisecond apart).
  auto turn = [&](uint64_t k, uint64_t ts, const std::string& who, const std::string& mate) {
    const std::string& team = shape.team;
    auto head = [&](int i, const char* kind) {
      fmt::format_to(std::back_inserter(out), R"({{"id":{},"ts":{},"team":"{}","agent":"{}","kind":"{}",)", id++,
                     ts + static_cast<uint64_t>(i), team, who, kind);
    };
    head(0, "prompt");
    fmt::format_to(std::back_inserter(out),
                   R"("text":"go on with part {}","data":{{"provider":"claude","model":"opus","from":["{}"]}}}})"
                   "\n",
                   k, mate);
    head(1, "status");
    out += R"("text":"","data":{"running":true}})"
           "\n";
    head(2, "text");
    fmt::format_to(std::back_inserter(out),
                   R"("text":"ตรวจแล้ว part {} {}","data":null}})"
                   "\n",
                   k, pad);
    head(3, "tool");
    fmt::format_to(
        std::back_inserter(out),
        R"("text":"Bash","data":{{"id":"t{}","input":"npm test -- part{}","args":{{"command":"npm test -- part{}"}}}}}})"
        "\n",
        k, k % 97, k % 97);
    head(4, "tool_result");
    fmt::format_to(std::back_inserter(out),
                   R"("text":"{}","data":{{"ok":true}}}})"
                   "\n",
                   pad);
    head(5, "tool");
    fmt::format_to(
        std::back_inserter(out),
        R"("text":"Edit","data":{{"id":"e{}","input":"src/part{}.ts","args":{{"file_path":"src/part{}.ts","old_string":"a","new_string":"b"}}}}}})"
        "\n",
        k, k % 31, k % 31);
    head(6, "tool_result");
    fmt::format_to(std::back_inserter(out),
                   R"("text":"{}","data":{{"ok":true}}}})"
                   "\n",
                   pad);
    head(7, "msg");
    fmt::format_to(std::back_inserter(out),
                   R"("text":"part {} is done","data":{{"to":"{}"}}}})"
                   "\n",
                   k, mate);
    head(8, "usage");
    fmt::format_to(
        std::back_inserter(out),
        R"("text":"","data":{{"turn":{{"input":{},"output":{},"cost":0.01,"ms":5000,"model":"opus","ai":"claude"}}}}}})"
        "\n",
        1000 + k % 500, 100 + k % 50);
    head(9, "status");
    out += R"("text":"","data":{"running":false}})"
           "\n";
    if (ts >= shape.count_from) {
      counts.records += records_per_turn;
      ++counts.turns;
      counts.input += 1000 + k % 500;
      counts.output += 100 + k % 50;
      counts.audit_rows += 4;
      ++counts.edits;
    }
  };
  // A first turn tells how big one is, and so how many make the size asked for.
  const auto& members = shape.members;
  turn(0, shape.first_ts, members[0], members[1 % members.size()]);
  const uint64_t turns = std::max<uint64_t>(1, (shape.bytes + out.size() - 1) / out.size());
  const uint64_t span = shape.last_ts > shape.first_ts ? shape.last_ts - shape.first_ts : 0;
  std::FILE* f = std::fopen(file.c_str(), "ab");
  if (!f) return counts;
  for (uint64_t k = 1; k < turns; ++k) {
    turn(k, shape.first_ts + (turns > 1 ? span * k / (turns - 1) : 0), members[k % members.size()],
         members[(k + 1) % members.size()]);
    if (out.size() >= (4u << 20)) {
      counts.bytes += std::fwrite(out.data(), 1, out.size(), f);
      out.clear();
    }
  }
  counts.bytes += std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
  counts.last_id = id - 1;
  return counts;
}

}  // namespace molvane::testing
