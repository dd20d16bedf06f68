#include "answer_layouts.h"

namespace ssi {
namespace {

// Reads the fields at the layout's fixed positions; `frame` holds at least the layout's length.
Answer readAnswer(const AnswerLayout &layout, const std::uint8_t *frame) {
  Answer a;
  a.letter = layout.letter;
  a.id = layout.id;
  a.layout = &layout;
  a.value = readValue(layout.value, frame);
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
