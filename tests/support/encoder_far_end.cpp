#include "encoder_far_end.h"

namespace ssi::test {

EncoderFarEnd::EncoderFarEnd(Harness &harness, sim::EncoderConfig config)
    : model(config), h_(harness) {
  h_.port.farEnd = [this](const Bytes &written) {
    std::vector<std::uint8_t> out;
    model.receive(written.data(), written.size(), h_.clock.now(), out);
    send(out);
    schedulePoll();
  };
}

EncoderFarEnd::~EncoderFarEnd() { h_.port.farEnd = nullptr; }

void EncoderFarEnd::send(const std::vector<std::uint8_t> &out) {
  (void)model.takeSpeedChange(); // the in-memory link has no speed to switch
  if (!out.empty()) {
    h_.reply(out);
  }
}

void EncoderFarEnd::schedulePoll() {
  const std::int64_t due = model.nextDueMs();
  if (due < 0 || (pollAt_ >= 0 && pollAt_ <= due)) {
    return;
  }
  pollAt_ = due;
  h_.clock.schedule(due, [this] {
    pollAt_ = -1;
    std::vector<std::uint8_t> out;
    model.poll(h_.clock.now(), out);
    send(out);
    schedulePoll();
  });
}

} // namespace ssi::test
