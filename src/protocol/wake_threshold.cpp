/*
 * Tracks one awaited answer and turns the bytes received so far into the count the driver should
 * gather. A wait begins with await and ends with received or stop; in between, count is asked
 * again as bytes come in. The length stored by received is what later counts for the same letter
 * and identifier start from.
 */
#include "protocol/wake_threshold.h"

#include "protocol/answer_layouts.h"

#include <algorithm>

namespace ssi {

void WakeThreshold::await(std::uint8_t letter, std::int32_t id) {
  awaited_ = Awaited{letter, carriesAnswerId(letter) ? id : 0};
}

void WakeThreshold::stop(bool timedOut) {
  if (awaited_ && timedOut) {
    kept(*awaited_) = 0;
  }
  awaited_.reset();
}

bool WakeThreshold::received(const std::uint8_t *frame, std::int32_t length) {
  // A longer frame would not fit the one-byte slot, so the wait simply goes on.
  if (!awaited_ || !matches(*awaited_, frame, length) || length > 0xFF) {
    return false;
  }
  kept(*awaited_) = static_cast<std::uint8_t>(length);
  awaited_.reset();
  return true;
}

bool WakeThreshold::matches(const Awaited &a, const std::uint8_t *frame, std::int32_t n) {
  if (n < 1 || frame[0] != a.letter) {
    return false;
  }
  // With only the letter in, the identifier is still unknown and the frame counts as a match.
  return !carriesAnswerId(a.letter) || n < 2 || frame[1] == a.id;
}

std::uint8_t &WakeThreshold::kept(const Awaited &a) { return kept_[row(a)][column(a)]; }

std::size_t WakeThreshold::row(const Awaited &a) {
  switch (a.letter) {
  case GetAttrResp:
    return 0;
  case SetAttrResp:
    return 1;
  default:
    return 2;
  }
}

std::size_t WakeThreshold::column(const Awaited &a) {
  // The remainder keeps the index inside the row; identifiers 16 apart share a slot.
  return static_cast<std::size_t>(a.id) % std::tuple_size_v<Row>;
}

std::int32_t WakeThreshold::shortest(const Awaited &a) {
  return static_cast<std::int32_t>(shortestAnswer(a.letter, static_cast<std::uint8_t>(a.id)));
}

std::int32_t WakeThreshold::expected(const Awaited &a) const {
  return std::max<std::int32_t>({kept_[row(a)][column(a)], shortest(a), 1});
}

std::int32_t WakeThreshold::count(const RxBufferType &rx, std::int32_t count) const {
  if (!awaited_) {
    return 1;
  }
  const Awaited &a = *awaited_;
  if (count <= 0) {
    return expected(a);
  }
  const auto have = static_cast<std::size_t>(std::min<std::int32_t>(count, kMaxFrame));
  if (!matches(a, rx.data(), count)) {
    return 1; // something else: the receiver sorts it out
  }
  // A frame ends with CR LF once it is long enough: the fewest bytes before it can end.
  const std::int32_t toEnd = rx[have - 1] == CR ? 1 : 2;
  // With 10 expected, 6 the shortest and 4 bytes in, the last not CR, this is max(6, 2, 2) = 6.
  // Once more bytes are in than expected, toEnd keeps the result at 1 or 2.
  return std::max({expected(a) - count, shortest(a) - count, toEnd});
}

} // namespace ssi
