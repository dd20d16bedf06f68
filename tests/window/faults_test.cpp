// What real links do to the program: a pulled cable, a device falling silent, every device error,
// a flood of frames while a box is open.
#include "support/encoder_far_end.h"
#include "support/harness.h"
#include "support/printers.h"

#include "protocol/builders.h"

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

// Connects the window to a simulated multiturn encoder and then breaks the link or the device in
// different ways. Each test lets simulated time run and checks that the trouble is reported in the
// expected boxes, and whether the link and the controls end up closed or still usable. The
// encoder's configuration can be changed in mid-test, so a fault starts on a link that worked.
class Faults : public ::testing::Test {
protected:
  // The 50 ms let the encoder answer the requests that follow connecting; without them the device
  // type would not be shown yet.
  void connect() {
    h.form->Button_Open->click();
    h.advance(50);
  }
  Harness h;
  // Must stay below h: members are built in the order of declaration, and the encoder is given the
  // harness.
  EncoderFarEnd encoder{h, sim::defaultConfig(DeviceMultiturn24)};
};

TEST_F(Faults, PulledCableClosesTheLinkSaysSoOnceAndConnectsAgain) {
  connect();
  ASSERT_EQ(h.form->Edit8->text(), "Multiturn SSI 24-bit");
  h.form->Button_Read->click(); // a chain is running when the cable goes
  h.port.pullCable("device removed");
  h.advance(5000);
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_TRUE(h.dialogs.shown[0].text.startsWith("Connection to the encoder lost"));
  EXPECT_EQ(h.dialogs.shown[0].caption, "Error");
  EXPECT_EQ(h.form->Baud->text(), "Not Connected");
  EXPECT_EQ(h.form->Button_Open->text(), "Connect");
  EXPECT_TRUE(h.form->Button_Open->isEnabled());
  EXPECT_FALSE(h.form->Button_Read->isEnabled());
  EXPECT_FALSE(h.form->Button_Write->isEnabled());

  connect(); // the device is back
  EXPECT_TRUE(h.port.isOpen());
  EXPECT_EQ(h.form->Baud->text(), "Connected at 9600 bps");
  EXPECT_TRUE(h.form->Button_Read->isEnabled());
  EXPECT_EQ(h.dialogs.shown.size(), 1u);
}

TEST_F(Faults, PulledCableDuringCyclicReadingEndsItWithOneBox) {
  connect();
  h.form->Edit6->setText("100");
  h.form->Button4->click();
  // Three periods of 100 ms and a half, so cyclic reading is well under way when the cable goes.
  h.advance(350);
  ASSERT_EQ(h.form->Button4->text(), "Stop");
  h.port.pullCable();
  h.advance(5000);
  EXPECT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(h.form->Button4->text(), "Start");
  EXPECT_FALSE(h.form->Timer1->enabled());
  EXPECT_FALSE(h.form->CyclicTimeout->enabled());
  EXPECT_TRUE(h.form->Button_Open->isEnabled());
  EXPECT_TRUE(h.form->Button_Settings->isEnabled());
  EXPECT_TRUE(h.form->Edit5->text().isEmpty());

  connect();
  // Forgets the requests made by connecting, so any write seen in the next second would come from
  // a cycle that restarted.
  h.clearWrites();
  h.advance(1000); // nothing resumes by itself on the new connection
  EXPECT_TRUE(h.writes().empty());
}

TEST_F(Faults, DeviceFallingSilentMidChainIsReportedOnce) {
  connect();
  h.dialogs.clear();
  // Set only after connecting, so that it is the read that goes unanswered.
  encoder.model.config().silent = true;
  h.form->Button_Read->click();
  h.advance(3000);
  EXPECT_EQ(h.dialogs.texts(), QStringList({"Unable to connect Device "}));
  EXPECT_FALSE(h.port.isOpen());
}

TEST_F(Faults, EveryDeviceErrorCodeShowsItsText) {
  const std::vector<std::pair<std::uint8_t, QString>> codes = {
      {1, "Baud Rate Error"},    {2, "Flash Memory Error"},    {3, "Wrong Command"},
      {4, "Wrong Parameter ID"}, {5, "Wrong Parameter Value"}, {6, "Fatal Error"},
      {7, "Unknown error code"}, {0x85, "Unknown error code"}, {255, "Unknown error code"}};
  connect();
  for (const auto &[status, text] : codes) {
    h.dialogs.clear();
    // The fault sits on the output mode, which the read asks for. A device error leaves the port
    // open, so all the codes can be tried on one connection.
    encoder.model.config().faultId = ParamOutputMode;
    encoder.model.config().faultStatus = status;
    h.form->Button_Read->click();
    h.advance(2000);
    EXPECT_EQ(h.dialogs.shown, (std::vector<ShownBox>{{text, "Error", false}})) << int(status);
    EXPECT_TRUE(h.port.isOpen());
  }
}

TEST_F(Faults, FloodOfFramesWhileABoxIsOpenIsHandledAfterItInOrder) {
  connect();
  h.dialogs.clear();
  int floods = 0;
  h.dialogs.whileOpen = [&](const ShownBox &) {
    // The hook runs for each box. Only the first may inject the flood, or a later box would add
    // another 200 rounds.
    if (floods++ > 0) {
      return;
    }
    for (int i = 0; i < 200; ++i) {
      // Alternates between 2 and 1. The last round has i = 199, which gives 2 - 1 = 1, so the
      // final answer selects Gray.
      const Frame answers[] = {buildGetByteResp(ParamOutputMode, 2 - (i % 2)),
                               buildGetLongResp(ParamPosition, static_cast<std::uint32_t>(i))};
      for (const Frame &f : answers) {
        h.port.inject(Bytes(f.begin(), f.end()));
      }
      // Four loose bytes after each pair of answers, which the receiver has to get past without
      // losing the frames that follow.
      h.port.inject({0x00, 0xFF, 0x0D, 0x0A});
    }
    h.port.deliver(); // the box's own event loop: nothing may be handled inside it
    // Each round adds a 6-byte answer, a 9-byte answer and the 4 loose bytes, so 200 rounds leave
    // 3800 bytes unread while the box is open.
    EXPECT_EQ(h.port.bytesAvailable(), 200 * (6 + 9 + 4));
  };
  encoder.model.config().faultId = ParamDeviceType;
  encoder.model.config().faultStatus = 3;
  h.form->Button_Read->click();
  h.advance(10);
  // The hook refers to the local counter, and the harness outlives this function, so the hook is
  // removed here.
  h.dialogs.whileOpen = nullptr;
  h.settle();
  EXPECT_EQ(h.port.bytesAvailable(), 0);
  EXPECT_EQ(h.dialogs.shown.front().text, "Wrong Command");
  EXPECT_TRUE(h.form->GrayCode->isChecked()); // the last answer of the flood said Gray
  // No partly received frame may be left over.
  EXPECT_EQ(h.form->state.RxCount, 0);
}

} // namespace
