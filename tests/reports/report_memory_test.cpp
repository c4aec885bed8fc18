// What a report holds at once: on a generated log of 48 MiB, every report's peak of allocated bytes
// stays a small fraction of the log, and what it took is given back when it answers. The program's
// allocations are counted by replacing the global operator new and delete here.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "reports/audit.hpp"
#include "reports/insights.hpp"
#include "reports/reports_fixture.hpp"
#include "reports/usage_reports.hpp"
#include "support/log_gen.hpp"

namespace {

// Measures how much heap memory the reports take while they read a large log. The replaced
// operators new and delete below add the size of a block to live_bytes when it is handed out and
// take it off when it is freed, while peak_bytes keeps the highest total seen. The test writes one
// log, then for each report resets the peak to the current total, runs the report and checks both
// how far the peak rose and how much stayed allocated.
std::atomic<int64_t> live_bytes{0};
std::atomic<int64_t> peak_bytes{0};

void* counted(void* p) {
  if (!p) return nullptr;
  // The allocator's own block size is used because a plain delete gets no size; asking the same
  // way on both sides makes the two amounts cancel out.
  const auto n = static_cast<int64_t>(::malloc_usable_size(p));
  const int64_t now = live_bytes.fetch_add(n, std::memory_order_relaxed) + n;
  int64_t peak = peak_bytes.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has stored one at least as high.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void* counted_or_throw(void* p) {
  if (!p) throw std::bad_alloc();
  return counted(p);
}

void* aligned(std::size_t n, std::align_val_t a) {
  void* p = nullptr;
  // posix_memalign refuses alignments below the size of a pointer, so a request for 4 is raised to
  // 8 on a 64-bit system.
  const auto align = std::max(static_cast<std::size_t>(a), sizeof(void*));
  return ::posix_memalign(&p, align, n ? n : 1) == 0 ? p : nullptr;
}

void uncounted(void* p) noexcept {
  if (!p) return;
  // The size must be read before the block is freed.
  live_bytes.fetch_sub(static_cast<int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

// A request for zero bytes must still give a non-null pointer, which malloc(0) need not do, so it
// asks for 1. The operators call malloc directly, since using new here would recurse.
void* operator new(std::size_t n) { return counted_or_throw(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n) { return counted_or_throw(std::malloc(n ? n : 1)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(std::malloc(n ? n : 1)); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_or_throw(aligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_or_throw(aligned(n, a)); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }

namespace molvane::reports::testing {
namespace {

constexpr uint64_t log_bytes = 48ull << 20;
// The limit is a sixth of the log, so a report that gathered the whole log in memory would fail.
constexpr int64_t held_at_most = 8ll << 20;
constexpr int64_t kept_at_most = 1ll << 20;

using ReportMemoryTest = ReportsTest;

TEST_F(ReportMemoryTest, EveryReportHoldsLittleOfABigLogAndGivesItBack) {
  std::filesystem::create_directories(facts_of(*state).logs_dir);
  // Records run from six days ago to a minute ago, inside the seven days the reports ask for, so
  // the turn counts can be compared with made.turns.
  const auto made = molvane::testing::append_generated_log(facts_of(*state).logs_dir / "p1.jsonl",
                                                           {.members = {"b1", "m1", "m2"},
                                                            .first_ts = now() - 6 * 24 * hour_ms,
                                                            .last_ts = now() - 60'000,
                                                            .bytes = log_bytes,
                                                            .text_bytes = 2000});
  ASSERT_GE(made.bytes, log_bytes);
  const Asks asks;
  struct Report {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Report> reports = {
      {"team_insights",
       [&] {
         // Matching the turns shows that the log was really read; a report that skipped it would
         // pass the memory limits too easily.
         uint64_t turns = 0;
         const Json insights = team_insights(*state, "p1", 168);
         for (const auto& m : insights["members"]) turns += m["turns"].get<uint64_t>();
         EXPECT_EQ(turns, made.turns);
       }},
      {"audit_export", [&] { EXPECT_TRUE(audit_export(*state, asks, "p1", 7)); }},
      {"usage_report", [&] { EXPECT_EQ(usage_report(*state, "p1", 7)["by_model"][0]["turns"], made.turns); }},
      {"usage_all", [&] { EXPECT_EQ(usage_all(*state, 7)["projects"][0]["turns"], made.turns); }},
      {"work_report",
       [&] {
         auto r = build_work_report(*state, "p1", 0, now());
         ASSERT_TRUE(r);
         EXPECT_EQ((*r)["totals"]["turns"], made.turns);
       }},
  };
  for (const auto& report : reports) {
    // What is already live is subtracted: with 5 MiB live before and a peak of 12 MiB, the report
    // is charged 7 MiB.
    const int64_t before = live_bytes.load();
    peak_bytes.store(before);
    report.run();
    EXPECT_LT(peak_bytes.load() - before, held_at_most) << report.name;
    // The closure's results are destroyed by now, so what remains is memory kept beyond the call.
    EXPECT_LT(live_bytes.load() - before, kept_at_most) << report.name;
  }
}

}  // namespace
}  // namespace molvane::reports::testing
