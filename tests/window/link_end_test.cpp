// Ending a link: whatever was under way when the link ended (on purpose or not) leaves nothing
// behind, neither in the receive buffer nor as a watchdog that reports later, nor as a control
// that would write to the closed port.
#include "window/position_window.h"

#include <functional>

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

using Step = std::function<void(ModelWindow &)>;

// Button_Open both connects and disconnects, so this step ends a link only while one is open.
// ModelWindow's constructor leaves it open.
const Step kDisconnect = [](ModelWindow &w) { w.f.Button_Open->click(); };
const Step kCloseWindow = [](ModelWindow &w) { w.f.close(); };
// Unlike the other two endings, losing the cable puts up a box of its own, so tests that expect no
// box either clear it first or leave this ending out.
const Step kPullCable = [](ModelWindow &w) { w.h.port.pullCable(); };

// The list is kept by hand: a timer added to the form is checked by these tests only once it is
// named here.
std::vector<Timer *> allTimers(TForm1 &f) {
  return {f.ReadTimer.get(),   f.WriteTimer.get(),   f.Timer1.get(), f.CyclicTimeout.get(),
          f.AllignTimer.get(), f.AlignTimeout.get(), f.Timer2.get(), f.ChangeBaudTimer.get()};
}

// Ten flags, in step with the ten zeros the test compares them with; adding one here means raising
// that count.
std::vector<std::int32_t> pendingFlags(const SessionState &s) {
  return {s.ChainAfterDeviceType, s.ChainAfterOutputMode, s.ChainAfterTurns, s.ChainAfterFullScale,
          s.ChainAfterProgrammed, s.WriteAfterOutputMode, s.WriteAfterTurns, s.WriteAfterFullScale,
          s.RefreshPending,       s.CyclicPending};
}

// The controls whose click writes to the port.
ControlStates requestControls(TForm1 &f) {
  ControlStates s;
  for (QWidget *w : {static_cast<QWidget *>(f.Button_Read), static_cast<QWidget *>(f.Button_Write),
                     static_cast<QWidget *>(f.Button3), static_cast<QWidget *>(f.Button4),
                     static_cast<QWidget *>(f.Button_Allign)}) {
    // The object name is the key, so it has to match the spelling in kNoRequests: the maps are
    // compared whole, names as well as states.
    s[w->objectName().toStdString()] = w->isEnabled();
  }
  return s;
}

const ControlStates kNoRequests = {{"Button_Read", false},
                                   {"Button_Write", false},
                                   {"Button3", false},
                                   {"Button4", false},
                                   {"Button_Allign", false}};

struct PartFrameCase {
  const char *ending;
  Step end;
};

TEST(LinkEnd, PartFrameOfAnEndedLinkIsNotGluedToTheNextAnswer) {
  const std::vector<PartFrameCase> cases = {{"Disconnect", kDisconnect},
                                            {"pulled cable", kPullCable},
                                            {"closing the window", kCloseWindow}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ending);
    ModelWindow w(sim::defaultConfig(DeviceMultiturn24));
    ASSERT_EQ(w.f.Edit8->text(), "Multiturn SSI 24-bit");
    // Emptied so that the text found later can only come from the second connection.
    w.f.Edit8->clear();
    // Three bytes stay in the receive buffer. Left there, they would stand in front of the next
    // link's first answer and spoil its framing.
    w.h.reply({'G', ParamFullScale, 0x01}); // the rest of this answer never comes
    w.h.settle();
    ASSERT_EQ(w.f.state.RxCount, 3);

    c.end(w);
    // Drops the box of the pulled cable, so the check below sees only what reconnecting raises.
    w.h.dialogs.clear();
    w.f.Button_Open->click(); // the device answers the next connection at once
    w.h.advance(50);

    EXPECT_EQ(w.f.Edit8->text(), "Multiturn SSI 24-bit");
    EXPECT_TRUE(w.h.dialogs.shown.empty()) << w.h.dialogs.texts().join('|').toStdString();
    // No flag and no running timer: the new link's read chain is not left waiting for an answer.
    EXPECT_EQ(w.f.state.ChainAfterProgrammed, 0);
    EXPECT_FALSE(w.f.ReadTimer->enabled());
  }
}

struct InFlightCase {
  const char *what;
  bool programmed;
  Step start;
  bool buttonsLocked; // Connect is disabled while it runs: only closing the window ends it
};

