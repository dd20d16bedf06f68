// Where each answer of the link keeps its value and its status byte, in one table, and the one
// function that reads an answer through it. The receiver, the client, the window, the log and the
// monitor all read answers here.
#pragma once

#include "frame.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ssi {

// A value in a frame: `width` bytes from `at`, most significant first.
struct ValueField {
  std::uint8_t at = 0;
  std::uint8_t width = 0; // 0: the answer carries no value
  bool isSigned = false;  // widened from its top bit
};

// The field's value in `frame`, widened from its top bit where it is signed; 0 for no field.
[[nodiscard]] constexpr std::int64_t readValue(const ValueField &v, const std::uint8_t *frame) {
  if (v.width == 0) {
    return 0;
  }
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < v.width; ++i) {
    bits = (bits << 8) | frame[v.at + i];
  }
  const unsigned shift = 64 - 8 * unsigned{v.width};
  // Shifting the top bit into place and back widens a signed field.
  return v.isSigned ? static_cast<std::int64_t>(bits << shift) >> shift
                    : static_cast<std::int64_t>(bits);
}

// Writes the low bytes of `value` into the field of `frame`, most significant first.
constexpr void writeValue(const ValueField &v, std::int64_t value, std::uint8_t *frame) {
  const auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < v.width; ++i) {
    frame[v.at + i] = static_cast<std::uint8_t>((bits >> (8 * (v.width - 1 - i))) & 0xFF);
  }
}

// Position 0 holds the letter, so it never stands for a status byte.
inline constexpr std::uint8_t kNoStatus = 0;
// The identifier of an answer whose letter carries none ('A').
inline constexpr std::int32_t kNoId = -1;

struct AnswerLayout {
  std::uint8_t letter = 0;
  std::int32_t id = kNoId;
  std::uint8_t length = 0; // the whole frame, CR LF included
  ValueField value;
  std::uint8_t statusAt = kNoStatus;
  // Bytes an answer may carry after its fields that nobody reads (the status byte an encoder
  // sends after its position); a frame longer still is no answer of this layout.
  std::uint8_t unread = 0;
};

// Rows of one letter and identifier stand longest first: a frame takes the first that fits.
inline constexpr std::array<AnswerLayout, 15> kAnswerLayouts = {{
    {GetAttrResp, ParamOutputMode, 6, {2, 1, true}, 3},
    {GetAttrResp, ParamNumOfTurns, 7, {2, 2, false}, 4},
    {GetAttrResp, ParamFullScale, 9, {2, 4, false}, 6},
    {GetAttrResp, Param4, 7, {2, 2, true}, 4},
    {GetAttrResp, ParamDeviceType, 6, {2, 1, true}, 3},
    {GetAttrResp, ParamProgrammed, 6, {2, 1, true}, 3},
    // The encoder's position: 32 bits, and nothing after them is looked at.
    {GetAttrResp, ParamPosition, 8, {2, 4, false}, kNoStatus, 1},
    // A peer answering as this program does: 16 bits and a status byte.
    {GetAttrResp, ParamPosition, 7, {2, 2, false}, 4},
    {SetAttrResp, ParamOutputMode, 5, {}, 2},
    {SetAttrResp, ParamNumOfTurns, 5, {}, 2},
    {SetAttrResp, ParamFullScale, 5, {}, 2},
    {SetAttrResp, ParamBaudRate, 5, {}, 2},
    {SetAttrResp, ParamDeviceType, 5, {}, 2},
    {SetAttrResp, ParamPosition, 5, {}, 2},
    {AlignResp, kNoId, 4, {}, 1},
}};

[[nodiscard]] constexpr bool carriesAnswerId(std::uint8_t letter) { return letter != AlignResp; }

namespace detail {
constexpr bool sameAnswer(const AnswerLayout &l, std::uint8_t letter, std::uint8_t id) {
  return l.letter == letter && (!carriesAnswerId(letter) || l.id == id);
}
} // namespace detail

// Whether the letter and identifier make an answer at all (the identifier is ignored for 'A').
[[nodiscard]] constexpr bool isAnswer(std::uint8_t letter, std::uint8_t id) {
  for (const auto &l : kAnswerLayouts) {
    if (detail::sameAnswer(l, letter, id)) {
      return true;
    }
  }
  return false;
}

// The longest layout of the answer that `size` bytes can hold; nullptr when none can.
[[nodiscard]] constexpr const AnswerLayout *findAnswerLayout(std::uint8_t letter, std::uint8_t id,
                                                             std::size_t size) {
  for (const auto &l : kAnswerLayouts) {
    if (detail::sameAnswer(l, letter, id) && l.length <= size) {
      return &l;
    }
  }
  return nullptr;
}

// The shortest frame of the answer; 0 when the letter and identifier make none.
[[nodiscard]] constexpr std::size_t shortestAnswer(std::uint8_t letter, std::uint8_t id) {
  std::size_t shortest = 0;
  for (const auto &l : kAnswerLayouts) {
    if (detail::sameAnswer(l, letter, id) && (shortest == 0 || l.length < shortest)) {
      shortest = l.length;
    }
  }
  return shortest;
}

// A received answer, read through its layout.
struct Answer {
  std::uint8_t letter = 0;
  std::int32_t id = kNoId;
  std::int64_t value = 0;             // widened as the layout says; 0 when it carries none
  std::optional<std::uint8_t> status; // none where the layout has no status byte
  const AnswerLayout *layout = nullptr;

  // A status byte other than 0 is the encoder's device error code.
  [[nodiscard]] bool failed() const { return status.value_or(0) != 0; }
};

// The answer in the `size` bytes of a frame (CR LF included; the CR LF is not checked), nullopt
// for a letter or identifier that makes no answer and for a frame too short for its layout.
// Bytes past `size` are never read.
[[nodiscard]] std::optional<Answer> decodeAnswer(const std::uint8_t *frame, std::size_t size);

// As decodeAnswer, but only for a frame of its layout's length: a longer frame (junk that ends
// in CR LF and starts as an answer would) is nullopt. For a caller that knows where its frame
// ends; the window reads its frames at fixed places, whatever their length.
[[nodiscard]] std::optional<Answer> decodeAnswerFrame(const std::uint8_t *frame, std::size_t size);

} // namespace ssi
