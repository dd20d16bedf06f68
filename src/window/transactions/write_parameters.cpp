// The chained write that programs the encoder: output code, turns (multiturn only), full scale,
// each sent on the acknowledgement of the one before and guarded by WriteTimer.
#include "window/app/tform1.h"

#include "platform/conversions.h"
#include "protocol/answer_layouts.h"
#include "window/entry/configuration_fields.h"

#include <optional>

namespace ssi {
namespace {

// The fields were checked when Write was pressed, but may have changed since: a text that no
// longer converts ends the chain here rather than sending a value nobody entered.
std::optional<std::int32_t> valueToWrite(TForm1 &f, const QString &text) {
  const auto value = tryStrToInt(text);
  if (!value) {
    f.state.WriteAfterOutputMode = 0;
    f.state.WriteAfterTurns = 0;
    f.state.WriteAfterFullScale = 0;
    f.WriteTimer->setEnabled(false);
    f.dialogs().messageBox(QStringLiteral("Invalid Value."), QStringLiteral("Message"));
  }
  return value;
}

// `answered` is the flag of the acknowledgement that leads here.
void sendFullScale(TForm1 &f, std::int32_t &answered) {
  const auto fs = valueToWrite(f, f.Edit3->text());
  if (!fs) {
    return;
  }
  answered = 0;
  f.state.WriteAfterFullScale = 1;
  f.writeFrame(buildSetFullScale(*fs));
  f.WriteTimer->setEnabled(true);
}

void sendTurns(TForm1 &f) {
  const auto turns = valueToWrite(f, f.Edit2->currentText());
  if (!turns) {
    return;
  }
  f.SetParameter(ParamNumOfTurns, *turns);
  f.state.WriteAfterTurns = 1;
  f.state.WriteAfterOutputMode = 0;
  f.WriteTimer->setEnabled(true);
}

void reportProgrammed(TForm1 &f) {
  f.Edit5->clear();
  f.showProgrammed(true);
  f.dialogs().messageBox({}, QStringLiteral("Encoder Programmed Succsesfully"));
}

} // namespace

void TForm1::Button_WriteClick() {
  // Everything that will be sent is checked first: a refusal half-way would leave the encoder
  // half programmed.
  const auto configuration = checkedFieldConfiguration(*this);
  if (!configuration) {
    return;
  }
  writeFrame(buildSetByte(ParamOutputMode, toWire(configuration->outputCode)));
  state.WriteAfterOutputMode = 1;
  WriteTimer->setEnabled(true);
}

void TForm1::RecvSetAttrResp(const std::uint8_t *frame) {
  // The receive buffer is handed on, not the frame's length.
  const auto answer = decodeAnswer(frame, kMaxFrame);
  if (!answer) {
    return;
  }
  const std::int32_t status = static_cast<std::int8_t>(answer->status.value_or(0));
  if (status != 0) {
    // Stopped before the box so that a slow user does not also get "Write Fail " or "Timeout ".
    WriteTimer->setEnabled(false);
    if (frame[1] == ParamBaudRate) {
      StopSpeedChangeOnDeviceError();
    }
    ShowDeviceError(status);
    return;
  }
  switch (frame[1]) {
  case ParamOutputMode:
    if (state.WriteAfterOutputMode == 1) {
      WriteTimer->setEnabled(false);
      const std::int32_t type = ComboDevice1->itemIndex();
      if (type == DeviceSingleturn) {
        sendFullScale(*this, state.WriteAfterOutputMode);
      } else if (isMultiturn(type)) {
        sendTurns(*this);
      }
    }
    break;
  case ParamNumOfTurns:
    if (state.WriteAfterTurns == 1) {
      WriteTimer->setEnabled(false);
      sendFullScale(*this, state.WriteAfterTurns);
    }
    break;
  case ParamFullScale:
    if (state.WriteAfterFullScale == 1) {
      state.WriteAfterFullScale = 0;
      WriteTimer->setEnabled(false);
      reportProgrammed(*this);
    }
    break;
  case ParamBaudRate:
    RecvBaudRateAck();
    break;
  default:
    break;
  }
}

void TForm1::WriteTimerTimer() {
  state.WriteAfterOutputMode = 0;
  state.WriteAfterTurns = 0;
  state.WriteAfterFullScale = 0;
  WriteTimer->setEnabled(false);
  dialogs_.messageBox(QStringLiteral("Write Fail "), QStringLiteral("Error"));
}

} // namespace ssi
