// Cuts the received byte stream into frames. Works in place on a fixed 40-byte buffer and never
// allocates, so it can run once per received byte.
#pragma once

#include "answer_layouts.h"
#include "frame.h"
#include "request_layouts.h"

namespace ssi {

using RxBufferType = std::array<std::uint8_t, kMaxFrame>;

[[nodiscard]] bool IsCommandLetter(const RxBufferType &buf);
[[nodiscard]] bool IsFrameComplete(const RxBufferType &buf);

// Shortest frame that its letter and identifier can make, so that CR LF bytes inside a value do
// not cut a frame short. 0 when the letter and identifier make no frame.
[[nodiscard]] std::int32_t minFrameLength(std::uint8_t letter, std::uint8_t id);

enum class RxResult : std::uint8_t {
  Collecting, // byte stored, no frame end yet
  Frame,      // a complete frame starts at buf[0]; its length is in `length`
  Dropped,    // bytes ending in CR LF without a command letter were dropped; they are still at
              // buf[0], `length` of them, for a log to show
  Overflow,   // the buffer was full: its bytes (all `length` of them, still in buf) and this
              // byte were dropped
};

struct RxStep {
  RxResult result = RxResult::Collecting;
  std::int32_t length = 0;
};

// Frame rules, kept here so that the receive path below inlines into its caller.
namespace rx {

constexpr bool acceptsGetId(std::uint8_t id) { return isRequest(GetAttr, id); }
constexpr bool acceptsSetId(std::uint8_t id) { return isRequest(SetAttr, id); }

constexpr bool isCommandLetter(std::uint8_t letter) {
  switch (letter) {
  case GetAttrResp:
  case GetAttr:
  case SetAttrResp:
  case SetAttr:
  case AlignResp:
  case Align:
    return true;
  default:
    return false;
  }
}

constexpr bool carriesId(std::uint8_t letter, std::uint8_t id) {
  switch (letter) {
  case AlignResp:
  case Align:
    return true;
  case GetAttrResp:
  case GetAttr:
    return acceptsGetId(id);
  case SetAttrResp:
  case SetAttr:
    return acceptsSetId(id);
  default:
    return false;
  }
}

// Every answer the receiver completes has a layout to read it by, and each request its answer.
constexpr bool answersHaveLayouts() {
  for (int id = 0; id < 256; ++id) {
    const auto i = static_cast<std::uint8_t>(id);
    if (acceptsGetId(i) != isAnswer(GetAttrResp, i) ||
        acceptsSetId(i) != isAnswer(SetAttrResp, i)) {
      return false;
    }
  }
  return isAnswer(AlignResp, 0) && isRequest(Align, 0);
}
static_assert(answersHaveLayouts());

constexpr std::int32_t minLength(std::uint8_t letter, std::uint8_t id) {
  switch (letter) {
  case GetAttrResp:
  case SetAttrResp:
  case AlignResp:
    return static_cast<std::int32_t>(shortestAnswer(letter, id));
  case GetAttr:
  case SetAttr:
  case Align:
    return static_cast<std::int32_t>(requestLength(letter, id));
  default:
    return 0;
  }
}

// The three rules above folded into one look-up per line end, made at compile time: for a letter
// and an identifier, the length a frame needs, kNoFrame when the letter does not carry the
// identifier (the CR LF is payload).
constexpr std::uint8_t kNoFrame = 0xFF;

struct LineEndTable {
  std::array<std::uint8_t, 256> row{}; // 1 + row of a command letter in need, 0 for other bytes
  std::array<std::array<std::uint8_t, 256>, 7> need{};
};

constexpr LineEndTable makeLineEndTable() {
  LineEndTable t;
  std::uint8_t rows = 1;
  for (int letter = 0; letter < 256; ++letter) {
    const auto l = static_cast<std::uint8_t>(letter);
    if (!isCommandLetter(l)) {
      continue;
    }
    t.row[l] = rows;
    for (int id = 0; id < 256; ++id) {
      const auto i = static_cast<std::uint8_t>(id);
      t.need[rows][i] = carriesId(l, i) ? static_cast<std::uint8_t>(minLength(l, i)) : kNoFrame;
    }
    ++rows;
  }
  return t;
}

inline constexpr LineEndTable kLineEnd = makeLineEndTable();

} // namespace rx

// Decides what the CR LF just stored at the end of buf/count closes.
[[nodiscard]] inline RxStep takeLineEnd(RxBufferType &buf, std::int32_t &count) {
  const std::uint8_t row = rx::kLineEnd.row[buf[0]];
  if (row == 0) {
    const std::int32_t length = count;
    count = 0;
    return {RxResult::Dropped, length};
  }
  const std::uint8_t need = rx::kLineEnd.need[row][buf[1]];
  if (need != rx::kNoFrame && count >= need) {
    const std::int32_t length = count;
    count = 0;
    return {RxResult::Frame, length};
  }
  return {RxResult::Collecting, 0}; // the CR LF was payload
}

// Takes one byte into the frame being collected in buf/count. Inline, because it runs once per
// received byte and most bytes only need storing.
[[nodiscard]] inline RxStep feedByte(RxBufferType &buf, std::int32_t &count, std::uint8_t byte) {
  // Unsigned, so that a count gone negative is met as a full buffer rather than used as an index.
  const auto at = static_cast<std::uint32_t>(count);
  if (at >= kMaxFrame) {
    // No frame end in 40 bytes: nothing in them can be trusted, so none is handed on.
    count = 0;
    return {RxResult::Overflow, static_cast<std::int32_t>(kMaxFrame)};
  }
  buf[at] = byte;
  count = static_cast<std::int32_t>(at + 1);
  if (byte != LF || at == 0 || buf[at - 1] != CR) {
    return {RxResult::Collecting, 0};
  }
  return takeLineEnd(buf, count);
}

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
inline void dispatchFrame(const std::uint8_t *frame, FrameHandler &handler) {
  switch (frame[0]) {
  case GetAttrResp:
    handler.onGetAttrResp(frame);
    break;
  case SetAttrResp:
    handler.onSetAttrResp(frame);
    break;
  case GetAttr:
    handler.onGetAttr(frame);
    break;
  case SetAttr:
    handler.onSetAttr(frame);
    break;
  case Align:
    handler.onAlign(frame);
    break;
  case AlignResp:
    handler.onAlignResp(frame);
    break;
  default:
    break;
  }
}

} // namespace ssi
