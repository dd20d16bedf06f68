/*
 * Cuts a stream of bytes into lines and hands each to a callback, whatever the sizes of the reads.
 * feed collects the current line in pending_ across calls and passes it on at its end; close
 * passes on what is left. Only the first limit_ + 1 bytes of a line are held, so memory stays
 * bounded.
 */
#include "cli/input_lines.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ssi::cli {

void InputLines::feed(const char *data, qsizetype n) {
  const bool crEnds = ends_ == Ends::CarriageReturn;
  for (qsizetype i = 0; i < n;) {
    // The flag outlives a call, so a CR ending one read and the LF opening the next still make one
    // line end, not an extra empty line.
    if (std::exchange(afterCr_, false) && data[i] == '\n') {
      ++i;
      continue;
    }
    const char *nl =
        crEnds ? std::find_if(data + i, data + n, [](char c) { return c == '\n' || c == '\r'; })
               : static_cast<const char *>(std::memchr(data + i, '\n', n - i));
    if (nl == data + n) {
      nl = nullptr;
    }
    const qsizetype end = nl != nullptr ? nl - data : n;
    if (!overlong_) {
      // With a limit of 4, "abcdefg" leaves "abcde" in pending_: five bytes, which sets overlong_,
      // and "fg" is skipped.
      pending_.append(data + i, std::min(end - i, limit_ + 1 - pending_.size()));
      overlong_ = pending_.size() > limit_;
    }
    if (nl == nullptr) {
      return;
    }
    const QByteArray line = std::exchange(pending_, QByteArray());
    overlong_ = false;
    afterCr_ = *nl == '\r';
    line_(line);
    i = end + 1;
  }
}

void InputLines::close() {
  if (!pending_.isEmpty()) {
    const QByteArray line = std::exchange(pending_, QByteArray());
    overlong_ = false;
    line_(line);
  }
}

} // namespace ssi::cli
