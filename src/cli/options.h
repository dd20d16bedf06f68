// The command line: global options, then the command and its own arguments.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace ssi::cli {

struct GlobalOptions {
  QString port;            // empty: find the cable by its USB identity
  int baud = 9600;         // the speed the encoder talks at now
  int timeoutMs = 1000;    // time-out of one answer
  QString logPath;         // empty: no log
  bool json = false;       // results as one JSON object
  bool help = false;       // --help: print the manual and stop
  bool version = false;    // --version
  QString command;         // empty only with --help or --version
  QStringList commandArgs; // everything after the command
};

struct ParsedLine {
  GlobalOptions options;
  QString error; // set when the line is refused
};

// Global options come before the command; --help and --version may stand anywhere.
[[nodiscard]] ParsedLine parseCommandLine(const QStringList &args);

// Parses a whole number in [min, max]; nullopt for anything else.
[[nodiscard]] std::optional<qint64> parseNumber(const QString &text, qint64 min, qint64 max);

} // namespace ssi::cli
