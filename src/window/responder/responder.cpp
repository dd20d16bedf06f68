// Answering a peer's requests as an encoder would: values come from the session state and the
// fields, set requests are stored and shown. A field text that is not a number throws, which
// ends the handler before anything is answered.
#include "window/app/tform1.h"

#include "platform/conversions.h"
#include "protocol/request_layouts.h"

namespace ssi {

void TForm1::RecvGetAttr(const std::uint8_t *frame) {
  switch (frame[1]) {
  case ParamOutputMode:
    writeFrame(buildGetByteResp(ParamOutputMode, state.OutputMode));
    break;
  case ParamNumOfTurns:
    state.NumOfTurns = StrToInt(Edit2->currentText());
    GetParameterResp(ParamNumOfTurns, state.NumOfTurns);
    break;
  case ParamFullScale:
    state.FullScaleCount = StrToInt(Edit3->text());
    writeFrame(buildGetLongResp(ParamFullScale, static_cast<std::uint32_t>(state.FullScaleCount)));
    break;
  case Param4:
    GetParameterResp(Param4, state.Param4Value);
    break;
  case ParamDeviceType:
    writeFrame(buildGetByteResp(ParamDeviceType, state.DeviceType));
    break;
  case ParamProgrammed:
    writeFrame(buildGetByteResp(ParamProgrammed, state.ProgrammedFlag));
    break;
  case ParamPosition:
    GetParameterResp(ParamPosition, state.PositionCounter);
    // Only the low 16 bits travel; wrap rather than overflow after 2^31 requests.
    state.PositionCounter =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(state.PositionCounter) + 1U);
    break;
  default:
    break;
  }
}

void TForm1::RecvSetAttr(const std::uint8_t *frame) {
  const std::int64_t value = completedRequestValue(frame);
  switch (frame[1]) {
  case ParamOutputMode:
    state.OutputMode = static_cast<std::int32_t>(value);
    showOutputMode(state.OutputMode);
    SetParameterResp(ParamOutputMode);
    break;
  case ParamNumOfTurns:
    state.NumOfTurns = static_cast<std::int32_t>(value);
    Edit2->setEditText(QString::number(state.NumOfTurns));
    SetParameterResp(ParamNumOfTurns);
    break;
  case ParamFullScale: {
    const auto fullScale = static_cast<std::uint32_t>(value);
    state.FullScaleCount = static_cast<std::int32_t>(fullScale);
    Edit3->setText(QString::number(fullScale));
    SetParameterResp(ParamFullScale);
    break;
  }
  case ParamBaudRate:
    // Acknowledged at the old speed; Timer2 switches the port once the answer has left.
    SetParameterResp(ParamBaudRate);
    Timer2->setEnabled(true);
    if (const auto setting = settingOfSpeedCode(static_cast<std::uint8_t>(value))) {
      state.BaudRateIndex = *setting;
    }
    showConnectedSpeed(state.BaudRateIndex);
    break;
  default:
    break; // 5 and 9: nothing is stored and nothing is answered
  }
}

} // namespace ssi
