// What the yardstick and the Qt floor (qt_poller) share: the answer they wait for, their clocks,
// the line speeds they take, and the figures over their readings. No Qt: the yardstick has none.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

namespace poller {

constexpr int kWarmUp = 5;      // readings before the measured ones
constexpr int kAnswerBytes = 9; // 'G', 9, four position bytes, status, CR, LF
constexpr int kTimeoutMs = 1000;
constexpr std::uint8_t kPositionRequest[] = {'g', 9, 0x0D, 0x0A};

// The answer's frame is that of a position (its bytes are not looked at).
inline bool isPositionAnswer(const std::uint8_t *answer) {
  return answer[0] == 'G' && answer[1] == 9 && answer[7] == 0x0D && answer[8] == 0x0A;
}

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

// DEVICE BPS PERIOD_MS READINGS pause|request, the arguments both take first.
struct Args {
  const char *device = nullptr;
  long bps = 0;
  long periodMs = 0;
  int readings = 0;
  bool pauseAfterAnswer = false; // pause: a period after the answer; request: after the request
};

// Nothing, said on standard error as `name` (with `usage` for a wrong count or mode), when the
// arguments are not usable.
inline std::optional<Args> parseArgs(const char *name, const char *usage, int argc, char **argv) {
  if (argc < 6 || (std::strcmp(argv[5], "pause") != 0 && std::strcmp(argv[5], "request") != 0)) {
    std::fprintf(stderr, "usage: %s %s\n", name, usage);
    return std::nullopt;
  }
  Args a;
  a.device = argv[1];
  a.bps = std::strtol(argv[2], nullptr, 10);
  a.periodMs = std::strtol(argv[3], nullptr, 10);
  a.readings = static_cast<int>(std::strtol(argv[4], nullptr, 10));
  a.pauseAfterAnswer = std::strcmp(argv[5], "pause") == 0;
  if (speedOf(a.bps) == B0 || a.periodMs < 1 || a.readings < 2) {
    std::fprintf(stderr, "%s: bad speed, period or readings\n", name);
    return std::nullopt;
  }
  return a;
}

// The device opened raw at the speed, poll() waking once `minimum` bytes are in, its input
// dropped; -1, said on standard error as `name`, when it cannot be opened as a tty.
inline int openRaw(const char *name, const Args &a, cc_t minimum) {
  const int fd = open(a.device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios tio{};
  if (fd < 0 || tcgetattr(fd, &tio) != 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", name, a.device, std::strerror(errno));
    return -1;
  }
  cfmakeraw(&tio);
  cfsetispeed(&tio, speedOf(a.bps));
  cfsetospeed(&tio, speedOf(a.bps));
  tio.c_cc[VMIN] = minimum; // poll on a tty waits for VMIN bytes
  tio.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &tio);
  tcflush(fd, TCIOFLUSH);
  return fd;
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

// The figures both pollers print, on one line that the caller may extend and must end.
inline void printFigures(const char *name, const Args &a,
                         const std::vector<std::int64_t> &answeredAt, double cpuMsAReading) {
  const Cycles c = cyclesOf(answeredAt);
  std::printf("%s mode=%s bps=%ld period_ms=%ld readings=%d rate=%.3f median_ms=%.3f p99_ms=%.3f "
              "cpu_ms=%.4f",
              name, a.pauseAfterAnswer ? "pause" : "request", a.bps, a.periodMs, a.readings, c.rate,
              c.medianMs, c.p99Ms, cpuMsAReading);
}

} // namespace poller
