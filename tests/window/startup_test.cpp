// The window as it opens, and the program-wide mechanics: error boundary, help, receiver glue.
#include "support/harness.h"

#include "protocol/builders.h"

#include <QMenuBar>
#include <QTest>

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

// Checks the newly opened window against fixed expectations for its layout, visible controls,
// texts, timers and session state, then tries the mechanics that work behind it. Those are the
// manual clock, the help item, byte reception, the error boundary and the device error boxes.
// Except for the clock test, each test builds its own harness and reaches the controls through the
// form, so none depends on what another left behind.
struct Geometry {
  const char *name;
  QRect rect; // width/height -1: position only
};

TEST(Startup, WindowCaptionSizeAndControls) {
  Harness h;
  TForm1 &f = *h.form;
  EXPECT_EQ(f.windowTitle(), "Ostrel SSI Lumeret Programmer");
  EXPECT_EQ(f.centralWidget()->size(), QSize(568, 338));
  EXPECT_EQ(f.minimumSize(), f.maximumSize()); // not resizable
  ASSERT_EQ(f.menuBar()->actions().size(), 2);
  EXPECT_EQ(f.menuBar()->actions()[0]->text(), "File");
  EXPECT_EQ(f.menuBar()->actions()[1]->text(), "Help");
  EXPECT_TRUE(f.font().bold());

  // Qt gives geometry() and pos() relative to the parent widget, so a control placed in a group
  // box is measured from that box and not from the window.
  const std::vector<Geometry> geometry = {
      {"Edit8", {95, 14, 121, 21}},
      {"Button_Open", {416, 8, 115, 25}},
      {"Button_Settings", {416, 48, 115, 25}},
      {"Button_Read", {416, 88, 113, 25}},
      {"Button_Write", {416, 128, 113, 25}},
      {"Button_Allign", {416, 168, 113, 25}},
      {"Group1", {16, 40, 217, 56}},
      {"GrayCode", {110, 16, 101, 15}},
      {"BinaryCode", {110, 35, 101, 15}},
      {"GroupBox2", {16, 98, 352, 119}},
      {"Edit3", {112, 17, 121, 21}},
      {"Edit2", {112, 42, 121, 21}},
      {"Edit7", {111, 66, 121, 21}},
      {"Button1", {256, 24, 75, 25}},
      {"Button2", {256, 56, 75, 25}},
      {"Edit5", {127, 226, 121, 21}},
      {"Button3", {271, 224, 75, 25}},
      {"Edit6", {130, 256, 41, 21}},
      {"Button4", {271, 254, 75, 25}},
      {"Image1", {416, 208, 113, 113}},
      {"Image2", {416, 208, 113, 105}},
      {"Label7", {16, 17, -1, -1}},
      {"Baud", {264, 16, -1, -1}},
      {"LProgrammed", {264, 48, -1, -1}},
      {"LRotate", {264, 72, -1, -1}},
      {"Label16", {45, 92, -1, -1}},
      {"Label12", {29, 230, -1, -1}},
      {"Label14", {182, 260, -1, -1}},
  };
  for (const auto &g : geometry) {
    auto *w = f.findChild<QWidget *>(g.name);
    // The lookup goes by object name, so a renamed control ends up here. The assertion ends the
    // test before the null pointer is used below.
    ASSERT_NE(w, nullptr) << g.name;
    if (g.rect.width() > 0) {
      EXPECT_EQ(w->geometry(), g.rect) << g.name;
    } else {
      EXPECT_EQ(w->pos(), g.rect.topLeft()) << g.name;
    }
  }
}

