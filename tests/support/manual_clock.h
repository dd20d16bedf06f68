// Virtual time for tests: timers and scheduled deliveries fire in order as the test advances it.
#pragma once

#include "platform/timer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace ssi::test {

class ManualClock;

class ManualTimer final : public Timer {
public:
  ManualTimer(ManualClock &clock, std::uint64_t order) : clock_(clock), order_(order) {}
  ~ManualTimer() override;
  void setInterval(int ms) override;
  [[nodiscard]] int interval() const override { return interval_; }
  void setEnabled(bool enabled) override;
  [[nodiscard]] bool enabled() const override { return enabled_; }

private:
  friend class ManualClock;
  ManualClock &clock_;
  std::uint64_t order_;
  int interval_ = 1000;
  bool enabled_ = false;
  std::int64_t due_ = 0;
};

class ManualClock final : public TimerFactory {
public:
  [[nodiscard]] std::unique_ptr<Timer> createTimer() override;
  [[nodiscard]] std::int64_t now() const { return now_; }
  // Runs fn when virtual time reaches atMs (at once on the next advance if already past).
  void schedule(std::int64_t atMs, std::function<void()> fn);
  // Moves time forward by ms, firing every due timer and scheduled call in time order.
  void advance(std::int64_t ms);
  // Fires only what is due now (scheduled calls at the current time).
  void runDue() { advance(0); }

private:
  friend class ManualTimer;
  std::int64_t now_ = 0;
  std::uint64_t nextOrder_ = 0;
  std::vector<ManualTimer *> timers_;
  std::multimap<std::int64_t, std::function<void()>> scheduled_;
};

} // namespace ssi::test
