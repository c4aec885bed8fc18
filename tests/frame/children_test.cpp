// The record of started agents: a live record ends its process tree at the next start, a record
// whose pid now belongs to another process (another start time) leaves that process alone.
#include "frame/children.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "frame/process.hpp"

namespace molvane {
namespace {

class ChildrenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("molvane-children-" + random_hex(6));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  ChildProcess sleeper() {
    auto child = spawn_process({.program = "sleep", .args = {"600"}, .stdin_from = Stdio::null_device});
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
  }
  // Alive and not a zombie.
  static bool running(pid_t pid) { return process_start_time(pid).has_value(); }
  fs::path dir;
};

TEST_F(ChildrenTest, RecordLivesUntilTheChildIsReaped) {
  ChildProcess child = sleeper();
  fs::path file = dir / "run" / "children" / (std::to_string(child.pid()) + ".json");
  {
    ChildRecord record(dir, child.pid());
    auto saved = parse_json(read_file(file).value_or(""));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["pid"], child.pid());
    EXPECT_EQ((*saved)["start"], *process_start_time(child.pid()));
    child.kill_and_reap();
  }
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ChildrenTest, LeftoversAreEndedOnlyWhenStillTheSameProcess) {
  ChildProcess same = sleeper();
  ChildProcess reused = sleeper();
  // What a crashed run leaves: a record of a live agent, one whose pid another process has since
  // taken (its start time differs), one of a process long gone, and a damaged one.
  fs::path records = dir / "run" / "children";
  auto leave = [&](pid_t pid, unsigned long long start) {
    ASSERT_TRUE(write_json_file(records / (std::to_string(pid) + ".json"), Json{{"pid", pid}, {"start", start}}));
  };
  leave(same.pid(), *process_start_time(same.pid()));
  leave(reused.pid(), *process_start_time(reused.pid()) + 1);
  leave(0x3ffffff0, 1);
  ASSERT_TRUE(write_file_atomic(records / "7.json", "{\"pid\":7,"));

  ::testing::internal::CaptureStderr();
  end_leftover_children(dir);
  std::string err = ::testing::internal::GetCapturedStderr();

  auto ended = same.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 128u + SIGKILL);
  EXPECT_TRUE(running(reused.pid()));
  EXPECT_TRUE(fs::is_empty(records));
  EXPECT_EQ(err, "ended 1 process(es) left running by the previous run\n");
  reused.kill_and_reap();
}

// A desk that dies while git writes leaves it running: the next start lets it finish (ended half-way
// it would leave the project's index.lock and half a merge), and still ends any other child.
TEST_F(ChildrenTest, AGitRunLeftOverIsLetFinish) {
  fs::path bin = dir / "bin";
  fs::create_directories(bin);
  ASSERT_TRUE(write_file_atomic(bin / "git", "#!/bin/sh\nsleep 1\necho done > \"$1\"\n", {.mode = 0755}));
  const fs::path marker = dir / "finished";
  pid_t desk = ::fork();
  ASSERT_GE(desk, 0);
  if (desk == 0) {
    // The dying desk: its children are recorded, and nothing it holds is let go.
    auto git = spawn_recorded(
        {.program = (bin / "git").string(), .args = {marker.string()}, .stdin_from = Stdio::null_device}, dir);
    auto other = spawn_recorded({.program = "sleep", .args = {"600"}, .stdin_from = Stdio::null_device}, dir);
    ::_exit(git && other ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(desk, &status, 0), desk);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ::testing::internal::CaptureStderr();
  end_leftover_children(dir);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(marker).value_or(""), "done\n");
  EXPECT_EQ(err, "ended 1 process(es) left running by the previous run\n");
  EXPECT_TRUE(fs::is_empty(dir / "run" / "children"));
}

}  // namespace
}  // namespace molvane
