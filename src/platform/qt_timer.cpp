#include "qt_timer.h"

#ifdef __linux__
#include "errors.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>
#endif

namespace ssi {

#ifdef __linux__

QtTimer::QtTimer() : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
  if (fd_ < 0) {
    throw PlatformError(std::string("timerfd_create: ") + std::strerror(errno));
  }
}

QtTimer::~QtTimer() {
  notifier_.reset();
  ::close(fd_);
}

namespace {

std::int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now); // through the vDSO: no system call
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The first point after now of the grid through `at` with step `period` (`at` itself if later).
std::int64_t firstOnGridAfter(std::int64_t at, std::int64_t period, std::int64_t now) {
  return at > now ? at : at + ((now - at) / period + 1) * period;
}

} // namespace

// The timerfd is armed for one expiry at an absolute time, and only where the deadline needs it:
// a timer switched off is left to run out by itself, and one switched on again before its old
// expiry keeps that expiry and is moved on to its deadline when it comes. So a time-out switched
// on and off around every request (the answer time-out, the cyclic reading's watchdog) costs a
// call once an interval instead of once a request, and a pause that fires and is switched on
// again costs one. A timer left on is armed once with its period and then costs nothing a period.
void QtTimer::start() {
  ++starts_;
  deadline_ = monotonicNs() + std::int64_t{interval_} * 1'000'000;
  if (interval_ > 0 && expiry_ != 0 && expiry_ <= deadline_) {
    return;
  }
  arm(deadline_);
}

void QtTimer::arm(std::int64_t at, std::int64_t period) {
  // The event loop watches the timerfd from its first arming on: every descriptor it watches is
  // checked at each of its wake-ups, and most of a window's timers are never switched on.
  if (!notifier_) {
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { expired(); });
  }
  itimerspec setting{};
  setting.it_value = {static_cast<time_t>(at / 1'000'000'000),
                      static_cast<long>(at % 1'000'000'000)};
  setting.it_interval = {static_cast<time_t>(period / 1'000'000'000),
                         static_cast<long>(period % 1'000'000'000)};
  // Also clears expirations not yet read. A time already past expires at once.
  timerfd_settime(fd_, TFD_TIMER_ABSTIME, &setting, nullptr);
  expiry_ = at;
  period_ = period;
}

void QtTimer::disarm() {
  const itimerspec none{};
  timerfd_settime(fd_, 0, &none, nullptr);
  expiry_ = 0;
  period_ = 0;
}

void QtTimer::expired() {
  std::uint64_t count = 0;
  // Nothing to read when the timer was armed again after the event loop saw it ready.
  if (::read(fd_, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) {
    return;
  }
  std::int64_t now = monotonicNs();
  // With a period the read armed it again, at the first point of its grid after now.
  expiry_ = period_ == 0 ? 0 : firstOnGridAfter(expiry_, period_, now);
  if (!enabled_) {
    if (period_ != 0) {
      disarm(); // switched off: it would go on expiring
    }
    return;
  }
  if (now < deadline_) {
    arm(deadline_); // switched on again since it was armed: the count started later
    return;
  }
  // Like a QTimer, it does not fire again while its handler still runs (a box's event loop).
  if (firing_) {
    if (period_ != 0) {
      disarm(); // nor wake the loop for nothing every period while it runs
    }
    return;
  }
  firing_ = true;
  const std::uint64_t starts = starts_;
  fire();
  firing_ = false;
  if (!enabled_ || starts_ != starts) {
    return; // switched off, or restarted by its handler
  }
  // Still on: the next period, on the same grid, skipping the periods the handler overran (as a
  // periodic timer does).
  now = monotonicNs();
  if (interval_ == 0) {
    deadline_ = now;
    arm(deadline_);
    return;
  }
  const std::int64_t period = std::int64_t{interval_} * 1'000'000;
  deadline_ = firstOnGridAfter(deadline_ + period, period, now);
  if (period_ != period || expiry_ != deadline_) {
    arm(deadline_, period);
  }
}

void QtTimer::setInterval(int ms) {
  interval_ = ms < 0 ? 0 : ms;
  if (enabled_) {
    start(); // a new interval restarts a running timer, as with QTimer
  }
}

int QtTimer::interval() const { return interval_; }

void QtTimer::setEnabled(bool enabled) {
  if (enabled == enabled_) {
    return; // enabling a running timer keeps its count
  }
  enabled_ = enabled;
  if (enabled) {
    start();
  }
}

bool QtTimer::enabled() const { return enabled_; }

#endif

QtPlainTimer::QtPlainTimer(Qt::TimerType type) {
  timer_.setInterval(1000);
  timer_.setTimerType(type);
  QObject::connect(&timer_, &QTimer::timeout, [this] { fire(); });
}

void QtPlainTimer::setInterval(int ms) { timer_.setInterval(ms); }
int QtPlainTimer::interval() const { return timer_.interval(); }

void QtPlainTimer::setEnabled(bool enabled) {
  if (!enabled) {
    timer_.stop();
  } else if (!timer_.isActive()) {
    timer_.start();
  }
}

bool QtPlainTimer::enabled() const { return timer_.isActive(); }

std::unique_ptr<Timer> QtTimerFactory::createTimer() {
#ifdef __linux__
  return std::make_unique<QtTimer>();
#else
  return std::make_unique<QtPlainTimer>(Qt::PreciseTimer);
#endif
}

std::unique_ptr<Timer> QtTimerFactory::createCoarseTimer() {
  return std::make_unique<QtPlainTimer>(Qt::CoarseTimer);
}

} // namespace ssi
