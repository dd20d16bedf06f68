// Arbitrary byte streams through the receiver and its dispatch: frames must stay inside the
// buffer and every field read at a fixed position must lie within the frame's 40 bytes.
#include "protocol/frame.h"
#include "protocol/receiver.h"

#include <cstdlib>

namespace {

class Checker final : public ssi::FrameHandler {
public:
  std::int32_t length = 0;
  void check(const std::uint8_t *f, std::int32_t minimum) {
    if (length < minimum || length > static_cast<std::int32_t>(ssi::kMaxFrame) ||
        f[length - 2] != ssi::CR || f[length - 1] != ssi::LF) {
      std::abort();
    }
  }
  void onGetAttr(const std::uint8_t *f) override { check(f, 4); }
  void onGetAttrResp(const std::uint8_t *f) override {
    check(f, ssi::minFrameLength(f[0], f[1]));
    (void)ssi::readU32(f, 2);
  }
  void onSetAttr(const std::uint8_t *f) override { check(f, ssi::minFrameLength(f[0], f[1])); }
  void onSetAttrResp(const std::uint8_t *f) override { check(f, 5); }
  void onAlign(const std::uint8_t *f) override { check(f, 3); }
  void onAlignResp(const std::uint8_t *f) override { check(f, 4); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  ssi::RxBufferType buf{};
  std::int32_t count = 0;
  Checker checker;
  for (std::size_t i = 0; i < size; ++i) {
    const ssi::RxStep step = ssi::feedByte(buf, count, data[i]);
    if (count < 0 || count > static_cast<std::int32_t>(ssi::kMaxFrame)) {
      std::abort();
    }
    if (step.result == ssi::RxResult::Frame) {
      checker.length = step.length;
      ssi::dispatchFrame(buf.data(), checker);
    }
  }
  return 0;
}
