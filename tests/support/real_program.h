// The window on the real Qt serial backend and real timers, for integration tests against
// ssi-encoder-sim. Boxes are recorded, not shown.
#pragma once

#include "fake_file_dialogs.h"
#include "platform/any_serial_port.h"
#include "platform/qt_timer.h"
#include "recording_dialogs.h"
#include "window/app/tform1.h"
#include "window/link/tform2.h"

#include <functional>
#include <memory>

namespace ssi::test {

[[nodiscard]] std::unique_ptr<SerialPort> networkPortInProcess();

class RealProgram {
public:
  // The device (a path or a URL form) is listed first and becomes the port used on Connect.
  explicit RealProgram(const QString &device);
  ~RealProgram();
  RealProgram(const RealProgram &) = delete;
  RealProgram &operator=(const RealProgram &) = delete;

  // A device path or a network port, as the programs have it; network ports from the sources
  // linked into the test rather than the programs' module.
  AnySerialPort port{networkPortInProcess};
  QtTimerFactory timers;
  RecordingDialogs dialogs;
  FakePortDirectory ports;
  FakeHelp help;
  FakeFileDialogs files;
  std::unique_ptr<TForm1> form;
  std::unique_ptr<TForm2> form2;
};

// Opens Comm Settings, picks bps and presses OK from inside the dialog's own loop; whileOpen
// looks at the dialog first. False when the dialog never ran.
[[nodiscard]] bool chooseSpeed(RealProgram &program, const QString &bps,
                               const std::function<void(TForm2 &)> &whileOpen = {});

// No read chain step is awaited and its watchdog is off.
[[nodiscard]] bool readChainIdle(const TForm1 &f);
// A read chain ran to its end: idle, and the programmed state is shown.
[[nodiscard]] bool readChainDone(const TForm1 &f);

} // namespace ssi::test
