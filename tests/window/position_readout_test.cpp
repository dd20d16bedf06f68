// Reading the position once and cyclically: requests on the manual clock, the watchdog, the period
// field and the buttons each step leaves behind.
#include "window/position/readout_pace.h"
#include "window/position_window.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

using namespace ssi;
using namespace ssi::test;

namespace {

// A turning encoder (45 rpm: 3072 counts a second on a singleturn) that answers after 40 ms.
sim::EncoderConfig turning(std::int32_t type = DeviceSingleturn, bool programmed = true) {
  sim::EncoderConfig c = sim::defaultConfig(type, programmed);
  c.rpm = 45;
  c.latencyMs = 40;
  return c;
}

// Calls back at each event of a kind that reaches a widget.
class EventSpy final : public QObject {
public:
  EventSpy(QWidget &widget, QEvent::Type type, std::function<void()> seen)
      : widget_(widget), type_(type), seen_(std::move(seen)) {
    widget_.installEventFilter(this);
  }
  EventSpy(const EventSpy &) = delete;
  EventSpy &operator=(const EventSpy &) = delete;
  ~EventSpy() override { widget_.removeEventFilter(this); }

protected:
  bool eventFilter(QObject * /*watched*/, QEvent *event) override {
    if (event->type() == type_) {
      seen_();
    }
    return false;
  }

private:
  QWidget &widget_;
  QEvent::Type type_;
  std::function<void()> seen_;
};

class Readout : public ::testing::Test {
protected:
  void start(const QString &period) {
    f.Edit6->setText(period);
    f.Button4->click();
  }
  // What the encoder reported for the request sent at that time.
  QString positionAt(std::int64_t ms) { return QString::number(w.model().positionAt(ms)); }

