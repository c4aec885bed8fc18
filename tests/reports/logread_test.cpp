// The period reader: the window at the end of the log, its widening and narrowing, and the lines it
// leaves out; and what every log reader does with a log that is not a plain file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <future>

#include "core/files.hpp"
#include "reports/audit.hpp"
#include "reports/insights.hpp"
#include "reports/logread.hpp"
#include "reports/records.hpp"
#include "reports/reports_fixture.hpp"
#include "reports/usage_reports.hpp"
#include "support/app_fixture.hpp"

namespace molvane::reports {
namespace {

namespace fs = std::filesystem;

class LogReadTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = app::testing::make_temp_dir("molvane-logread"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path write(const std::string& text) {
    fs::path p = dir / "p1.jsonl";
    EXPECT_TRUE(write_file_atomic(p, text));
    return p;
  }
  // Records of about 1 KiB, ts from `first_ts` up by one, until the text holds `bytes`.
  static std::string filler(uint64_t first_ts, uint64_t bytes, uint64_t* last_ts = nullptr) {
    std::string text;
    const std::string pad(1000, 'x');
    uint64_t ts = first_ts;
    while (text.size() < bytes)
      text += fmt::format(R"({{"ts":{},"kind":"msg","text":"{}"}})"
                          "\n",
                          ts++, pad);
    if (last_ts) *last_ts = ts - 1;
    return text;
  }
  // The records of the period, gathered.
  static std::vector<Json> read_log_since(const fs::path& file, uint64_t since) {
    std::vector<Json> out;
    EXPECT_TRUE(PeriodLog(file, since).each([&](const Json& r) {
      out.push_back(r);
      return true;
    }));
    return out;
  }
  static std::vector<uint64_t> stamps(const std::vector<Json>& records) {
    std::vector<uint64_t> out;
    for (const auto& r : records) out.push_back(r.value("ts", uint64_t{0}));
    return out;
  }
  fs::path dir;
};

TEST_F(LogReadTest, SmallLogIsReadWholeWithItsRules) {
  EXPECT_TRUE(read_log_since(dir / "missing.jsonl", 0).empty());
  const auto p = write(
      "{\"ts\":10,\"kind\":\"msg\"}\n"
      "{\"ts\":9,\"kind\":\"msg\"}\r\n"
      "{\"kind\":\"msg\"}\n"
      "{\"ts\":20,\"kind\":\"text\"}\n"
      "{\"ts\":21,\"kind\": \"text\"}\n"
      "{\"ts\":22,\"kind\":\"tool\",\"data\":{\"inner\":{\"kind\":\"thinking\"}}}\n"
      "{\"ts\":23,\"kind\":\"tool_result\"}\n"
      "{\"ts\":24,\"kind\":\"msg\"} trailing\n"
      "{\"ts\":-3,\"kind\":\"msg\"}\n"
      "[1,2]\n"
      "{\"ts\":30,\"kind\":\"preview\"}\n"
      "{\"ts\":31,\"kind\":\"msg\"");  // half written
  EXPECT_EQ(stamps(read_log_since(p, 10)), (std::vector<uint64_t>{10, 21}));
  EXPECT_EQ(read_log_since(p, 0).size(), 6u);  // also the record without ts, the bad ts and the array
}

TEST_F(LogReadTest, NineMebibytesReadFromTheWindowWhenItReachesBackFarEnough) {
  // The file's first record is newer than since: it is only seen when the window widens.
  uint64_t last = 0;
  const std::string body = filler(1000, 9ull << 20, &last);
  const std::string full = "{\"ts\":999999,\"kind\":\"msg\"}\n" + body;
  const auto p = write(full);
  // The window's first whole line follows the first line feed inside the last 8 MiB.
  const size_t cut = full.find('\n', full.size() - first_window_bytes) + 1;
  const uint64_t window_first = parse_json(full.substr(cut, full.find('\n', cut) - cut))->at("ts").get<uint64_t>();
  // since within the window: the window alone is read, the old line is not.
  auto got = read_log_since(p, window_first + 5);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front()["ts"], window_first + 5);
  EXPECT_EQ(got.back()["ts"], last);
  // since older than the window's first record: the whole file is read.
  got = read_log_since(p, 1000);
  EXPECT_EQ(got.front()["ts"], 999999);
  EXPECT_EQ(got[1]["ts"], 1000);
  EXPECT_EQ(got.size(), last - 1000 + 2);
}

TEST_F(LogReadTest, FortyMebibytesWidenUntilTheStartIsReached) {
  uint64_t last = 0;
  const auto p = write("{\"ts\":5,\"kind\":\"msg\"}\n" + filler(100, 40ull << 20, &last));
  const auto got = read_log_since(p, 1);
  ASSERT_EQ(got.size(), last - 100 + 2);
  EXPECT_EQ(got.front()["ts"], 5);
  EXPECT_EQ(got.back()["ts"], last);
}

TEST_F(LogReadTest, TheStartIsNarrowedWithoutLeavingOutARecordOfThePeriod) {
  uint64_t last = 0;
  const std::string text = filler(100, 40ull << 20, &last);
  const auto p = write(text);
  for (const uint64_t since : {uint64_t{101}, uint64_t{100 + 4000}, (100 + last) / 2, last - 9000, last - 3, last}) {
    const uint64_t at = text.find(fmt::format(R"({{"ts":{},)", since));
    const PeriodLog period(p, since);
    EXPECT_LE(period.from(), at) << since;
    // Read from near the period's start, not from where the window was widened to.
    EXPECT_GE(period.from() + (2ull << 20), at) << since;
    const auto got = read_log_since(p, since);
    ASSERT_EQ(got.size(), last - since + 1) << since;
    EXPECT_EQ(got.front()["ts"], since);
  }
  EXPECT_TRUE(read_log_since(p, last + 1).empty());
}

TEST_F(LogReadTest, AHoleOfNulsAndAnOverlongLineArePassedOver) {
  // A sparse stretch of zeros far longer than any line kept, then records.
  const fs::path p = dir / "p1.jsonl";
  {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(16u << 20) * 3), 0);
    ::close(fd);
  }
  ASSERT_TRUE(append_line(p, R"({"ts":7,"kind":"msg"})"));
  ASSERT_TRUE(append_line(p, R"({"ts":8,"kind":"msg"})"));
  // And a line past the longest one kept.
  ASSERT_TRUE(append_line(p, std::string(longest_log_line + 1, 'x')));
  ASSERT_TRUE(append_line(p, R"({"ts":9,"kind":"msg"})"));
  std::vector<std::string> lines;
  EXPECT_TRUE(each_log_line(p, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  }));
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"ts":7,"kind":"msg"})", R"({"ts":8,"kind":"msg"})",
                                             R"({"ts":9,"kind":"msg"})"}));
}

