#pragma once
// Clang's thread-safety annotations, and a mutex the analysis understands (libstdc++'s is not
// annotated). Under gcc the annotations are empty.
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define MOLVANE_TSA(x) __attribute__((x))
#else
#define MOLVANE_TSA(x)
#endif

#define CAPABILITY(x) MOLVANE_TSA(capability(x))
#define SCOPED_CAPABILITY MOLVANE_TSA(scoped_lockable)
#define GUARDED_BY(x) MOLVANE_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) MOLVANE_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) MOLVANE_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) MOLVANE_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) MOLVANE_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) MOLVANE_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) MOLVANE_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) MOLVANE_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) MOLVANE_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) MOLVANE_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) MOLVANE_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MOLVANE_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) MOLVANE_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) MOLVANE_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) MOLVANE_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MOLVANE_TSA(no_thread_safety_analysis)

namespace molvane {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // For a condition variable's wait; the analysis does not follow it.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds a Mutex for its scope; unlock() and lock() let a scope give it up for a while.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : lock_(m.native()) {}
  // Takes over a Mutex the caller already holds (after a successful try_lock).
  MutexLock(Mutex& m, std::adopt_lock_t) REQUIRES(m) : lock_(m.native(), std::adopt_lock) {}
  ~MutexLock() RELEASE() {}
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }
  // For condition_variable::wait, which releases and takes it again inside; the analysis counts
  // the Mutex as held throughout, so a wait's predicate says REQUIRES(the mutex).
  std::unique_lock<std::mutex>& unique() { return lock_; }

  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// Many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a SharedMutex for its scope, shared (ReaderLock) or alone (WriterLock).
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() RELEASE_GENERIC() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~WriterLock() RELEASE() { m_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace molvane
