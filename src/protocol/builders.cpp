#include "builders.h"

#include "request_layouts.h"

#include <initializer_list>

namespace ssi {
namespace {

std::uint8_t b0(std::int32_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
std::uint8_t b1(std::int32_t v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); }
std::uint8_t b2(std::int32_t v) { return static_cast<std::uint8_t>((v >> 16) & 0xFF); }
std::uint8_t b3(std::int32_t v) { return static_cast<std::uint8_t>((v >> 24) & 0xFF); }

// Header bytes, then CR LF appended.
Frame make(std::initializer_list<std::uint8_t> head) {
  Frame f;
  for (std::uint8_t b : head) {
    f.bytes[f.size++] = b;
  }
  f.bytes[f.size++] = CR;
  f.bytes[f.size++] = LF;
  return f;
}

// A request shaped as the row of `letter`/`shapeId`, sent with the caller's identifier.
Frame requestShapedAs(std::uint8_t letter, std::int32_t shapeId, std::int32_t id,
                      std::int64_t value) {
  RequestLayout layout = *findRequestLayout(letter, static_cast<std::uint8_t>(shapeId));
  layout.id = id;
  return buildRequest(layout, value);
}

// The byte setter writes both 8-bit sets.
static_assert(findRequestLayout(SetAttr, ParamBaudRate)->length ==
              findRequestLayout(SetAttr, ParamOutputMode)->length);

} // namespace

Frame buildGetParameter(std::int32_t id) {
  // Every get has the one shape; an identifier the encoder does not know is sent as asked.
  return requestShapedAs(GetAttr, ParamOutputMode, id, 0);
}

Frame buildSetParameter(std::int32_t id, std::int32_t value) {
  return requestShapedAs(SetAttr, ParamNumOfTurns, id, value);
}

Frame buildSetByte(std::int32_t id, std::int32_t value) {
  return requestShapedAs(SetAttr, ParamOutputMode, id, value);
}

Frame buildSetFullScale(std::int32_t value) {
  return buildRequest(*findRequestLayout(SetAttr, ParamFullScale), value);
}

Frame buildAlign() { return buildRequest(*findRequestLayout(Align, 0)); }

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
  const auto v = static_cast<std::int32_t>(value);
  return make({GetAttrResp, b0(id), b3(v), b2(v), b1(v), b0(v), status});
}

Frame buildSetParameterResp(std::int32_t id, std::uint8_t status) {
  return make({SetAttrResp, b0(id), status});
}

Frame buildAlignResp(std::uint8_t status) { return make({AlignResp, status}); }

} // namespace ssi
