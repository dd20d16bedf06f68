#include "qt_timer.h"

#ifdef __linux__
#include "errors.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/timerfd.h>
#include <unistd.h>
#endif

namespace ssi {

#ifdef __linux__

QtTimer::QtTimer() : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
  if (fd_ < 0) {
    throw PlatformError(std::string("timerfd_create: ") + std::strerror(errno));
  }
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { expired(); });
  QObject::connect(&zero_, &QTimer::timeout, [this] {
    if (enabled_) {
      run();
    }
  });
}

QtTimer::~QtTimer() {
  notifier_.reset();
  ::close(fd_);
}

void QtTimer::start() {
  if (interval_ == 0) {
    // Once a loop pass, as a zero QTimer does; Qt runs those without a system call, where a
    // timerfd would cost three (arm, read, disarm).
    if (armed_) {
      setTimerfd(0);
    }
    zero_.start(0);
    return;
  }
  zero_.stop();
  setTimerfd(std::int64_t{interval_} * 1'000'000);
}

void QtTimer::setTimerfd(std::int64_t ns) {
  itimerspec setting{};
  setting.it_value = {static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
  setting.it_interval = setting.it_value;
  timerfd_settime(fd_, 0, &setting, nullptr); // also clears expirations not yet read
  armed_ = ns > 0;
}

void QtTimer::expired() {
  std::uint64_t count = 0;
  // Nothing to read when the timer was armed again after the event loop saw it ready.
  if (::read(fd_, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) {
    return;
  }
  if (!enabled_ || interval_ == 0) {
    // Switched off (or to a zero interval) since it was armed, and left running to save a
    // system call: stop it now, without firing.
    setTimerfd(0);
    return;
  }
  run();
}

void QtTimer::run() {
  // Like a QTimer, it does not fire again while its handler still runs (a box's event loop).
  if (firing_) {
    return;
  }
  firing_ = true;
  fire();
  firing_ = false;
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
    return;
  }
  // The timerfd is left running: a timer switched off is mostly switched on again (the next
  // request's time-out, the next pause) before it would expire, and arming it then restarts its
  // count anyway. One that expires while off is stopped in expired(), without firing.
  zero_.stop();
}

bool QtTimer::enabled() const { return enabled_; }

#else

QtTimer::QtTimer() {
  timer_.setInterval(1000);
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, [this] { fire(); });
}

QtTimer::~QtTimer() = default;

void QtTimer::setInterval(int ms) { timer_.setInterval(ms); }
int QtTimer::interval() const { return timer_.interval(); }

void QtTimer::setEnabled(bool enabled) {
  if (!enabled) {
    timer_.stop();
  } else if (!timer_.isActive()) {
    timer_.start();
  }
}

bool QtTimer::enabled() const { return timer_.isActive(); }

#endif

std::unique_ptr<Timer> QtTimerFactory::createTimer() { return std::make_unique<QtTimer>(); }

} // namespace ssi
