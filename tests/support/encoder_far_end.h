// The in-process encoder model as the far end of a fake port, on the manual clock.
#pragma once

#include "fake_serial_port.h"
#include "harness.h"
#include "manual_clock.h"
#include "sim/encoder_model.h"

#include <functional>

namespace ssi::test {

class EncoderFarEnd {
public:
  // The harness's port; answers arrive after the harness's reply delay.
  EncoderFarEnd(Harness &harness, sim::EncoderConfig config);
  // Any fake port; answers wait in the port until its next deliver().
  EncoderFarEnd(FakeSerialPort &port, ManualClock &clock, sim::EncoderConfig config);
  ~EncoderFarEnd();
  EncoderFarEnd(const EncoderFarEnd &) = delete;
  EncoderFarEnd &operator=(const EncoderFarEnd &) = delete;

  sim::EncoderModel model;

private:
  EncoderFarEnd(FakeSerialPort &port, ManualClock &clock, sim::EncoderConfig config,
                std::function<void(const Bytes &)> reply);
  void send(const std::vector<std::uint8_t> &out);
  void schedulePoll();

  FakeSerialPort &port_;
  ManualClock &clock_;
  std::function<void(const Bytes &)> reply_;
  std::int64_t pollAt_ = -1;
};

} // namespace ssi::test
