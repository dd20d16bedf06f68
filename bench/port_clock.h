// What spawn_clock and the preloaded port clock (libport_clock.so) share: one page of memory that
// the child inherits as a file descriptor, and the times written into it. All times are
// CLOCK_MONOTONIC nanoseconds, one clock for the launcher and the child.
#pragma once

#include <cstdint>
#include <ctime>

namespace port_clock {

constexpr const char *kFdVariable = "SSI_PORT_CLOCK_FD";         // the shared page's descriptor
constexpr const char *kDeviceVariable = "SSI_PORT_CLOCK_DEVICE"; // the port whose bytes count

struct Times {
  std::int64_t spawnNs;    // spawn_clock, just before posix_spawn
  std::int64_t firstOutNs; // the child, just before its first write to the port
  std::int64_t lastInNs;   // the child, just after its last read from the port that gave bytes
  std::int64_t exitNs;     // spawn_clock, just after waitpid
  std::int64_t bytesOut;   // written to the port
  std::int64_t bytesIn;    // read from the port
  std::int64_t writesOut;  // write calls on the port
  std::int64_t readsIn;    // read calls on the port that gave bytes
  // The first kMaxEvents writes and reads on the port: when, and bytes (negative: read).
  static constexpr int kMaxEvents = 200;
  std::int64_t events;
  std::int64_t eventNs[kMaxEvents];
  std::int64_t eventBytes[kMaxEvents];
};

inline std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts); // vDSO: no system call
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

} // namespace port_clock
