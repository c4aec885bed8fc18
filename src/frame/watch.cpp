#include "frame/watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>

#include "core/thread_safety.hpp"

namespace molvane {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t watched_events = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                    IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                    IN_EXCL_UNLINK;
// What a tree may take of the system's watches, and all trees together: editors and other programs
// of the same user need theirs too.
constexpr size_t share_per_tree = 4;
constexpr size_t share_of_all = 2;
// A tree given up for its size is not walked again on every ask.
constexpr int64_t retry_after_ms = 10 * 60 * 1000;
// What of an ignore file is read to see whether it brings excluded folders back.
constexpr size_t ignore_file_bytes = 64 * 1024;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A "!" line brings back what another pattern left out, perhaps one of the skipped folders.
bool reincludes(const fs::path& ignore_file) {
  int fd = ::open(ignore_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string text(ignore_file_bytes, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  // Past the bound nothing is known: as if it did.
  if (got == ignore_file_bytes) return true;
  // git reads the file past a byte-order mark.
  size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(at, end - at);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with('!')) return true;
    at = end + 1;
  }
  return false;
}

// A file with another name out of the tree (a hard link) is written there with no event here.
bool linked_elsewhere(const fs::path& file) {
  struct stat st{};
  return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1;
}

}  // namespace

size_t system_watch_limit() {
  int fd = ::open("/proc/sys/fs/inotify/max_user_watches", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 8192;
  char buf[32] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 8192;
  const long long v = std::atoll(buf);
  return v > 0 ? static_cast<size_t>(v) : 8192;
}

struct FolderWatcher::Impl {
  struct Tree {
    fs::path root;
    // Read by askers under the lock; opened, filled and closed by the thread alone.
    int fd = -1;
    uint64_t generation = 0;
    bool ready = false;  // every folder is watched
    bool busy = false;   // the thread holds events read but not yet counted
    bool asked = false;  // queued for the thread to set up
    size_t watches = 0;
    int64_t retry_at = 0;
    // The folder the root's path named when it was set up: a folder above it moved, or a link on the way
    // changed, makes the path name another one with no event under the watched tree.
    dev_t dev = 0;
    ino_t ino = 0;
    // The thread's own.
    std::unordered_map<int, fs::path> dirs;
    int root_wd = -1;
    bool skipping = true;  // the skipped names stay unwatched (no ignore file brings them back)
  };

  Options options;
  size_t per_tree = 0;
  size_t of_all = 0;
  int wake = -1;
  // The mount table: a folder mounted over one in a tree shows other files with no event under it.
  int mounts = -1;
  Mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::shared_ptr<Tree>> trees GUARDED_BY(mutex);
  std::deque<std::shared_ptr<Tree>> queue GUARDED_BY(mutex);
  std::vector<std::shared_ptr<Tree>> dropped GUARDED_BY(mutex);  // to close on the thread
  size_t total = 0;                                              // watches held, the thread's own
  uint64_t mount_changes GUARDED_BY(mutex) = 0;
  std::jthread thread;

  explicit Impl(Options o) : options(std::move(o)) {
    const size_t system = system_watch_limit();
    per_tree = options.max_watches ? options.max_watches : std::max<size_t>(1, system / share_per_tree);
    of_all = std::max<size_t>(per_tree, system / share_of_all);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  }

  ~Impl() {
    if (thread.joinable()) {
      thread.request_stop();
      poke();
      thread.join();
    }
    MutexLock g(mutex);
    for (auto& [key, tree] : trees) close_tree(*tree);
    for (auto& tree : dropped) close_tree(*tree);
    if (wake >= 0) ::close(wake);
    if (mounts >= 0) ::close(mounts);
  }

  static std::string key_of(const fs::path& root) { return root.lexically_normal().string(); }

  void poke() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);  // a full counter wakes it as well
  }

  void close_tree(Tree& tree) {
    if (tree.fd >= 0) ::close(tree.fd);
    tree.fd = -1;
  }

  void start() REQUIRES(mutex) {
    if (thread.joinable() || wake < 0) return;
    thread = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  std::optional<uint64_t> generation(const fs::path& root) EXCLUDES(mutex) {
    struct stat st{};
    const bool named = ::stat(root.c_str(), &st) == 0;
    MutexLock g(mutex);
    // A poll takes the table's change as it tells it: seen here, under the lock, every tree is set up
    // again, the ones being set up now included.
    pollfd table{mounts, POLLPRI, 0};
    if (mounts >= 0 && ::poll(&table, 1, 0) != 0) {
      ++mount_changes;
      for (auto& [key, each] : trees)
        if (each->ready) {
          each->ready = false;
          ++each->generation;
        }
    }
    auto& tree = trees[key_of(root)];
    if (!tree) {
      tree = std::make_shared<Tree>();
      tree->root = root;
    }
    if (!tree->ready) {
      if (!tree->asked && now_ms() >= tree->retry_at) {
        tree->asked = true;
        queue.push_back(tree);
        start();
        poke();
      }
      return std::nullopt;
    }
    if (tree->busy || tree->fd < 0) return std::nullopt;
    if (!named || st.st_dev != tree->dev || st.st_ino != tree->ino) {
      tree->ready = false;
      ++tree->generation;
      tree->asked = true;
      queue.push_back(tree);
      start();
      poke();
      return std::nullopt;
    }
    // Events the kernel holds that the thread has not read yet: a write returns only after its event
    // is queued, so an empty queue here means every change so far is counted.
    int pending = 0;
    if (::ioctl(tree->fd, FIONREAD, &pending) != 0 || pending > 0) return std::nullopt;
    return tree->generation;
  }

  void forget(const fs::path& root) EXCLUDES(mutex) {
    MutexLock g(mutex);
    auto it = trees.find(key_of(root));
    if (it == trees.end()) return;
    it->second->ready = false;
    dropped.push_back(it->second);
    trees.erase(it);
    poke();
  }

  // Watches `folder` and every folder in it (links not followed); false past the limits or on an error
  // other than a folder gone meanwhile.
  bool add_tree(Tree& tree, int fd, const fs::path& folder) {
    std::vector<fs::path> stack = {folder};
    while (!stack.empty()) {
      fs::path dir = std::move(stack.back());
      stack.pop_back();
      if (tree.dirs.size() >= per_tree || total >= of_all) return false;
      // Watched before it is listed: a folder made in it meanwhile comes as an event.
      const int wd = ::inotify_add_watch(fd, dir.c_str(), watched_events);
      if (wd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) continue;
        return false;
      }
      if (tree.dirs.emplace(wd, dir).second) ++total;
      if (dir == tree.root) tree.root_wd = wd;
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code st_ec;
        const fs::file_status status = it->symlink_status(st_ec);
        if (!fs::is_directory(status)) {
          if (fs::is_regular_file(status) && linked_elsewhere(it->path())) return false;
          continue;
        }
        const std::string name = it->path().filename().string();
        if (name == ".git") {
          // The project's own repository, for itself: a checkout or commit there is a doubt.
          if (dir == tree.root) {
            const int git_wd = ::inotify_add_watch(fd, it->path().c_str(), watched_events);
            if (git_wd >= 0 && tree.dirs.emplace(git_wd, it->path()).second) ++total;
          }
          continue;
        }
        if (tree.skipping &&
            std::find(options.skip_names.begin(), options.skip_names.end(), name) != options.skip_names.end())
          continue;
        stack.push_back(it->path());
      }
      if (ec && ec != std::errc::no_such_file_or_directory) return false;
      if (tree.skipping && reincludes(dir / ".gitignore")) {
        tree.skipping = false;
        return false;  // walked again whole
      }
    }
    return true;
  }

  void drop_watches(Tree& tree) {
    total -= std::min(total, tree.dirs.size());
    tree.dirs.clear();
    tree.root_wd = -1;
  }

  void set_up(const std::shared_ptr<Tree>& tree) EXCLUDES(mutex) {
    int old = -1;
    uint64_t mounts_then = 0;
    {
      MutexLock g(mutex);
      old = tree->fd;
      tree->fd = -1;
      tree->ready = false;
      mounts_then = mount_changes;
    }
    if (old >= 0) ::close(old);
    drop_watches(*tree);
    tree->skipping = true;
    struct stat before{}, after{};
    const bool named = ::stat(tree->root.c_str(), &before) == 0;
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    bool ok = fd >= 0 && add_tree(*tree, fd, tree->root);
    if (!ok && fd >= 0 && !tree->skipping) {
      // An ignore file brings skipped folders back: every folder is watched.
      ::close(fd);
      drop_watches(*tree);
      fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ok = fd >= 0 && add_tree(*tree, fd, tree->root);
    }
    ok = ok && tree->root_wd >= 0 && named && ::stat(tree->root.c_str(), &after) == 0 &&
         after.st_dev == before.st_dev && after.st_ino == before.st_ino;
    if (!ok) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      drop_watches(*tree);
    }
    MutexLock g(mutex);
    tree->asked = false;
    tree->fd = fd;
    tree->ready = ok && mount_changes == mounts_then;
    tree->dev = before.st_dev;
    tree->ino = before.st_ino;
    tree->watches = tree->dirs.size();
    ++tree->generation;
    if (!ok) tree->retry_at = now_ms() + retry_after_ms;
    changed.notify_all();
  }

  // Gives the tree up until its next ask.
  void give_up(const std::shared_ptr<Tree>& tree) EXCLUDES(mutex) {
    int old = -1;
    {
      MutexLock g(mutex);
      old = tree->fd;
      tree->fd = -1;
      tree->ready = false;
      tree->busy = false;
      ++tree->generation;
      changed.notify_all();
    }
    if (old >= 0) ::close(old);
    drop_watches(*tree);
  }

  // Reads and counts what the tree's queue holds; false when the tree is to be given up.
  bool take_events(const std::shared_ptr<Tree>& tree) EXCLUDES(mutex) {
    int fd = -1;
    {
      MutexLock g(mutex);
      fd = tree->fd;
      tree->busy = true;
    }
    uint64_t seen = 0;
    bool keep = fd >= 0;
    alignas(inotify_event) char buf[64 * 1024];
    while (keep) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        keep = false;
        break;
      }
      for (ssize_t at = 0; at < n && keep;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        ++seen;
        keep = handle(*tree, fd, *e);
      }
    }
    if (!keep) {
      give_up(tree);
      return false;
    }
    MutexLock g(mutex);
    tree->generation += seen;
    tree->watches = tree->dirs.size();
    tree->busy = false;
    changed.notify_all();
    return true;
  }

  bool handle(Tree& tree, int fd, const inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) return false;
    if (e.wd == tree.root_wd && (e.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT))) return false;
    // A folder moved away takes its watches along; one moved in comes with folders nobody saw made.
    if (e.mask & IN_MOVE_SELF) return false;
    if ((e.mask & IN_ISDIR) && (e.mask & IN_MOVED_FROM)) return false;
    auto dir = tree.dirs.find(e.wd);
    if (e.mask & IN_IGNORED) {
      if (dir != tree.dirs.end()) {
        tree.dirs.erase(dir);
        if (total > 0) --total;
      }
      return true;
    }
    if (dir == tree.dirs.end() || e.len == 0) return true;
    const std::string name(e.name);
    // What the points cover may change with an ignore file: watched again from the start.
    if (name == ".gitignore") return false;
    // The repository's own files are not the tree's (its objects may well be linked).
    if (!(e.mask & IN_ISDIR) && (e.mask & (IN_CREATE | IN_MOVED_TO)) && dir->second != tree.root / ".git" &&
        linked_elsewhere(dir->second / name))
      return false;
    if ((e.mask & IN_ISDIR) && (e.mask & (IN_CREATE | IN_MOVED_TO)) && name != ".git") {
      if (dir->second == tree.root / ".git") return true;
      if (tree.skipping &&
          std::find(options.skip_names.begin(), options.skip_names.end(), name) != options.skip_names.end())
        return true;
      // False too when an ignore file in it brings skipped folders back: watched again whole.
      const bool skipping = tree.skipping;
      return add_tree(tree, fd, dir->second / name) && tree.skipping == skipping;
    }
    return true;
  }

  void run(std::stop_token stop) EXCLUDES(mutex) {
    while (!stop.stop_requested()) {
      std::vector<std::shared_ptr<Tree>> asked, gone;
      {
        MutexLock g(mutex);
        asked.assign(queue.begin(), queue.end());
        queue.clear();
        gone.swap(dropped);
      }
      for (auto& tree : gone) {
        int old = -1;
        {
          MutexLock g(mutex);
          old = tree->fd;
          tree->fd = -1;
        }
        if (old >= 0) ::close(old);
        drop_watches(*tree);
      }
      for (auto& tree : asked) {
        if (stop.stop_requested()) return;
        set_up(tree);
      }
      std::vector<std::shared_ptr<Tree>> watched;
      std::vector<pollfd> fds = {{wake, POLLIN, 0}};
      {
        MutexLock g(mutex);
        for (auto& [key, tree] : trees)
          if (tree->fd >= 0) {
            watched.push_back(tree);
            fds.push_back({tree->fd, POLLIN, 0});
          }
      }
      const int ready = ::poll(fds.data(), fds.size(), 1000);
      if (ready <= 0) continue;
      if (fds[0].revents) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake, &count, sizeof count);
      }
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents) take_events(watched[i - 1]);
    }
  }

  void simulate_overflow(const fs::path& root) EXCLUDES(mutex) {
    std::shared_ptr<Tree> tree;
    {
      MutexLock g(mutex);
      auto it = trees.find(key_of(root));
      if (it == trees.end()) return;
      tree = it->second;
      // As the thread does on IN_Q_OVERFLOW; the descriptor closes on the thread.
      tree->ready = false;
      ++tree->generation;
      dropped.push_back(tree);
      poke();
    }
  }

  bool settle(const fs::path& root, int max_ms) EXCLUDES(mutex) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    for (;;) {
      if (generation(root)) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      MutexLock g(mutex);
      changed.wait_for(g.unique(), std::chrono::milliseconds(5));
    }
  }

  size_t watch_count(const fs::path& root) EXCLUDES(mutex) {
    MutexLock g(mutex);
    auto it = trees.find(key_of(root));
    return it == trees.end() || !it->second->ready ? 0 : it->second->watches;
  }
};

FolderWatcher::FolderWatcher(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
FolderWatcher::~FolderWatcher() = default;
std::optional<uint64_t> FolderWatcher::generation(const fs::path& root) { return impl_->generation(root); }
void FolderWatcher::forget(const fs::path& root) { impl_->forget(root); }
void FolderWatcher::simulate_overflow(const fs::path& root) { impl_->simulate_overflow(root); }
bool FolderWatcher::settle(const fs::path& root, int max_ms) { return impl_->settle(root, max_ms); }
size_t FolderWatcher::watch_count(const fs::path& root) { return impl_->watch_count(root); }

}  // namespace molvane
