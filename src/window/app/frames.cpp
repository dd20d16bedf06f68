// Frames the window writes, each with one write of its exact length, and device error boxes.
#include "window/app/tform1.h"

#include "protocol/device_errors.h"

namespace ssi {

// The wake count is set before the bytes leave, so the answer already meets the new threshold. The
// observer hears of the frame after the write.
void TForm1::writeFrame(const Frame &frame) {
  if (frame.size >= 2 && frame.bytes[0] == GetAttr && frame.bytes[1] == ParamPosition) {
    positionWake_.await(GetAttrResp, ParamPosition);
  } else {
    // Any other request or answer ends the wait for a position; passing false keeps the length
    // learned for it, so the next position request starts from that length.
    positionWake_.stop(false);
  }
  updateWake();
  ComPort.write(frame.data(), static_cast<std::int32_t>(frame.size));
  if (linkObserver_ != nullptr) {
    linkObserver_->frameSent(frame.data(), frame.size, state.CyclicPending == 1);
  }
}

void TForm1::GetParameter(std::int32_t id) { writeFrame(buildGetParameter(id)); }

void TForm1::GetParameterResp(std::int32_t id, std::int32_t value) {
  writeFrame(buildGetParameterResp(id, value));
}

void TForm1::SetParameterResp(std::int32_t id) { writeFrame(buildSetParameterResp(id)); }

void TForm1::SetParameter(std::int32_t id, std::int32_t value) {
  writeFrame(buildSetParameter(id, value));
}

void TForm1::ShowDeviceError(std::int32_t code) {
  dialogs_.messageBox(QString::fromLatin1(deviceErrorText(code)), QStringLiteral("Error"));
}

} // namespace ssi
