// A file system that takes no more bytes, for this process: while one of these lives, every write
// past `bytes` in any file fails (EFBIG), as a full disk fails a write with ENOSPC. The failure
// comes from write(2) itself, so it is met wherever a program buffers its bytes: at the flush.
#pragma once

#include <csignal>

#include <sys/resource.h>

namespace ssi::test {

class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Without this the kernel ends the process with SIGXFSZ instead of failing the write.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limited = old_;
    limited.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;

  [[nodiscard]] bool ok() const { return ok_; }

private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
  bool ok_ = false;
};

} // namespace ssi::test
