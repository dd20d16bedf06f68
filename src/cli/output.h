// Where ssi-cli's words go: results on standard output (text or one JSON object), messages for
// people on standard error, and the frame log.
#pragma once

#include "client/client.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QString>

#include <cstdio>
#include <optional>

namespace ssi::cli {

// One object as a line of JSON Lines, without its newline. The line and paragraph separators
// (U+2028, U+2029) are escaped: many line readers split a line at them.
[[nodiscard]] QByteArray jsonLine(const QJsonObject &object);

class Output {
public:
  Output(bool json, std::FILE *out = stdout, std::FILE *err = stderr);

  [[nodiscard]] bool json() const { return json_; }
  // A line of the text result (ignored in JSON mode).
  void result(const QString &line);
  // Text as it is, in either mode (the manual, CSV, lines already formatted).
  void text(const QString &text);
  // The JSON result (ignored in text mode).
  void jsonResult(const QJsonObject &object);
  // A message for people, "ssi-cli: " first.
  void message(const QString &text);
  // A line that stays open and is rewritten (progress on a terminal); ended by message().
  void progress(const QString &text);
  // True when standard error is a terminal.
  [[nodiscard]] bool interactive() const;

  // Milliseconds since the program started.
  [[nodiscard]] qint64 elapsedMs() const { return clock_.elapsed(); }
  [[nodiscard]] qint64 elapsedNs() const { return clock_.nsecsElapsed(); }

  // Opens the frame log; a message naming the file when it cannot be written.
  [[nodiscard]] std::optional<QString> openLog(const QString &path);
  // One frame: milliseconds since start, direction, hex, meaning.
  void logFrame(client::Direction direction, const std::uint8_t *frame, std::size_t size);

private:
  void endProgress();

  bool json_;
  std::FILE *out_;
  std::FILE *err_;
  bool progressOpen_ = false;
  QElapsedTimer clock_;
  QFile log_;
};

} // namespace ssi::cli
