// When the field rules run: only when the user leaves a field or picks from the turns list, never
// because the program disabled or hid the focused field, nor when a wheel rolls over the list.
#include "support/harness.h"
#include "support/printers.h"

#include "protocol/builders.h"

#include <QApplication>
#include <QTest>
#include <QWheelEvent>

#include <functional>

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

Bytes bytes(const Frame &f) { return {f.begin(), f.end()}; }

// A connected multiturn encoder with editing allowed, Gray code, full scale 16777216.
struct Window {
  Window() {
    f.ComboDevice1->setItemIndex(DeviceMultiturn24);
    f.InitForm(DeviceMultiturn24);
    f.EnableWrite();
    f.GrayCode->setChecked(true);
    f.Edit3->setText("16777216");
    f.Edit7->setText("untouched");
    h.port.open();
  }

  // The user types into a field and leaves the focus in it.
  void typeInto(QWidget *field, const QString &text) {
    field->setFocus();
    if (field == f.Edit2) {
      f.Edit2->setEditText({});
    } else {
      static_cast<QLineEdit *>(field)->clear();
    }
    QTest::keyClicks(field == f.Edit2 ? static_cast<QWidget *>(f.Edit2->lineEdit()) : field, text);
  }

  Harness h;
  TForm1 &f = *h.form;
};

struct ProgramMoveCase {
  const char *what;
  std::function<QWidget *(Window &)> field;
  const char *text; // breaks the field's rules
  std::function<void(Window &)> act;
};

void answer(Window &w, const Frame &frame) {
  w.h.reply(bytes(frame));
  w.h.settle();
}

TEST(FieldRules, DoNotRunWhenTheProgramDisablesOrHidesTheFocusedField) {
  const auto turns = [](Window &w) -> QWidget * { return w.f.Edit2; };
  const auto fullScale = [](Window &w) -> QWidget * { return w.f.Edit3; };
  const auto period = [](Window &w) -> QWidget * { return w.f.Edit6; };
  const std::vector<ProgramMoveCase> cases = {
      {"a lost cable disables the turns field", turns, "3",
       [](Window &w) { w.h.port.pullCable(); }},
      {"a not-programmed answer disables the turns field", turns, "3",
       [](Window &w) { answer(w, buildGetByteResp(ParamProgrammed, 0)); }},
      {"a singleturn answer hides the turns field", turns, "3",
       [](Window &w) { answer(w, buildGetByteResp(ParamDeviceType, DeviceSingleturn)); }},
      {"an unknown device hides the full scale", fullScale, "5",
       [](Window &w) { answer(w, buildGetByteResp(ParamDeviceType, 0)); }},
      {"an unknown device hides the cyclic period", period, "5",
       [](Window &w) { answer(w, buildGetByteResp(ParamDeviceType, 0)); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Window w;
    QWidget *field = c.field(w);
    w.typeInto(field, c.text);
    ASSERT_TRUE(field->hasFocus());

    c.act(w);

    EXPECT_FALSE(field->hasFocus()); // the focus did move on
    for (const auto &b : w.h.dialogs.shown) {
      EXPECT_TRUE(b.text.startsWith("Connection to the encoder lost")) << b.text.toStdString();
    }
    EXPECT_EQ(w.f.Edit7->text(), "untouched");
    EXPECT_EQ(w.f.Edit6->text(), field == w.f.Edit6 ? c.text : "15");
  }
}

void roll(QWidget *over, int angle) {
  const QPointF at(5, 5);
  QWheelEvent wheel(at, over->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(over, &wheel);
}

TEST(TurnsList, WheelPicksNothingUnlessTheListHasTheFocus) {
  Window w;
  TForm1 &f = w.f;
  EXPECT_NE(f.Edit2->focusPolicy() & Qt::WheelFocus, Qt::WheelFocus); // the wheel takes no focus
  f.Edit3->setText("8388608");
  f.Edit2->setCurrentIndex(12); // "4096", the last of the list
  f.Edit3->setFocus();

  roll(f.Edit2, 120);
  roll(f.Edit2, -120);
  EXPECT_EQ(f.Edit2->currentText(), "4096");
  EXPECT_EQ(f.Edit7->text(), "untouched"); // no rule ran
  EXPECT_TRUE(f.Edit3->hasFocus());
  EXPECT_TRUE(w.h.dialogs.shown.empty());

  // With the focus in the list, the wheel picks from it and the pick runs the rules.
  f.Edit2->setFocus();
  roll(f.Edit2, 120);
  EXPECT_EQ(f.Edit2->currentText(), "2048");
  EXPECT_EQ(f.Edit7->text(), "4096");
  EXPECT_TRUE(w.h.dialogs.shown.empty());
}

} // namespace
