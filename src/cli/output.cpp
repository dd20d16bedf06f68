/*
 * Writes results to one stream and messages, progress and frames to another, with an optional log
 * file, and flushes as it goes so that a reader at a pipe is not kept waiting. Messages are also
 * kept, because failure() later joins them into the JSON error; it stays silent once jsonResult()
 * has answered. An open progress line is shared state: whatever else writes to the error stream
 * closes it first. openLog() and setVerbosity() must come before the frames they are meant to
 * show.
 */
#include "output.h"

#include "protocol/frame_decoder.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>

namespace ssi::cli {

QByteArray jsonLine(const QJsonObject &object) {
  QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
  // Raw in strings only (JSON has them nowhere else), where the escape means the same.
  line.replace("\xE2\x80\xA8", "\\u2028");
  line.replace("\xE2\x80\xA9", "\\u2029");
  return line;
}

Output::Output(bool json, std::FILE *out, std::FILE *err) : json_(json), out_(out), err_(err) {
  // All times in the log and the traces count from this construction.
  clock_.start();
}

void Output::result(const QString &line) {
  if (json_) {
    return;
  }
  std::fputs(line.toLocal8Bit().constData(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void Output::text(const QString &text) {
  const QByteArray bytes = text.toLocal8Bit();
  // Written by length, so a zero byte in the text would not cut it short.
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), out_);
  std::fflush(out_);
}

void Output::jsonResult(const QJsonObject &object) {
  if (json_) {
    // Only this sets answered_; lines given through jsonLine() directly do not, so a run that
    // fails after some of them still ends with an error object.
    answered_ = true;
    jsonLine(object);
  }
}

void Output::jsonLine(QJsonObject object) {
  object.insert(QStringLiteral("schema"), kJsonSchema);
  // The qualifier is needed: inside the class, the member jsonLine() hides the free function.
  std::fputs(cli::jsonLine(object).constData(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void Output::failure(int exitCode) {
  if (!json_ || answered_ || exitCode == 0) {
    return;
  }
  const QString message = messages_.isEmpty() ? QStringLiteral("stopped before it was done")
                                              : messages_.join(QLatin1Char('\n'));
  jsonLine(
      QJsonObject{{QStringLiteral("error"), QJsonObject{{QStringLiteral("exit"), exitCode},
                                                        {QStringLiteral("message"), message}}}});
}

void Output::endProgress() {
  if (progressOpen_) {
    std::fputc('\n', err_);
    progressOpen_ = false;
  }
}

void Output::message(const QString &text) {
  endProgress();
  // Kept in text mode too. Notes pass through here unless quiet; plainMessage() keeps nothing.
  messages_ << text;
  std::fputs(("ssi-cli: " + text + "\n").toLocal8Bit().constData(), err_);
  std::fflush(err_);
}

void Output::note(const QString &text) {
  if (!quiet_) {
    message(text);
  }
}

void Output::plainMessage(const QString &text) {
  endProgress();
  std::fputs((text + "\n").toLocal8Bit().constData(), err_);
  std::fflush(err_);
}

void Output::trace(const QString &text) {
  if (verbosity_ >= 2) {
    plainMessage(QStringLiteral("%1 -- %2").arg(elapsedMs(), 6).arg(text));
  }
}

void Output::progress(const QString &text) {
  if (quiet_) {
    return;
  }
  // Returns to the start of the line, writes over it, then clears what a longer text left behind.
  std::fputs(("\r" + text + "\x1b[K").toLocal8Bit().constData(), err_);
  std::fflush(err_);
  progressOpen_ = true;
}

bool Output::interactive() const { return ::isatty(::fileno(err_)) == 1; }

std::optional<QString> Output::openLog(const QString &path) {
  if (path == QLatin1String("-")) {
    framesToErr_ = true;
    return std::nullopt;
  }
  log_.setFileName(path);
  if (!log_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
    return QStringLiteral("cannot write the log %1: %2").arg(path, log_.errorString());
  }
  return std::nullopt;
}

void Output::logFrame(client::Direction direction, const std::uint8_t *frame, std::size_t size) {
  // The two causes are merged, so "--log -" together with -v prints a frame once.
  const bool toErr = framesToErr_ || verbosity_ >= 1;
  if (!log_.isOpen() && !toErr) {
    return;
  }
  const auto hex = hexBytes(frame, size);
  const auto meaning = describeFrame(frame, size);
  const QString line =
      QStringLiteral("%1 %2 %3  %4\n")
          .arg(elapsedMs(), 6)
          .arg(direction == client::Direction::Sent ? QLatin1String("->") : QLatin1String("<-"))
          .arg(QString::fromLatin1(hex.view().data(), static_cast<qsizetype>(hex.view().size())))
          .arg(QString::fromUtf8(meaning.view().data(),
                                 static_cast<qsizetype>(meaning.view().size())));
  if (log_.isOpen()) {
    log_.write(line.toUtf8());
    // Flushed at every frame, so the log is not left in the buffer if the program is killed.
    log_.flush();
  }
  if (toErr) {
    endProgress();
    std::fputs(line.toLocal8Bit().constData(), err_);
    std::fflush(err_);
  }
}

void Output::logNote(const QString &text) {
  if (!log_.isOpen()) {
    return;
  }
  log_.write(QStringLiteral("%1 !! %2\n").arg(elapsedMs(), 6).arg(text).toUtf8());
  log_.flush();
}

} // namespace ssi::cli