TEST_F(LogReadTest, LinesEndAtCrLfAcrossReadsAndBytesThatAreNotTextAreReplaced) {
  // The first line's "\r" is the last byte of the first 8 KiB read, its "\n" the first of the next.
  const std::string head = R"({"ts":1,"pad":")";
  const std::string first = head + std::string(8191 - head.size() - 2, 'x') + R"("})";
  const fs::path p = dir / "p1.jsonl";
  ASSERT_TRUE(write_file_atomic(p, first + "\r\n{\"ts\":2}\r\n{\"ts\":3,\"t\":\"\xff\"}\n{\"ts\":4}\n"));
  std::vector<std::string> lines;
  EXPECT_TRUE(each_log_line(p, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  }));
  EXPECT_EQ(lines,
            (std::vector<std::string>{first, R"({"ts":2})", "{\"ts\":3,\"t\":\"\xEF\xBF\xBD\"}", R"({"ts":4})"}));
  EXPECT_FALSE(each_log_line(dir / "missing.jsonl", [](std::string_view) { return true; }));
}

class LogInPlaceTest : public testing::ReportsTest {
 protected:
  // Runs `read` on its own thread; a reader stuck opening the FIFO is let go by opening its other end.
  void expect_answers(const fs::path& fifo, const std::string& what, const std::function<void()>& read) {
    auto done = std::async(std::launch::async, read);
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return;
    ADD_FAILURE() << what << " waits on a FIFO";
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    done.wait();
  }
};

TEST_F(LogInPlaceTest, AFifoForTheLogOrTheToldFileIsNeverWaitedOn) {
  const fs::path log = facts_of(*state).logs_dir / "p1.jsonl";
  fs::create_directories(facts_of(*state).logs_dir);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  const fs::path told = facts_of(*state).data_dir / "doctor-told.json";
  ASSERT_EQ(::mkfifo(told.c_str(), 0600), 0);
  const Asks asks;
  const std::vector<std::pair<std::string, std::function<void()>>> readers = {
      {"doctor_scan", [&] { EXPECT_EQ(doctor_scan(*state, "p1"), Json::array()); }},
      {"doctor_week", [&] { EXPECT_EQ(doctor_week(*state, "p1")["turns"], 0); }},
      {"usage_report", [&] { EXPECT_EQ(usage_report(*state, "p1", 1)["by_model"], Json::array()); }},
      {"usage_all", [&] { EXPECT_EQ(usage_all(*state, 1)["projects"], Json::array()); }},
      {"team_insights", [&] { EXPECT_EQ(team_insights(*state, "p1", 1)["boss"], "b1"); }},
      {"audit_export", [&] { EXPECT_TRUE(audit_export(*state, asks, "p1", 1)); }},
      {"work_report", [&] { EXPECT_TRUE(build_work_report(*state, "p1", 0, now())); }},
      {"load_told", [&] { EXPECT_TRUE(load_told(facts_of(*state).data_dir).empty()); }},
  };
  for (const auto& [what, read] : readers) expect_answers(what == "load_told" ? told : log, what, read);
}

}  // namespace
}  // namespace molvane::reports
