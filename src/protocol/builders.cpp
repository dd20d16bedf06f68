/*
 * Turns parameter values into finished frames. The public builders list the letter, identifier,
 * value bytes and status in wire order, with b0 to b3 picking the bytes of a value, and make
 * copies the list and closes it with CR LF. Values are cut to the width of their field without a
 * range check, so callers settle the range first.
 */
#include "builders.h"

#include <initializer_list>

namespace ssi {
namespace {

std::uint8_t b0(std::int32_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
std::uint8_t b1(std::int32_t v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); }
std::uint8_t b2(std::int32_t v) { return static_cast<std::uint8_t>((v >> 16) & 0xFF); }
std::uint8_t b3(std::int32_t v) { return static_cast<std::uint8_t>((v >> 24) & 0xFF); }

// Header bytes, then CR LF appended.
Frame make(std::initializer_list<std::uint8_t> head) {
  // Here f.size is also the write position. Space is not checked: the longest list, a 32-bit
  // response, takes 7 bytes and ends at 9 of the 40.
  Frame f;
  for (std::uint8_t b : head) {
    f.bytes[f.size++] = b;
  }
  f.bytes[f.size++] = CR;
  f.bytes[f.size++] = LF;
  return f;
}

} // namespace

Frame buildGetParameter(std::int32_t id) { return make({GetAttr, b0(id)}); }

Frame buildSetParameter(std::int32_t id, std::int32_t value) {
  // The low 16 bits travel: 70000 is 0x11170 and leaves as 0x11 0x70, which reads back as 4464.
  return make({SetAttr, b0(id), b1(value), b0(value)});
}

Frame buildSetByte(std::int32_t id, std::int32_t value) {
  return make({SetAttr, b0(id), b0(value)});
}

Frame buildSetFullScale(std::int32_t value) {
  return make({SetAttr, b0(ParamFullScale), b3(value), b2(value), b1(value), b0(value)});
}

Frame buildAlign() { return make({Align}); }

Frame buildGetParameterResp(std::int32_t id, std::int32_t value) {
  return buildGetWordResp(id, value, 0);
}

Frame buildGetByteResp(std::int32_t id, std::int32_t value, std::uint8_t status) {
  return make({GetAttrResp, b0(id), b0(value), status});
}

Frame buildGetWordResp(std::int32_t id, std::int32_t value, std::uint8_t status) {
  return make({GetAttrResp, b0(id), b1(value), b0(value), status});
}

Frame buildGetLongResp(std::int32_t id, std::uint32_t value, std::uint8_t status) {
  // The conversion keeps the bit pattern, so values above 0x7FFFFFFF still split into the right
  // four bytes.
  const auto v = static_cast<std::int32_t>(value);
  return make({GetAttrResp, b0(id), b3(v), b2(v), b1(v), b0(v), status});
}

Frame buildSetParameterResp(std::int32_t id, std::uint8_t status) {
  return make({SetAttrResp, b0(id), status});
}

Frame buildAlignResp(std::uint8_t status) { return make({AlignResp, status}); }

} // namespace ssi
