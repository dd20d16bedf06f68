#include "request_layouts.h"

namespace ssi {

std::optional<Request> decodeRequest(const std::uint8_t *frame, std::size_t size) {
  if (size < 1) {
    return std::nullopt;
  }
  // A lone 'a' has no identifier byte to look at.
  const std::uint8_t id = carriesRequestId(frame[0]) && size >= 2 ? frame[1] : 0;
  const RequestLayout *layout = findRequestLayout(frame[0], id);
  if (layout == nullptr || size < layout->length) {
    return std::nullopt;
  }
  return Request{layout->letter, layout->id, readValue(layout->value, frame), layout};
}

std::int64_t completedRequestValue(const std::uint8_t *frame) {
  const RequestLayout *layout = findRequestLayout(frame[0], frame[1]);
  return layout != nullptr ? readValue(layout->value, frame) : 0;
}

Frame buildRequest(const RequestLayout &layout, std::int64_t value) {
  Frame f;
  f.size = layout.length;
  f.bytes[0] = layout.letter;
  if (carriesRequestId(layout.letter)) {
    f.bytes[1] = static_cast<std::uint8_t>(layout.id & 0xFF);
  }
  writeValue(layout.value, value, f.bytes.data());
  f.bytes[f.size - 2] = CR;
  f.bytes[f.size - 1] = LF;
  return f;
}

} // namespace ssi
