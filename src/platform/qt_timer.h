#pragma once

#include "timer.h"

#include <QTimer>

#include <cstdint>
#include <memory>

class QSocketNotifier;

namespace ssi {

#ifdef __linux__
// A timerfd watched by the event loop: Qt's own timers round every wait up to a whole
// millisecond, which makes a 10 ms cycle run about 10.5 ms. Elsewhere the factory makes a precise
// QTimer instead.
class QtTimer final : public Timer {
public:
  QtTimer();
  ~QtTimer() override;
  void setInterval(int ms) override;
  [[nodiscard]] int interval() const override;
  void setEnabled(bool enabled) override;
  [[nodiscard]] bool enabled() const override;

private:
  void start();
  // CLOCK_MONOTONIC, ns; with a period the timerfd goes on expiring on that grid by itself.
  void arm(std::int64_t at, std::int64_t period = 0);
  void disarm();
  void expired();

  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  int interval_ = 1000;
  bool enabled_ = false;
  bool firing_ = false;
  std::int64_t deadline_ = 0; // when the timer fires, while it is on
  std::int64_t expiry_ = 0;   // when the timerfd expires next; 0 when it is not armed
  std::int64_t period_ = 0;   // the timerfd's own period, ns; 0 for a single expiry
  std::uint64_t starts_ = 0;  // calls of start(): tells a handler that restarted the timer
};
#endif

// A QTimer of the given type. A coarse one is kept in the event loop's own list, so switching it
// on and off costs no system call; it may fire up to 5 % of its interval late.
class QtPlainTimer final : public Timer {
public:
  explicit QtPlainTimer(Qt::TimerType type);
  void setInterval(int ms) override;
  [[nodiscard]] int interval() const override;
  void setEnabled(bool enabled) override;
  [[nodiscard]] bool enabled() const override;

private:
  QTimer timer_;
};

class QtTimerFactory final : public TimerFactory {
public:
  [[nodiscard]] std::unique_ptr<Timer> createTimer() override;
  [[nodiscard]] std::unique_ptr<Timer> createCoarseTimer() override;
};

} // namespace ssi
