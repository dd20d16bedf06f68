// Bytes of standard input as whole lines, however the reads cut them. A line is never split: one
// longer than the limit is passed on as its first limit + 1 bytes, so it is still seen as too
// long, and the rest of it up to its line feed is dropped.
#pragma once

#include <QByteArray>

#include <functional>

namespace ssi::cli {

class InputLines {
public:
  using LineFn = std::function<void(const QByteArray &line)>; // without its line feed

  explicit InputLines(qsizetype limit, LineFn line) : limit_(limit), line_(std::move(line)) {}

  void feed(const char *data, qsizetype n);
  // The end of input: a last line without a line feed still counts.
  void close();

private:
  qsizetype limit_;
  LineFn line_;
  QByteArray pending_;
  bool overlong_ = false; // the line under way went past the limit
};

} // namespace ssi::cli
