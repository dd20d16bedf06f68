// Frame shape shared by both ends of the link: letter, identifier, payload, CR LF.
#pragma once

#include "device_types.h" // the values parameter 5 carries

#include <array>
#include <cstddef>
#include <cstdint>

namespace ssi {

// Capacity of a Frame's buffer, CR LF included; hexBytes also cuts its input at this length.
inline constexpr std::size_t kMaxFrame = 40;
inline constexpr std::uint8_t CR = 0x0D;
inline constexpr std::uint8_t LF = 0x0A;

// Command letters.
inline constexpr std::uint8_t GetAttr = 'g';
inline constexpr std::uint8_t GetAttrResp = 'G';
inline constexpr std::uint8_t SetAttr = 's';
inline constexpr std::uint8_t SetAttrResp = 'S';
inline constexpr std::uint8_t Align = 'a';
inline constexpr std::uint8_t AlignResp = 'A';

// Parameter identifiers.
inline constexpr std::int32_t ParamOutputMode = 1;
inline constexpr std::int32_t ParamNumOfTurns = 2;
inline constexpr std::int32_t ParamFullScale = 3;
inline constexpr std::int32_t Param4 = 4;
// Shares the number 4 with Param4, so the two cannot both be case labels in one switch; the
// direction of the frame decides which meaning applies.
inline constexpr std::int32_t ParamBaudRate = 4;
inline constexpr std::int32_t ParamDeviceType = 5;
inline constexpr std::int32_t ParamProgrammed = 6;
inline constexpr std::int32_t ParamPosition = 9;

// A complete frame ready to be written with one write.
struct Frame {
  // Zero-filled, but the bytes from size onward are not part of the frame.
  std::array<std::uint8_t, kMaxFrame> bytes{};
  std::size_t size = 0;

  [[nodiscard]] const std::uint8_t *data() const { return bytes.data(); }
  [[nodiscard]] const std::uint8_t *begin() const { return bytes.data(); }
  // Stops at size rather than at the buffer's capacity, so a range-for over a Frame visits just
  // the bytes that were put in.
  [[nodiscard]] const std::uint8_t *end() const { return bytes.data() + size; }
};

// Reading fields in place, most significant byte first.
[[nodiscard]] inline std::int32_t readS8(const std::uint8_t *f, std::size_t at) {
  // Bytes 0x80 to 0xFF come out negative: 0xFF reads as -1. As in the readers below, no length is
  // known here, so the caller makes sure the bytes exist.
  return static_cast<std::int8_t>(f[at]);
}
[[nodiscard]] inline std::uint32_t readU16(const std::uint8_t *f, std::size_t at) {
  // For example 0x12 0x34 gives 0x1234, or 4660.
  return (std::uint32_t{f[at]} << 8) | f[at + 1];
}
[[nodiscard]] inline std::int32_t readS16(const std::uint8_t *f, std::size_t at) {
  // Narrowing to 16 bits first makes bit 15 the sign: 0xFFFE becomes -2 instead of 65534.
  return static_cast<std::int16_t>(readU16(f, at));
}
[[nodiscard]] inline std::uint32_t readU32(const std::uint8_t *f, std::size_t at) {
  // Each byte is widened to unsigned before its shift; a plain byte would promote to int, and a
  // top byte of 0x80 or more would then reach the sign bit.
  return (std::uint32_t{f[at]} << 24) | (std::uint32_t{f[at + 1]} << 16) |
         (std::uint32_t{f[at + 2]} << 8) | f[at + 3];
}

} // namespace ssi
