// A file descriptor of our own, closed on every path, and the writes and errors that go with it,
// for the files that must be made exclusively and written whole (backups, certificates).
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>

namespace ssi {

class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  // Closes now: a close that fails may be a write that never reached the disk.
  bool close();

private:
  int fd_;
};

// Writes every byte, through interruptions; false with errno set when it could not.
bool writeAll(int fd, const char *data, std::size_t size);
inline bool writeAll(int fd, const QByteArray &bytes) {
  return writeAll(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// errno's text, as the system gives it.
QString systemError();

} // namespace ssi
