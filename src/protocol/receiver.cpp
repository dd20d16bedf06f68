#include "receiver.h"

namespace ssi {
namespace {

bool acceptsGetId(std::uint8_t id) { return (id >= 1 && id <= 6) || id == 9; }
bool acceptsSetId(std::uint8_t id) { return (id >= 1 && id <= 5) || id == 9; }

} // namespace

bool IsCommandLetter(const RxBufferType &buf) {
  switch (buf[0]) {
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

bool IsFrameComplete(const RxBufferType &buf) {
  switch (buf[0]) {
  case AlignResp:
  case Align:
    return true;
  case GetAttrResp:
  case GetAttr:
    return acceptsGetId(buf[1]);
  case SetAttrResp:
  case SetAttr:
    return acceptsSetId(buf[1]);
  default:
    return false;
  }
}

std::int32_t minFrameLength(std::uint8_t letter, std::uint8_t id) {
  switch (letter) {
  case GetAttrResp:
    switch (id) {
    case 3:
      return 9;
    case 2:
    case 4:
    case 9:
      return 7;
    default:
      return 6;
    }
  case GetAttr:
    return 4;
  case SetAttrResp:
    return 5;
  case SetAttr:
    switch (id) {
    case 2:
      return 6;
    case 3:
      return 8;
    case 5:
    case 9:
      return 4;
    default:
      return 5;
    }
  case AlignResp:
    return 4;
  case Align:
    return 3;
  default:
    return 0;
  }
}

RxStep feedByte(RxBufferType &buf, std::int32_t &count, std::uint8_t byte) {
  if (count >= static_cast<std::int32_t>(kMaxFrame)) {
    // No frame end in 40 bytes: nothing in them can be trusted, so none is handed on.
    count = 0;
    return {RxResult::Overflow, 0};
  }
  buf[static_cast<std::size_t>(count)] = byte;
  ++count;
  if (count < 2 || buf[static_cast<std::size_t>(count) - 2] != CR || byte != LF) {
    return {RxResult::Collecting, 0};
  }
  if (!IsCommandLetter(buf)) {
    count = 0;
    return {RxResult::Dropped, 0};
  }
  if (IsFrameComplete(buf) && count >= minFrameLength(buf[0], buf[1])) {
    const std::int32_t length = count;
    count = 0;
    return {RxResult::Frame, length};
  }
  return {RxResult::Collecting, 0}; // the CR LF was payload
}

void dispatchFrame(const std::uint8_t *frame, FrameHandler &handler) {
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
