// The port's receive event: bytes are cut into frames in place and dispatched by letter.
#include "window/app/tform1.h"

#include <exception>

namespace ssi {

void TForm1::ComPortRxChar(std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint8_t byte = 0;
    if (ComPort.read(&byte, 1) != 1) {
      return; // the port closed under us: nothing more to take
    }
    const RxStep step = feedByte(state.RxBuffer, state.RxCount, byte);
    if (step.result == RxResult::Collecting) {
      continue;
    }
    if (linkObserver_ != nullptr) {
      notifyReceived(step);
    }
    if (step.result != RxResult::Frame) {
      continue;
    }
    positionWake_.received(state.RxBuffer.data(), step.length);
    try {
      dispatchFrame(state.RxBuffer.data(), *this);
    } catch (const std::exception &) {
      // An error ends that frame's handler only; reception goes on with the next byte.
    }
  }
}

// Before the dispatch, so that the log shows a frame ahead of what its handler sends.
void TForm1::notifyReceived(RxStep step) {
  const auto length = static_cast<std::size_t>(step.length);
  switch (step.result) {
  case RxResult::Frame:
    linkObserver_->frameReceived(state.RxBuffer.data(), length, state.CyclicPending == 1);
    break;
  case RxResult::Dropped:
    linkObserver_->bytesDropped(DropReason::Junk, state.RxBuffer.data(), length);
    break;
  case RxResult::Overflow:
    linkObserver_->bytesDropped(DropReason::Overflow, state.RxBuffer.data(), length);
    break;
  case RxResult::Collecting:
    break;
  }
}

void TForm1::onAlign(const std::uint8_t * /*frame*/) { writeFrame(buildAlignResp(0)); }

} // namespace ssi
