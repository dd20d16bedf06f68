/*
 * Turns frames and dropped bytes into text through line(), then hands the same arguments to next_
 * when one is set, so the line is out before the next observer acts. Opening and closing the link
 * print nothing; opening resets the timer that the default clock reads.
 */
#include "monitor/frame_trace.h"

#include <QString>

namespace ssi {

FrameTrace::FrameTrace(std::FILE *out, int verbosity)
    : out_(out), verbosity_(verbosity), clock_([this] { return opened_.elapsed(); }) {
  // Started here as well, because elapsed() on a timer that never started is undefined and a line
  // may come before linkOpened().
  opened_.start();
}

void FrameTrace::linkOpened() {
  opened_.restart();
  if (next_ != nullptr) {
    next_->linkOpened();
  }
}

void FrameTrace::linkClosed() {
  if (next_ != nullptr) {
    next_->linkClosed();
  }
}

void FrameTrace::frameSent(const std::uint8_t *frame, std::size_t length, bool cyclic) {
  line("->", frame, length, describeFrame(frame, length).view());
  if (next_ != nullptr) {
    next_->frameSent(frame, length, cyclic);
  }
}

void FrameTrace::frameReceived(const std::uint8_t *frame, std::size_t length, bool cyclic) {
  line("<-", frame, length, describeFrame(frame, length).view());
  if (next_ != nullptr) {
    next_->frameReceived(frame, length, cyclic);
  }
}

void FrameTrace::bytesDropped(DropReason reason, const std::uint8_t *bytes, std::size_t length) {
  // Verbosity limits the printing only; next_ gets the drop at any level.
  if (verbosity_ >= 2) {
    line("<-", bytes, length, describeDrop(reason));
  }
  if (next_ != nullptr) {
    next_->bytesDropped(reason, bytes, length);
  }
}

void FrameTrace::line(const char *direction, const std::uint8_t *bytes, std::size_t length,
                      std::string_view meaning) {
  const auto hex = hexBytes(bytes, length);
  // Time is padded to six places: 42 gets four leading blanks, while 1234567 is kept whole and
  // shifts the columns. The meaning is filled in last, so a percent sign in it is not taken for a
  // placeholder.
  const QString text =
      QStringLiteral("%1 %2 %3  %4\n")
          .arg(clock_(), 6)
          .arg(QLatin1String(direction))
          .arg(QString::fromLatin1(hex.view().data(), static_cast<qsizetype>(hex.view().size())))
          .arg(QString::fromUtf8(meaning.data(), static_cast<qsizetype>(meaning.size())));
  std::fputs(text.toLocal8Bit().constData(), out_);
  std::fflush(out_);
}

} // namespace ssi
