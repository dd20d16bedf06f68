// The chained read of the encoder's configuration.
#include "window/app/tform1.h"

#include "config/field_rules.h"
#include "platform/conversions.h"
#include "protocol/answer_layouts.h"
#include "protocol/device_types.h"

#include <QApplication>
#include <QPalette>

namespace ssi {

// The next answer of the chain is awaited; its request gets the watchdog's full time.
void TForm1::awaitNext(std::int32_t &flag, std::int32_t id) {
  flag = 1;
  GetParameter(id);
  ReadTimer->setEnabled(true);
}

// A step's answer came: its request is done and the next one goes out with a fresh watchdog.
void TForm1::continueChain(std::int32_t &answered, std::int32_t &next, std::int32_t id) {
  ReadTimer->setEnabled(false);
  answered = 0;
  awaitNext(next, id);
}

void TForm1::Button_ReadClick() { awaitNext(state.ChainAfterDeviceType, ParamDeviceType); }

// Each step's answer updates the window; it continues the chain only when its own flag is armed.
void TForm1::RecvGetAttrResp(const std::uint8_t *frame) {
  const std::int32_t id = frame[1];
  if (id == ParamPosition) {
    RecvPosition(frame);
    return;
  }

  // Handlers are given the receive buffer, not the frame's length: fields are read at their
  // fixed places in it, whatever the frame's length.
  const auto answer = decodeAnswer(frame, kMaxFrame);
  if (!answer) {
    return;
  }
  const std::uint8_t status = answer->status.value_or(0);
  std::int32_t *flag = nullptr;
  switch (id) {
  case ParamOutputMode:
    flag = &state.ChainAfterOutputMode;
    break;
  case ParamNumOfTurns:
    flag = &state.ChainAfterTurns;
    break;
  case ParamFullScale:
    flag = &state.ChainAfterFullScale;
    break;
  case ParamDeviceType:
    flag = &state.ChainAfterDeviceType;
    break;
  case ParamProgrammed:
    flag = &state.ChainAfterProgrammed;
    break;
  default: // parameter 4 is never awaited
    break;
  }

  if (status != 0) {
    if (flag == nullptr) {
      ShowDeviceError(status); // parameter 4 is never awaited: nothing to stop
      return;
    }
    // The device did answer: its time-out must not also fire while the user reads the error.
    ReadTimer->setEnabled(false);
    ShowDeviceError(status);
    *flag = 0;
    return;
  }

  switch (id) {
  case ParamDeviceType: {
    state.DeviceType = static_cast<std::int32_t>(answer->value);
    if (const DeviceTypeRow *device = deviceTypeRow(state.DeviceType)) {
      ComboDevice1->setItemIndex(state.DeviceType);
      Edit8->setText(
          QString::fromLatin1(device->name.data(), static_cast<qsizetype>(device->name.size())));
    } else {
      ComboDevice1->setItemIndex(100); // beyond the list: no device type
      Edit8->clear();
    }
    Programmed->hide();
    InitForm(state.DeviceType);
    if (state.ChainAfterDeviceType == 1) {
      continueChain(state.ChainAfterDeviceType, state.ChainAfterOutputMode, ParamOutputMode);
    }
    break;
  }
  case ParamOutputMode:
    state.OutputMode = static_cast<std::int32_t>(answer->value);
    showOutputMode(state.OutputMode);
    if (state.ChainAfterOutputMode == 1) {
      ReadTimer->setEnabled(false);
      state.ChainAfterOutputMode = 0;
      const int device = ComboDevice1->itemIndex();
      if (device == DeviceSingleturn) {
        awaitNext(state.ChainAfterFullScale, ParamFullScale);
      } else if (isMultiturn(device)) {
        awaitNext(state.ChainAfterTurns, ParamNumOfTurns);
      }
      // No device type: the chain ends here without a word.
    }
    break;
  case ParamNumOfTurns:
    Edit2->setEditText(QString::number(answer->value));
    if (state.ChainAfterTurns == 1) {
      continueChain(state.ChainAfterTurns, state.ChainAfterFullScale, ParamFullScale);
    }
    break;
  case ParamFullScale:
    Edit3->setText(QString::number(answer->value));
    if (state.ChainAfterFullScale == 1) {
      continueChain(state.ChainAfterFullScale, state.ChainAfterProgrammed, ParamProgrammed);
      showCountsPerTurn();
    }
    break;
  case Param4:
    // Its two bytes are shown unsigned, though the layout widens them as signed.
    Edit4->setText(QString::number(static_cast<std::uint16_t>(answer->value)));
    break;
  case ParamProgrammed:
    state.ProgrammedFlag = static_cast<std::int32_t>(answer->value);
    if (state.ProgrammedFlag == 1) {
      Programmed->setChecked(true);
      state.EncoderReady = 1;
      Edit5->clear();
      showProgrammed(true);
      EnableWrite();
      Button_Allign->setEnabled(false);
    } else if (state.ProgrammedFlag == 0) {
      state.EncoderReady = 0;
      Programmed->setChecked(false);
      showProgrammed(false);
      if (ComboDevice1->itemIndex() != DeviceSingleturn) {
        DisableWrite(); // a singleturn encoder keeps its write controls
      }
      Button_Allign->setEnabled(true);
    }
    if (state.ChainAfterProgrammed == 1) {
      ReadTimer->setEnabled(false);
      state.ChainAfterProgrammed = 0;
    }
    break;
  default:
    break;
  }
}

// Counts per turn from the fields as they stand; the programmed-flag request is already out, so a
// failure here only reports.
void TForm1::showCountsPerTurn() {
  const auto fullScale = tryStrToInt(Edit3->text());
  if (!fullScale) {
    reportInvalidCountsPerTurn();
    return;
  }
  if (!isMultiturn(ComboDevice1->itemIndex())) {
    return;
  }
  const auto turns = tryStrToInt(Edit2->currentText());
  const auto counts = turns ? countsPerTurn(*fullScale, *turns) : std::nullopt;
  // Zero turns has no finite quotient: reported like a text that does not convert.
  if (!counts) {
    reportInvalidCountsPerTurn();
    return;
  }
  Edit7->setText(FloatToStr(*counts));
}

// The box opens inside the receive event, so the programmed-flag answer waits until it is closed:
// the watchdog measures the encoder's silence, not the user's reading time, and starts afresh.
void TForm1::reportInvalidCountsPerTurn() {
  const bool watching = ReadTimer->enabled();
  ReadTimer->setEnabled(false);
  dialogs_.messageBox(QStringLiteral("Invalid Value."), QStringLiteral("Message"));
  if (watching && state.ChainAfterProgrammed == 1) {
    ReadTimer->setEnabled(true);
  }
}

void TForm1::ReadTimerTimer() {
  ReadTimer->setEnabled(false);
  state.ChainAfterOutputMode = 0;
  if (state.ChainAfterDeviceType == 1) {
    // Nothing answered the device-type request: there is no encoder on this link.
    if (ComPort.isOpen()) {
      ComPort.close();
      DisableWrite();
      Baud->setText(QStringLiteral("Not Connected"));
    }
    InitForm(100);
    dialogs_.messageBox(QStringLiteral("Unable to connect Device "), QStringLiteral("Error"));
    return;
  }
  dialogs_.messageBox(QStringLiteral("Read Fail "), QStringLiteral("Error"));
}

void TForm1::ProgrammedClick() { state.ProgrammedFlag = Programmed->isChecked() ? 1 : 0; }

} // namespace ssi