TEST(LinkEnd, DisconnectAndClosingEndEveryExchangeWithoutALaterBox) {
  const std::vector<InFlightCase> cases = {
      {"read chain", true, [](ModelWindow &w) { w.f.Button_Read->click(); }, false},
      {"write chain", true, [](ModelWindow &w) { w.f.Button_Write->click(); }, false},
      {"refresh", true, [](ModelWindow &w) { w.f.Button3->click(); }, false},
      {"speed change", true,
       [](ModelWindow &w) {
         w.h.form2->BaudRateCB->setCurrentIndex(4);
         w.h.form2->Button1->click();
       },
       false},
      {"peer's speed switch", true,
       [](ModelWindow &w) {
         // Nothing is clicked here: the bytes arrive unasked, and what the window writes in
         // response is the exchange under way.
         w.h.reply({'s', ParamBaudRate, 11, CR, LF});
         w.h.settle();
       },
       false},
      {"cyclic reading", true, [](ModelWindow &w) { w.f.Button4->click(); }, true},
      {"alignment", false, [](ModelWindow &w) { w.f.Button_Allign->click(); }, true},
  };
  for (const auto &c : cases) {
    for (const auto &[ending, end] : std::vector<std::pair<const char *, Step>>{
             {"Disconnect", kDisconnect}, {"closing the window", kCloseWindow}}) {
      // Compared as std::string because two char pointers would compare addresses. Two of the
      // seven cases skip Disconnect, which leaves twelve runs.
      if (c.buttonsLocked && ending == std::string("Disconnect")) {
        continue;
      }
      SCOPED_TRACE(std::string(c.what) + ", " + ending);
      ModelWindow w(sim::defaultConfig(DeviceMultiturn24, c.programmed));
      // Silenced only after the constructor has connected, since the read chain needs its answers.
      // From here the started exchange stays open.
      w.model().config().silent = true;
      c.start(w);
      // Long enough for a request to go out, yet short of the 1000 ms after which the position
      // watchdog reports.
      w.h.advance(100);
      // Without these three checks a case that never started would pass, having nothing to leave
      // behind.
      ASSERT_TRUE(w.h.port.isOpen());
      ASSERT_FALSE(w.h.writes().empty());
      ASSERT_TRUE(w.h.dialogs.shown.empty());

      end(w);
      // Writes made up to and during the ending are dropped; only later ones count.
      w.h.clearWrites();

      for (Timer *t : allTimers(w.f)) {
        EXPECT_FALSE(t->enabled());
      }
      EXPECT_EQ(pendingFlags(w.f.state), std::vector<std::int32_t>(10, 0));
      // Two minutes on the manual clock, so a forgotten watchdog would have time to run out and
      // show its box.
      w.h.advance(120000);
      EXPECT_TRUE(w.h.dialogs.shown.empty()) << w.h.dialogs.texts().join('|').toStdString();
      EXPECT_TRUE(w.h.writes().empty());
      EXPECT_EQ(requestControls(w.f), kNoRequests);
    }
  }
}

struct BoxCase {
  const char *what;
  bool programmed;
  Step start;
  const char *box; // the link is lost while this box waits for the user
};

TEST(LinkEnd, ControlsRestoredAfterABoxStayLockedWhenTheLinkWentMeanwhile) {
  const std::vector<BoxCase> cases = {
      {"position watchdog", true,
       [](ModelWindow &w) {
         w.model().config().silent = true;
         w.f.Button3->click();
       },
       "Position read failed"},
      {"alignment refused", false,
       [](ModelWindow &w) {
         // Changed in the model after connecting, so the window still takes the encoder for
         // unprogrammed and offers the alignment.
         w.model().config().programmed = true; // the encoder refuses: "Wrong Command"
         w.f.Button_Allign->click();
       },
       "Wrong Command"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ModelWindow w(sim::defaultConfig(DeviceMultiturn24, c.programmed));
    // Set before the step starts, as the box may open at once. The text is compared so that the
    // box about the lost connection does not pull the cable again.
    w.h.dialogs.whileOpen = [&](const ShownBox &b) {
      if (b.text == c.box) {
        w.h.port.pullCable();
      }
    };
    c.start(w);
    // Covers the position watchdog's 1000 ms as well as the immediate refusal.
    w.h.advance(2000);
    ASSERT_EQ(w.h.dialogs.texts().size(), 2);
    EXPECT_EQ(w.h.dialogs.texts()[0], c.box);
    EXPECT_TRUE(w.h.dialogs.texts()[1].startsWith("Connection to the encoder lost"));
    EXPECT_FALSE(w.h.port.isOpen());
    // The code that runs on after the first box would normally enable these controls again; with
    // the port closed they have to stay off, while Connect remains usable.
    EXPECT_EQ(requestControls(w.f), kNoRequests);
    EXPECT_TRUE(w.f.Button_Open->isEnabled());
  }
}

} // namespace
