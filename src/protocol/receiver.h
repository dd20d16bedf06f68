// Cuts the received byte stream into frames. Works in place on a fixed 40-byte buffer and never
// allocates, so it can run once per received byte.
#pragma once

#include "frame.h"

namespace ssi {

using RxBufferType = std::array<std::uint8_t, kMaxFrame>;

[[nodiscard]] bool IsCommandLetter(const RxBufferType &buf);
[[nodiscard]] bool IsFrameComplete(const RxBufferType &buf);

// Shortest frame that its letter and identifier can make, so that CR LF bytes inside a value do
// not cut a frame short. 0 when the letter is not a command letter.
[[nodiscard]] std::int32_t minFrameLength(std::uint8_t letter, std::uint8_t id);

enum class RxResult : std::uint8_t {
  Collecting, // byte stored, no frame end yet
  Frame,      // a complete frame starts at buf[0]; its length is in `length`
  Dropped,    // bytes ending in CR LF without a command letter were dropped
  Overflow,   // the buffer was full: its bytes and this byte were dropped
};

struct RxStep {
  RxResult result = RxResult::Collecting;
  std::int32_t length = 0;
};

// Takes one byte into the frame being collected in buf/count.
[[nodiscard]] RxStep feedByte(RxBufferType &buf, std::int32_t &count, std::uint8_t byte);

// The handler of every kind of frame; each receives the frame in place.
class FrameHandler {
public:
  virtual ~FrameHandler() = default;
  virtual void onGetAttr(const std::uint8_t *frame) = 0;
  virtual void onGetAttrResp(const std::uint8_t *frame) = 0;
  virtual void onSetAttr(const std::uint8_t *frame) = 0;
  virtual void onSetAttrResp(const std::uint8_t *frame) = 0;
  virtual void onAlign(const std::uint8_t *frame) = 0;
  virtual void onAlignResp(const std::uint8_t *frame) = 0;
};

// Hands a complete frame to the handler of its letter.
void dispatchFrame(const std::uint8_t *frame, FrameHandler &handler);

} // namespace ssi
