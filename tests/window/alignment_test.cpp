// Aligning an unprogrammed multiturn encoder: the request, the blinking label, and each way the
// procedure ends (success, device error, no answer), and answers nobody asked for.
#include "window/position_window.h"

#include <set>

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

const Bytes kAlignRequest = {0x61, 0x0D, 0x0A};

Bytes alignAnswer(std::uint8_t status) { return bytesOf(buildAlignResp(status)); }

// Every control of enabledControls() enabled except the named ones.
ControlStates allEnabledExcept(TForm1 &f, const std::set<std::string> &off) {
  ControlStates s = enabledControls(f);
  for (auto &[name, enabled] : s) {
    enabled = off.count(name) == 0;
  }
  return s;
}

// What every ending without success gives back: no writing, and no alignment while not ready.
const std::set<std::string> kOffAfterFailure = {"Button_Write", "Edit3 writable", "Button_Allign",
                                                "Edit7"};

// An unprogrammed multiturn encoder that finishes an alignment 3 s after the request.
sim::EncoderConfig unaligned() {
  sim::EncoderConfig c = sim::defaultConfig(DeviceMultiturn24, false);
  c.alignMs = 3000;
  return c;
}

class Alignment : public ::testing::Test {
protected:
  ModelWindow w{unaligned()};
  Harness &h = w.h;
  TForm1 &f = w.f;
};

TEST_F(Alignment, PressSendsTheRequestLocksTheWindowAndBlinks) {
  ASSERT_TRUE(f.Button_Allign->isEnabled());
  f.Button_Allign->click();
  EXPECT_EQ(h.writes(), std::vector<Bytes>{kAlignRequest});
  EXPECT_EQ(enabledControls(f),
            allEnabledExcept(f, {"Button_Open", "Button_Settings", "Button_Read", "Button_Write",
                                 "Button_Allign", "Button1", "Button2", "Button3", "Button4",
                                 "Edit2", "Edit3", "Edit3 writable", "Edit5", "Edit6", "Edit7",
                                 "GrayCode", "BinaryCode"}));
  EXPECT_FALSE(f.LRotate->isVisible());
  for (const bool shown : {true, false, true, false}) {
    h.advance(499);
    EXPECT_EQ(f.LRotate->isVisible(), !shown);
    h.advance(1);
    EXPECT_EQ(f.LRotate->isVisible(), shown);
  }
  EXPECT_TRUE(h.dialogs.shown.empty());
}

TEST_F(Alignment, SuccessMakesTheEncoderReady) {
  f.Button_Allign->click();
  h.advance(2999);
  EXPECT_TRUE(h.dialogs.shown.empty());
  ASSERT_TRUE(f.AllignTimer->enabled());
  bool blinkingDuringBox = true;
  h.dialogs.whileOpen = [&](const ShownBox &) { blinkingDuringBox = f.AllignTimer->enabled(); };
  h.advance(1); // the encoder reports the end of the alignment
  EXPECT_EQ(h.dialogs.shown, (std::vector<ShownBox>{{"Alignment done.", "Message"}}));
  EXPECT_FALSE(blinkingDuringBox); // stopped before the box
  EXPECT_FALSE(f.LRotate->isVisible());
  EXPECT_EQ(f.state.EncoderReady, 1);
  EXPECT_EQ(enabledControls(f), allEnabledExcept(f, {"Button_Allign", "Edit7"}));
  h.advance(120000); // no time-out afterwards, no more blinking
  EXPECT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_FALSE(f.LRotate->isVisible());

  // The aligned encoder can be read now.
  f.Button3->click();
  h.settle();
  EXPECT_EQ(f.Edit5->text(), QString::number(w.model().positionAt(h.clock.now())));
}

TEST_F(Alignment, DeviceErrorGivesTheControlsBackWithoutWriting) {
  w.model().config().programmed = true; // the encoder refuses: "Wrong Command"
  bool blinkingDuringBox = false;
  h.dialogs.whileOpen = [&](const ShownBox &) { blinkingDuringBox = f.AllignTimer->enabled(); };
  f.Button_Allign->click();
  h.settle();
  EXPECT_EQ(h.dialogs.shown, (std::vector<ShownBox>{{"Wrong Command", "Error"}}));
  EXPECT_TRUE(blinkingDuringBox); // the label blinks on behind the box
  EXPECT_FALSE(f.LRotate->isVisible());
  EXPECT_FALSE(f.AllignTimer->enabled());
  EXPECT_EQ(f.state.EncoderReady, 0);
  EXPECT_EQ(enabledControls(f), allEnabledExcept(f, kOffAfterFailure));
  h.advance(120000);
  EXPECT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_FALSE(f.LRotate->isVisible());
}

