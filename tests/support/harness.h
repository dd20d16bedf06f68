// The whole program with test doubles: the window and the dialog on a manual clock, an in-memory
// port whose far end answers, and recorded boxes.
#pragma once

#include "window/app/tform1.h"
#include "fake_file_dialogs.h"
#include "fake_serial_port.h"
#include "window/link/tform2.h"
#include "manual_clock.h"
#include "recording_dialogs.h"

#include <memory>

namespace ssi::test {

class Harness {
public:
  struct Options {
    bool show = true;     // show (runs the start-up discovery) and activate the window
    Help *help = nullptr; // the help seam to use instead of the recording one
  };
  Harness();
  explicit Harness(Options options);
  ~Harness();
  Harness(const Harness &) = delete;
  Harness &operator=(const Harness &) = delete;

  // Queues bytes from the far end; they arrive after replyDelayMs of virtual time.
  void reply(const Bytes &bytes);
  // Delivers everything that is due now, repeatedly, until nothing more arrives.
  void settle();
  // Moves virtual time forward, delivering bytes and firing timers in time order.
  void advance(std::int64_t ms);

  // Frames the window wrote since the last clearWrites().
  [[nodiscard]] const std::vector<Bytes> &writes() const { return port.writes; }
  void clearWrites() { port.clearWrites(); }

  ManualClock clock;
  FakeSerialPort port;
  RecordingDialogs dialogs;
  FakePortDirectory ports;
  FakeHelp help;
  FakeFileDialogs files;
  std::unique_ptr<TForm1> form;
  std::unique_ptr<TForm2> form2;
  std::int64_t replyDelayMs = 0;
};

} // namespace ssi::test
