// One ssi-cli command: it checks its own arguments before anything is opened, then runs on the
// event loop, chaining requests on completion, and ends the program through Context::finish.
// A new command is a class in a file of its own plus one row in command_table.cpp.
#pragma once

#include "cli/options.h"
#include "cli/output.h"
#include "client/client.h"
#include "platform/serial_port.h"
#include "platform/timer.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace ssi::cli {

struct Context {
  client::Client &client;
  SerialPort &port;
  TimerFactory &timers;
  Output &out;
  const GlobalOptions &options;
  // Ends the command with an exit code; the program ends once the event loop regains control.
  std::function<void(int exitCode)> finish;

  // Reports a failed request ("reading the device type: no answer within the time-out") and
  // finishes with its exit code. False when the outcome is ok.
  bool failed(const client::Outcome &outcome, const QString &doing);
};

class Command {
public:
  Command() = default;
  Command(const Command &) = delete;
  Command &operator=(const Command &) = delete;
  virtual ~Command() = default;

  // The command's own arguments (and any file they name), before the port is opened. A message
  // means a bad command line: exit 2, nothing sent.
  [[nodiscard]] virtual std::optional<QString> parse(const QStringList &args) = 0;
  virtual void start(Context &context) = 0;
};

struct CommandEntry {
  const char *name;
  const char *synopsis; // arguments after the name, for the usage line
  const char *help;     // what it does, for the manual; several lines
  std::unique_ptr<Command> (*make)();
};

[[nodiscard]] std::span<const CommandEntry> commandTable();
[[nodiscard]] const CommandEntry *findCommand(const QString &name);

// One factory per command, each defined in its own file.
std::unique_ptr<Command> makeIdentifyCommand();
std::unique_ptr<Command> makeReadCommand();
std::unique_ptr<Command> makeSaveCommand();
std::unique_ptr<Command> makeWriteCommand();
std::unique_ptr<Command> makePositionCommand();
std::unique_ptr<Command> makeAlignCommand();
std::unique_ptr<Command> makeSpeedCommand();

} // namespace ssi::cli
