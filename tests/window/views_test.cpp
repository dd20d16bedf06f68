// The device-type views and the control-state operations, read off the real widgets.
#include "support/harness.h"

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

// Visible as the user would see it once the window shows its view.
bool shown(QWidget *w) { return w->isVisibleTo(w->window()); }

QStringList items(QComboBox *c) {
  QStringList all;
  for (int i = 0; i < c->count(); ++i) {
    all << c->itemText(i);
  }
  return all;
}

// The bound is inclusive: powersUpTo(4096) gives the 13 entries 1, 2, 4 up to 4096, and
// powersUpTo(16384) gives 15. A bound below 1 gives an empty list. Keep the bound under 2^30,
// since v is doubled once more before the loop test fails and would overflow an int.
QStringList powersUpTo(int largest) {
  QStringList all;
  for (int v = 1; v <= largest; v *= 2) {
    all << QString::number(v);
  }
  return all;
}

// The view expected for a device type. Both flags false stands for a type without a view of its
// own, such as 0 or 100, where the shared controls stay hidden and reading is disabled.
struct ViewCase {
  std::int32_t type;
  bool single, multi;
};

TEST(Views, EachDeviceTypeShowsItsControls) {
  const std::vector<ViewCase> cases = {{DeviceSingleturn, true, false},
                                       {DeviceMultiturn24, false, true},
                                       {DeviceMultiturn26, false, true},
                                       {0, false, false},
                                       {100, false, false}};
  for (const auto &c : cases) {
    // A fresh form for each case, because InitForm does not reset everything: the visibility and
    // enabled state of some controls depend on the view shown before.
    Harness h;
    TForm1 &f = *h.form;
    f.InitForm(c.type);
    const bool known = c.single || c.multi;
    SCOPED_TRACE(c.type);
    // The casts give the braced list a single element type; with mixed widget pointer types the
    // range-for could not deduce it.
    for (QWidget *w : {static_cast<QWidget *>(f.GroupBox2), static_cast<QWidget *>(f.Group1),
                       static_cast<QWidget *>(f.Edit3), static_cast<QWidget *>(f.Edit5),
                       static_cast<QWidget *>(f.Edit6), static_cast<QWidget *>(f.GrayCode),
                       static_cast<QWidget *>(f.BinaryCode), static_cast<QWidget *>(f.Button3),
                       static_cast<QWidget *>(f.Button4), static_cast<QWidget *>(f.LProgrammed),
                       static_cast<QWidget *>(f.Label12)}) {
      EXPECT_EQ(shown(w), known) << w->objectName().toStdString();
    }
    for (QWidget *w : {static_cast<QWidget *>(f.Edit2), static_cast<QWidget *>(f.Label9),
                       static_cast<QWidget *>(f.Edit7), static_cast<QWidget *>(f.Label18),
                       static_cast<QWidget *>(f.Label16), static_cast<QWidget *>(f.Image1),
                       static_cast<QWidget *>(f.Button_Allign)}) {
      EXPECT_EQ(shown(w), c.multi) << w->objectName().toStdString();
    }
    EXPECT_EQ(shown(f.Image2), c.single);
    EXPECT_EQ(f.Button_Read->isEnabled(), known);
    EXPECT_TRUE(f.Button_Settings->isEnabled());
    // Being shown and being enabled are separate: the multiturn views show this button but leave
    // it disabled.
    EXPECT_FALSE(f.Button_Allign->isEnabled());
    // Only the singleturn view opens editing and writing by itself.
    EXPECT_EQ(f.Button_Write->isEnabled(), c.single);
    EXPECT_EQ(f.Button3->isEnabled(), c.single);
    // Enabled even in the multiturn views, where writing is still closed; there it is the
    // read-only flag that blocks edits.
    EXPECT_EQ(f.Edit3->isEnabled(), known);
    EXPECT_FALSE(f.Edit7->isEnabled());
  }
}

TEST(Views, TurnsListFollowsTheMultiturnTypeAndKeepsTheText) {
  Harness h;
  TForm1 &f = *h.form;
  f.InitForm(DeviceSingleturn);
  EXPECT_EQ(f.Edit2->itemText(f.Edit2->count() - 1), "22222"); // start-up list untouched
  f.InitForm(DeviceMultiturn26);
  EXPECT_EQ(items(f.Edit2), powersUpTo(16384));
  // 16384 is in the multiturn 26 list but not in the shorter one that follows, so the text
  // survives only if refilling the list preserves it.
  f.Edit2->setEditText("16384");
  f.InitForm(DeviceMultiturn24);
  EXPECT_EQ(items(f.Edit2), powersUpTo(4096));
  EXPECT_EQ(f.Edit2->currentText(), "16384");
  // The singleturn view hides the turns box without refilling it, so the entries of the last
  // multiturn view remain.
  f.InitForm(DeviceSingleturn);
  EXPECT_EQ(items(f.Edit2), powersUpTo(4096));
  EXPECT_FALSE(shown(f.Edit2));
}

