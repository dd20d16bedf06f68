// What a frame on the link means, in words, for the communication log and `ssi-cli --log`.
// Texts are built in fixed buffers so that describing a frame allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ssi {

template <std::size_t N> struct FixedText {
  std::array<char, N> chars{};
  std::size_t size = 0;

  [[nodiscard]] std::string_view view() const { return {chars.data(), size}; }
};

// Long enough for the longest meaning: a device error text with its request's name.
using FrameText = FixedText<96>;
// Two hex digits and a space per byte of the longest frame.
using HexText = FixedText<std::size_t{3} * 40>;

// Kinds the log filters by.
enum class FrameKind : std::uint8_t {
  Position, // 'g' and 'G' for the position
  Get,      // other get requests and responses
  Set,      // set requests and responses
  Align,    // align requests and responses
  Unknown,  // anything else handed to the decoder
};

// Receiver events that are no frame: the bytes collected were thrown away.
enum class DropReason : std::uint8_t { Junk, Overflow };

inline constexpr std::string_view kJunkDroppedText = "junk dropped";
inline constexpr std::string_view kOverflowDroppedText = "buffer overflow dropped";

[[nodiscard]] FrameKind frameKind(const std::uint8_t *frame, std::size_t length);

// The frame's meaning ("get device type", "position = 74565", "device error 5: ...").
// `length` counts the whole frame, CR LF included; bytes past it are never read.
[[nodiscard]] FrameText describeFrame(const std::uint8_t *frame, std::size_t length);

[[nodiscard]] std::string_view describeDrop(DropReason reason);

// Upper-case hex bytes separated by single spaces; at most 40 bytes are shown.
[[nodiscard]] HexText hexBytes(const std::uint8_t *bytes, std::size_t length);

} // namespace ssi
