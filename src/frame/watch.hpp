#pragma once
// Watching folder trees for change (Linux inotify): one thread for every watched tree, each tree with
// an inotify instance of its own and a bounded number of watches. A tree's generation grows with every
// change seen under it; a caller that noted the generation before reading the tree knows nothing
// changed since when it is still the same. Anything the watch cannot vouch for (not set up yet, an
// overflow, a watch limit, an error, a folder moved out, the root moved or gone, an ignore file
// changed) gives no generation, and the tree is set up again at the next ask.
// A file with a second name out of the tree is a doubt when the walk or an event meets it. Writes
// through a shared mapping, or through a second name made out of the tree after the walk, give no
// event: callers read the tree in full now and then anyway.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace molvane {

class FolderWatcher {
 public:
  struct Options {
    // Folders by these names are not watched, nor anything in them; `.git` folders are never entered
    // (the root's own is watched for itself only).
    std::vector<std::string> skip_names;
    // Watches one tree may take; 0: a share of the system's max_user_watches.
    size_t max_watches = 0;
  };
  explicit FolderWatcher(Options options);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // The tree's generation when every folder of it is watched and every event so far is counted; none
  // otherwise, and a tree not watched (or given up) is asked for. Never waits for the thread.
  std::optional<uint64_t> generation(const std::filesystem::path& root);
  // Stops watching the tree (its next ask sets it up again).
  void forget(const std::filesystem::path& root);

  // For tests: handles an overflow of the tree's queue as if the kernel had sent it, and waits (at most
  // `max_ms`) until the tree is watched with no event left to count.
  void simulate_overflow(const std::filesystem::path& root);
  bool settle(const std::filesystem::path& root, int max_ms);
  size_t watch_count(const std::filesystem::path& root);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// /proc/sys/fs/inotify/max_user_watches, or a small default when it does not read.
size_t system_watch_limit();

}  // namespace molvane
