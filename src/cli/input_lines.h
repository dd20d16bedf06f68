// Bytes of standard input (or a scanner) as whole lines, however the reads cut them. A line is
// never split: one longer than the limit is passed on as its first limit + 1 bytes, so it is still
// seen as too long, and the rest of it up to its line feed is dropped.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <functional>

namespace ssi::cli {

class InputLines {
public:
  using LineFn = std::function<void(const QByteArray &line)>; // without its line feed

  // A line ends at its line feed; with CarriageReturn also at a CR, and a CR LF is one end (what
  // a barcode scanner sends after each code varies with its setup).
  enum class Ends : std::uint8_t { LineFeed, CarriageReturn };

  explicit InputLines(qsizetype limit, LineFn line, Ends ends = Ends::LineFeed)
      : limit_(limit), line_(std::move(line)), ends_(ends) {}

  void feed(const char *data, qsizetype n);
  // The end of input: a last line without a line feed still counts.
  void close();

private:
  qsizetype limit_;
  LineFn line_;
  QByteArray pending_;
  Ends ends_;
  bool overlong_ = false; // the line under way went past the limit
  bool afterCr_ = false;  // the last line ended at a CR: a LF next belongs to it
};

} // namespace ssi::cli
