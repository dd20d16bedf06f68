// Aligning an unprogrammed multiturn encoder.
#include "window/app/tform1.h"

#include "protocol/answer_layouts.h"

namespace ssi {

void TForm1::Button_AllignClick() {
  writeFrame(buildAlign());
  AllignTimer->setEnabled(true);
  AlignTimeout->setEnabled(true);
  DisableAllButtons();
}

void TForm1::AllignTimerTimer() { LRotate->setVisible(!LRotate->isVisible()); }

// An answer counts only while an alignment runs: one from an echoing cable or a peer, or one that
// comes after the time-out, changes nothing.
void TForm1::RecvAlignResp(const std::uint8_t *frame) {
  if (!AllignTimer->enabled()) {
    return;
  }
  AlignTimeout->setEnabled(false);
  // The receive buffer is handed on, not the frame's length.
  const auto answer = decodeAnswer(frame, kMaxFrame);
  if (!answer) {
    return;
  }
  const std::uint8_t status = answer->status.value_or(0);
  if (status == 0) {
    state.EncoderReady = 1;
    EnableWrite();
    endAlignment();
    Button_Allign->setEnabled(false);
    dialogs_.messageBox(QStringLiteral("Alignment done."), QStringLiteral("Message"));
    return;
  }
  // The label keeps blinking behind the error box until the user closes it.
  ShowDeviceError(status);
  endAlignment();
}

// The blinking stops and the window comes back; writing only through EnableWrite.
void TForm1::endAlignment() {
  LRotate->hide();
  AllignTimer->setEnabled(false);
  EnableAllButtons();
  disableRequestsWhileClosed(); // the link may have gone while a box was open
}

// No answer at all: give the window back as after an error answer. The encoder is still not
// aligned, so Align Encoder is offered again for a retry.
void TForm1::AlignTimeoutTimer() {
  AlignTimeout->setEnabled(false);
  if (!AllignTimer->enabled()) {
    return; // the alignment has ended otherwise meanwhile (the link was lost)
  }
  Button_Allign->setEnabled(true);
  endAlignment();
  dialogs_.messageBox(QStringLiteral("Alignment timed out"), QStringLiteral("Error"));
}

} // namespace ssi