TEST(Startup, OnlyTheStartControlsAreVisible) {
  Harness h;
  TForm1 &f = *h.form;
  QStringList visible;
  // Direct children are enough: a control nested in a hidden group box is hidden with it, and a
  // visible group box would itself appear in the list.
  for (QWidget *w : f.centralWidget()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
    if (w->isVisible()) {
      visible << w->objectName();
    }
  }
  // Sorting frees the comparison from the order in which the controls were created; the expected
  // names are alphabetical.
  visible.sort();
  EXPECT_EQ(visible, QStringList({"Baud", "Button_Open", "Button_Read", "Button_Settings",
                                  "Button_Write", "Edit8", "Label7"}));
  EXPECT_EQ(f.Baud->text(), "Not connected");
  EXPECT_TRUE(f.Button_Open->isEnabled());
  EXPECT_TRUE(f.Button_Settings->isEnabled());
  EXPECT_FALSE(f.Button_Read->isEnabled());
  EXPECT_FALSE(f.Button_Write->isEnabled());
  EXPECT_TRUE(f.Edit8->isReadOnly());
  EXPECT_TRUE(f.Edit8->text().isEmpty());
  EXPECT_FALSE(f.Form2->isVisible());
}

TEST(Startup, InitialTextsHoldersTimersAndState) {
  Harness h;
  TForm1 &f = *h.form;
  EXPECT_EQ(f.Edit3->text(), "16777216");
  EXPECT_FALSE(f.Edit3->isEnabled());
  // 16777216 counts over the 4096 turns held in the state give 4096 counts per turn.
  EXPECT_EQ(f.Edit7->text(), "4096");
  EXPECT_FALSE(f.Edit7->isEnabled());
  EXPECT_EQ(f.Edit6->text(), "15");
  // The turns field starts empty although the state already holds 4096, so the two do not agree
  // until one is filled from the other.
  EXPECT_TRUE(f.Edit2->currentText().isEmpty());
  EXPECT_EQ(f.Edit2->count(), 16);
  EXPECT_EQ(f.Edit2->itemText(15), "22222");
  EXPECT_TRUE(f.Edit2->isEditable());
  // Qt gives an editable combo box a completer by default, which could extend typed digits to a
  // longer item of the list.
  EXPECT_EQ(f.Edit2->completer(), nullptr);
  EXPECT_TRUE(f.GrayCode->isChecked());
  EXPECT_FALSE(f.BinaryCode->isChecked());
  EXPECT_EQ(f.Button4->text(), "Start");
  EXPECT_EQ(f.ComboDevice1->count(), 4);
  EXPECT_EQ(f.ComboDevice1->itemIndex(), -1);
  EXPECT_EQ(f.ComboDevice1->item(3)->text(), "Multiturn SSI 26-bit");
  EXPECT_FALSE(f.Programmed->isChecked());
  // pixelSize() returns -1 for a font sized in points, so this also requires the size to be set in
  // pixels.
  EXPECT_EQ(f.LRotate->font().pixelSize(), 13);

  // The form owns the timers; the raw pointers are borrowed and valid while the harness lives.
  const std::vector<std::pair<Timer *, int>> timers = {
      {f.ReadTimer.get(), 1000},      {f.WriteTimer.get(), 1000}, {f.Timer1.get(), 1000},
      {f.CyclicTimeout.get(), 1000},  {f.AllignTimer.get(), 500}, {f.Timer2.get(), 500},
      {f.ChangeBaudTimer.get(), 1000}};
  for (const auto &[timer, interval] : timers) {
    EXPECT_EQ(timer->interval(), interval);
    EXPECT_FALSE(timer->enabled());
  }

  const SessionState &s = f.state;
  // Mode 1 goes with the checked Gray button, just as the cycle period of 15 goes with the text of
  // Edit6.
  EXPECT_EQ(s.OutputMode, 1);
  EXPECT_EQ(s.NumOfTurns, 4096);
  EXPECT_EQ(s.FullScaleCount, 16777216);
  EXPECT_EQ(s.Param4Value, 4096);
  EXPECT_EQ(s.PositionCounter, 1);
  EXPECT_EQ(s.MinCyclePeriodMs, 15);
  EXPECT_EQ(s.BaudRateIndex, br9600);
  EXPECT_EQ(s.RxCount, 0);
}

