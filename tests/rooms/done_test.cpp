// The commands done, kept on disk: bounded, read back after a restart, torn lines and a file that
// cannot be written.
#include "rooms/done.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "support/app_fixture.hpp"

using namespace molvane;
using rooms::DoneKeys;
namespace fs = std::filesystem;

namespace {

class Done : public ::testing::Test {
 protected:
  void SetUp() override { dir = app::testing::make_temp_dir("molvane-done"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  size_t lines() { return split(read_file(dir / "d.keys").value_or(""), '\n').size() - 1; }
  std::string marked(DoneKeys& done, const std::string& key) {
    auto r = done.mark(dir, key);
    return !r ? "failed" : *r == DoneKeys::Mark::fresh ? "fresh" : "done";
  }
  fs::path dir;
};

TEST_F(Done, TheNewestMarksOutliveARestartAndTheFileStaysBounded) {
  {
    DoneKeys done("d.keys", 3);
    for (const char* key : {"a", "b", "c", "d", "e", "f", "g"}) {
      EXPECT_EQ(marked(done, key), "fresh") << key;
      EXPECT_LT(lines(), 6u) << key;
    }
    EXPECT_EQ(marked(done, "g"), "done");
    EXPECT_EQ(marked(done, "d"), "fresh") << "past the newest three";
  }
  DoneKeys again("d.keys", 3);
  for (const char* key : {"f", "g", "d"}) EXPECT_EQ(marked(again, key), "done") << key;
  EXPECT_EQ(marked(again, "e"), "fresh");
  EXPECT_EQ(read_file(dir / "d.keys")->find("\nd\n"), std::string::npos) << "hashes, not the keys";
}

TEST_F(Done, ATornLineIsNoMarkAndAFileThatCannotBeWrittenRunsNothing) {
  ASSERT_TRUE(write_file_atomic(dir / "d.keys", sha256_hex("a") + "\nnot a mark\n" + sha256_hex("b").substr(0, 20)));
  {
    DoneKeys done("d.keys", 10);
    EXPECT_EQ(marked(done, "a"), "done");
    EXPECT_EQ(marked(done, "b"), "fresh");
  }
  DoneKeys again("d.keys", 10);
  EXPECT_EQ(marked(again, "b"), "done") << "the mark after a torn line starts its own";

  fs::remove(dir / "d.keys");
  fs::create_directory(dir / "d.keys");
  DoneKeys unwritable("d.keys", 10);
  EXPECT_EQ(marked(unwritable, "c"), "failed");
  EXPECT_EQ(marked(unwritable, "c"), "failed") << "nothing counts as done that was not kept";
  fs::remove(dir / "d.keys");
  fs::create_symlink(dir / "elsewhere", dir / "d.keys");
  DoneKeys linked("d.keys", 10);
  EXPECT_EQ(marked(linked, "c"), "failed");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  // A pipe at the name, with or without a reader, is refused at once rather than waited on.
  fs::remove(dir / "d.keys");
  ASSERT_EQ(::mkfifo((dir / "d.keys").c_str(), 0600), 0);
  const int reader = ::open((dir / "d.keys").c_str(), O_RDONLY | O_NONBLOCK);
  DoneKeys piped("d.keys", 10);
  EXPECT_EQ(marked(piped, "c"), "failed");
  ::close(reader);
  EXPECT_EQ(marked(piped, "c"), "failed");
}

// A mark the disk took only part of (full, or past a size limit) is no mark, and the next one
// still starts a line of its own: otherwise that one would be lost at the next start.
TEST_F(Done, AMarkWrittenInPartDoesNotSpoilTheNext) {
  DoneKeys done("d.keys", 10);
  EXPECT_EQ(marked(done, "a"), "fresh");
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit cut = old;
  cut.rlim_cur = fs::file_size(dir / "d.keys") + 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
  const std::string part = marked(done, "b");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(part, "failed");
  ASSERT_EQ(fs::file_size(dir / "d.keys"), cut.rlim_cur) << "a part of the mark reached the file";
  EXPECT_EQ(marked(done, "c"), "fresh");
  DoneKeys again("d.keys", 10);
  EXPECT_EQ(marked(again, "a"), "done");
  EXPECT_EQ(marked(again, "c"), "done");
  EXPECT_EQ(marked(again, "b"), "fresh");
}

}  // namespace
