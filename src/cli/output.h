// Where ssi-cli's words go: results on standard output (text or one JSON object), messages for
// people on standard error, and the frame log.
#pragma once

#include "client/client.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <optional>

namespace ssi::cli {

// One object as a line of JSON Lines, without its newline. The line and paragraph separators
// (U+2028, U+2029) are escaped: many line readers split a line at them.
[[nodiscard]] QByteArray jsonLine(const QJsonObject &object);

// The version of every JSON object ssi-cli prints; raised only when a field changes its meaning
// or type, not when one is added.
inline constexpr int kJsonSchema = 1;

class Output {
public:
  Output(bool json, std::FILE *out = stdout, std::FILE *err = stderr);

  [[nodiscard]] bool json() const { return json_; }
  // A line of the text result (ignored in JSON mode).
  void result(const QString &line);
  // Text as it is, in either mode (the manual, CSV, lines already formatted).
  void text(const QString &text);
  // The command's one JSON result (ignored in text mode), with "schema" added.
  void jsonResult(const QJsonObject &object);
  // One line of JSON Lines, with "schema" added, in either mode (program's events, records).
  void jsonLine(QJsonObject object);
  // In JSON mode, a command that failed without its result (jsonResult) says so on standard
  // output too, after any lines it gave:
  // {"schema": 1, "error": {"exit": CODE, "message": what was said on standard error}}.
  void failure(int exitCode);
  // A message for people, "ssi-cli: " first.
  void message(const QString &text);
  // A message that tells how things go rather than what went wrong; none with -q.
  void note(const QString &text);
  // A line on standard error as it is (a usage line).
  void plainMessage(const QString &text);
  // -vv: what happens to the port, beside the frames.
  void trace(const QString &text);
  // -q: no notes and no progress.
  void setQuiet(bool quiet) { quiet_ = quiet; }
  // 1: every frame on standard error as --log writes it; 2: also trace().
  void setVerbosity(int verbosity) { verbosity_ = verbosity; }
  // A line that stays open and is rewritten (progress on a terminal); ended by message().
  void progress(const QString &text);
  // True when standard error is a terminal.
  [[nodiscard]] bool interactive() const;

  // Milliseconds since the program started.
  [[nodiscard]] qint64 elapsedMs() const { return clock_.elapsed(); }
  [[nodiscard]] qint64 elapsedNs() const { return clock_.nsecsElapsed(); }

  // Opens the frame log ("-": standard error); a message naming the file when it cannot be
  // written.
  [[nodiscard]] std::optional<QString> openLog(const QString &path);
  // One frame: milliseconds since start, direction, hex, meaning.
  void logFrame(client::Direction direction, const std::uint8_t *frame, std::size_t size);
  // A line of the log that is no frame: milliseconds since start, "!!", the text.
  void logNote(const QString &text);

private:
  void endProgress();

  bool json_;
  QStringList messages_;  // for failure()
  bool answered_ = false; // jsonResult() was given
  std::FILE *out_;
  std::FILE *err_;
  bool progressOpen_ = false;
  bool quiet_ = false;
  int verbosity_ = 0;
  bool framesToErr_ = false; // --log -
  QElapsedTimer clock_;
  QFile log_;
};

} // namespace ssi::cli