TEST(Manualclock, EnablingARunningTimerKeepsItsCount) {
  ManualClock clock;
  auto t = clock.createTimer();
  int fired = 0;
  t->setHandler([&] {
    ++fired;
    // Stopping itself makes the timer fire once per enabling, so each step of the count belongs to
    // one run.
    t->setEnabled(false);
  });
  t->setEnabled(true);
  clock.advance(600);
  t->setEnabled(true); // keeps the count
  // 600 + 400 reaches the 1000 ms at which this timer fires, although it was enabled again in
  // between.
  clock.advance(400);
  EXPECT_EQ(fired, 1);
  t->setEnabled(true);
  clock.advance(600);
  t->setEnabled(false);
  // Going through disabled throws away the first 600 ms. Were they kept, the next 600 would pass
  // 1000 and fire too early; instead the timer fires only after the further 400.
  t->setEnabled(true); // restarts
  clock.advance(600);
  EXPECT_EQ(fired, 1);
  clock.advance(400);
  EXPECT_EQ(fired, 2);
}

TEST(Help, OpensTheRelativeHelpFileAndChangesNothingElse) {
  Harness h;
  h.form->Help1->trigger();
  EXPECT_EQ(h.help.shownFiles, QStringList({"./HELP.hlp"}));
  EXPECT_TRUE(h.dialogs.shown.empty());
}

TEST(Receiver, AnswersAnAlignRequestAtOnceWithOneWrite) {
  Harness h;
  h.port.open();
  h.reply({'a', 0x0D, 0x0A});
  h.settle();
  // An assertion and not an expectation, because the next line indexes the first write.
  ASSERT_EQ(h.writes().size(), 1u);
  EXPECT_EQ(h.writes()[0], (Bytes{0x41, 0x00, 0x0D, 0x0A}));
}

TEST(Receiver, ReadsExactlyTheAnnouncedBytesOneAtATime) {
  Harness h;
  h.port.open();
  // Six bytes wait but four are announced. Those four form a complete unknown request, and the
  // start of an align request stays behind in the port.
  h.port.inject({'x', 'y', 0x0D, 0x0A, 'a', 0x0D});
  // Reset here so that the count covers just the call below.
  h.port.readCalls = 0;
  h.form->ComPortRxChar(4);
  EXPECT_EQ(h.port.readCalls, 4);
  EXPECT_EQ(h.port.bytesAvailable(), 2);
  // The line end closed the unknown request and emptied the buffer; reading on into 'a' would have
  // left bytes counted.
  EXPECT_EQ(h.form->state.RxCount, 0);
}

TEST(ErrorBoundary, ErrorEscapingAHandlerShowsOneErrorBoxAndTheWindowGoesOn) {
  Harness h;
  // Calling GetParameter without the guard would let the port's exception escape into the test;
  // the guard turns it into a box.
  h.form->guard([&] { h.form->GetParameter(5); }); // the port is closed: the write fails
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_TRUE(h.dialogs.shown[0].errorBox);
  EXPECT_TRUE(h.dialogs.shown[0].text.contains("not open"));
  EXPECT_TRUE(h.form->isVisible());
}

TEST(DeviceErrors, BoxesCarryTheTextAndCaptionError) {
  Harness h;
  // Codes 1, 3 and 6 have texts of their own; 7, zero and a negative number check that other
  // values share the fallback text.
  for (int code : {1, 3, 6, 7, 0, -123}) {
    h.form->ShowDeviceError(code);
  }
  EXPECT_EQ(h.dialogs.texts(),
            QStringList({"Baud Rate Error", "Wrong Command", "Fatal Error", "Unknown error code",
                         "Unknown error code", "Unknown error code"}));
  for (const auto &b : h.dialogs.shown) {
    EXPECT_EQ(b.caption, "Error");
  }
}

} // namespace