  ModelWindow w{turning()};
  Harness &h = w.h;
  TForm1 &f = w.f;
};

TEST_F(Readout, RefreshReadsThePositionOnce) {
  const std::int64_t t0 = h.clock.now();
  f.Button3->click();
  EXPECT_EQ(h.writes(), std::vector<Bytes>{kPositionRequest});
  h.advance(40);
  EXPECT_EQ(f.Edit5->text(), positionAt(t0));
  EXPECT_EQ(f.state.RefreshPending, 0);
  EXPECT_FALSE(f.CyclicTimeout->enabled());
  h.advance(5000);
  EXPECT_EQ(h.writes().size(), 1u);
  EXPECT_TRUE(h.dialogs.shown.empty());
}

TEST_F(Readout, PositionsShowAsUnsignedDecimal) {
  w.model().config().silent = true;
  struct Case {
    std::uint32_t value;
    const char *shown;
  };
  for (const Case &c : {Case{0xFFFFFFFEu, "4294967294"}, Case{0x00010000u, "65536"},
                        Case{0x80000000u, "2147483648"}, Case{0u, "0"}}) {
    SCOPED_TRACE(c.shown);
    f.Button3->click();
    h.reply(bytesOf(buildGetLongResp(ParamPosition, c.value)));
    h.settle();
    EXPECT_EQ(f.Edit5->text(), c.shown);
  }
  EXPECT_TRUE(h.dialogs.shown.empty());
}

TEST_F(Readout, StartSendsOneRequestPerCycleThePeriodAfterEachAnswer) {
  const std::int64_t t0 = h.clock.now();
  start("250");
  EXPECT_EQ(w.positionRequests, std::vector<std::int64_t>{t0});
  EXPECT_EQ(f.Button4->text(), "Stop");
  EXPECT_TRUE(f.Button4->isEnabled());
  for (QWidget *b :
       {static_cast<QWidget *>(f.Button_Read), static_cast<QWidget *>(f.Button_Write),
        static_cast<QWidget *>(f.Button_Allign), static_cast<QWidget *>(f.Button_Settings),
        static_cast<QWidget *>(f.Button_Open), static_cast<QWidget *>(f.Button3)}) {
    EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
  }

  h.advance(40);
  EXPECT_EQ(f.Edit5->text(), positionAt(t0));
  h.advance(249);
  EXPECT_EQ(w.positionRequests.size(), 1u); // the pause runs from the answer, not the request
  h.advance(1);
  EXPECT_EQ(w.positionRequests, (std::vector<std::int64_t>{t0, t0 + 290}));
  QStringList shown;
  for (int cycle = 0; cycle < 3; ++cycle) {
    h.advance(40);
    shown << f.Edit5->text();
    EXPECT_EQ(shown.back(), positionAt(w.positionRequests.back()));
    h.advance(250);
  }
  EXPECT_EQ(w.positionRequests,
            (std::vector<std::int64_t>{t0, t0 + 290, t0 + 580, t0 + 870, t0 + 1160}));
  EXPECT_EQ(shown.size(), 3);
  EXPECT_NE(shown[0], shown[1]); // the shaft turns
  EXPECT_NE(shown[1], shown[2]);
  EXPECT_TRUE(h.dialogs.shown.empty());

  // The port wakes the window once a reading's answer is whole, and the count stays from one
  // reading to the next.
  EXPECT_EQ(h.port.thresholds.back(), 9);
  const std::size_t changes = h.port.thresholds.size();
  h.advance(40);
  h.advance(250);
  EXPECT_EQ(w.positionRequests.size(), 6u);
  EXPECT_EQ(h.port.thresholds.size(), changes);
}

// The pause runs from the answer: painting the reading, done at once, is not added to the cycle.
TEST_F(Readout, TheReadingIsPaintedWithThePauseAlreadyRunning) {
  std::vector<bool> pauseRunning; // at each paint of the field
  EventSpy spy(*f.Edit5, QEvent::Paint, [&] { pauseRunning.push_back(f.Timer1->enabled()); });
  start("250");
  h.advance(40);
  ASSERT_FALSE(pauseRunning.empty());
  EXPECT_TRUE(pauseRunning.front());
}

// The readings of a test come microseconds apart in real time, faster than any screen, so the
// field's paint is held back; it must not stay held once the readings end.
TEST_F(Readout, AfterStopTheLastPositionIsPaintedWithinThePaintInterval) {
  start("20");
  h.advance(40);
  for (int cycle = 0; cycle < 3; ++cycle) {
    h.advance(20); // the pause
    h.advance(40); // the answer
  }
  ASSERT_EQ(w.positionRequests.size(), 4u);
  const QString last = f.Edit5->text();
  EXPECT_EQ(last, positionAt(w.positionRequests.back()));
  f.Button4->click();
  h.advance(kReadableChangeMs);
  EXPECT_TRUE(f.Edit5->updatesEnabled());
  EXPECT_EQ(f.Edit5->text(), last);
}

TEST_F(Readout, StopEndsTheCycleWhetherPausingOrWaiting) {
  for (const std::int64_t stopAfter : {100, 300}) { // pausing; waiting for the second answer
    SCOPED_TRACE(stopAfter);
    w.positionRequests.clear();
    start("250");
    h.advance(stopAfter);
    f.Button4->click();
    const QString shown = f.Edit5->text();
    EXPECT_EQ(f.Button4->text(), "Start");
    EXPECT_FALSE(f.Timer1->enabled());
    EXPECT_FALSE(f.CyclicTimeout->enabled());
    EXPECT_EQ(f.state.CyclicPending, 0);
    EXPECT_EQ(h.port.thresholds.back(), 1) << "every byte wakes the window again";
    h.advance(5000);
    // A late answer to the last request neither shows nor restarts anything.
    EXPECT_EQ(w.positionRequests.size(), stopAfter < 290 ? 1u : 2u);
    EXPECT_EQ(f.Edit5->text(), shown);
  }
  EXPECT_TRUE(h.dialogs.shown.empty());
}

// The buttons after Stop and after the watchdog are the same, and follow the encoder's kind.
TEST(ReadoutRestore, StopAndWatchdogLeaveTheSameWindow) {
  struct Case {
    std::int32_t type;
    bool programmed;
    std::int32_t readyAtEnd;
    bool write, refresh, align;
  };
  const std::vector<Case> cases = {
      {DeviceSingleturn, true, 1, true, true, false},
      {DeviceSingleturn, false, 0, true, true, false}, // a singleturn encoder keeps writing
      {DeviceMultiturn24, true, 1, true, true, false}, // programmed: no alignment offered
      {DeviceMultiturn26, true, 1, true, true, false},
      // The rule reads the flag when the reading ends: not ready closes writing, and Refresh
      // with it, and offers the alignment.
      {DeviceMultiturn24, true, 0, false, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " programmed " << c.programmed
                                    << " ready " << c.readyAtEnd);
    ControlStates after[2];
    for (const bool watchdog : {false, true}) {
      ModelWindow w(turning(c.type, c.programmed));
      TForm1 &f = w.f;
      ASSERT_TRUE(f.Button4->isEnabled());
      f.Edit6->setText("100");
      f.Button4->click();
      w.h.advance(500);
      f.state.EncoderReady = c.readyAtEnd;
      if (watchdog) {
        w.model().config().silent = true;
        w.h.advance(1200);
        ASSERT_EQ(w.h.dialogs.shown, (std::vector<ShownBox>{{"Position read failed", "Error"}}));
      } else {
        f.Button4->click();
        EXPECT_TRUE(w.h.dialogs.shown.empty());
      }
      EXPECT_EQ(f.Button4->text(), "Start");
      EXPECT_TRUE(f.Button_Open->isEnabled());
      EXPECT_TRUE(f.Button4->isEnabled());
      EXPECT_TRUE(f.Button_Read->isEnabled());
      EXPECT_TRUE(f.Button_Settings->isEnabled());
      EXPECT_EQ(f.Button_Write->isEnabled(), c.write);
      EXPECT_EQ(f.Button3->isEnabled(), c.refresh);
      EXPECT_EQ(f.Button_Allign->isEnabled(), c.align);
      after[watchdog ? 1 : 0] = enabledControls(f);
    }
    EXPECT_EQ(after[0], after[1]);
  }
}

TEST_F(Readout, WatchdogEndsACyclicReadingForGood) {
  start("250");
  h.advance(40);
  const QString firstShown = f.Edit5->text();
  w.model().config().latencyMs = 1200; // from now on every answer comes too late
  h.advance(250);
  ASSERT_EQ(w.positionRequests.size(), 2u);
  h.advance(999);
  EXPECT_TRUE(h.dialogs.shown.empty());
  // Another answer turns up while the box is open.
  h.dialogs.whileOpen = [&](const ShownBox &) {
    h.reply(bytesOf(buildGetLongResp(ParamPosition, 7)));
    h.settle();
  };
  h.advance(1);
  EXPECT_EQ(h.dialogs.shown, (std::vector<ShownBox>{{"Position read failed", "Error"}}));
  h.dialogs.whileOpen = nullptr;
  h.advance(10000); // the model's late answer arrives
  EXPECT_EQ(f.state.CyclicPending, 0);
  EXPECT_EQ(f.Button4->text(), "Start");
  EXPECT_TRUE(f.Button_Open->isEnabled());
  EXPECT_EQ(w.positionRequests.size(), 2u);
  EXPECT_EQ(f.Edit5->text(), firstShown); // late answers are not shown
  EXPECT_FALSE(f.Timer1->enabled());
  EXPECT_EQ(h.dialogs.shown.size(), 1u);

  // A new Start runs normally.
  w.model().config().latencyMs = 40;
  start("250");
  h.advance(40);
  EXPECT_EQ(f.Edit5->text(), positionAt(w.positionRequests.back()));
  EXPECT_EQ(f.Button4->text(), "Stop");
}

TEST_F(Readout, WatchdogOnARefresh) {
  w.model().config().latencyMs = 1500;
  f.Button3->click();
  h.advance(999);
  EXPECT_TRUE(h.dialogs.shown.empty());
  h.advance(1);
  EXPECT_EQ(h.dialogs.shown, (std::vector<ShownBox>{{"Position read failed", "Error"}}));
  EXPECT_EQ(f.state.RefreshPending, 0);
  h.advance(10000);
  EXPECT_EQ(f.Edit5->text(), ""); // the late answer is not taken
  EXPECT_EQ(h.writes().size(), 1u);
  EXPECT_TRUE(f.Button3->isEnabled());
  EXPECT_TRUE(f.Button_Open->isEnabled());
  EXPECT_EQ(f.Button4->text(), "Start");
}

// The port wakes the window for the position's answer once as many bytes are in as it had last
// time. A shorter answer (a peer's seven bytes) waits in the driver: the watchdog reads it and
// shows it instead of reporting a failure. Once nothing is awaited every byte wakes the window.
TEST_F(Readout, AnAnswerShorterThanTheLastIsShownByTheWatchdog) {
  f.Button3->click();
  h.advance(40);
  ASSERT_FALSE(f.Edit5->text().isEmpty());
  EXPECT_EQ(h.port.thresholds.back(), 1);

  w.model().config().silent = true;
  f.Button3->click();
  EXPECT_EQ(h.port.thresholds.back(), 9) << "the encoder's answer was nine bytes long";
  h.reply(bytesOf(buildGetParameterResp(ParamPosition, 0x1234)));
  // Read, as every position answer, in the encoder's 32-bit layout: 12 34, status 00, CR.
  const QString shorter = QString::number(0x1234000D);
  h.advance(40);
  EXPECT_NE(f.Edit5->text(), shorter) << "held in the driver";
  h.advance(960);
  EXPECT_EQ(f.Edit5->text(), shorter);
  EXPECT_TRUE(h.dialogs.shown.empty());
  EXPECT_EQ(f.state.RefreshPending, 0);
  EXPECT_EQ(h.port.thresholds.back(), 1);
}

TEST_F(Readout, AnswerWithoutARequestOnlyStopsTheWatchdog) {
  f.CyclicTimeout->setEnabled(true);
  h.reply(bytesOf(buildGetLongResp(ParamPosition, 5)));
  h.settle();
  EXPECT_FALSE(f.CyclicTimeout->enabled());
  EXPECT_FALSE(f.Timer1->enabled());
  EXPECT_EQ(f.Edit5->text(), "");
  h.advance(5000);
  EXPECT_TRUE(h.writes().empty());
  EXPECT_TRUE(h.dialogs.shown.empty());
}

TEST_F(Readout, RefusedStartChangesNothing) {
  struct Case {
    const char *period;
    bool box;
  };
  const ControlStates before = enabledControls(f);
  for (const Case &c : {Case{"", false}, Case{"abc", true}, Case{"0", false}, Case{"-5", false}}) {
    SCOPED_TRACE(c.period);
    h.dialogs.clear();
    start(c.period);
    if (c.box) {
      EXPECT_EQ(h.dialogs.shown, (std::vector<ShownBox>{{"Invalid Value.", "Message"}}));
    } else {
      EXPECT_TRUE(h.dialogs.shown.empty());
    }
    EXPECT_EQ(f.Button4->text(), "Start");
    EXPECT_EQ(enabledControls(f), before); // Connect included
    EXPECT_FALSE(f.CyclicTimeout->enabled());
    h.advance(2000);
    EXPECT_TRUE(h.writes().empty());
  }
}

// Leaving the period field for another control checks it.
TEST_F(Readout, PeriodFieldRules) {
  struct Case {
    const char *typed;
    std::int32_t least;
    std::vector<ShownBox> boxes;
    const char *after;
  };
  const std::vector<Case> cases = {
      {"250", 15, {}, "250"},
      {"", 15, {}, ""},
      {"15", 15, {}, "15"},
      {"1000", 15, {}, "1000"},
      {"abc", 15, {{"Invalid Value.", "Error"}}, ""},
      {"2000", 15, {{"Max Value = 1000", "Error"}}, "1000"},
      {"1001", 15, {{"Max Value = 1000", "Error"}}, "1000"},
      {"14", 15, {{"Min Value = 15", "Error"}}, "15"},
      {"5", 15, {{"Min Value = 15", "Error"}}, "15"},
      {"-3", 15, {{"Min Value = 15", "Error"}}, "15"},
      {"50", 136, {{"Min Value = 136", "Error"}}, "136"},
      // Both limits look at the value as typed.
      {"1200", 1354, {{"Max Value = 1000", "Error"}, {"Min Value = 1354", "Error"}}, "1354"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.typed);
    h.dialogs.clear();
    f.state.MinCyclePeriodMs = c.least;
    f.Edit6->setFocus();
    f.Edit6->setText(c.typed);
    f.Button3->setFocus();
    EXPECT_EQ(h.dialogs.shown, c.boxes);
    EXPECT_EQ(f.Edit6->text(), c.after);
    QWidget *expectedFocus = c.boxes.empty() ? static_cast<QWidget *>(f.Button3) : f.Edit6;
    EXPECT_EQ(QApplication::focusWidget(), expectedFocus);
  }
}

TEST_F(Readout, EnterInThePeriodFieldMovesToStart) {
  f.Edit6->setFocus();
  f.Edit6->setText("250");
  QTest::keyClick(f.Edit6, Qt::Key_Return);
  EXPECT_EQ(QApplication::focusWidget(), f.Button4);
  EXPECT_TRUE(h.writes().empty()); // only the focus moves

  // Leaving that way checks the field too.
  f.Edit6->setFocus();
  f.Edit6->setText("2000");
  QTest::keyClick(f.Edit6, Qt::Key_Return);
  EXPECT_EQ(h.dialogs.shown, (std::vector<ShownBox>{{"Max Value = 1000", "Error"}}));
  EXPECT_EQ(f.Edit6->text(), "1000");
  EXPECT_EQ(QApplication::focusWidget(), f.Edit6);

  // With Start disabled Enter stays in the field.
  h.dialogs.clear();
  f.DisableWrite();
  f.Edit6->setText("2000");
  QTest::keyClick(f.Edit6, Qt::Key_Return);
  EXPECT_EQ(QApplication::focusWidget(), f.Edit6);
  EXPECT_TRUE(h.dialogs.shown.empty());
  EXPECT_EQ(f.Edit6->text(), "2000");
}

} // namespace
