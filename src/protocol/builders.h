// The frames of the link, ready for one write each, laid out by the rows of their tables
// (request_layouts.h, answer_layouts.h); the identifier is the caller's.
#pragma once

#include "frame.h"

namespace ssi {

// Requests.
[[nodiscard]] Frame buildGetParameter(std::int32_t id);                     // 'g', id, CR, LF
[[nodiscard]] Frame buildSetParameter(std::int32_t id, std::int32_t value); // 's', id, 16-bit
[[nodiscard]] Frame buildSetByte(std::int32_t id, std::int32_t value);      // 's', id, 8-bit (1, 4)
[[nodiscard]] Frame buildSetFullScale(std::int32_t value);                  // 's', 3, 32-bit
[[nodiscard]] Frame buildAlign();                                           // 'a', CR, LF

// Responses (status 0 unless given).
[[nodiscard]] Frame buildGetParameterResp(std::int32_t id, std::int32_t value); // 16-bit, 7 bytes
[[nodiscard]] Frame buildGetByteResp(std::int32_t id, std::int32_t value,
                                     std::uint8_t status = 0); // 8-bit, 6 bytes
[[nodiscard]] Frame buildGetWordResp(std::int32_t id, std::int32_t value,
                                     std::uint8_t status); // 16-bit, 7 bytes
[[nodiscard]] Frame buildGetLongResp(std::int32_t id, std::uint32_t value,
                                     std::uint8_t status = 0); // 32-bit, 9 bytes
[[nodiscard]] Frame buildSetParameterResp(std::int32_t id, std::uint8_t status = 0);
[[nodiscard]] Frame buildAlignResp(std::uint8_t status);

} // namespace ssi
