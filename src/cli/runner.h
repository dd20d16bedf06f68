// ssi-cli from its arguments to its exit code. Everything it takes from the outside world comes in
// through Outside, so tests run commands in their own process on a fake port and a manual clock.
#pragma once

#include "platform/port_directory.h"
#include "platform/port_factory.h"
#include "platform/timer.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>
#include <memory>

namespace ssi::cli {

// Where the program's events come from.
class EventLoop {
public:
  virtual ~EventLoop() = default;
  // Handles events until quit(); returns at once when quit() came first.
  virtual void exec() = 0;
  virtual void quit() = 0;
};

// The application's own loop (a QCoreApplication must exist).
class QtEventLoop final : public EventLoop {
public:
  void exec() override;
  void quit() override;

private:
  bool quit_ = false;
};

} // namespace ssi::cli

namespace ssi::production {
class RecordSink;
struct RecordTarget;
} // namespace ssi::production

namespace ssi::cli {

// Opens where program's records go and answers later with the sink, or with why it cannot.
using RecordsOpened = std::function<void(std::unique_ptr<production::RecordSink>, const QString &)>;
using RecordOpener =
    std::function<void(const production::RecordTarget &, TimerFactory &, RecordsOpened)>;

struct Outside {
  PortDirectory &directory; // the programming cable by its USB identity
  PortFactory makePort;     // makeSerialPort() in the program
  TimerFactory &timers;
  EventLoop &loop;
  std::FILE *out = stdout;       // results
  std::FILE *err = stderr;       // messages for people
  RecordOpener openRecords = {}; // none: the record journal
};

[[nodiscard]] QString helpText();
// The manual page (roff), from the same table as the manual.
[[nodiscard]] QString manualPage();
// The words the shell's completion offers, from the command table: a line "global OPTION..."
// and a line "COMMAND OPTION..." for each command, "--opt=" for an option that takes a value,
// then "speeds BPS...".
[[nodiscard]] QString completionWords();
// args without the program name.
[[nodiscard]] int run(const QStringList &args, const Outside &outside);
// A program's whole run on this machine: Qt's application, the system's ports, Qt's timers and
// event loop around run(). With endAtOnce the process ends with the command's exit code as soon as
// what it wrote is flushed, without tearing the application down (nobody sees that).
[[nodiscard]] int runOnThisMachine(int argc, char *argv[], const char *version, bool endAtOnce);

} // namespace ssi::cli
