#include "answer_layouts.h"

namespace ssi {
namespace {

// Reads the fields at the layout's fixed positions; `frame` holds at least the layout's length.
Answer readAnswer(const AnswerLayout &layout, const std::uint8_t *frame) {
  Answer a;
  a.letter = layout.letter;
  a.id = layout.id;
  a.layout = &layout;
  const ValueField &v = layout.value;
  if (v.width > 0) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < v.width; ++i) {
      bits = (bits << 8) | frame[v.at + i];
    }
    const unsigned shift = 64 - 8 * unsigned{v.width};
    // Shifting the top bit into place and back widens a signed field.
    a.value = v.isSigned ? static_cast<std::int64_t>(bits << shift) >> shift
                         : static_cast<std::int64_t>(bits);
  }
  if (layout.statusAt != kNoStatus) {
    a.status = frame[layout.statusAt];
  }
  return a;
}

} // namespace

std::optional<Answer> decodeAnswer(const std::uint8_t *frame, std::size_t size) {
  if (size < 2) {
    return std::nullopt; // every answer has at least its letter and one more byte
  }
  const AnswerLayout *layout = findAnswerLayout(frame[0], frame[1], size);
  if (layout == nullptr) {
    return std::nullopt;
  }
  return readAnswer(*layout, frame);
}

std::optional<Answer> decodeAnswerFrame(const std::uint8_t *frame, std::size_t size) {
  auto answer = decodeAnswer(frame, size);
  if (answer && size > std::size_t{answer->layout->length} + answer->layout->unread) {
    return std::nullopt;
  }
  return answer;
}

} // namespace ssi
