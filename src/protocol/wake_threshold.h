// How many received bytes the serial driver gathers before it wakes the program. An answer that
// arrives a byte or two at a time (a pseudo-terminal, a UART without a FIFO) would otherwise wake
// the event loop for every few bytes, and each wake-up is a pass of the loop with nothing to do
// but store them. The driver can hold them until the frame can be whole (a tty's VMIN).
//
// The count never asks for more than is sure to come, or the bytes would wait for the time-out:
// while an answer is awaited it is the length the same answer had last time (its shortest length
// the first time), less what has come of it, and never more than a frame in progress still needs
// once its start is in. Whoever awaits reads what the driver holds before giving up at the
// time-out (a read takes whatever is there), so an answer shorter than the last one comes late,
// never lost. While nothing is awaited the count is 1, as for bytes that do not start the awaited
// answer: every byte is read at once. An owner that keeps the last count through a pause instead
// (to save changing it twice a request) reads what waits under it with the next answer (the
// window's cyclic reading) or before the next request leaves (the client).
#pragma once

#include "protocol/receiver.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ssi {

class WakeThreshold {
public:
  // A request went out whose answer has this letter and identifier (any for 'A').
  void await(std::uint8_t letter, std::int32_t id);
  // The answer will not be waited for any more (a time-out, an abort, a reading stopped). After a
  // time-out the length kept for it is forgotten: the answer may have become shorter.
  void stop(bool timedOut);
  // A whole frame came: true when it is the awaited answer, whose length is kept and whose wait
  // ends.
  bool received(const std::uint8_t *frame, std::int32_t length);

  // The count for the driver now, given the `count` bytes of an unfinished frame in `rx`.
  [[nodiscard]] std::int32_t count(const RxBufferType &rx, std::int32_t count) const;
  [[nodiscard]] bool awaiting() const { return awaited_.has_value(); }

private:
  struct Awaited {
    std::uint8_t letter = 0;
    std::int32_t id = 0;
  };
  [[nodiscard]] static bool matches(const Awaited &a, const std::uint8_t *frame, std::int32_t n);
  using Row = std::array<std::uint8_t, 16>;
  [[nodiscard]] static std::size_t row(const Awaited &a);
  [[nodiscard]] static std::size_t column(const Awaited &a);
  [[nodiscard]] std::uint8_t &kept(const Awaited &a);
  [[nodiscard]] static std::int32_t shortest(const Awaited &a);
  [[nodiscard]] std::int32_t expected(const Awaited &a) const;

  std::optional<Awaited> awaited_;
  // The length each answer had last time, by letter ('G', 'S', 'A') and identifier; 0 unknown.
  std::array<Row, 3> kept_{};
};

} // namespace ssi