TEST_F(Alignment, NoAnswerTimesOutAfterAMinuteAndOffersARetry) {
  w.model().config().silent = true;
  f.Button_Allign->click();
  h.advance(59999);
  EXPECT_TRUE(h.dialogs.shown.empty());
  EXPECT_TRUE(f.AllignTimer->enabled());
  h.advance(1);
  EXPECT_EQ(h.dialogs.shown, (std::vector<ShownBox>{{"Alignment timed out", "Error"}}));
  EXPECT_FALSE(f.AllignTimer->enabled());
  EXPECT_FALSE(f.LRotate->isVisible());
  EXPECT_EQ(f.state.EncoderReady, 0);
  // Still not aligned: no writing, but Align Encoder is there for a retry.
  EXPECT_EQ(enabledControls(f), allEnabledExcept(f, {"Button_Write", "Edit3 writable", "Edit7"}));
  h.advance(120000);
  EXPECT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_FALSE(f.LRotate->isVisible());

  // An answer that comes after the time-out ends nothing: the alignment is over already.
  h.reply(alignAnswer(0));
  h.settle();
  EXPECT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(f.state.EncoderReady, 0);
  EXPECT_FALSE(f.Button_Write->isEnabled());

  // The retry runs as the first press did.
  w.model().config().silent = false;
  h.clearWrites();
  f.Button_Allign->click();
  EXPECT_EQ(h.writes(), std::vector<Bytes>{kAlignRequest});
  h.advance(3000);
  EXPECT_EQ(h.dialogs.shown.back(), (ShownBox{"Alignment done.", "Message"}));
  EXPECT_EQ(f.state.EncoderReady, 1);
}

TEST_F(Alignment, LostLinkEndsItWithoutALaterTimeOut) {
  f.Button_Allign->click();
  h.advance(1000);
  h.port.pullCable();
  h.advance(120000);
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_TRUE(h.dialogs.shown[0].text.startsWith("Connection to the encoder lost"));
  EXPECT_FALSE(f.Button_Read->isEnabled()); // nothing to read from until Connect
  EXPECT_FALSE(f.LRotate->isVisible());
}

struct UnaskedCase {
  const char *what;
  void (*before)(ModelWindow &);
};

// An echoing cable or a peer: an align answer with no alignment running changes nothing.
TEST(AlignmentUnasked, AnswersWithoutAnAlignmentChangeNothing) {
  const std::vector<UnaskedCase> cases = {
      {"unaligned encoder, idle", [](ModelWindow &) {}},
      {"during a cyclic reading",
       [](ModelWindow &w) {
         w.model().config().programmed = true;
         w.f.Button_Read->click();
         w.h.settle();
         w.f.Button4->click();
         w.h.advance(50);
       }},
      {"after a finished alignment",
       [](ModelWindow &w) {
         w.f.Button_Allign->click();
         w.h.advance(3000);
         w.h.dialogs.clear();
       }},
  };
  for (const auto &c : cases) {
    for (const std::uint8_t status : {0, 6}) {
      SCOPED_TRACE(std::string(c.what) + ", status " + std::to_string(status));
      ModelWindow w(unaligned());
      c.before(w);
      const ControlStates before = enabledControls(w.f);
      const std::int32_t ready = w.f.state.EncoderReady;
      const QString start = w.f.Button4->text();
      w.h.clearWrites();
      w.h.reply(alignAnswer(status));
      w.h.settle();
      EXPECT_TRUE(w.h.dialogs.shown.empty()) << w.h.dialogs.texts().join('|').toStdString();
      EXPECT_EQ(w.f.state.EncoderReady, ready);
      EXPECT_EQ(enabledControls(w.f), before);
      EXPECT_EQ(w.f.Button4->text(), start);
      EXPECT_FALSE(w.f.AllignTimer->enabled());
      for (const auto &written : w.h.writes()) {
        EXPECT_EQ(written, kPositionRequest); // only the cyclic reading goes on
      }
    }
  }
}

} // namespace
