// A box opened from inside the receiver holds off further reception until it is closed.
#include "support/harness.h"
#include "support/printers.h"

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

Bytes alignAnswer(std::uint8_t status) {
  const Frame frame = buildAlignResp(status);
  return {frame.begin(), frame.end()};
}

TEST(ReceiverReentry, BytesArrivingDuringADeviceErrorBoxWaitForItToClose) {
  Harness h;
  TForm1 &f = *h.form;
  h.port.open();

  std::size_t boxesSeenInside = 0;
  bool delivered = false;
  h.dialogs.whileOpen = [&](const ShownBox &box) {
    if (box.text != "Wrong Command") {
      return;
    }
    h.port.inject(alignAnswer(0));
    delivered = h.port.deliver();
    boxesSeenInside = h.dialogs.shown.size();
  };
  h.reply(alignAnswer(3));
  h.settle();

  EXPECT_TRUE(delivered);         // the port did raise its event ...
  EXPECT_EQ(boxesSeenInside, 1u); // ... but nothing was handled inside the box
  EXPECT_EQ(h.dialogs.shown,
            (std::vector<ShownBox>{{"Wrong Command", "Error"}, {"Alignment done.", "Message"}}));
  EXPECT_EQ(f.state.EncoderReady, 1);
  EXPECT_EQ(h.port.bytesAvailable(), 0);
  EXPECT_EQ(f.state.RxCount, 0);
}

} // namespace
