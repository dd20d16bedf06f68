// "Write Parameters": the chained write against the in-process encoder model, and against
// scripted answers where the timing or the answer itself is the point.
#include "support/encoder_far_end.h"
#include "support/harness.h"

#include "protocol/device_errors.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <utility>

using namespace ssi;
using namespace ssi::test;

namespace {

constexpr std::uint8_t CRb = 0x0D, LFb = 0x0A;

std::string boxes(const Harness &h) {
  QStringList lines;
  for (const auto &b : h.dialogs.shown) {
    lines << b.text + " / " + b.caption;
  }
  return lines.join('\n').toStdString();
}

// The window of a connected encoder whose configuration has been read: the view of its type with
// editing allowed and the port open.
struct Window {
  Window(std::int32_t type, bool gray, const QString &fs, const QString &turns = {}) {
    f.ComboDevice1->setItemIndex(type);
    f.InitForm(type);
    f.EnableWrite();
    (gray ? f.GrayCode : f.BinaryCode)->setChecked(true);
    f.Edit3->setText(fs);
    f.Edit2->setEditText(turns);
    f.Edit5->setText("1234");
    // Opened quietly: what Connect itself sends is not the concern here.
    auto onOpen = std::exchange(h.port.onOpen, nullptr);
    h.port.open();
    h.port.onOpen = onOpen;
  }
  [[nodiscard]] std::vector<std::int32_t> flags() const {
    return {f.state.WriteAfterOutputMode, f.state.WriteAfterTurns, f.state.WriteAfterFullScale};
  }
  Harness h;
  TForm1 &f = *h.form;
};

const std::vector<std::int32_t> kIdle = {0, 0, 0};

TEST(WriteParameters, SingleturnGray) {
  Window w(DeviceSingleturn, true, "4096");
  EncoderFarEnd encoder(w.h, sim::defaultConfig(DeviceSingleturn, false));
  encoder.model.config().fullScale = 1024;
  encoder.model.config().outputCode = 2;

  w.f.Button_Write->click();
  ASSERT_EQ(w.h.writes(), (std::vector<Bytes>{{'s', 1, 1, CRb, LFb}}));
  EXPECT_EQ(w.flags(), (std::vector<std::int32_t>{1, 0, 0}));
  EXPECT_TRUE(w.f.WriteTimer->enabled());

  w.h.settle();
  ASSERT_EQ(w.h.writes().size(), 2u); // nothing follows the last acknowledgement
  EXPECT_EQ(w.h.writes()[1], (Bytes{'s', 3, 0x00, 0x00, 0x10, 0x00, CRb, LFb}));
  EXPECT_EQ(boxes(w.h), " / Encoder Programmed Succsesfully");
  EXPECT_EQ(w.f.LProgrammed->text(), "Device programmed");
  EXPECT_EQ(w.f.LProgrammed->palette().color(QPalette::Window),
            QApplication::palette().color(QPalette::Button));
  EXPECT_TRUE(w.f.Edit5->text().isEmpty());
  EXPECT_EQ(w.flags(), kIdle);
  EXPECT_FALSE(w.f.WriteTimer->enabled());
  // Only the label says so: the programmed flag and its hidden box are the read chain's.
  EXPECT_EQ(w.f.state.EncoderReady, 0);
  EXPECT_FALSE(w.f.Programmed->isChecked());
  EXPECT_EQ(encoder.model.config().outputCode, 1);
  EXPECT_EQ(encoder.model.config().fullScale, 4096u);
}

TEST(WriteParameters, Multiturn26Binary) {
  Window w(DeviceMultiturn26, false, "67108864", "16384");
  sim::EncoderConfig cfg = sim::defaultConfig(DeviceMultiturn26);
  cfg.turns = 1024;
  cfg.fullScale = 4194304;
  EncoderFarEnd encoder(w.h, cfg);

  w.f.Button_Write->click();
  w.h.settle();
  EXPECT_EQ(w.h.writes(), (std::vector<Bytes>{{'s', 1, 2, CRb, LFb},
                                              {'s', 2, 0x40, 0x00, CRb, LFb},
                                              {'s', 3, 0x04, 0x00, 0x00, 0x00, CRb, LFb}}));
  EXPECT_EQ(boxes(w.h), " / Encoder Programmed Succsesfully");
  EXPECT_EQ(w.f.LProgrammed->text(), "Device programmed");
  EXPECT_EQ(w.flags(), kIdle);
  EXPECT_EQ(encoder.model.config().outputCode, 2);
  EXPECT_EQ(encoder.model.config().turns, 16384);
  EXPECT_EQ(encoder.model.config().fullScale, 67108864u);
}

TEST(WriteParameters, EachRequestGetsItsOwnSecond) {
  Window w(DeviceMultiturn24, true, "8388608", "2048");
  sim::EncoderConfig cfg = sim::defaultConfig(DeviceMultiturn24);
  cfg.latencyMs = 600; // three answers take 1800 ms in all
  EncoderFarEnd encoder(w.h, cfg);
  w.f.Button_Write->click();
  w.h.advance(1800);
  EXPECT_EQ(w.h.writes().size(), 3u);
  EXPECT_EQ(boxes(w.h), " / Encoder Programmed Succsesfully");
  EXPECT_EQ(encoder.model.config().turns, 2048);
}

TEST(WriteParameters, RefusedUnlessAllValuesAreThere) {
  struct Case {
    std::int32_t type;
    const char *fs;
    const char *turns;
  };
  const std::vector<Case> cases = {
      {DeviceMultiturn24, "16777216", ""},
      {DeviceMultiturn26, "", "16384"},
      {DeviceSingleturn, "", "4096"},
      {DeviceNone, "4096", "16"},
      {100, "4096", "16"},
  };
  for (const auto &c : cases) {
    Window w(c.type, true, c.fs, c.turns);
    w.f.Button_Write->setEnabled(true); // the empty view disables it; the handler decides anyway
    w.f.Button_Write->click();
    EXPECT_EQ(boxes(w.h), "Enter all  values. / Message") << c.type;
    EXPECT_TRUE(w.h.writes().empty());
    EXPECT_EQ(w.flags(), kIdle);
    EXPECT_FALSE(w.f.WriteTimer->enabled());
  }
  // A singleturn encoder needs no turns.
  Window single(DeviceSingleturn, true, "4096", "");
  single.f.Button_Write->click();
  EXPECT_EQ(single.h.writes().size(), 1u);
}

// A field edited into a text that does not convert while the chain runs ends the chain at the
// request that would carry it.
TEST(WriteParameters, FieldThatDoesNotConvertEndsTheChain) {
  Window w(DeviceMultiturn24, true, "16777216", "4096");
  EncoderFarEnd encoder(w.h, sim::defaultConfig(DeviceMultiturn24));
  w.f.Button_Write->click();
  w.f.Edit3->setText(" ");
  w.h.settle();
  ASSERT_EQ(w.h.writes().size(), 2u); // output code and turns; no full scale
  EXPECT_EQ(boxes(w.h), "Invalid Value. / Message");
  EXPECT_EQ(w.flags(), kIdle);
  EXPECT_FALSE(w.f.WriteTimer->enabled());
  w.h.advance(5000);
  EXPECT_EQ(boxes(w.h), "Invalid Value. / Message"); // no "Write Fail " later

  // Reception goes on: corrected, the same window writes the encoder.
  w.h.dialogs.clear();
  w.f.Edit3->setText("16777216");
  w.f.Button_Write->click();
  w.h.settle();
  EXPECT_EQ(boxes(w.h), " / Encoder Programmed Succsesfully");
}

// Write presses as the user makes them: the focus moves to the button first.
void pressWrite(Window &w) { QTest::mouseClick(w.f.Button_Write, Qt::LeftButton); }

void expectNothingSentAndRefusedOn(Window &w, QWidget *field, const std::string &box) {
  EXPECT_EQ(boxes(w.h), box);
  EXPECT_TRUE(w.h.writes().empty());
  EXPECT_EQ(QApplication::focusWidget(), field);
  EXPECT_EQ(w.flags(), kIdle);
  EXPECT_FALSE(w.f.WriteTimer->enabled());
}

// Values that the field rules never saw, or saw under other conditions, are checked as a whole
// before the first request: nothing is sent and the rule's own box names the field.
TEST(WriteParameters, EveryValueIsCheckedBeforeAnythingIsSent) {
  {
    SCOPED_TRACE("a full scale of 2^31 read from the encoder");
    Window w(DeviceNone, true, "");
    sim::EncoderConfig cfg = sim::defaultConfig(DeviceSingleturn);
    cfg.fullScale = 0x80000000u;
    EncoderFarEnd encoder(w.h, cfg);
    w.f.ReadTimer->setEnabled(false);
    w.f.Button_Read->setEnabled(true);
    w.f.Button_Read->click();
    w.h.settle();
    ASSERT_EQ(w.f.Edit3->text(), "2147483648");
    ASSERT_TRUE(w.f.Button_Write->isEnabled());
    w.h.dialogs.clear();
    w.h.clearWrites();
    pressWrite(w);
    expectNothingSentAndRefusedOn(w, w.f.Edit3, "Must be an integer value / Invalid value");
    EXPECT_EQ(encoder.model.config().outputCode, cfg.outputCode);
  }
  {
    SCOPED_TRACE("Gray code chosen after a full scale accepted under binary code");
    Window w(DeviceMultiturn24, false, "", "16");
    w.f.Edit3->setFocus();
    QTest::keyClicks(w.f.Edit3, "1000");
    QTest::keyClick(w.f.Edit3, Qt::Key_Tab);
    ASSERT_EQ(boxes(w.h), ""); // accepted under binary code
    QTest::mouseClick(w.f.GrayCode, Qt::LeftButton);
    ASSERT_TRUE(w.f.GrayCode->isChecked());
    pressWrite(w);
    expectNothingSentAndRefusedOn(
        w, w.f.Edit3, "Full Scale Count must be a power of 2 when using Gray Code / Invalid value");
  }
}

// A peer's set request stores its value in the field unchecked.
TEST(WriteParameters, ValuesStoredByAPeerAreCheckedBeforeAnythingIsSent) {
  struct Case {
    const char *what;
    std::int32_t type;
    const char *fs;
    const char *turns;
    Bytes request;
    bool onTurns;
    std::string box;
  };
  const std::vector<Case> cases = {
      {"turns -32768",
       DeviceMultiturn24,
       "16777216",
       "4096",
       {'s', 2, 0x80, 0x00, CRb, LFb},
       true,
       "Minimum Turns = 1 / Value out of range"},
      {"turns 3",
       DeviceMultiturn26,
       "67108864",
       "16384",
       {'s', 2, 0x00, 0x03, CRb, LFb},
       true,
       "Number of Turns must be a power of 2 / Invalid value"},
      {"turns 2048 under 2^24",
       DeviceMultiturn24,
       "16777216",
       "4096",
       {'s', 2, 0x08, 0x00, CRb, LFb},
       false,
       "Full Scale Count / Number of Turns must be <= 4096 / Value out of range"},
      {"full scale 2^25",
       DeviceMultiturn24,
       "16777216",
       "4096",
       {'s', 3, 0x02, 0x00, 0x00, 0x00, CRb, LFb},
       false,
       "Maximum Full Scale Count = 16777216 / Value out of range"},
      {"full scale 2^32-1",
       DeviceSingleturn,
       "4096",
       "",
       {'s', 3, 0xFF, 0xFF, 0xFF, 0xFF, CRb, LFb},
       false,
       "Must be an integer value / Invalid value"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Window w(c.type, false, c.fs, c.turns);
    w.h.reply(c.request);
    w.h.settle();
    ASSERT_EQ(w.h.writes().size(), 1u); // the responder's acknowledgement
    w.h.clearWrites();
    pressWrite(w);
    expectNothingSentAndRefusedOn(w, c.onTurns ? static_cast<QWidget *>(w.f.Edit2) : w.f.Edit3,
                                  c.box);
  }
}

TEST(WriteParameters, ValuesAreTakenWhenEachRequestIsBuilt) {
  Window w(DeviceSingleturn, false, "4096");
  EncoderFarEnd encoder(w.h, sim::defaultConfig(DeviceSingleturn));
  w.f.Button_Write->click();
  w.f.Edit3->setText("1000"); // edited while the output code is on its way
  w.h.settle();
  ASSERT_EQ(w.h.writes().size(), 2u);
  EXPECT_EQ(w.h.writes()[1], (Bytes{'s', 3, 0x00, 0x00, 0x03, 0xE8, CRb, LFb}));
  EXPECT_EQ(encoder.model.config().fullScale, 1000u);

  // Edited into something that is not a number while the turns are on their way.
  Window m(DeviceMultiturn26, true, "67108864", "16384");
  EncoderFarEnd encoder2(m.h, sim::defaultConfig(DeviceMultiturn26));
  m.f.Button_Write->click();
  m.f.Edit2->setEditText("lots");
  m.h.settle();
  ASSERT_EQ(m.h.writes().size(), 1u);
  EXPECT_EQ(boxes(m.h), "Invalid Value. / Message");
  EXPECT_EQ(m.flags(), kIdle);
}

TEST(WriteParameters, DeviceErrorOnTheTurnsStep) {
  Window w(DeviceMultiturn24, true, "16777216", "4096");
  sim::EncoderConfig cfg = sim::defaultConfig(DeviceMultiturn24);
  cfg.faultId = ParamNumOfTurns;
  cfg.faultStatus = StatusFlashMemoryError;
  EncoderFarEnd encoder(w.h, cfg);
  const QString label = w.f.LProgrammed->text();
  bool timerRanDuringBox = true;
  w.h.dialogs.whileOpen = [&](const ShownBox &) {
    timerRanDuringBox = w.f.WriteTimer->enabled();
    w.h.advance(1500); // a user slow to close the box
  };

  w.f.Button_Write->click();
  w.h.settle();
  EXPECT_EQ(w.h.writes().size(), 2u); // no full-scale request
  EXPECT_FALSE(timerRanDuringBox);
  w.h.advance(5000);
  EXPECT_EQ(boxes(w.h), "Flash Memory Error / Error"); // and no "Write Fail "
  EXPECT_EQ(w.f.LProgrammed->text(), label);
  // The flags keep their values.
  EXPECT_EQ(w.flags(), (std::vector<std::int32_t>{0, 1, 0}));
}

TEST(WriteParameters, StatusIsTestedBeforeTheIdentifier) {
  Window w(DeviceSingleturn, true, "4096");
  w.h.reply({'S', 3, 0x85, CRb, LFb}); // not awaited, and an identifier of no step
  w.h.reply({'S', 5, 0x01, CRb, LFb});
  w.h.reply({'S', 5, 0x00, CRb, LFb});
  w.h.settle();
  EXPECT_EQ(boxes(w.h),
            std::string(deviceErrorText(-123)) + " / Error\n" + deviceErrorText(1) + " / Error");
  EXPECT_TRUE(w.h.writes().empty());
}

TEST(WriteParameters, TimeOutAndLateAcknowledgements) {
  Window w(DeviceMultiturn24, true, "16777216", "4096");
  w.f.Button_Write->click();
  w.h.reply({'S', 1, 0, CRb, LFb});
  w.h.settle();
  ASSERT_EQ(w.h.writes().size(), 2u);
  w.h.advance(999);
  EXPECT_EQ(boxes(w.h), "");
  w.h.advance(1);
  EXPECT_EQ(boxes(w.h), "Write Fail  / Error");
  EXPECT_EQ(w.flags(), kIdle);
  EXPECT_FALSE(w.f.WriteTimer->enabled());

  // A late acknowledgement changes nothing; a late device error is still shown.
  w.h.dialogs.clear();
  w.h.reply({'S', 2, 0, CRb, LFb});
  w.h.reply({'S', 3, 0, CRb, LFb});
  w.h.settle();
  EXPECT_EQ(w.h.writes().size(), 2u);
  EXPECT_EQ(boxes(w.h), "");
  w.h.reply({'S', 2, StatusWrongParameterValue, CRb, LFb});
  w.h.settle();
  EXPECT_EQ(boxes(w.h), "Wrong Parameter Value / Error");
}

TEST(WriteParameters, LateAnswerOfTheModel) {
  Window w(DeviceSingleturn, true, "2048");
  sim::EncoderConfig cfg = sim::defaultConfig(DeviceSingleturn);
  cfg.latencyMs = 1200;
  EncoderFarEnd encoder(w.h, cfg);
  w.f.Button_Write->click();
  w.h.advance(3000);
  EXPECT_EQ(boxes(w.h), "Write Fail  / Error");
  EXPECT_EQ(w.h.writes().size(), 1u); // the late acknowledgement sends nothing
  EXPECT_NE(w.f.LProgrammed->text(), "Device programmed");
}

} // namespace
