#pragma once

#include "timer.h"

#include <QTimer>

namespace ssi {

class QtTimer final : public Timer {
public:
  QtTimer();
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
};

} // namespace ssi
