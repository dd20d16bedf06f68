/*
 * Joins an encoder model to a fake port. Each write goes straight into the model, its immediate
 * answers leave through reply_, and answers due later are fetched by polls that schedulePoll()
 * puts on the manual clock.
 */
#include "encoder_far_end.h"

namespace ssi::test {

EncoderFarEnd::EncoderFarEnd(Harness &harness, sim::EncoderConfig config)
    : EncoderFarEnd(harness.port, harness.clock, config,
                    [&harness](const Bytes &bytes) { harness.reply(bytes); }) {}

EncoderFarEnd::EncoderFarEnd(FakeSerialPort &port, ManualClock &clock, sim::EncoderConfig config)
    : EncoderFarEnd(port, clock, config, [&port](const Bytes &bytes) { port.inject(bytes); }) {}

EncoderFarEnd::EncoderFarEnd(FakeSerialPort &port, ManualClock &clock, sim::EncoderConfig config,
                             std::function<void(const Bytes &)> reply)
    : model(config), port_(port), clock_(clock), reply_(std::move(reply)) {
  port_.farEnd = [this](const Bytes &written) {
    std::vector<std::uint8_t> out;
    model.receive(written.data(), written.size(), clock_.now(), out);
    send(out);
    schedulePoll();
  };
}

EncoderFarEnd::~EncoderFarEnd() { port_.farEnd = nullptr; }

void EncoderFarEnd::send(const std::vector<std::uint8_t> &out) {
  (void)model.takeSpeedChange(); // the in-memory link has no speed to switch
  if (!out.empty()) {
    reply_(out);
  }
}

void EncoderFarEnd::schedulePoll() {
  const std::int64_t due = model.nextDueMs();
  // A pending poll that comes no later is enough, since it schedules the next one: with pollAt_ at
  // 50, a due time of 80 adds nothing.
  if (due < 0 || (pollAt_ >= 0 && pollAt_ <= due)) {
    return;
  }
  pollAt_ = due;
  clock_.schedule(due, [this] {
    // Cleared first, or schedulePoll() below could take this fired poll for a pending one.
    pollAt_ = -1;
    std::vector<std::uint8_t> out;
    model.poll(clock_.now(), out);
    send(out);
    schedulePoll();
  });
}

} // namespace ssi::test
