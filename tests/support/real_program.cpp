/*
 * Builds the two windows over recorded dialogs, fake port, file and help objects, real timers and
 * a real port, then drives them from code. The constructor links the forms, the destructor takes
 * them down in order, and the free functions press buttons on the live windows or read their
 * state.
 */
#include "real_program.h"

#include "platform/network_serial_port.h"

#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace ssi::test {

std::unique_ptr<SerialPort> networkPortInProcess() { return std::make_unique<NetworkSerialPort>(); }

RealProgram::RealProgram(const QString &device) {
  ports.names = {device};
  ports.cable = {CableLookup::NoFtdiDevice, {}};
  form = std::make_unique<TForm1>(Platform{dialogs, port, ports, help, timers, files});
  form2 = std::make_unique<TForm2>(*form, ports, form.get());
  form->setSettingsDialog(form2.get());
  form->show();
  // The start-up discovery has no cable to find; the listed device is used.
  port.setPortName(device);
}

RealProgram::~RealProgram() {
  // The port is closed while both windows still exist. form2 then goes before form, because it was
  // built with a reference to it.
  if (port.isOpen()) {
    port.close();
  }
  form2.reset();
  form.reset();
}

bool readChainIdle(const TForm1 &f) {
  const SessionState &s = f.state;
  return s.ChainAfterDeviceType == 0 && s.ChainAfterOutputMode == 0 && s.ChainAfterTurns == 0 &&
         s.ChainAfterFullScale == 0 && s.ChainAfterProgrammed == 0 && !f.ReadTimer->enabled();
}

bool readChainDone(const TForm1 &f) { return readChainIdle(f) && f.LProgrammed->isVisible(); }

bool chooseSpeed(RealProgram &program, const QString &bps,
                 const std::function<void(TForm2 &)> &whileOpen) {
  bool chosen = false;
  // Queued before the click below, which does not return until the dialog closes; the call then
  // runs inside the dialog's loop.
  QTimer::singleShot(0, program.form2.get(), [&] {
    TForm2 &d = *program.form2;
    EXPECT_TRUE(QTest::qWaitFor([&d] { return d.isActiveWindow(); }, 2000));
    if (whileOpen) {
      whileOpen(d);
    }
    d.BaudRateCB->setCurrentIndex(d.BaudRateCB->findText(bps));
    d.Button1->click();
    chosen = true;
    // A dialog that stayed open after Button1 is rejected, or the click below would not return.
    if (d.isVisible()) {
      d.reject();
    }
  });
  program.form->Button_Settings->click();
  return chosen;
}

} // namespace ssi::test
