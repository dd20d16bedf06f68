/*
 * Passes the buffer's first bytes or a letter and identifier to the constexpr rules in rx.
 */
#include "receiver.h"

namespace ssi {

bool IsCommandLetter(const RxBufferType &buf) { return rx::isCommandLetter(buf[0]); }

bool IsFrameComplete(const RxBufferType &buf) { return rx::carriesId(buf[0], buf[1]); }

std::int32_t minFrameLength(std::uint8_t letter, std::uint8_t id) {
  return rx::minLength(letter, id);
}

} // namespace ssi
