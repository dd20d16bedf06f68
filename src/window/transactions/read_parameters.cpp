// The chained read of the encoder's configuration.
#include "window/app/tform1.h"
#include "config/field_rules.h"

#include "platform/conversions.h"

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

  std::int32_t *flag = nullptr;
  std::uint8_t status = 0;
  switch (id) {
  case ParamOutputMode:
    flag = &state.ChainAfterOutputMode;
    status = frame[3];
    break;
  case ParamNumOfTurns:
    flag = &state.ChainAfterTurns;
    status = frame[4];
    break;
  case ParamFullScale:
    flag = &state.ChainAfterFullScale;
    status = frame[6];
    break;
  case Param4:
    status = frame[4];
    break;
  case ParamDeviceType:
    flag = &state.ChainAfterDeviceType;
    status = frame[3];
    break;
  case ParamProgrammed:
    flag = &state.ChainAfterProgrammed;
    status = frame[3];
    break;
  default:
    return;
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
    state.DeviceType = readS8(frame, 2);
    static const char *const names[] = {"", "Singleturn SSI", "Multiturn SSI 24-bit",
                                        "Multiturn SSI 26-bit"};
    if (state.DeviceType >= DeviceSingleturn && state.DeviceType <= DeviceMultiturn26) {
      ComboDevice1->setItemIndex(state.DeviceType);
      Edit8->setText(QString::fromLatin1(names[state.DeviceType]));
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
    state.OutputMode = readS8(frame, 2);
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
    Edit2->setEditText(QString::number(readU16(frame, 2)));
    if (state.ChainAfterTurns == 1) {
      continueChain(state.ChainAfterTurns, state.ChainAfterFullScale, ParamFullScale);
    }
    break;
  case ParamFullScale:
    Edit3->setText(QString::number(readU32(frame, 2)));
    if (state.ChainAfterFullScale == 1) {
      continueChain(state.ChainAfterFullScale, state.ChainAfterProgrammed, ParamProgrammed);
      showCountsPerTurn();
    }
    break;
  case Param4:
    Edit4->setText(QString::number(readU16(frame, 2)));
    break;
  case ParamProgrammed:
    state.ProgrammedFlag = readS8(frame, 2);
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
