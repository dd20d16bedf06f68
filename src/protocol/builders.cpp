#include "builders.h"

#include "answer_layouts.h"
#include "request_layouts.h"

namespace ssi {
namespace {

// The answer rows the builders take their shapes from, each with a status byte to write.
constexpr bool shapeHasStatus(std::uint8_t letter, std::uint8_t id) {
  for (const AnswerLayout &l : kAnswerLayouts) {
    if (l.letter == letter && (!carriesAnswerId(letter) || l.id == id)) {
      return l.statusAt != kNoStatus;
    }
  }
  return false;
}
static_assert(shapeHasStatus(GetAttrResp, ParamOutputMode) &&
              shapeHasStatus(GetAttrResp, ParamNumOfTurns) &&
              shapeHasStatus(GetAttrResp, ParamFullScale) &&
              shapeHasStatus(SetAttrResp, ParamOutputMode) && shapeHasStatus(AlignResp, 0));

// An answer shaped as the row of `letter`/`shapeId`, sent with the caller's identifier.
Frame answerShapedAs(std::uint8_t letter, std::int32_t shapeId, std::int32_t id,
                     std::int64_t value, std::uint8_t status) {
  const AnswerLayout &layout =
      *findAnswerLayout(letter, static_cast<std::uint8_t>(shapeId), kMaxFrame);
  Frame f;
  f.size = layout.length;
  f.bytes[0] = letter;
  if (carriesAnswerId(letter)) {
    f.bytes[1] = static_cast<std::uint8_t>(id & 0xFF);
  }
  writeValue(layout.value, value, f.bytes.data());
  f.bytes[layout.statusAt] = status;
  f.bytes[f.size - 2] = CR;
  f.bytes[f.size - 1] = LF;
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
static_assert(requestLength(SetAttr, ParamBaudRate) == requestLength(SetAttr, ParamOutputMode));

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
  return answerShapedAs(GetAttrResp, ParamOutputMode, id, value, status);
}

Frame buildGetWordResp(std::int32_t id, std::int32_t value, std::uint8_t status) {
  return answerShapedAs(GetAttrResp, ParamNumOfTurns, id, value, status);
}

Frame buildGetLongResp(std::int32_t id, std::uint32_t value, std::uint8_t status) {
  return answerShapedAs(GetAttrResp, ParamFullScale, id, value, status);
}

Frame buildSetParameterResp(std::int32_t id, std::uint8_t status) {
  return answerShapedAs(SetAttrResp, ParamOutputMode, id, 0, status);
}

Frame buildAlignResp(std::uint8_t status) { return answerShapedAs(AlignResp, 0, 0, 0, status); }

} // namespace ssi
