#pragma once
// Documents that several threads rewrite whole from their file (read, change, write), one file
// each: the change is made under the lock on the newest copy (the one not written yet, else the
// file's own), and the copy is written outside the lock by one writer per file, the newest last.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/save_flight.hpp"
#include "core/thread_safety.hpp"

namespace molvane {

class DocSaves {
 public:
  // What a failed write does with its copy: `drop` leaves the file as readers go by, so the next
  // change starts from it again; `keep` holds the copy, so the next change is made on it and writes
  // it with its own.
  enum class OnFailure { drop, keep };
  explicit DocSaves(OnFailure on_failure = OnFailure::drop) : on_failure_(on_failure) {}

  // Gets the newest copy not written yet (none: read the file) and gives the text the file is to
  // hold, or none to leave it as it is. Runs under the lock: it may read the file, never write.
  using Edit = std::function<Result<std::optional<std::string>>(const std::optional<std::string>& unwritten)>;
  using Write = std::function<Result<void>(const std::filesystem::path& path, const std::string& text)>;

  // The edit's error; else the error of the first write that held this change.
  Result<void> change(const std::filesystem::path& path, const Edit& edit, const Write& write) EXCLUDES(mutex_) {
    Doc* doc = nullptr;
    {
      MutexLock g(mutex_);
      auto& slot = docs_[path.string()];
      if (!slot) slot = std::make_unique<Doc>();
      doc = slot.get();
      auto text = edit(doc->unwritten);
      if (!text) return std::unexpected(text.error());
      if (!*text) return ok();
      doc->unwritten = std::move(**text);
      ++doc->version;
    }
    return save_newest(doc->flight, [&]() -> Result<void> {
      std::string text;
      uint64_t version = 0;
      {
        MutexLock g(mutex_);
        // An earlier round wrote the newest copy already.
        if (!doc->unwritten) return ok();
        text = *doc->unwritten;
        version = doc->version;
      }
      Result<void> written = write(path, text);
      MutexLock g(mutex_);
      // Written, or failed and dropped: either way the file is what readers go by again.
      if (doc->version == version && (written || on_failure_ == OnFailure::drop)) doc->unwritten.reset();
      return written;
    });
  }

  // Drops the copy not written yet (the file is being removed): the next change starts from the file.
  void forget(const std::filesystem::path& path) EXCLUDES(mutex_) {
    MutexLock g(mutex_);
    if (auto it = docs_.find(path.string()); it != docs_.end()) it->second->unwritten.reset();
  }

 private:
  struct Doc {
    std::optional<std::string> unwritten;  // guarded by the table's mutex
    uint64_t version = 0;                  // guarded by the table's mutex
    SaveFlight flight;
  };
  const OnFailure on_failure_;
  Mutex mutex_;
  // Entries are never removed, so a Doc outlives every round that uses it.
  std::map<std::string, std::unique_ptr<Doc>> docs_ GUARDED_BY(mutex_);
};

}  // namespace molvane
