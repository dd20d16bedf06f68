// Default, Clear and the Enter moves on the real widgets.
#include "support/harness.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

std::string boxTexts(const Harness &h) { return h.dialogs.texts().join(" | ").toStdString(); }

// A window showing the view of `type` with editing allowed and recognisable field texts.
struct Window {
  explicit Window(std::int32_t type, std::int32_t view = -1) {
    f.InitForm(view < 0 ? type : view);
    f.ComboDevice1->setItemIndex(type);
    f.EnableWrite();
    f.Edit3->setText("111");
    f.Edit2->setEditText("222");
    f.Edit7->setText("333");
  }
  [[nodiscard]] QStringList fields() const {
    return {f.Edit3->text(), f.Edit2->currentText(), f.Edit7->text()};
  }
  Harness h;
  TForm1 &f = *h.form;
};

TEST(Defaults, FillTheFieldsOfTheDeviceType) {
  struct Case {
    std::int32_t type;
    QStringList fields;
  };
  const std::vector<Case> cases = {
      {DeviceSingleturn, {"4096", "222", "333"}}, // the hidden fields keep their texts
      {DeviceMultiturn24, {"16777216", "4096", "4096"}},
      {DeviceMultiturn26, {"67108864", "16384", "4096"}},
      {DeviceNone, {"111", "222", "333"}},
      {100, {"111", "222", "333"}},
  };
  for (const auto &c : cases) {
    Window w(c.type);
    w.f.BinaryCode->setChecked(true);
    const SessionState before = w.f.state;
    w.f.Button1->click();
    EXPECT_EQ(w.fields().join(" | ").toStdString(), c.fields.join(" | ").toStdString()) << c.type;
    EXPECT_TRUE(w.f.BinaryCode->isChecked());
    EXPECT_EQ(w.f.state.FullScaleCount, before.FullScaleCount);
    EXPECT_EQ(w.f.state.NumOfTurns, before.NumOfTurns);
    EXPECT_TRUE(w.h.dialogs.shown.empty());
    EXPECT_TRUE(w.h.writes().empty());
  }
}

TEST(Defaults, MeetEveryRuleUnderEitherCode) {
  for (const std::int32_t type : {DeviceSingleturn, DeviceMultiturn24, DeviceMultiturn26}) {
    for (const bool gray : {true, false}) {
      Window w(type);
      (gray ? w.f.GrayCode : w.f.BinaryCode)->setChecked(true);
      w.f.Button1->click();
      w.f.Edit3->setFocus();
      QTest::keyClick(w.f.Edit3, Qt::Key_Tab);
      EXPECT_EQ(QApplication::focusWidget(), w.f.Button1);
      if (type != DeviceSingleturn) {
        w.f.Edit2->setFocus();
        w.f.Button2->setFocus();
        EXPECT_EQ(QApplication::focusWidget(), w.f.Button2);
        EXPECT_EQ(w.f.Edit7->text(), "4096");
      }
      EXPECT_TRUE(w.h.dialogs.shown.empty()) << type << gray;
    }
  }
}

TEST(Clear, EmptiesAllThreeFieldsAndEmptyFieldsPass) {
  for (const std::int32_t type : {DeviceSingleturn, DeviceMultiturn24, DeviceMultiturn26, 100}) {
    // Fields the user can reach even for a type that hides them, to leave them afterwards.
    Window w(type, DeviceMultiturn24);
    w.f.GrayCode->setChecked(true);
    w.f.Button2->click();
    EXPECT_EQ(w.fields(), QStringList({"", "", ""})) << type;
    w.f.Edit3->setFocus();
    w.f.Edit2->setFocus();
    w.f.Button1->setFocus();
    EXPECT_TRUE(w.h.dialogs.shown.empty()) << type;
    EXPECT_EQ(QApplication::focusWidget(), w.f.Button1);
  }
  Window hidden(DeviceSingleturn);
  hidden.f.Button2->click();
  EXPECT_EQ(hidden.fields(), QStringList({"", "", ""}));
}

// Enter moves the focus; a refusal on leaving brings it straight back.
TEST(EnterKey, FullScaleField) {
  struct Case {
    std::int32_t type;
    const char *fs;
    bool writeEnabled;
    bool turnsEnabled;
    const char *message; // nullptr: none
    const char *focus;   // object name of the control with the focus afterwards
  };
  const char *const gray = "Full Scale Count must be a power of 2 when using Gray Code";
  const std::vector<Case> cases = {
      {DeviceMultiturn24, "16777216", true, true, nullptr, "Edit2"},
      {DeviceMultiturn26, "5000", true, true, gray, "Edit3"},
      // Turns field disabled: nothing moves, nothing is checked.
      {DeviceMultiturn24, "5000", false, false, nullptr, "Edit3"},
      {DeviceSingleturn, "4096", true, false, nullptr, "Button_Write"},
      {DeviceSingleturn, "8192", true, false, "Maximum Full Scale Count = 4096", "Edit3"},
      {DeviceSingleturn, "5000", false, false, nullptr, "Edit3"},
      {DeviceNone, "5000", true, true, nullptr, "Edit3"},
  };
  for (const auto &c : cases) {
    Window w(c.type, c.type == DeviceNone ? DeviceMultiturn24 : c.type);
    w.f.Edit2->setEditText("4096");
    w.f.Button_Write->setEnabled(c.writeEnabled);
    w.f.Edit2->setEnabled(c.turnsEnabled);
    w.f.Edit3->setFocus();
    w.f.Edit3->setText(c.fs);
    QTest::keyClick(w.f.Edit3, Qt::Key_Return);
    SCOPED_TRACE(testing::Message() << c.type << " " << c.fs);
    EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), c.focus);
    EXPECT_EQ(boxTexts(w.h), c.message ? c.message : "");
    EXPECT_EQ(w.f.Edit3->text(), c.fs);
    EXPECT_TRUE(w.h.writes().empty()); // focusing "Write Parameters" never presses it
  }
}

TEST(EnterKey, TurnsField) {
  struct Case {
    const char *turns;
    bool writeEnabled;
    const char *message;
    const char *focus;
  };
  const std::vector<Case> cases = {
      {"4096", true, nullptr, "Button_Write"},
      {"3", true, "Number of Turns must be a power of 2", "Edit2"},
      // "Write Parameters" disabled: the focus stays and the rules do not run, although the text
      // is refused on leaving (and is an item of the list).
      {"2048", false, nullptr, "Edit2"},
  };
  for (const auto &c : cases) {
    Window w(DeviceMultiturn24);
    w.f.Edit3->setText("16777216");
    w.f.Button_Write->setEnabled(c.writeEnabled);
    w.f.Edit2->setFocus();
    w.f.Edit2->setEditText({});
    QTest::keyClicks(w.f.Edit2, c.turns);
    QTest::keyClick(w.f.Edit2, Qt::Key_Enter);
    SCOPED_TRACE(c.turns);
    EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), c.focus);
    EXPECT_EQ(boxTexts(w.h), c.message ? c.message : "");
    EXPECT_EQ(w.f.Edit2->currentText(), c.turns);
    EXPECT_TRUE(w.h.writes().empty());
  }
}

} // namespace
