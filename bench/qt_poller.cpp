// The yardstick's cycle written the plainest way Qt allows: a QCoreApplication whose event loop
// watches the port and a timerfd through two QSocketNotifiers, nothing else. What it costs a
// reading beyond the yardstick is what Qt's event loop alone costs here, the least any of our Qt
// programs can pay; cyclic_readout_bench prints it beside each program (--qt-floor).
//
// usage: qt_poller DEVICE BPS PERIOD_MS READINGS pause|request
//   pause    the next request a period after the answer came (the window's cyclic reading)
//   request  the next request a period after the last one went out, at once if the answer took
//            longer (ssi-cli position --follow --period)
//
// The port wakes the loop only once the whole answer is in (VMIN), as the programs' ports do.
// Prints the yardstick's key=value line (without system calls: Qt makes them, not this file).
#include "poller_common.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

using namespace poller;

int main(int argc, char **argv) {
  const auto args =
      parseArgs("qt_poller", "DEVICE BPS PERIOD_MS READINGS pause|request", argc, argv);
  if (!args) {
    return 2;
  }
  const Args &a = *args;
  const QCoreApplication app(argc, argv);
  const int fd = openRaw("qt_poller", *args, kAnswerBytes);
  if (fd < 0) {
    return 3;
  }
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer < 0) {
    std::fprintf(stderr, "qt_poller: timerfd_create: %s\n", std::strerror(errno));
    return 3;
  }

  const std::int64_t periodNs = a.periodMs * 1'000'000;
  std::vector<std::int64_t> answeredAt;
  answeredAt.reserve(static_cast<std::size_t>(a.readings));
  int done = 0;
  double cpu0 = 0;
  std::int64_t sent = 0;
  int failure = 0;

  const auto request = [&] {
    sent = nowNs();
    if (write(fd, kPositionRequest, sizeof kPositionRequest) !=
        static_cast<ssize_t>(sizeof kPositionRequest)) {
      failure = 4;
      QCoreApplication::exit(failure);
    }
  };
  const auto armAt = [&](std::int64_t at) {
    itimerspec when{};
    when.it_value = {static_cast<time_t>(at / 1'000'000'000),
                     static_cast<long>(at % 1'000'000'000)};
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
  };

  QSocketNotifier timerWatch(timer, QSocketNotifier::Read);
  QObject::connect(&timerWatch, &QSocketNotifier::activated, [&] {
    std::uint64_t expirations = 0;
    if (read(timer, &expirations, sizeof expirations) == sizeof expirations) {
      request();
    }
  });
  std::uint8_t answer[64];
  int have = 0;
  QSocketNotifier portWatch(fd, QSocketNotifier::Read);
  QObject::connect(&portWatch, &QSocketNotifier::activated, [&] {
    const ssize_t n = read(fd, answer + have, sizeof answer - static_cast<std::size_t>(have));
    have += n > 0 ? static_cast<int>(n) : 0;
    if (have < kAnswerBytes) {
      return;
    }
    if (!isPositionAnswer(answer)) {
      failure = 4;
      QCoreApplication::exit(failure);
      return;
    }
    have = 0;
    const std::int64_t answered = nowNs();
    if (++done == kWarmUp) {
      cpu0 = cpuMs();
    } else if (done > kWarmUp) {
      answeredAt.push_back(answered);
    }
    if (done == kWarmUp + a.readings) {
      QCoreApplication::quit();
      return;
    }
    const std::int64_t next = a.pauseAfterAnswer ? answered + periodNs : sent + periodNs;
    if (next > nowNs()) {
      armAt(next);
    } else {
      request();
    }
  });
  request();
  // An answer that never comes ends the run rather than hanging it. A coarse timer: the loop
  // wakes for it once a second, not once a reading.
  int doneAtLastCheck = -1;
  QTimer watchdog;
  watchdog.setTimerType(Qt::VeryCoarseTimer);
  QObject::connect(&watchdog, &QTimer::timeout, [&] {
    if (done == doneAtLastCheck) {
      std::fprintf(stderr, "qt_poller: reading %d: no position answer within %d ms\n", done,
                   kTimeoutMs);
      failure = 4;
      QCoreApplication::exit(failure);
    }
    doneAtLastCheck = done;
  });
  watchdog.start(std::max(kTimeoutMs, static_cast<int>(2 * a.periodMs)));
  const int rc = QCoreApplication::exec();
  const double cpu1 = cpuMs();
  close(timer);
  close(fd);
  if (rc != 0 || failure != 0) {
    return failure != 0 ? failure : rc;
  }

  printFigures("qt_poller", a, answeredAt, (cpu1 - cpu0) / a.readings);
  std::printf("\n");
  return 0;
}
