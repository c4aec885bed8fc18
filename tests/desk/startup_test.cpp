// Start-up's own rules: where the data directory is, and the single-instance lock.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>
#include "support/env.hpp"

#include <filesystem>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "desk/startup.hpp"
#include "frame/i18n.hpp"

using namespace molvane;
using namespace molvane::app;
using namespace molvane::desk;
namespace fs = std::filesystem;

namespace {

using EnvGuard = molvane::test_support::ScopedEnv;

// Order of precedence: MOLVANE_DATA_DIR is taken exactly as given, even relative; next
// XDG_DATA_HOME, but only when it is an absolute path; last HOME with .local/share. The identifier
// is appended for the last two only, so "/data" gives "/data/com.molvane.desk" while "rel/dir"
// stays "rel/dir".
TEST(DataDir, FromTheEnvironment) {
  struct Case {
    const char* data_dir;
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;  // none: a failure
  };
  const std::vector<Case> cases{
      {"/tmp/desk one", "/x", "/home/o", "/tmp/desk one"},
      {"", "/x", "/home/o", ""},  // set but empty still counts: the working folder
      {"rel/dir", nullptr, "/home/o", "rel/dir"},
      {nullptr, "/data", "/home/o", "/data/com.molvane.desk"},
      {nullptr, "relative", "/home/o", "/home/o/.local/share/com.molvane.desk"},
      {nullptr, "", "/home/o", "/home/o/.local/share/com.molvane.desk"},
      {nullptr, nullptr, "/home/o", "/home/o/.local/share/com.molvane.desk"},
      {"\xff\xfe", nullptr, "/home/o", "/home/o/.local/share/com.molvane.desk"},  // not text: unset
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EnvGuard a("MOLVANE_DATA_DIR", c.data_dir);
    EnvGuard b("XDG_DATA_HOME", c.xdg);
    EnvGuard h("HOME", c.home);
    // Cleared for the row without a home, which expects a failure: a value from the machine
    // running the test must not stand in for HOME.
    EnvGuard u("USERPROFILE", nullptr);
    auto got = resolve_data_dir("com.molvane.desk", read_run_mode());
    if (!c.expected) {
      EXPECT_FALSE(got) << "no home";
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->string(), *c.expected) << (c.data_dir ? c.data_dir : "(unset)");
  }
}

// Each test gets a folder with a random name, so runs side by side do not compete for the same
// app.lock.
class LockDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("molvane-lock-" + random_hex(6));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(LockDir, OneHolderAtATimeAndFreeOnceClosed) {
  auto first = lock_data_dir(dir);
  ASSERT_TRUE(first) << first.error();
  // The result has two layers: the outer one fails on an error, the inner one is empty when
  // someone else holds the lock.
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(fs::exists(dir / "app.lock"));
  // A lock is held by an open file; a second opening, in this process or another, is refused.
  auto second = lock_data_dir(dir);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());

  int flags = fcntl((*first)->get(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC) << "an agent the desk starts must not inherit the lock";

  // Emptying the inner value destroys the holder and closes its file, which frees the lock; the
  // outer result still counts as a success.
  first->reset();
  auto third = lock_data_dir(dir);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
}

// The text is written before the lock is taken and read while it is held, so an open that
// truncates would show as an empty file.
TEST_F(LockDir, NeverTruncatesTheFile) {
  ASSERT_TRUE(write_file_atomic(dir / "app.lock", "kept"));
  auto held = lock_data_dir(dir);
  ASSERT_TRUE(held && held->has_value());
  EXPECT_EQ(*read_file(dir / "app.lock"), "kept");
}

// "plain" is a regular file, so no app.lock can be created beneath it. That has to come back as an
// error naming the file, not as the empty value that means "already held".
TEST_F(LockDir, AFolderThatCannotHoldTheFileIsAnError) {
  ASSERT_TRUE(write_file_atomic(dir / "plain", "x"));
  auto r = lock_data_dir(dir / "plain");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("app.lock"), std::string::npos);
}

// Before any language is applied the language is Thai (the process test checks the real start).
TEST(AlreadyOpen, IsAPairOfTexts) {
  apply_lang("th");
  EXPECT_EQ(already_open_text(), "Molvane เปิดอยู่แล้ว (อีกหน้าต่างหนึ่งใช้ข้อมูลชุดเดียวกัน) — สลับไปที่หน้าต่างนั้นได้เลย ตัวนี้จะปิดเอง");
  apply_lang("en");
  EXPECT_EQ(already_open_text(),
            "Molvane is already open (another copy uses the same data) — switch to that window. This one closes now.");
  // The applied language outlives the test, so Thai is put back for the tests that follow in this
  // process.
  apply_lang("th");
}

}  // namespace
