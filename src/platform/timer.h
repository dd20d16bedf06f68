// A timer with an interval, an enabled state and one handler. Enabling a running timer keeps its
// count; disabling and enabling again restarts it.
#pragma once

#include <functional>
#include <memory>

namespace ssi {

class Timer {
public:
  Timer() = default;
  Timer(const Timer &) = delete;
  Timer &operator=(const Timer &) = delete;
  virtual ~Timer() = default;

  virtual void setInterval(int ms) = 0;
  [[nodiscard]] virtual int interval() const = 0;
  virtual void setEnabled(bool enabled) = 0;
  [[nodiscard]] virtual bool enabled() const = 0;

  void setHandler(std::function<void()> handler) { handler_ = std::move(handler); }

protected:
  void fire() {
    if (handler_) {
      handler_();
    }
  }

private:
  std::function<void()> handler_;
};

class TimerFactory {
public:
  virtual ~TimerFactory() = default;
  // A disabled timer with an interval of 1000 ms.
  [[nodiscard]] virtual std::unique_ptr<Timer> createTimer() = 0;
  // For a timer that may fire a little late and is mostly switched off before it fires (a
  // repaint held back): where the factory has one, switching it costs no system call.
  [[nodiscard]] virtual std::unique_ptr<Timer> createCoarseTimer() { return createTimer(); }
};

} // namespace ssi
