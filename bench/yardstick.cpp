// The yardstick: the least a program must do to read positions cyclically, as a measure for the
// readout programs on the same machine, against the same simulator, at the same speed. Raw
// termios, poll, read, write and clock_nanosleep; no Qt, no event loop, nothing allocated while
// reading.
//
// usage: yardstick DEVICE BPS PERIOD_MS READINGS pause|request [--whole-answer]
//   pause    the next request a period after the answer came (the window's cyclic reading)
//   request  the next request a period after the last one went out, at once if the answer took
//            longer (ssi-cli position --follow --period)
//   --whole-answer  wake only when the whole answer is there (VMIN), not for every byte
//
// Prints one line of key=value figures over READINGS readings after a few unmeasured ones: the
// rate, the cycle (answer to answer) median and 99th percentile, CPU time a reading
// (getrusage) and system calls a reading (counted here: every call this loop makes is one).
#include "poller_common.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

using namespace poller;

std::int64_t syscalls = 0;

void sleepUntil(std::int64_t ns) {
  const timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  ++syscalls;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    ++syscalls;
  }
}

// One request and its answer; false on a time-out or an answer that is not a position.
bool readOne(int fd, std::uint8_t *answer) {
  ++syscalls;
  if (write(fd, kPositionRequest, sizeof kPositionRequest) !=
      static_cast<ssize_t>(sizeof kPositionRequest)) {
    return false;
  }
  int have = 0;
  while (have < kAnswerBytes) {
    pollfd p{fd, POLLIN, 0};
    ++syscalls;
    if (poll(&p, 1, kTimeoutMs) <= 0) {
      return false;
    }
    ++syscalls;
    const ssize_t n = read(fd, answer + have, static_cast<std::size_t>(kAnswerBytes - have));
    if (n < 0 && errno != EAGAIN) {
      return false;
    }
    have += n > 0 ? static_cast<int>(n) : 0;
  }
  return isPositionAnswer(answer);
}

} // namespace

int main(int argc, char **argv) {
  const auto args = parseArgs(
      "yardstick", "DEVICE BPS PERIOD_MS READINGS pause|request [--whole-answer]", argc, argv);
  if (!args) {
    return 2;
  }
  const Args &a = *args;
  const bool wholeAnswer = argc > 6 && std::strcmp(argv[6], "--whole-answer") == 0;
  const int fd = openRaw("yardstick", *args, wholeAnswer ? kAnswerBytes : 1);
  if (fd < 0) {
    return 3;
  }

  const std::int64_t periodNs = a.periodMs * 1'000'000;
  std::vector<std::int64_t> answeredAt;
  answeredAt.reserve(static_cast<std::size_t>(a.readings));
  std::uint8_t answer[kAnswerBytes];
  double cpu0 = 0;
  std::int64_t calls0 = 0;
  for (int i = 0; i < kWarmUp + a.readings; ++i) {
    if (i == kWarmUp) {
      cpu0 = cpuMs();
      calls0 = syscalls;
    }
    const std::int64_t sent = nowNs();
    if (!readOne(fd, answer)) {
      std::fprintf(stderr, "yardstick: reading %d: no position answer within %d ms\n", i,
                   kTimeoutMs);
      return 4;
    }
    const std::int64_t answered = nowNs();
    if (i >= kWarmUp) {
      answeredAt.push_back(answered);
    }
    if (i + 1 < kWarmUp + a.readings) {
      const std::int64_t next = a.pauseAfterAnswer ? answered + periodNs : sent + periodNs;
      if (next > nowNs()) {
        sleepUntil(next);
      }
    }
  }
  const double cpu1 = cpuMs();
  const std::int64_t calls = syscalls - calls0;
  close(fd);

  printFigures("yardstick", a, answeredAt, (cpu1 - cpu0) / a.readings);
  std::printf(" syscalls=%.2f\n", static_cast<double>(calls) / a.readings);
  return 0;
}
