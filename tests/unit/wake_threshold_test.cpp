/*
 * Checks how many bytes a reader should wait for before it is woken. await names the expected
 * answer, count works out the number from the bytes already in, and received or stop ends the
 * waiting. Lengths learned from received answers outlive a plain stop and are lost on stop(true).
 */
#include "protocol/wake_threshold.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ssi;

namespace {

// The count for a frame under way: never more than the frame still needs before it can end, so
// an answer that stops at its shortest length is never held in the driver.
TEST(WakeThreshold, CountsWhatTheAwaitedFrameStillNeeds) {
  struct Case {
    const char *what;
    std::uint8_t letter;
    std::int32_t id;
    std::vector<std::uint8_t> in; // collected so far
    std::int32_t count;
  };
  // With 7 as the shortest position answer, one byte in leaves 6. At 7 bytes the CR LF is still to
  // come, so 2, or 1 if the last byte is CR. Bytes that do not match the awaited answer give 1.
  const std::vector<Case> cases = {
      {"nothing in: the shortest position answer", GetAttrResp, ParamPosition, {}, 7},
      {"letter only", GetAttrResp, ParamPosition, {GetAttrResp}, 6},
      {"long enough, no CR yet", GetAttrResp, ParamPosition, {'G', 9, 1, 2, 3, 4, 5}, 2},
      {"long enough, ends in CR", GetAttrResp, ParamPosition, {'G', 9, 1, 2, 3, 4, CR}, 1},
      {"another identifier", GetAttrResp, ParamPosition, {'G', 5}, 1},
      {"another letter", GetAttrResp, ParamPosition, {'x'}, 1},
      {"alignment carries no identifier", AlignResp, -1, {}, 4},
      {"alignment, two in", AlignResp, -1, {'A', 0}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WakeThreshold wake;
    EXPECT_EQ(wake.count({}, 0), 1) << "nothing awaited";
    wake.await(c.letter, c.id);
    RxBufferType rx{};
    std::copy(c.in.begin(), c.in.end(), rx.begin());
    EXPECT_EQ(wake.count(rx, static_cast<std::int32_t>(c.in.size())), c.count);
  }
}

TEST(WakeThreshold, KeepsTheLengthOfEachAnswerUntilATimeOut) {
  WakeThreshold wake;
  // At 9 bytes this answer is longer than the shortest 7, so a remembered length can be told from
  // the default.
  const std::vector<std::uint8_t> position = {'G', 9, 0, 0, 0, 1, 0, CR, LF};
  const std::vector<std::uint8_t> type = {'G', 5, 2, 0, CR, LF};
  wake.await(GetAttrResp, ParamPosition);
  EXPECT_FALSE(wake.received(type.data(), 6)) << "not the awaited answer";
  EXPECT_TRUE(wake.awaiting());
  EXPECT_TRUE(wake.received(position.data(), 9));
  EXPECT_FALSE(wake.awaiting());
  wake.await(GetAttrResp, ParamDeviceType);
  EXPECT_EQ(wake.count({}, 0), 6);
  wake.stop(false);
  wake.await(GetAttrResp, ParamPosition);
  EXPECT_EQ(wake.count({}, 0), 9) << "kept per identifier";
  wake.stop(false);
  wake.await(GetAttrResp, ParamPosition);
  EXPECT_EQ(wake.count({}, 0), 9) << "kept after a stop";
  // Without this, a following 7-byte answer would be waited for as if it had 9.
  wake.stop(true);
  wake.await(GetAttrResp, ParamPosition);
  EXPECT_EQ(wake.count({}, 0), 7) << "forgotten after a time-out";
}

} // namespace
