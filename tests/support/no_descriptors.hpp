#pragma once
// While a NoFreeDescriptors lives, the process can open no descriptor (open fails with EMFILE): the
// soft limit sits at the lowest free one. Reads and saves under a descriptor shortage, without a
// child process.
#include <sys/resource.h>
#include <unistd.h>

namespace molvane::testing {

class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &was_);
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit now = was_;
    now.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &now);
  }
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &was_); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit was_{};
};

}  // namespace molvane::testing
