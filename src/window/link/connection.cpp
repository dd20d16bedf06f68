// Finding the cable's port, connecting and disconnecting.
#include "window/app/tform1.h"

#include "platform/latency_timer.h"
#include "protocol/speed_table.h"

#include <exception>

namespace ssi {
namespace {

// The open test's own results, beside the look-up's codes.
constexpr std::int32_t kCableOpenFailed = -4;
constexpr std::int32_t kCableNotOpen = -5;

} // namespace

void TForm1::FormShow() {
  // A listing error escapes to the event boundary: the port name then stays as it is.
  const QStringList names = ports_.portNames();
  ListBox1->clear();
  ListBox1->addItems(names);
  if (ConnectToTester() == CableLookup::Found) {
    return;
  }
  if (ListBox1->count() == 0) {
    dialogs_.messageBox(QStringLiteral("Unable to find available port "), QStringLiteral("Error"));
    return;
  }
  ComPort.setPortName(ListBox1->item(0)->text());
}

std::int32_t TForm1::ConnectToTester() {
  CableLookup cable;
  try {
    cable = ports_.findCable();
  } catch (const std::exception &) {
    return CableLookup::LookupFailed;
  }
  if (cable.code != CableLookup::Found) {
    return cable.code;
  }
  ComPort.setPortName(cable.portName);
  // A port that is busy or gone is not reported here: the fallback port is used instead.
  try {
    ComPort.open();
  } catch (const std::exception &) {
    return kCableOpenFailed;
  }
  if (!ComPort.isOpen()) {
    return kCableNotOpen;
  }
  ComPort.close();
  return CableLookup::Found;
}

// What every way of losing the link leaves: nothing to read, write or align, no position.
void TForm1::showDisconnected() {
  Button_Read->setEnabled(false);
  DisableWrite();
  Button_Allign->setEnabled(false);
  Baud->setText(QStringLiteral("Not Connected"));
  Edit5->clear();
}

void TForm1::Button_OpenClick() {
  if (ComPort.isOpen()) {
    endExchanges();
    ComPort.close();
    showDisconnected();
    return;
  }
  if (state.SelectedPortIndex >= 100) {
    // Nothing would be opened: say so rather than show a connection that is not there.
    dialogs_.messageBox(
        QStringLiteral("No serial port is selected. Open Comm Settings to choose one."),
        QStringLiteral("Error"));
    return;
  }
  // Said before the port opens: nothing is in flight while the box is up.
  if (!latencyWarned_) {
    QString slow = latencyWarning(ComPort.portName());
    if (!slow.isEmpty()) {
      latencyWarned_ = true;
      slow[0] = slow[0].toUpper();
      dialogs_.messageBox(slow + '.', QStringLiteral("Warning"));
    }
  }
  // A new link starts with nothing of an earlier one in the receive buffer.
  state.RxCount = 0;
  ComPort.open(); // an open error ends the click here
  Edit5->clear();
  Button3->setEnabled(false);
  Button4->setEnabled(false);
  // Every connection starts at 9600 bit/s, whatever an earlier session switched to.
  state.BaudRateIndex = br9600;
  ComPort.setSpeed(state.BaudRateIndex);
  showConnectedSpeed(ComPort.speed());
  awaitNext(state.ChainAfterDeviceType, ParamDeviceType); // the read chain starts
}

void TForm1::ComPortOpen() { Button_Open->setText(QStringLiteral("Disconnect")); }

// Every way the port closes passes here: a part-frame of the old link must not be glued to the
// first answer of the next, and nothing may be offered that would write to the closed port.
void TForm1::ComPortClose() {
  Button_Open->setText(QStringLiteral("Connect"));
  state.RxCount = 0;
  disableRequestsWhileClosed();
}

void TForm1::disableRequestsWhileClosed() {
  if (ComPort.isOpen()) {
    return;
  }
  for (QWidget *w : {static_cast<QWidget *>(Button_Read), static_cast<QWidget *>(Button_Write),
                     static_cast<QWidget *>(Button3), static_cast<QWidget *>(Button4),
                     static_cast<QWidget *>(Button_Allign)}) {
    w->setEnabled(false);
  }
}

// The link is ended on purpose or lost: nothing awaited can arrive any more, so no watchdog may
// report it, and nothing may resume when a device comes back.
void TForm1::endExchanges() {
  for (Timer *t : {ReadTimer.get(), WriteTimer.get(), Timer1.get(), CyclicTimeout.get(),
                   AllignTimer.get(), AlignTimeout.get(), Timer2.get(), ChangeBaudTimer.get()}) {
    t->setEnabled(false);
  }
  state.ChainAfterDeviceType = state.ChainAfterOutputMode = state.ChainAfterTurns = 0;
  state.ChainAfterFullScale = state.ChainAfterProgrammed = 0;
  state.WriteAfterOutputMode = state.WriteAfterTurns = state.WriteAfterFullScale = 0;
  state.RefreshPending = state.CyclicPending = 0;
}

void TForm1::ComPortLinkLost(const QString &reason) {
  endExchanges(); // the port is closed already
  LRotate->hide();
  Button4->setText(QStringLiteral("Start"));
  Button_Open->setEnabled(true);
  Button_Settings->setEnabled(true);
  Edit5->setEnabled(true);
  Edit6->setEnabled(true);
  Edit3->setEnabled(true);
  showDisconnected();
  dialogs_.messageBox(QStringLiteral("Connection to the encoder lost (%1). Check the cable, then "
                                     "press Connect.")
                          .arg(reason),
                      QStringLiteral("Error"));
}

void TForm1::FormClose() {
  endExchanges(); // no timer outlives the window
  if (!ComPort.isOpen()) {
    return;
  }
  ComPort.close();
  Button_Settings->setEnabled(false);
  showDisconnected();
}

} // namespace ssi
