// The Comm Settings button and the negotiated change of link speed.
#include "window/app/tform1.h"
#include "window/link/tform2.h"

namespace ssi {

void TForm1::Button_SettingsClick() { (void)Form2->showModalDialog(); }

// The responder acknowledged a peer's speed change at the old speed; now switch.
void TForm1::Timer2Timer() {
  Timer2->setEnabled(false);
  ComPort.setSpeed(state.BaudRateIndex);
}

void TForm1::ChangeBaudTimerTimer() {
  ChangeBaudTimer->setEnabled(false);
  dialogs_.messageBox(QStringLiteral("Timeout "), QStringLiteral("Change of baud rate failed"));
}

// Acted on whether or not a change is pending: a late acknowledgement still switches.
void TForm1::RecvBaudRateAck() {
  ChangeBaudTimer->setEnabled(false);
  if (ComPort.isOpen()) {
    ComPort.setSpeed(state.BaudRateIndex);
  }
  ShowMinCyclePeriod();
  showConnectedSpeed(state.BaudRateIndex);
}

// The bit rate the port runs at for the setting, also for the settings that the speed list does
// not offer (only a peer can choose those).
void TForm1::showConnectedSpeed(std::int32_t setting) {
  Baud->setText(QStringLiteral("Connected at %1 bps").arg(settingLineRate(setting)));
}

void TForm1::StopSpeedChangeOnDeviceError() { ChangeBaudTimer->setEnabled(false); }

void TForm1::ShowMinCyclePeriod() {
  // Follows the rate the port runs at; a value outside the settings gives no period: keep the old.
  const auto period = minCyclePeriodFor(settingLineRate(state.BaudRateIndex));
  if (!period) {
    return;
  }
  state.MinCyclePeriodMs = *period;
  Edit6->setText(QString::number(*period));
}

} // namespace ssi
