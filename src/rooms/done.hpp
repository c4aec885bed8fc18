#pragma once
// The commands carried out of those a server hands out (the phone's relay, the team rooms), kept on
// disk: a command handed out again, in this run or after a restart, is refused. Each key goes to its
// file before its command runs, so a desk killed at any point has either not run the command or
// kept its key. The file holds one SHA-256 of a key a line and keeps the newest `keep` keys: once it
// holds twice as many it is written again with those alone, through a rename.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "core/thread_safety.hpp"

namespace molvane::rooms {

class DoneKeys {
 public:
  DoneKeys(std::string file_name, size_t keep) : file_name_(std::move(file_name)), keep_(keep) {}
  DoneKeys(const DoneKeys&) = delete;
  DoneKeys& operator=(const DoneKeys&) = delete;

  enum class Mark { fresh, done_already };
  // Marks `key` done in the file under `data_dir` (read once, its last part only): done_already
  // when it was marked before; a failure when the mark could not be written, and then its command
  // must not run.
  Result<Mark> mark(const std::filesystem::path& data_dir, std::string_view key) EXCLUDES(lock_);

 private:
  void load(const std::filesystem::path& path) REQUIRES(lock_);

  const std::string file_name_;
  const size_t keep_;
  Mutex lock_;
  bool loaded_ GUARDED_BY(lock_) = false;
  std::deque<std::string> keys_ GUARDED_BY(lock_);  // oldest first
  size_t lines_ GUARDED_BY(lock_) = 0;              // in the file
  bool torn_ GUARDED_BY(lock_) = false;             // the file may end inside a line
};

}  // namespace molvane::rooms
