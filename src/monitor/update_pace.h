// A monitor window's update, at most once a period. A change a period or more after the last
// update is shown as soon as the event that brought it has been handled, in the same wake-up of
// the loop: after the window has dealt with the reading, never ahead of it. A sooner change waits:
// the first change after the period shows it, or else the timer two periods after it. The timer
// waits that long so that while changes come faster than the period (a cyclic readout) one of
// them always comes first, and no update costs the loop a wake-up of its own.
#pragma once

#include "platform/timer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ssi {

class UpdatePace {
public:
  using Clock = std::function<std::int64_t()>; // microseconds on a steady clock

  UpdatePace(TimerFactory &timers, int periodMs, Clock clock, std::function<void()> update);
  UpdatePace(const UpdatePace &) = delete;
  UpdatePace &operator=(const UpdatePace &) = delete;
  ~UpdatePace();

  // Something new to show.
  void changed();
  // The update is made now, whatever the time.
  void updateNow();

  [[nodiscard]] Timer &timer() { return *timer_; }

private:
  std::unique_ptr<Timer> timer_;
  int periodMs_;
  Clock clock_;
  std::function<void()> update_;
  std::optional<std::int64_t> lastUs_;
};

} // namespace ssi
