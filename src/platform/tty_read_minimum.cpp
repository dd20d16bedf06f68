#include "platform/tty_read_minimum.h"

#include <algorithm>
#include <cstring>

#ifdef __linux__
// The kernel's own structure, set with one ioctl; glibc's tcsetattr() reads the settings back
// around every change (three calls). Kept apart from <termios.h>, whose structure clashes.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>
#else
#include <termios.h>
#endif

namespace ssi {
namespace {

#ifdef __linux__
using Settings = termios2;
int getSettings(int fd, Settings *s) { return ioctl(fd, TCGETS2, s); }
int putSettings(int fd, const Settings *s) { return ioctl(fd, TCSETS2, s); }
#else
using Settings = termios;
int getSettings(int fd, Settings *s) { return tcgetattr(fd, s); }
int putSettings(int fd, const Settings *s) { return tcsetattr(fd, TCSANOW, s); }
#endif

} // namespace

static_assert(sizeof(Settings) <= TtyReadMinimum::kSettingsSize);

bool TtyReadMinimum::load(int fd) {
  Settings s{};
  loaded_ = getSettings(fd, &s) == 0;
  if (loaded_) {
    std::memcpy(settings_.data(), &s, sizeof s);
  }
  return loaded_;
}

bool TtyReadMinimum::set(int fd, std::uint8_t bytes) {
  if (!loaded_) {
    return false;
  }
  Settings s{};
  std::memcpy(&s, settings_.data(), sizeof s);
  s.c_cc[VMIN] = bytes;
  s.c_cc[VTIME] = 0;
  if (putSettings(fd, &s) != 0) {
    return false;
  }
  std::memcpy(settings_.data(), &s, sizeof s);
  return true;
}

std::uint8_t TtyReadMinimum::current() const {
  if (!loaded_) {
    return 1;
  }
  Settings s{};
  std::memcpy(&s, settings_.data(), sizeof s);
  return std::max<std::uint8_t>(s.c_cc[VMIN], 1);
}

} // namespace ssi
