// A box opened from inside the receiver holds off further reception until it is closed.
#include "support/harness.h"
#include "support/printers.h"

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

// A parameter-4 answer: its device error opens a box, its value only fills a hidden field.
Bytes paramFour(std::uint16_t value, std::uint8_t status) {
  const Frame frame = buildGetWordResp(Param4, value, status);
  return {frame.begin(), frame.end()};
}

TEST(ReceiverReentry, BytesArrivingDuringADeviceErrorBoxWaitForItToClose) {
  Harness h;
  TForm1 &f = *h.form;
  h.port.open();

  std::size_t boxesSeenInside = 0;
  bool delivered = false;
  QString valueInside = QStringLiteral("not seen");
  h.dialogs.whileOpen = [&](const ShownBox &box) {
    if (box.text != "Wrong Command") {
      return;
    }
    h.port.inject(paramFour(40000, 0));
    delivered = h.port.deliver();
    boxesSeenInside = h.dialogs.shown.size();
    valueInside = f.Edit4->text();
  };
  h.reply(paramFour(1, 3));
  h.settle();

  EXPECT_TRUE(delivered);         // the port did raise its event ...
  EXPECT_EQ(boxesSeenInside, 1u); // ... but nothing was handled inside the box
  EXPECT_TRUE(valueInside.isEmpty());
  EXPECT_EQ(h.dialogs.shown, (std::vector<ShownBox>{{"Wrong Command", "Error"}}));
  EXPECT_EQ(f.Edit4->text(), "40000"); // handled once the box was closed
  EXPECT_EQ(h.port.bytesAvailable(), 0);
  EXPECT_EQ(f.state.RxCount, 0);
}

} // namespace
