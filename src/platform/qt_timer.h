#pragma once

#include "timer.h"

#include <QTimer>

#include <memory>

class QSocketNotifier;

namespace ssi {

// On Linux a timerfd watched by the event loop: Qt's own timers round every wait up to a whole
// millisecond, which makes a 10 ms cycle run about 10.5 ms. Elsewhere a precise QTimer.
class QtTimer final : public Timer {
public:
  QtTimer();
  ~QtTimer() override;
  void setInterval(int ms) override;
  [[nodiscard]] int interval() const override;
  void setEnabled(bool enabled) override;
  [[nodiscard]] bool enabled() const override;

private:
#ifdef __linux__
  void arm(bool on);
  void expired();

  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  int interval_ = 1000;
  bool enabled_ = false;
  bool firing_ = false;
  bool armed_ = false;   // the timerfd runs (also while the timer is off: see setEnabled)
  bool oneShot_ = false; // armed for one expiry (an interval of 0)
#else
  QTimer timer_;
#endif
};

class QtTimerFactory final : public TimerFactory {
public:
  [[nodiscard]] std::unique_ptr<Timer> createTimer() override;
};

} // namespace ssi
