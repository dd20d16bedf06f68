// The bit rate a program set on its end of a pseudo-terminal.
#pragma once

#include <cstdint>

namespace sim {

// The output speed of the terminal on fd in bit/s (any rate, not only the standard ones), as the
// program on the slave side set it; on Linux the master reads the slave's settings. 0 when it
// cannot be read or the speed is 0 (a hang-up).
[[nodiscard]] std::int32_t terminalBps(int fd);

} // namespace sim
