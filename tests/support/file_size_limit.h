#pragma once
// A file-size limit for one test's life: writes past it fail with EFBIG (SIGXFSZ ignored
// meanwhile). Root ignores permission bits; a resource limit it does not, so this is how a write is
// made to fail.

#include <csignal>
#include <sys/resource.h>

namespace pelmora::testing {

class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

} // namespace pelmora::testing
