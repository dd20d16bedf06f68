/*
 * Closes an owned descriptor by hand or on destruction, and writes whole buffers, leaving errno
 * for systemError() to put into words.
 */
#include "platform/file_descriptor.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace ssi {

Descriptor::~Descriptor() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool Descriptor::close() {
  const int fd = fd_;
  // Cleared before closing, so the destructor cannot close a number that may already belong to
  // another file.
  fd_ = -1;
  return ::close(fd) == 0;
}

bool writeAll(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = EIO;
      }
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

} // namespace ssi
