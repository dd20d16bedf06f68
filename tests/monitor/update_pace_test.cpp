// A monitor window's update paced to the screen: right after the event under way when a period
// has passed, else riding on a later change, and by the timer only for the last change of a run.
#include "monitor/update_pace.h"
#include "support/manual_clock.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ssi;
using namespace ssi::test;

namespace {

constexpr int kPeriodMs = 33;

struct Paced {
  ManualClock clock;
  std::vector<std::int64_t> updates; // ms
  UpdatePace pace{clock, kPeriodMs, [this] { return clock.now() * 1000; },
                  [this] { updates.push_back(clock.now()); }};
};

// A change comes from inside the window's handling of a frame: the update, which may take a
// millisecond, must not hold up the reading's display and the start of the next pause.
TEST(UpdatePace, TheUpdateWaitsForTheEventUnderWayToEnd) {
  Paced p;
  p.clock.advance(100);
  p.pace.changed();
  EXPECT_TRUE(p.updates.empty());
  p.pace.changed(); // another change in the same event rides on the same update
  p.clock.runDue();
  EXPECT_EQ(p.updates, std::vector<std::int64_t>{100});
  p.clock.advance(1000);
  EXPECT_EQ(p.updates.size(), 1u);
}

TEST(UpdatePace, ChangesFasterThanThePeriodUpdateInTheirOwnWakeUps) {
  Paced p;
  // A cyclic readout as the log sees it: a request every 12 ms, its answer 1 ms later. Each
  // update comes with the first frame a period after the last; the timer, armed by the answer
  // just after an update, must not come before that frame.
  p.clock.advance(100);
  for (int reading = 0; reading < 10; ++reading) {
    p.pace.changed(); // the request
    p.clock.advance(1);
    p.pace.changed(); // the answer
    if (reading < 9) {
      p.clock.advance(11);
    }
  }
  EXPECT_EQ(p.updates, (std::vector<std::int64_t>{100, 136, 172, 208}));

  // The last answer, at 209, is shown by the timer two periods later.
  EXPECT_TRUE(p.pace.timer().enabled());
  p.clock.advance(2 * kPeriodMs - 1);
  EXPECT_EQ(p.updates.size(), 4u);
  p.clock.advance(1);
  EXPECT_EQ(p.updates.back(), 209 + 2 * kPeriodMs);
  EXPECT_FALSE(p.pace.timer().enabled());
  p.clock.advance(1000);
  EXPECT_EQ(p.updates.size(), 5u);
}

} // namespace
