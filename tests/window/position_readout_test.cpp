// Reading the position once and cyclically: requests on the manual clock, the watchdog, the period
// field and the buttons each step leaves behind.
#include "position_window.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

const Bytes kPositionRequest = {'g', ParamPosition, CR, LF};

// The encoder's side for position requests: records when each request went out and answers it,
// after h.replyDelayMs, with the next value of a rising count.
class PositionPeer {
public:
  explicit PositionPeer(Harness &h) : h_(h) {
    h.port.farEnd = [this](const Bytes &bytes) {
      if (bytes != kPositionRequest) {
        return;
      }
      requestTimes.push_back(h_.clock.now());
      if (!silent) {
        answer(next++);
      }
    };
  }

  void answer(std::uint32_t value) {
    const Frame frame = buildGetLongResp(ParamPosition, value);
    // Identifier 9 is handed to the readout directly until the read chain forwards it.
    h_.clock.schedule(h_.clock.now() + h_.replyDelayMs,
                      [this, frame] { h_.form->RecvPosition(frame.data()); });
  }

  std::vector<std::int64_t> requestTimes;
  bool silent = false;
  std::uint32_t next = 1000;

private:
  Harness &h_;
};

class Readout : public ::testing::Test {
protected:
  void SetUp() override { connectAs(h, {DeviceSingleturn, 1}); }

  void start(const QString &period) {
    f.Edit6->setText(period);
    f.Button4->click();
  }

  Harness h;
  TForm1 &f = *h.form;
  PositionPeer peer{h};
};

TEST_F(Readout, RefreshShowsThePositionAsUnsignedDecimal) {
  struct Case {
    std::uint32_t value;
    const char *shown;
  };
  for (const Case &c :
       {Case{0xFFFFFFFEu, "4294967294"}, Case{0x00010000u, "65536"}, Case{0u, "0"}}) {
    SCOPED_TRACE(c.shown);
    h.clearWrites();
    peer.next = c.value;
    h.replyDelayMs = 30;
    f.Button3->click();
    ASSERT_EQ(h.writes(), std::vector<Bytes>{kPositionRequest});
    h.advance(30);
    EXPECT_EQ(f.Edit5->text(), c.shown);
    EXPECT_EQ(f.state.RefreshPending, 0);
    EXPECT_FALSE(f.CyclicTimeout->enabled());
    h.advance(5000);
    EXPECT_EQ(h.writes().size(), 1u); // once only
  }
  EXPECT_TRUE(h.dialogs.shown.empty());
}

TEST_F(Readout, StartSendsOneRequestPerCycleThePeriodAfterEachAnswer) {
  h.replyDelayMs = 40;
  start("250");
  EXPECT_EQ(peer.requestTimes, std::vector<std::int64_t>{0});
  EXPECT_EQ(f.Button4->text(), "Stop");
  EXPECT_TRUE(f.Button4->isEnabled());
  for (QWidget *w :
       {static_cast<QWidget *>(f.Button_Read), static_cast<QWidget *>(f.Button_Write),
        static_cast<QWidget *>(f.Button_Allign), static_cast<QWidget *>(f.Button_Settings),
        static_cast<QWidget *>(f.Button_Open), static_cast<QWidget *>(f.Button3)}) {
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  }

  h.advance(40);
  EXPECT_EQ(f.Edit5->text(), "1000");
  h.advance(249);
  EXPECT_EQ(peer.requestTimes.size(), 1u); // the pause runs from the answer, not the request
  h.advance(1);
  EXPECT_EQ(peer.requestTimes, (std::vector<std::int64_t>{0, 290}));
  h.advance(3 * 290);
  EXPECT_EQ(peer.requestTimes, (std::vector<std::int64_t>{0, 290, 580, 870, 1160}));
  EXPECT_EQ(f.Edit5->text(), "1003"); // the answer to the request at 1160 is not in yet
  EXPECT_TRUE(h.dialogs.shown.empty());
}

TEST_F(Readout, StopEndsTheCycleWhetherPausingOrWaiting) {
  h.replyDelayMs = 40;
  for (const std::int64_t stopAt : {100, 300}) { // pausing; waiting for the second answer
    SCOPED_TRACE(stopAt);
    peer.requestTimes.clear();
    const std::int64_t t0 = h.clock.now();
    start("250");
    h.advance(stopAt);
    f.Button4->click();
    const QString shown = f.Edit5->text();
    EXPECT_EQ(f.Button4->text(), "Start");
    EXPECT_FALSE(f.Timer1->enabled());
    EXPECT_FALSE(f.CyclicTimeout->enabled());
    EXPECT_EQ(f.state.CyclicPending, 0);
    h.advance(5000);
    // A late answer to the last request neither shows nor restarts anything.
    EXPECT_EQ(peer.requestTimes.size(), stopAt < 290 ? 1u : 2u);
    EXPECT_EQ(peer.requestTimes.front(), t0);
    EXPECT_EQ(f.Edit5->text(), shown);
  }
  EXPECT_TRUE(h.dialogs.shown.empty());
}

