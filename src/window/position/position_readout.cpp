// Reading the position once or cyclically, with its watchdog.
#include "window/app/tform1.h"

#include "platform/conversions.h"
#include "protocol/answer_layouts.h"

#include <QLineEdit>

namespace ssi {
namespace {

constexpr std::int32_t kMaxCyclePeriodMs = 1000;

} // namespace

// In each request below the state is set before the frame goes out, so that a write that fails
// leaves the watchdog running and the reading is ended cleanly by it.

void TForm1::Button3Click() {
  CyclicTimeout->setEnabled(true);
  state.RefreshPending = 2;
  GetParameter(ParamPosition);
}

void TForm1::Button4Click() {
  if (Button4->text() == QLatin1String("Stop")) {
    Timer1->setEnabled(false);
    CyclicTimeout->setEnabled(false);
    positionWake_.stop(false);
    updateWake();
    state.CyclicPending = 0;
    restoreAfterReading();
    return;
  }

  // The period is checked before anything changes, so a refused Start leaves the window as it was.
  const QString text = Edit6->text();
  if (text.isEmpty()) {
    return;
  }
  const auto period = tryStrToInt(text);
  if (!period) {
    dialogs_.messageBox(QStringLiteral("Invalid Value."), QStringLiteral("Message"));
    return;
  }
  if (*period <= 0) {
    return;
  }

  Button_Open->setEnabled(false);
  state.CyclicPending = 1;
  Timer1->setInterval(*period);
  CyclicTimeout->setEnabled(true);
  Button4->setText(QStringLiteral("Stop"));
  Button_Read->setEnabled(false);
  DisableWrite();
  Button4->setEnabled(true);
  Button_Allign->setEnabled(false);
  Button_Settings->setEnabled(false);
  // Timer1 stays off: the first answer starts the pause.
  GetParameter(ParamPosition);
}

void TForm1::Timer1Timer() {
  Timer1->setEnabled(false);
  state.CyclicPending = 1;
  CyclicTimeout->setEnabled(true);
  GetParameter(ParamPosition);
}

void TForm1::CyclicTimeoutTimer() {
  // The driver may hold the answer yet: it wakes the window only once as many bytes are in as the
  // answer had last time, and a shorter one waits there. What has come is read first.
  ComPort.receiveWaiting();
  if (!CyclicTimeout->enabled()) {
    return; // answered after all
  }
  positionWake_.stop(true);
  updateWake();
  CyclicTimeout->setEnabled(false);
  Timer1->setEnabled(false);
  // The reading is over before the box opens: an answer that comes while it is open, or later,
  // must not start the cycle again.
  state.CyclicPending = 0;
  state.RefreshPending = 0;
  dialogs_.messageBox(QStringLiteral("Position read failed"), QStringLiteral("Error"));
  restoreAfterReading();
}

void TForm1::restoreAfterReading() {
  Button_Open->setEnabled(true);
  Button4->setText(QStringLiteral("Start"));
  Button3->setEnabled(true);
  Button_Read->setEnabled(true);
  // Alignment is offered only to a multiturn encoder that is not ready yet.
  if (isMultiturn(state.DeviceType) && state.EncoderReady == 0) {
    Button_Allign->setEnabled(true);
  }
  // A multiturn encoder may be written only once it is ready; other types always.
  if (isMultiturn(ComboDevice1->itemIndex())) {
    if (state.EncoderReady == 1) {
      EnableWrite();
    } else {
      DisableWrite();
    }
  } else {
    EnableWrite();
  }
  Button4->setEnabled(true);
  Button_Settings->setEnabled(true);
  disableRequestsWhileClosed(); // the link may have gone while a box was open
}

void TForm1::Edit6Exit() {
  const QString text = Edit6->text();
  if (text.isEmpty()) {
    return;
  }
  const auto period = tryStrToInt(text);
  if (!period) {
    dialogs_.messageBox(QStringLiteral("Invalid Value."), QStringLiteral("Error"));
    Edit6->clear();
    Edit6->setFocus();
    return;
  }
  // Both limits test the value as typed.
  if (*period > kMaxCyclePeriodMs) {
    dialogs_.messageBox(QStringLiteral("Max Value = 1000"), QStringLiteral("Error"));
    Edit6->setText(QString::number(kMaxCyclePeriodMs));
    Edit6->setFocus();
  }
  if (*period < state.MinCyclePeriodMs) {
    const QString least = QString::number(state.MinCyclePeriodMs);
    dialogs_.messageBox(QStringLiteral("Min Value = ") + least, QStringLiteral("Error"));
    Edit6->setText(least);
    Edit6->setFocus();
  }
}

void TForm1::Edit6KeyPress(char key) {
  if (key == '\r' && Button4->isEnabled()) {
    Button4->setFocus(); // leaving the field checks it
  }
}

void TForm1::RecvPosition(const std::uint8_t *frame) {
  CyclicTimeout->setEnabled(false);
  // The receive buffer is handed on, not the frame's length: the position is read in the
  // encoder's 32-bit layout, also from a shorter answer.
  const auto answer = decodeAnswer(frame, kMaxFrame);
  if (!answer) {
    return;
  }
  const QString position = QString::number(answer->value);
  if (state.CyclicPending == 1) {
    state.CyclicPending = 0;
    // The pause starts with the answer; painting the reading is not part of the cycle.
    Timer1->setEnabled(true);
    positionPace_->show(position);
  }
  if (state.RefreshPending == 2) {
    state.RefreshPending = 0;
    positionPace_->show(position);
  }
}

} // namespace ssi
