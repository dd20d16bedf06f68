// Splits what a connection sends into lines, one JSON-RPC message each, holding at most a limit
// of one line in memory: a peer that sends without a newline cannot grow the server without end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ssi::server {

// The longest line a connection may send, its newline not counted.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

class LineReader {
public:
  explicit LineReader(std::size_t maxLine = kMaxLineBytes) : max_(maxLine) {}

  // Takes the next bytes read and appends every line they complete (without "\n", and without a
  // "\r" before it) to `lines`. Once a line goes over the limit the reader is overflowed: it takes
  // nothing more, and the connection is to be dropped. Returns false then.
  bool feed(std::string_view bytes, std::vector<std::string> &lines);

  [[nodiscard]] bool overflowed() const { return overflowed_; }
  // The start of a line not ended yet.
  [[nodiscard]] std::size_t pending() const { return partial_.size(); }

private:
  std::size_t max_;
  std::string partial_;
  bool overflowed_ = false;
};

} // namespace ssi::server
