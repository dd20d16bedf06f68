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
}

QtTimer::~QtTimer() {
  notifier_.reset();
  ::close(fd_);
}

void QtTimer::arm(bool on) {
  itimerspec setting{};
  if (on) {
    // An interval of 0 fires as soon as the event loop runs, as a zero QTimer does: one expiry,
    // armed again after each firing while the timer stays on (so no call stops it).
    const std::int64_t ns = interval_ > 0 ? std::int64_t{interval_} * 1'000'000 : 1;
    setting.it_value = {static_cast<time_t>(ns / 1'000'000'000),
                        static_cast<long>(ns % 1'000'000'000)};
    if (interval_ > 0) {
      setting.it_interval = setting.it_value;
    }
  }
  timerfd_settime(fd_, 0, &setting, nullptr); // also clears expirations not yet read
  armed_ = on;
  oneShot_ = on && interval_ == 0;
}

void QtTimer::expired() {
  std::uint64_t count = 0;
  // Nothing to read when the timer was armed again after the event loop saw it ready.
  if (::read(fd_, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) {
    return;
  }
  if (oneShot_) {
    armed_ = false;
  }
  if (!enabled_) {
    // Switched off since it was armed, and left running to save a system call: stop it now,
    // without firing.
    if (armed_) {
      arm(false);
    }
    return;
  }
  // Like a QTimer, it does not fire again while its handler still runs (a box's event loop).
  if (firing_) {
    return;
  }
  firing_ = true;
  fire();
  firing_ = false;
  if (enabled_ && !armed_) {
    arm(true);
  }
}

void QtTimer::setInterval(int ms) {
  interval_ = ms < 0 ? 0 : ms;
  if (enabled_) {
    arm(true); // a new interval restarts a running timer, as with QTimer
  }
}

int QtTimer::interval() const { return interval_; }

void QtTimer::setEnabled(bool enabled) {
  if (enabled == enabled_) {
    return; // enabling a running timer keeps its count
  }
  enabled_ = enabled;
  // Switching off leaves the timerfd running: a timer switched off is mostly switched on again
  // (the next request's time-out, the next pause) before it would expire, and arming it then
  // restarts its count anyway. One that expires while off is stopped in expired(), without firing.
  if (enabled) {
    arm(true);
  }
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
