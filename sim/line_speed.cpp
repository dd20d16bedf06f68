#include "line_speed.h"

#ifdef __linux__
// The kernel's own structure holds the rate as a number, whatever the rate; kept apart from
// <termios.h>, whose structure clashes with it.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>
#else
#include <termios.h>
#endif

#include <limits>

namespace sim {

std::int32_t terminalBps(int fd) {
#ifdef __linux__
  termios2 tio{};
  if (ioctl(fd, TCGETS2, &tio) != 0 || tio.c_ospeed > std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  return static_cast<std::int32_t>(tio.c_ospeed);
#else
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    return 0;
  }
  return static_cast<std::int32_t>(cfgetospeed(&tio)); // the BSDs keep the rate as a number
#endif
}

} // namespace sim
