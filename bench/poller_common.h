// What the yardstick and the Qt floor (qt_poller) share: the answer they wait for, their clocks,
// the line speeds they take, and the figures over their readings. No Qt: the yardstick has none.
#pragma once

#include <sys/resource.h>
#include <termios.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <vector>

namespace poller {

constexpr int kWarmUp = 5;      // readings before the measured ones
constexpr int kAnswerBytes = 9; // 'G', 9, four position bytes, status, CR, LF
constexpr int kTimeoutMs = 1000;

inline std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts); // vDSO: not a system call
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

inline double cpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec)) /
         1e3;
}

// B0 for a speed the encoder does not have.
inline speed_t speedOf(long bps) {
  switch (bps) {
  case 1200:
    return B1200;
  case 2400:
    return B2400;
  case 4800:
    return B4800;
  case 9600:
    return B9600;
  case 19200:
    return B19200;
  case 38400:
    return B38400;
  case 57600:
    return B57600;
  case 115200:
    return B115200;
  default:
    return B0;
  }
}

inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// Readings a second, and the cycle (answer to answer) median and 99th percentile in ms.
struct Cycles {
  double rate = 0;
  double medianMs = 0;
  double p99Ms = 0;
};

inline Cycles cyclesOf(const std::vector<std::int64_t> &answeredAt) {
  std::vector<double> cycles;
  for (std::size_t i = 1; i < answeredAt.size(); ++i) {
    cycles.push_back(static_cast<double>(answeredAt[i] - answeredAt[i - 1]) / 1e6);
  }
  return {static_cast<double>(answeredAt.size() - 1) * 1e9 /
              static_cast<double>(answeredAt.back() - answeredAt.front()),
          percentile(cycles, 0.5), percentile(cycles, 0.99)};
}

} // namespace poller
