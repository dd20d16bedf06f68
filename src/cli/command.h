// One ssi-cli command: it checks its own arguments before anything is opened, then runs on the
// event loop, chaining requests on completion, and ends with an outcome. A new command is a class
// in a file of its own plus one row in command_table.cpp, which also declares its options.
#pragma once

#include "cli/options.h"
#include "cli/outcome.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "client/client.h"
#include "platform/serial_port.h"
#include "platform/timer.h"
#include "production/records.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace ssi::cli {

// What every command runs with.
struct Session {
  Output &out;
  const GlobalOptions &options;
  const Outside &outside;
  // Ends the command; the first call counts, and the program ends once the event loop regains
  // control.
  std::function<void(Outcome)> finish;
};

// The records a command's --record names; nullopt once the malformed value has been said and the
// command finished as bad input.
[[nodiscard]] std::optional<production::RecordTarget> recordTargetOf(Session &s,
                                                                     const QString &record);

// What a command on one port runs with: its open port and the client on it.
struct Context {
  client::Client &client;
  SerialPort &port;
  TimerFactory &timers;
  Output &out;
  const GlobalOptions &options;
  std::function<void(Outcome)> finish;

  // Reports a failed request ("reading the device type: no answer within the time-out") and
  // finishes with its outcome. False when the outcome is ok.
  bool failed(const client::Outcome &outcome, const QString &doing);
  // The same for a procedure's failure; one that no request ended says its detail.
  void failed(const procedures::Failure &failure);
};

class CommandBase {
public:
  CommandBase() = default;
  CommandBase(const CommandBase &) = delete;
  CommandBase &operator=(const CommandBase &) = delete;
  virtual ~CommandBase() = default;

  // The command's operands and options (and any file they name), before a port is opened. A
  // message means bad input: nothing is sent.
  [[nodiscard]] virtual std::optional<QString> parse(const Arguments &args) = 0;
  virtual void run(Session &session) = 0;
};

// A command on one port: the port named by --port, or the programming cable found by its USB
// identity, is opened before start() and closed after the command has gone.
class Command : public CommandBase {
public:
  ~Command() override;
  void run(Session &session) final;

protected:
  virtual void start(Context &context) = 0;

private:
  enum class Opening : std::uint8_t {
    Opened,
    Pending, // a network connection on its way
    Missing, // no such device, or no cable found
    Failed,
  };
  // Finds and opens the port; the reason in `why` when it is not open.
  Opening tryOpen(Session &session, QString &why);
  void opened(Session &session);
  // Says once that the command waits for its port.
  void announceWait(Session &session);

  std::unique_ptr<SerialPort> port_;
  std::unique_ptr<Timer> poll_;   // --wait: the next look for the port
  std::unique_ptr<Timer> giveUp_; // --wait=S: the end of waiting
  bool announced_ = false;
  std::optional<client::Client> client_;
  std::optional<Context> context_;
};

// Which ports a command uses: the manual and the parser follow it.
enum class PortUse : std::uint8_t {
  One,  // --port DEVICE before the command
  Many, // --port DEVICE any number of times, before or after the command
  None, // opens no port
};

struct CommandEntry {
  const char *name;
  const char *operands; // after the name: "FILE", "BPS", or "" for none
  const char *missing;  // the operand in a sentence, when it is missing: "a parameter file"
  std::span<const OptionRow> options;
  const char *help; // what it does, for the manual; several lines
  PortUse ports;
  std::unique_ptr<CommandBase> (*make)();
  const char *examples = ""; // command lines, one a line, for the manual
};

[[nodiscard]] std::span<const CommandEntry> commandTable();
[[nodiscard]] const CommandEntry *findCommand(const QString &name);

// One command's usage, what it does, its options and its examples.
[[nodiscard]] QString commandHelpText(const CommandEntry &command);
// A line "Usage: ssi-cli [OPTIONS] write FILE [--no-verify] ...", or the program's when null.
[[nodiscard]] QString usageLine(const CommandEntry *command);

// One factory per command, each defined in its own file.
std::unique_ptr<CommandBase> makeIdentifyCommand();
std::unique_ptr<CommandBase> makeReadCommand();
std::unique_ptr<CommandBase> makeSaveCommand();
std::unique_ptr<CommandBase> makeWriteCommand();
std::unique_ptr<CommandBase> makeDiffCommand();
std::unique_ptr<CommandBase> makeRestoreCommand();
std::unique_ptr<CommandBase> makePositionCommand();
std::unique_ptr<CommandBase> makeAlignCommand();
std::unique_ptr<CommandBase> makeSpeedCommand();
std::unique_ptr<CommandBase> makeProgramCommand();
std::unique_ptr<CommandBase> makeRecordsCommand();
std::unique_ptr<CommandBase> makeLabelCommand();
std::unique_ptr<CommandBase> makeCertificateCommand();
std::unique_ptr<CommandBase> makePortsCommand();
std::unique_ptr<CommandBase> makeServeCommand();
std::unique_ptr<CommandBase> makeLineViewCommand();
std::unique_ptr<CommandBase> makeHelpCommand();

} // namespace ssi::cli
