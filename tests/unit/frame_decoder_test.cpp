/*
 * Checks the text and the kind given to a frame, the hex form of its bytes, and the receiver's
 * report of bytes it discards. The first test runs a table of frames through describeFrame and
 * frameKind, which must agree with each row independently of one another. The hex test covers the
 * order of the bytes and the cut at 40 of them. The last test feeds a receive buffer byte by byte
 * and collects each step that ends in a frame or a drop.
 */
#include "protocol/builders.h"
#include "protocol/frame_decoder.h"
#include "protocol/receiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ssi;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes bytesOf(const Frame &f) { return {f.begin(), f.end()}; }

// The text and the kind are separate expectations, because a frame that cannot be described may
// still have a known kind.
struct DecodeCase {
  Bytes frame;
  std::string meaning;
  FrameKind kind;
};

// Every frame kind in both directions, as built by the program and the simulator and as a peer
// might send it, with device errors and frames cut short.
TEST(FrameDecoder, DescribesEveryFrameKind) {
  // Identifier 9 makes a get request or its answer a Position frame, while a set request with 9
  // stays Set. A nonzero status puts the error in place of the value, in decimal: 0x85 reads as
  // device error 133. Identifier 4 is called parameter 4 in get frames but link speed code in set
  // frames. The frame 'g', CR, LF has no identifier and so no description, yet its first letter is
  // enough for the kind Get.
  const std::vector<DecodeCase> cases = {
      {bytesOf(buildGetParameter(5)), "get device type", FrameKind::Get},
      {bytesOf(buildGetParameter(1)), "get output code", FrameKind::Get},
      {bytesOf(buildGetParameter(2)), "get number of turns", FrameKind::Get},
      {bytesOf(buildGetParameter(3)), "get full scale", FrameKind::Get},
      {bytesOf(buildGetParameter(4)), "get parameter 4", FrameKind::Get},
      {bytesOf(buildGetParameter(6)), "get programmed flag", FrameKind::Get},
      {bytesOf(buildGetParameter(9)), "get position", FrameKind::Position},
      {bytesOf(buildGetParameter(7)), "get parameter 7", FrameKind::Get},
      {bytesOf(buildGetByteResp(1, 1)), "output code = 1 (Gray code)", FrameKind::Get},
      {bytesOf(buildGetByteResp(1, 2)), "output code = 2 (binary)", FrameKind::Get},
      {bytesOf(buildGetWordResp(2, 0x8000, 0)), "number of turns = 32768", FrameKind::Get},
      {bytesOf(buildGetLongResp(3, 16777216)), "full scale = 16777216", FrameKind::Get},
      {bytesOf(buildGetLongResp(3, 0xFFFFFFFFu)), "full scale = 4294967295", FrameKind::Get},
      {bytesOf(buildGetWordResp(4, 0x8000, 0)), "parameter 4 = -32768", FrameKind::Get},
      {bytesOf(buildGetByteResp(5, 2)), "device type = 2 (Multiturn SSI 24-bit)", FrameKind::Get},
      {bytesOf(buildGetByteResp(5, 9)), "device type = 9", FrameKind::Get},
      {bytesOf(buildGetByteResp(6, 0)), "programmed flag = 0 (not programmed)", FrameKind::Get},
      {bytesOf(buildGetLongResp(9, 74565)), "position = 74565", FrameKind::Position},
      // A peer answering as this program does: 16 bits with a status byte.
      {bytesOf(buildGetParameterResp(9, 70000)), "position = 4464", FrameKind::Position},
      {bytesOf(buildGetLongResp(3, 0, 5)), "device error 5: Wrong Parameter Value (get full scale)",
       FrameKind::Get},
      {bytesOf(buildGetByteResp(1, 0, 0x85)),
       "device error 133: Unknown error code (get output code)", FrameKind::Get},
      {bytesOf(buildSetByte(1, 2)), "set output code = 2 (binary)", FrameKind::Set},
      {bytesOf(buildSetParameter(2, 16384)), "set number of turns = 16384", FrameKind::Set},
      {bytesOf(buildSetFullScale(67108864)), "set full scale = 67108864", FrameKind::Set},
      {bytesOf(buildSetByte(4, 11)), "set link speed code = 11 (115200 bit/s)", FrameKind::Set},
      {{'s', 5, 0x0D, 0x0A}, "set device type", FrameKind::Set},
      {{'s', 9, 0x01, 0x02, 0x0D, 0x0A}, "set position = 258", FrameKind::Set},
      {bytesOf(buildSetParameterResp(3)), "set full scale: ok", FrameKind::Set},
      {bytesOf(buildSetParameterResp(4, 1)),
       "device error 1: Baud Rate Error (set link speed code)", FrameKind::Set},
      {bytesOf(buildAlign()), "align", FrameKind::Align},
      {bytesOf(buildAlignResp(0)), "align: ok", FrameKind::Align},
      {bytesOf(buildAlignResp(3)), "device error 3: Wrong Command (align)", FrameKind::Align},
      {{'G', 3, 0x01, 0x00, 0x0D, 0x0A}, "full scale (short frame)", FrameKind::Get},
      {{'s', 3, 0x01, 0x0D, 0x0A}, "set full scale (short frame)", FrameKind::Set},
      {{'A', 0x0D, 0x0A}, "align response, short frame", FrameKind::Align},
      {{'g', 0x0D, 0x0A}, "unknown frame", FrameKind::Get},
      {{'x', 1, 0x0D, 0x0A}, "unknown frame", FrameKind::Unknown},
      {{}, "unknown frame", FrameKind::Unknown},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.meaning);
    // The size passed is that of the row's frame, so the short rows also check that missing value
    // bytes give a short frame text and not a made-up number.
    EXPECT_EQ(describeFrame(c.frame.data(), c.frame.size()).view(), c.meaning);
    EXPECT_EQ(frameKind(c.frame.data(), c.frame.size()), c.kind);
  }
}

