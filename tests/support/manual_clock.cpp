#include "manual_clock.h"

#include <algorithm>
#include <limits>

namespace ssi::test {

ManualTimer::~ManualTimer() {
  auto &timers = clock_.timers_;
  timers.erase(std::remove(timers.begin(), timers.end(), this), timers.end());
}

void ManualTimer::setInterval(int ms) {
  interval_ = ms;
  if (enabled_) {
    due_ = clock_.now() + interval_; // a new interval restarts the count
  }
}

void ManualTimer::setEnabled(bool enabled) {
  if (enabled && !enabled_) {
    due_ = clock_.now() + interval_;
  }
  enabled_ = enabled;
}

std::unique_ptr<Timer> ManualClock::createTimer() {
  auto timer = std::make_unique<ManualTimer>(*this, nextOrder_++);
  timers_.push_back(timer.get());
  return timer;
}

void ManualClock::schedule(std::int64_t atMs, std::function<void()> fn) {
  scheduled_.emplace(std::max(atMs, now_), std::move(fn));
}

void ManualClock::advance(std::int64_t ms) {
  const std::int64_t target = now_ + ms;
  for (;;) {
    // Earliest due: scheduled calls first at equal times (bytes arrive before a watchdog fires).
    std::int64_t due = std::numeric_limits<std::int64_t>::max();
    if (!scheduled_.empty()) {
      due = scheduled_.begin()->first;
    }
    ManualTimer *next = nullptr;
    for (ManualTimer *t : timers_) {
      if (t->enabled_ && t->due_ < due && (next == nullptr || t->due_ < next->due_)) {
        next = t;
      }
    }
    if (next != nullptr) {
      due = next->due_;
    }
    if (due > target) {
      break;
    }
    now_ = std::max(now_, due);
    if (next != nullptr) {
      next->due_ = now_ + std::max(next->interval_, 1);
      next->fire();
    } else {
      auto fn = std::move(scheduled_.begin()->second);
      scheduled_.erase(scheduled_.begin());
      fn();
    }
  }
  now_ = std::max(now_, target); // a nested advance (inside a box) may have gone further already
}

} // namespace ssi::test