TEST(Views, AlignButtonAcrossViewChanges) {
  Harness h;
  TForm1 &f = *h.form;
  f.InitForm(DeviceMultiturn24);
  f.Button_Allign->setEnabled(true);
  f.InitForm(DeviceMultiturn26);
  EXPECT_TRUE(f.Button_Allign->isEnabled()); // multiturn views keep its enabled state
  // An unknown type disables the button but leaves its visibility alone. After a multiturn view it
  // therefore stays shown, whereas on a new form it is hidden.
  f.InitForm(0);
  EXPECT_TRUE(shown(f.Button_Allign));
  EXPECT_FALSE(f.Button_Allign->isEnabled());
  f.InitForm(DeviceSingleturn);
  EXPECT_FALSE(shown(f.Button_Allign));
}

TEST(Views, WriteControlsOpenAndCloseTogether) {
  Harness h;
  TForm1 &f = *h.form;
  f.InitForm(DeviceMultiturn24);
  const std::vector<QWidget *> controls = {f.Button_Write, f.Edit2,   f.Button1,  f.Button2,
                                           f.Button3,      f.Button4, f.GrayCode, f.BinaryCode};
  f.DisableWrite();
  for (QWidget *w : controls) {
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  }
  // The full-scale field stays focusable and selectable but cannot be changed.
  EXPECT_TRUE(f.Edit3->isEnabled());
  EXPECT_TRUE(f.Edit3->isReadOnly());
  f.Edit3->setFocus();
  f.Edit3->selectAll();
  EXPECT_TRUE(f.Edit3->hasSelectedText());
  f.EnableWrite();
  for (QWidget *w : controls) {
    EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  }
  EXPECT_FALSE(f.Edit3->isReadOnly());
}

TEST(Views, AllButtonsLockAndUnlockAroundAnAlignment) {
  Harness h;
  TForm1 &f = *h.form;
  f.InitForm(DeviceMultiturn24);
  // Opens everything first, so that the disabled states checked below come from DisableAllButtons
  // and not from the multiturn view's closed start.
  f.EnableWrite();
  f.Button_Allign->setEnabled(true);
  f.DisableAllButtons();
  for (QWidget *w :
       {static_cast<QWidget *>(f.Button_Open), static_cast<QWidget *>(f.Button_Settings),
        static_cast<QWidget *>(f.Button_Read), static_cast<QWidget *>(f.Button_Write),
        static_cast<QWidget *>(f.Button_Allign), static_cast<QWidget *>(f.Edit3),
        static_cast<QWidget *>(f.Edit2), static_cast<QWidget *>(f.Edit5),
        static_cast<QWidget *>(f.Edit6), static_cast<QWidget *>(f.Edit7),
        static_cast<QWidget *>(f.Button3), static_cast<QWidget *>(f.GrayCode)}) {
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  }
  // EnableAllButtons reads this flag when it is called, so it has to be set beforehand.
  f.state.EncoderReady = 0;
  f.EnableAllButtons();
  EXPECT_FALSE(f.Button_Allign->isEnabled()); // only a ready encoder gets it back
  EXPECT_FALSE(f.Button_Write->isEnabled());  // writing comes back through EnableWrite only
  EXPECT_TRUE(f.Edit3->isReadOnly());
  EXPECT_FALSE(f.Edit7->isEnabled());
  for (QWidget *w : {static_cast<QWidget *>(f.Button_Open), static_cast<QWidget *>(f.Button_Read),
                     static_cast<QWidget *>(f.Edit3), static_cast<QWidget *>(f.Edit2),
                     static_cast<QWidget *>(f.Edit6), static_cast<QWidget *>(f.Button4),
                     static_cast<QWidget *>(f.BinaryCode)}) {
    EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  }
  // No second lock is needed: calling EnableAllButtons again with the flag set is enough to enable
  // the align button.
  f.state.EncoderReady = 1;
  f.EnableAllButtons();
  EXPECT_TRUE(f.Button_Allign->isEnabled());
}

} // namespace