TEST(FrameDecoder, HexShowsEveryByteUpToAFullBuffer) {
  const Bytes f = bytesOf(buildGetLongResp(9, 0x0001ABCD));
  // The value goes out high byte first, then status 0 and CR LF: nine bytes, with a space between
  // them and none at the end.
  EXPECT_EQ(hexBytes(f.data(), f.size()).view(), "47 09 00 01 AB CD 00 0D 0A");
  // One byte more than the 40 that the text can show.
  const Bytes full(41, 0xFF);
  const auto hex = hexBytes(full.data(), full.size());
  // Forty bytes take 80 digits and 39 spaces, 119 characters in all; the 41st byte is left out.
  EXPECT_EQ(hex.size, 40u * 3 - 1);
}

// The receiver reports the bytes it throws away so that a log can show them.
TEST(FrameDecoder, ReceiverReportsDroppedBytes) {
  // The buffer and the count carry the receiver's state from one byte to the next, and from one
  // call of feed to the next, so both live outside the lambda.
  RxBufferType buf{};
  std::int32_t count = 0;
  std::vector<std::pair<RxResult, Bytes>> seen;
  auto feed = [&](const Bytes &bytes) {
    for (std::uint8_t b : bytes) {
      const RxStep step = feedByte(buf, count, b);
      if (step.result != RxResult::Collecting) {
        // Copied at once, because the next byte may overwrite the buffer. The length comes from
        // the step, since count can already be back at 0 by now.
        seen.emplace_back(step.result, Bytes(buf.begin(), buf.begin() + step.length));
      }
    }
  };
  // No frame starts with 0x78, so the first four bytes, up to and including CR LF, come out as one
  // drop. The six after them are a complete device type answer, which shows that the receiver has
  // found its place again.
  feed({0x78, 0x79, 0x0D, 0x0A, 'G', 5, 2, 0, 0x0D, 0x0A});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, RxResult::Dropped);
  EXPECT_EQ(seen[0].second, (Bytes{0x78, 0x79, 0x0D, 0x0A}));
  EXPECT_EQ(seen[1].first, RxResult::Frame);

  seen.clear();
  feed(Bytes(41, 'S')); // 'S', 'S' is never a complete frame: the buffer fills
  // A single report holds 40 bytes. The 41st is neither in that report nor kept for the next
  // frame, as the count of 0 below shows.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, RxResult::Overflow);
  EXPECT_EQ(seen[0].second, Bytes(40, 'S'));
  EXPECT_EQ(count, 0);

  // Compared word for word, so a change to either text has to be made here as well.
  EXPECT_EQ(describeDrop(DropReason::Junk), "junk dropped");
  EXPECT_EQ(describeDrop(DropReason::Overflow), "buffer overflow dropped");
}

} // namespace
