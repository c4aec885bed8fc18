// DocSaves: a document rewritten whole by several threads, changed under the lock on its newest
// copy and written outside it by one writer per file.
#include "core/doc_saves.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace molvane {
namespace {

namespace fs = std::filesystem;

// Appends `word` to the newest copy; the file itself is "" here (nothing on disk).
DocSaves::Edit append(std::string word) {
  return [word](const std::optional<std::string>& unwritten) -> Result<std::optional<std::string>> {
    return std::optional<std::string>(unwritten.value_or("") + word);
  };
}

TEST(DocSaves, AChangeMadeDuringAWriteIsTakenUpByThatWriterAndAnsweredOnceWritten) {
  DocSaves docs;
  std::mutex mutex;
  std::condition_variable changed;
  bool in_write = false, let_go = false;
  std::atomic<bool> second_back{false};
  std::vector<std::string> written;
  DocSaves::Write write = [&](const fs::path&, const std::string& text) -> Result<void> {
    std::unique_lock g(mutex);
    written.push_back(text);
    if (written.size() == 1) {
      // The first write waits, with the document's lock released, until the test lets it go.
      in_write = true;
      changed.notify_all();
      changed.wait(g, [&] { return let_go; });
    }
    return ok();
  };
  std::thread first([&] { EXPECT_TRUE(docs.change("/d/doc.json", append("a"), write)); });
  {
    std::unique_lock g(mutex);
    changed.wait(g, [&] { return in_write; });
  }
  // The second change gets in while the first write runs, and is answered only once it is written.
  std::atomic<bool> second_in{false};
  std::thread second([&] {
    EXPECT_TRUE(docs.change(
        "/d/doc.json",
        [&](const std::optional<std::string>& unwritten) -> Result<std::optional<std::string>> {
          second_in = true;
          return std::optional<std::string>(unwritten.value_or("") + "b");
        },
        write));
    second_back = true;
  });
  while (!second_in) std::this_thread::yield();
  EXPECT_FALSE(second_back);
  {
    std::lock_guard g(mutex);
    let_go = true;
  }
  changed.notify_all();
  first.join();
  second.join();
  EXPECT_TRUE(second_back);
  EXPECT_EQ(written, (std::vector<std::string>{"a", "ab"}));
  // Written: the file is what the next change starts from again.
  std::optional<std::string> seen = "?";
  ASSERT_TRUE(docs.change(
      "/d/doc.json",
      [&](const std::optional<std::string>& unwritten) -> Result<std::optional<std::string>> {
        seen = unwritten;
        return std::optional<std::string>();
      },
      write));
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_EQ(written.size(), 2u);
}

TEST(DocSaves, ErrorsOfTheEditAndOfTheWriteComeBack) {
  DocSaves docs;
  int writes = 0;
  DocSaves::Write failing = [&](const fs::path&, const std::string&) -> Result<void> {
    ++writes;
    return fail("disk full");
  };
  auto refused = docs.change(
      "/d/x", [](const std::optional<std::string>&) -> Result<std::optional<std::string>> { return fail("bad"); },
      failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "bad");
  EXPECT_EQ(writes, 0);
  auto failed = docs.change("/d/x", append("a"), failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk full");
  // A failed write leaves the file as what counts: nothing unwritten is kept.
  std::optional<std::string> seen = "?";
  (void)docs.change(
      "/d/x",
      [&](const std::optional<std::string>& unwritten) -> Result<std::optional<std::string>> {
        seen = unwritten;
        return std::optional<std::string>();
      },
      failing);
  EXPECT_EQ(seen, std::nullopt);
}

}  // namespace
}  // namespace molvane
