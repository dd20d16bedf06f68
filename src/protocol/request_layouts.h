// Where each request of the link keeps its identifier and its value, in one table, and the
// functions that read and write a request through it. The builders, the receiver, the window's
// responder, the simulator, the monitor and the frame decoder all go through it.
#pragma once

#include "answer_layouts.h"
#include "frame.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ssi {

struct RequestLayout {
  std::uint8_t letter = 0;
  std::int32_t id = kNoId;
  std::uint8_t length = 0; // the whole frame, CR LF included
  ValueField value;
};

// One row for each request the encoder takes; the receiver completes no other.
inline constexpr std::array<RequestLayout, 14> kRequestLayouts = {{
    {GetAttr, ParamOutputMode, 4, {}},
    {GetAttr, ParamNumOfTurns, 4, {}},
    {GetAttr, ParamFullScale, 4, {}},
    {GetAttr, Param4, 4, {}},
    {GetAttr, ParamDeviceType, 4, {}},
    {GetAttr, ParamProgrammed, 4, {}},
    {GetAttr, ParamPosition, 4, {}},
    {SetAttr, ParamOutputMode, 5, {2, 1, true}},
    {SetAttr, ParamNumOfTurns, 6, {2, 2, true}},
    {SetAttr, ParamFullScale, 8, {2, 4, false}},
    {SetAttr, ParamBaudRate, 5, {2, 1, false}}, // a speed code, 0 to 255
    // Device type and position are read-only: their sets carry no value and are refused.
    {SetAttr, ParamDeviceType, 4, {}},
    {SetAttr, ParamPosition, 4, {}},
    {Align, kNoId, 3, {}},
}};

[[nodiscard]] constexpr bool carriesRequestId(std::uint8_t letter) { return letter != Align; }

// Rows are looked up by index, so that the look-up stays a constant expression where the
// sanitizers check pointers; kNoRequestRow when the letter and identifier make no request (the
// identifier is ignored for 'a').
inline constexpr std::size_t kNoRequestRow = kRequestLayouts.size();

[[nodiscard]] constexpr std::size_t requestRow(std::uint8_t letter, std::uint8_t id) {
  for (std::size_t i = 0; i < kRequestLayouts.size(); ++i) {
    const RequestLayout &l = kRequestLayouts[i];
    if (l.letter == letter && (!carriesRequestId(letter) || l.id == id)) {
      return i;
    }
  }
  return kNoRequestRow;
}

// The layout of the request; nullptr when the letter and identifier make none.
[[nodiscard]] constexpr const RequestLayout *findRequestLayout(std::uint8_t letter,
                                                               std::uint8_t id) {
  const std::size_t i = requestRow(letter, id);
  return i == kNoRequestRow ? nullptr : &kRequestLayouts[i];
}

[[nodiscard]] constexpr bool isRequest(std::uint8_t letter, std::uint8_t id) {
  return requestRow(letter, id) != kNoRequestRow;
}

// The length of the request's frame; 0 when the letter and identifier make none.
[[nodiscard]] constexpr std::size_t requestLength(std::uint8_t letter, std::uint8_t id) {
  const std::size_t i = requestRow(letter, id);
  return i == kNoRequestRow ? 0 : kRequestLayouts[i].length;
}

namespace detail {
// Letter, identifier where it has one, value right after, CR LF: every row says so of itself,
// and every get has the one shape the get builder writes for any identifier.
constexpr bool requestRowsAreWhole() {
  for (const auto &l : kRequestLayouts) {
    const std::size_t head = carriesRequestId(l.letter) ? 2 : 1;
    if ((l.value.width > 0 && l.value.at != head) || l.length != head + l.value.width + 2 ||
        (l.letter == GetAttr && (l.length != 4 || l.value.width != 0))) {
      return false;
    }
  }
  return true;
}
static_assert(requestRowsAreWhole());
} // namespace detail

// A received request, read through its layout.
struct Request {
  std::uint8_t letter = 0;
  std::int32_t id = kNoId;
  std::int64_t value = 0; // widened as the layout says; 0 when it carries none
  const RequestLayout *layout = nullptr;
};

// The request in the `size` bytes of a frame (CR LF included, not checked), nullopt for a letter
// or identifier that makes no request and for a frame too short for its layout. Bytes past
// `size` are never read.
[[nodiscard]] std::optional<Request> decodeRequest(const std::uint8_t *frame, std::size_t size);

// The value of a request the receiver completed, which holds at least its layout's bytes; 0
// where the layout carries none. The letter and identifier must make a request.
[[nodiscard]] std::int64_t completedRequestValue(const std::uint8_t *frame);

// The request laid out as `layout` says, with `value` cut to the width of its field.
[[nodiscard]] Frame buildRequest(const RequestLayout &layout, std::int64_t value = 0);

} // namespace ssi
