// Preloaded (LD_PRELOAD) by spawn_clock into the program it times: notes when the program first
// writes to the port and when it last reads bytes from it, into the page spawn_clock shares.
// The port is the character device named by SSI_PORT_CLOCK_DEVICE, as open() or openat() gives
// it. What it adds is an fstat to each of those calls and a clock reading to a write or read on
// the port; its own start is a getenv, a stat and an mmap, paid by every program it is loaded
// into (the Qt floor is timed with it too). Nothing is written at exit, so a program that ends
// with _exit is timed as well.
#include "port_clock.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdlib>

namespace {

using WriteFn = ssize_t (*)(int, const void *, size_t);
using ReadFn = ssize_t (*)(int, void *, size_t);
using CloseFn = int (*)(int);
using OpenFn = int (*)(const char *, int, ...);
using OpenAtFn = int (*)(int, const char *, int, ...);

WriteFn realWrite = nullptr;
ReadFn realRead = nullptr;
CloseFn realClose = nullptr;
OpenFn realOpen = nullptr;
OpenFn realOpen64 = nullptr;
OpenAtFn realOpenAt = nullptr;
OpenAtFn realOpenAt64 = nullptr;
port_clock::Times *times = nullptr;
dev_t device = 0;

enum : unsigned char { Unknown, Port, Other };
std::array<unsigned char, 4096> kinds{}; // by descriptor

// Other libraries' constructors may write before this one has run.
void resolve() {
  if (realClose == nullptr) {
    realWrite = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    realRead = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
    realOpen = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
    realOpen64 = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open64"));
    realOpenAt = reinterpret_cast<OpenAtFn>(dlsym(RTLD_NEXT, "openat"));
    realOpenAt64 = reinterpret_cast<OpenAtFn>(dlsym(RTLD_NEXT, "openat64"));
    realClose = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "close"));
  }
}

__attribute__((constructor)) void attach() {
  resolve();
  const char *fd = std::getenv(port_clock::kFdVariable);
  const char *path = std::getenv(port_clock::kDeviceVariable);
  struct stat st {};
  if (fd == nullptr || path == nullptr || stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) {
    return;
  }
  const int shared = static_cast<int>(std::strtol(fd, nullptr, 10));
  void *page =
      mmap(nullptr, sizeof(port_clock::Times), PROT_READ | PROT_WRITE, MAP_SHARED, shared, 0);
  realClose(shared); // the program's own children get none
  if (page == MAP_FAILED) {
    return;
  }
  times = static_cast<port_clock::Times *>(page);
  device = st.st_rdev;
}

bool inRange(int fd) { return fd >= 0 && static_cast<std::size_t>(fd) < kinds.size(); }

bool isPort(int fd) {
  return times != nullptr && inRange(fd) && kinds[static_cast<std::size_t>(fd)] == Port;
}

int opened(int fd) {
  if (times != nullptr && inRange(fd)) {
    struct stat st {};
    kinds[static_cast<std::size_t>(fd)] =
        fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device ? Port : Other;
  }
  return fd;
}

void note(std::int64_t ns, std::int64_t bytes) {
  if (times->events < port_clock::Times::kMaxEvents) {
    times->eventNs[times->events] = ns;
    times->eventBytes[times->events] = bytes;
    ++times->events;
  }
}

mode_t modeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

} // namespace

extern "C" {

ssize_t write(int fd, const void *data, size_t size) {
  resolve();
  if (!isPort(fd)) {
    return realWrite(fd, data, size);
  }
  const std::int64_t ns = port_clock::nowNs();
  if (times->firstOutNs == 0) {
    times->firstOutNs = ns;
  }
  const ssize_t n = realWrite(fd, data, size);
  if (n > 0) {
    times->bytesOut += n;
    ++times->writesOut;
    note(ns, n);
  }
  return n;
}

ssize_t read(int fd, void *data, size_t size) {
  resolve();
  const ssize_t n = realRead(fd, data, size);
  if (n > 0 && isPort(fd)) {
    times->lastInNs = port_clock::nowNs();
    times->bytesIn += n;
    ++times->readsIn;
    note(times->lastInNs, -n);
  }
  return n;
}

int open(const char *path, int flags, ...) {
  resolve();
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return opened(realOpen(path, flags, mode));
}

int open64(const char *path, int flags, ...) {
  resolve();
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return opened(realOpen64(path, flags, mode));
}

int openat(int dir, const char *path, int flags, ...) {
  resolve();
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return opened(realOpenAt(dir, path, flags, mode));
}

int openat64(int dir, const char *path, int flags, ...) {
  resolve();
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return opened(realOpenAt64(dir, path, flags, mode));
}

int close(int fd) {
  resolve();
  if (inRange(fd)) {
    kinds[static_cast<std::size_t>(fd)] = Unknown;
  }
  return realClose(fd);
}

} // extern "C"
