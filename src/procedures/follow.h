// position: one reading, or one every period until stopped or counted out.
#pragma once

#include "procedures/procedure.h"

#include "platform/timer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ssi::procedures {

struct FollowSettings {
  bool follow = false;      // a reading every period, not just one
  int periodMs = 10;        // checked against the link's speed by the driver
  std::optional<int> count; // readings in all; none: until stop()
  int retries = 0;
  std::function<std::int64_t()> nowNs; // a monotonic clock: the readings' times
};

struct Readings {
  int count = 0;
};

// Each reading is an event Position: the reading and the milliseconds since the first request,
// rounded (requests leave on the period's grid, so the times are its multiples).
class Follow final : public Procedure<Readings> {
public:
  Follow(client::Client &client, TimerFactory &timers, FollowSettings settings);
  void start();
  // Ends the readings now, with what has been read.
  void stop();

private:
  void ask();
  void answered(const client::Result<std::uint32_t> &r);

  client::Client &client_;
  FollowSettings settings_;
  std::unique_ptr<Timer> pause_;
  std::optional<std::int64_t> firstNs_;
  std::int64_t sentNs_ = 0;
  int readings_ = 0;
  bool late_ = false; // a period ended while a request was out
  client::ReplyPtr<std::uint32_t> reply_;
};

} // namespace ssi::procedures