// The buttons after Stop and after the watchdog are the same, and follow the encoder's kind.
TEST(ReadoutRestore, StopAndWatchdogLeaveTheSameWindow) {
  struct Case {
    Encoder enc;
    bool write, refresh, align;
  };
  const std::vector<Case> cases = {
      {{DeviceSingleturn, 0}, true, true, false},
      {{DeviceSingleturn, 1}, true, true, false},
      {{DeviceMultiturn24, 1}, true, true, false}, // programmed: no alignment offered
      {{DeviceMultiturn26, 1}, true, true, false},
      // Not ready yet: writing stays closed, and so does Refresh with it.
      {{DeviceMultiturn24, 0}, false, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.enc.type << " ready " << c.enc.ready);
    ControlStates after[2];
    for (const bool watchdog : {false, true}) {
      Harness h;
      TForm1 &f = *h.form;
      PositionPeer peer(h);
      connectAs(h, {c.enc.type, 1});      // readable
      f.state.EncoderReady = c.enc.ready; // the rule reads the flag when the reading ends
      peer.silent = watchdog;
      f.Edit6->setText("100");
      f.Button4->click();
      h.advance(1000);
      if (watchdog) {
        ASSERT_EQ(h.dialogs.shown, (std::vector<ShownBox>{{"Position read failed", "Error"}}));
      } else {
        f.Button4->click();
        EXPECT_TRUE(h.dialogs.shown.empty());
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
  h.replyDelayMs = 40;
  start("100");
  h.advance(40); // one answer ...
  peer.silent = true;
  h.advance(100); // ... and the second request goes unanswered
  ASSERT_EQ(peer.requestTimes.size(), 2u);
  h.advance(999);
  EXPECT_TRUE(h.dialogs.shown.empty());
  // The answer turns up while the box is open, and another one after it.
  h.dialogs.whileOpen = [&](const ShownBox &) {
    h.replyDelayMs = 0;
    peer.answer(7);
    h.settle();
    h.replyDelayMs = 40;
  };
  h.advance(1);
  EXPECT_EQ(h.dialogs.shown, (std::vector<ShownBox>{{"Position read failed", "Error"}}));
  h.dialogs.whileOpen = nullptr;
  peer.answer(8);
  h.advance(10000);
  EXPECT_EQ(f.state.CyclicPending, 0);
  EXPECT_EQ(f.Button4->text(), "Start");
  EXPECT_TRUE(f.Button_Open->isEnabled());
  EXPECT_EQ(peer.requestTimes.size(), 2u);
  EXPECT_EQ(f.Edit5->text(), "1000"); // late answers are not shown
  EXPECT_FALSE(f.Timer1->enabled());
  EXPECT_EQ(h.dialogs.shown.size(), 1u);

  // And a new Start runs normally.
  peer.silent = false;
  start("100");
  h.advance(40);
  EXPECT_EQ(f.Edit5->text(), QString::number(peer.next - 1));
  EXPECT_EQ(f.Button4->text(), "Stop");
}

TEST_F(Readout, WatchdogOnARefresh) {
  peer.silent = true;
  f.Button3->click();
  h.advance(999);
  EXPECT_TRUE(h.dialogs.shown.empty());
  h.advance(1);
  EXPECT_EQ(h.dialogs.shown, (std::vector<ShownBox>{{"Position read failed", "Error"}}));
  EXPECT_EQ(f.state.RefreshPending, 0);
  peer.answer(42);
  h.advance(10000);
  EXPECT_EQ(f.Edit5->text(), ""); // the late answer is not taken
  EXPECT_EQ(h.writes().size(), 1u);
  EXPECT_TRUE(f.Button3->isEnabled());
  EXPECT_TRUE(f.Button_Open->isEnabled());
  EXPECT_EQ(f.Button4->text(), "Start");
}

TEST_F(Readout, AnswerWithoutARequestOnlyStopsTheWatchdog) {
  f.CyclicTimeout->setEnabled(true);
  peer.answer(5);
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
