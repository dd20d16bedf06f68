#include "certify/cable_encoder.h"

#include "protocol/answer_layouts.h"
#include "protocol/device_types.h"
#include "protocol/frame.h"
#include "protocol/request_layouts.h"

namespace ssi {

void CableEncoder::forget() {
  partial_.reset();
  found_.reset();
  writtenBack_.reset();
  latest_.reset();
  reading_ = false;
  changed_ = false;
  ++generation_;
}

// A set (the link's speed aside) or an alignment may change the encoder, whether or not it is
// answered: what was read no longer stands until it is read again.
void CableEncoder::frameSent(const std::uint8_t *frame, std::size_t length) {
  const auto request = decodeRequest(frame, length);
  if (!request) {
    return;
  }
  if ((request->letter == SetAttr && request->id != ParamBaudRate) || request->letter == Align) {
    if (found_) {
      changed_ = true;
      ++generation_;
    }
  }
}

void CableEncoder::frameReceived(const std::uint8_t *frame, std::size_t length) {
  // Taken as the window takes its answers, by their fields whatever the length.
  const auto answer = decodeAnswer(frame, length);
  if (!answer || answer->letter != GetAttrResp || answer->failed()) {
    return;
  }
  const auto value = static_cast<std::int32_t>(answer->value);
  if (answer->id == ParamDeviceType) {
    // Every read starts here: until it is whole, nothing read before is offered.
    partial_.emplace();
    partial_->deviceType = value;
    reading_ = true;
    ++generation_;
    return;
  }
  if (!partial_) {
    return;
  }
  switch (answer->id) {
  case ParamOutputMode:
    partial_->outputCode = value;
    break;
  case ParamNumOfTurns:
    partial_->turns = value;
    break;
  case ParamFullScale:
    partial_->fullScale = static_cast<std::uint32_t>(answer->value);
    break;
  case ParamProgrammed:
    partial_->programmed = value;
    break;
  default:
    return;
  }
  const Partial &p = *partial_;
  const auto limits = deviceLimits(p.deviceType);
  const auto code = p.outputCode ? outputCodeFromWire(*p.outputCode) : std::nullopt;
  const bool multiturn = isMultiturn(p.deviceType);
  if (!limits || !code || !p.fullScale || !p.programmed || (multiturn && !p.turns)) {
    return;
  }
  client::Reading reading;
  reading.configuration.deviceType = p.deviceType;
  reading.configuration.outputCode = *code;
  reading.configuration.fullScale = *p.fullScale;
  if (multiturn) {
    reading.configuration.turns = *p.turns;
  }
  reading.outputCodeOnWire = *p.outputCode;
  reading.programmed = *p.programmed;
  partial_.reset();
  readWhole(reading);
}

void CableEncoder::readWhole(const client::Reading &reading) {
  const auto same = [&reading](const client::Reading &other) {
    return other.configuration == reading.configuration &&
           other.outputCodeOnWire == reading.outputCodeOnWire &&
           other.programmed == reading.programmed;
  };
  if (!found_ || (found_->configuration.deviceType != reading.configuration.deviceType)) {
    // The first read, or another encoder.
    found_ = reading;
    writtenBack_.reset();
  } else if (changed_) {
    writtenBack_ = reading;
  } else if (!same(*latest_)) {
    // Nothing was sent, yet the encoder holds something else: another encoder took its place.
    found_ = reading;
    writtenBack_.reset();
  }
  latest_ = reading;
  changed_ = false;
  reading_ = false;
  ++generation_;
}

} // namespace ssi
