// The in-process encoder model as the far end of the harness's port, on the manual clock.
#pragma once

#include "harness.h"
#include "sim/encoder_model.h"

namespace ssi::test {

class EncoderFarEnd {
public:
  EncoderFarEnd(Harness &harness, sim::EncoderConfig config);
  ~EncoderFarEnd();
  EncoderFarEnd(const EncoderFarEnd &) = delete;
  EncoderFarEnd &operator=(const EncoderFarEnd &) = delete;

  sim::EncoderModel model;

private:
  void send(const std::vector<std::uint8_t> &out);
  void schedulePoll();

  Harness &h_;
  std::int64_t pollAt_ = -1;
};

} // namespace ssi::test
