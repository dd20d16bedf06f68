// The command line: global options, then the command, its operands and its own options. The
// options each command takes are declared in the command table; one parser reads them all.
#pragma once

#include "cli/settings.h"
#include "protocol/speed_table.h"

#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>
#include <span>
#include <utility>

namespace ssi::cli {

struct CommandEntry;

// One option: "--period MS" or the flag "--follow".
struct OptionRow {
  const char *name;     // "--period"
  const char *value;    // what its value is called in the manual ("MS"); nullptr for a flag
  const char *help;     // for the manual; several lines
  bool repeats = false; // given once a value each time (program's --port); else the last counts
  bool optionalValue = false; // the value only as "--opt=value"; alone, the option is a flag
};

// A command's operands and the options given to it, as the parser found them.
class Arguments {
public:
  QStringList operands;

  [[nodiscard]] bool has(const char *name) const;
  // The last value given; nullopt when the option was not given.
  [[nodiscard]] std::optional<QString> value(const char *name) const;
  // Every value given, in order.
  [[nodiscard]] QStringList values(const char *name) const;
  void add(const QString &name, const QString &value = {});

private:
  QList<std::pair<QString, QString>> given_;
};

struct GlobalOptions {
  QStringList ports;                     // every --port given before the command, in order
  SpeedEntry speed = kSpeedTable[3];     // the speed the encoder talks at now: 9600
  int timeoutMs = 1000;                  // time-out of one answer
  int retries = 2;                       // times a get without an answer is asked again
  QString logPath;                       // empty: no log
  bool json = false;                     // results as one JSON object
  bool wait = false;                     // --wait: wait for the port instead of failing
  int waitSeconds = 0;                   // --wait=S; 0 with wait: for ever
  bool help = false;                     // --help: print the manual and stop
  bool version = false;                  // --version
  bool completionWords = false;          // --completion-words: for the shell's completion
  bool manualPage = false;               // --manual-page: the man page, for the package
  bool quiet = false;                    // -q: results and errors only
  int verbosity = 0;                     // -v: frames on standard error; -vv: the port's too
  const CommandEntry *command = nullptr; // null only with --help or --version
  Arguments arguments;                   // the command's own
  QString settingsPath;                  // the settings file read; empty: none
  QString labelPrinter;                  // the settings file's; --label-printer takes it
  // The command's options taken from the environment or the settings file: the option and where
  // it came from ("SSI_RECORD=x", "FILE: \"record\" x"), for a message that refuses one.
  QList<std::pair<QString, QString>> optionsFrom;

  // The one port of a single-port command: the last --port; empty: find the cable.
  [[nodiscard]] QString port() const { return ports.isEmpty() ? QString() : ports.last(); }
};

struct ParsedLine {
  GlobalOptions options;
  QString error; // set when the line is refused
  QString hint;  // what was probably meant: "did you mean write?"
};

// The options that go before the command, for the parser and the manual.
[[nodiscard]] std::span<const OptionRow> globalOptions();

// Global options come before the command and the command's own after it, each as "--opt value"
// or "--opt=value"; --help and --version may stand anywhere and win over any error, and -q and -v
// may stand anywhere too. What the command line leaves out is taken from env (SSI_PORT, SSI_BAUD,
// SSI_TIMEOUT, SSI_RETRIES, SSI_RECORD, SSI_OPERATOR), then from the settings file (--config
// FILE, else the default path under env's XDG_CONFIG_HOME or HOME).
[[nodiscard]] ParsedLine
parseCommandLine(const QStringList &args,
                 const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

// Parses a whole number in [min, max]; nullopt for anything else.
[[nodiscard]] std::optional<qint64> parseNumber(const QString &text, qint64 min, qint64 max);

// The speed table's entry for a bit rate given as text; what (the option or command it was given
// to) and the rates that exist in `error` otherwise.
[[nodiscard]] std::optional<SpeedEntry> parseSpeed(const QString &what, const QString &text,
                                                   QString &error);

} // namespace ssi::cli
