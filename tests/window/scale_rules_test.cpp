// The full-scale and turns rules as the user meets them: typing into the real fields and moving
// the real focus away, then reading the boxes, the focus and the counts per turn.
#include "support/harness.h"

#include "window/entry/scale_rules.h"

#include <QApplication>
#include <QLocale>
#include <QTest>

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

constexpr std::int32_t kUnknownType = 100;
const QString kUntouched = QStringLiteral("untouched");

enum Code { Gray, Binary };

// The window of a connected encoder with editing allowed. The turns field is hidden on a
// singleturn view and every field on the empty one, so a type with no fields of its own is given
// the multiturn view to show what its rules do with the text.
struct Window {
  Window(std::int32_t type, Code code, std::int32_t view) {
    f.InitForm(view);
    f.ComboDevice1->setItemIndex(type);
    f.EnableWrite();
    (code == Gray ? f.GrayCode : f.BinaryCode)->setChecked(true);
    f.Edit7->setText(kUntouched);
  }

  explicit Window(std::int32_t type, Code code = Gray)
      : Window(type, code,
               type >= DeviceSingleturn && type <= DeviceMultiturn26 ? type : DeviceMultiturn24) {}

  // Types the full scale and leaves the field with Tab.
  void leaveFullScale(const QString &fs, const QString &turns) {
    f.Edit2->setEditText(turns);
    f.Edit3->setFocus();
    f.Edit3->clear();
    QTest::keyClicks(f.Edit3, fs);
    QTest::keyClick(f.Edit3, Qt::Key_Tab);
  }

  // Types the turns and leaves the field for another control.
  void leaveTurns(const QString &turns, const QString &fs) {
    f.Edit3->setText(fs);
    f.Edit2->setFocus();
    f.Edit2->setEditText({});
    QTest::keyClicks(f.Edit2, turns);
    f.Button1->setFocus();
  }

  Harness h;
  TForm1 &f = *h.form;
};

// The boxes shown, as "text / caption" lines, for readable comparisons.
std::string seen(const RecordingDialogs &dialogs) {
  QStringList lines;
  for (const auto &box : dialogs.shown) {
    lines << box.text + " / " + box.caption;
  }
  return lines.join('\n').toStdString();
}

std::string box(const char *text, const char *caption) {
  return std::string(text) + " / " + caption;
}

QString local(const char *number) {
  return QString::fromLatin1(number).replace(QLatin1Char('.'), QLocale::system().decimalPoint());
}

TEST(ScaleRules, LeavingAFieldForAnotherControlRunsItsRules) {
  Window w(DeviceSingleturn);
  w.leaveFullScale("12ab", {});
  EXPECT_EQ(seen(w.h.dialogs), box("Must be an integer value", "Invalid value"));
  EXPECT_EQ(QApplication::focusWidget(), w.f.Edit3);
  EXPECT_EQ(w.f.Edit3->text(), "12ab");

  // Corrected, the field lets the focus go on along the tab order.
  w.h.dialogs.clear();
  w.leaveFullScale("2048", {});
  EXPECT_TRUE(w.h.dialogs.shown.empty());
  EXPECT_EQ(QApplication::focusWidget(), w.f.Button1);
}

// One leaving of a field: what is typed, the other field's text, and what the user then sees.
// No text means no box; a null counts-per-turn means Edit7 keeps its text.
struct Case {
  std::int32_t type;
  Code code;
  const char *value;
  const char *other;
  const char *text;
  const char *caption;
  const char *countsPerTurn;
};

void expectOutcome(Window &w, QWidget *field, const Case &c) {
  SCOPED_TRACE(testing::Message() << "type " << c.type << (c.code == Gray ? " gray " : " binary ")
                                  << "value '" << c.value << "' other '" << c.other << "'");
  if (c.text != nullptr) {
    EXPECT_EQ(seen(w.h.dialogs), box(c.text, c.caption));
    EXPECT_EQ(QApplication::focusWidget(), field);
  } else {
    EXPECT_EQ(seen(w.h.dialogs), "");
    EXPECT_NE(QApplication::focusWidget(), field);
  }
  EXPECT_EQ(w.f.Edit7->text().toStdString(),
            (c.countsPerTurn ? local(c.countsPerTurn) : kUntouched).toStdString());
}

const char *const kInvalid = "Invalid value";
const char *const kRange = "Value out of range";
const char *const kNotInteger = "Must be an integer value";
const char *const kRatio = "Full Scale Count / Number of Turns must be <= 4096";
const char *const kFsMin = "Minimum Full Scale Count = 2";

TEST(ScaleRules, FullScaleField) {
  const char *const gray = "Full Scale Count must be a power of 2 when using Gray Code";
  const std::vector<Case> cases = {
      // Empty passes, also under Gray code.
      {DeviceSingleturn, Gray, "", "", nullptr, nullptr, nullptr},
      {DeviceMultiturn24, Gray, "", "16", nullptr, nullptr, nullptr},
      {DeviceMultiturn24, Binary, "1000x", "16", kNotInteger, kInvalid, nullptr},
      {DeviceSingleturn, Gray, "4096.0", "", kNotInteger, kInvalid, nullptr},
      {DeviceSingleturn, Gray, "4096 ", "", kNotInteger, kInvalid, nullptr},
      {DeviceSingleturn, Binary, "99999999999", "", kNotInteger, kInvalid, nullptr},
      // Singleturn: Gray rule first, then the maximum before the minimum; no counts per turn.
      {DeviceSingleturn, Gray, "5000", "", gray, kInvalid, nullptr},
      {DeviceSingleturn, Gray, "8192", "", "Maximum Full Scale Count = 4096", kRange, nullptr},
      {DeviceSingleturn, Gray, "4096", "16", nullptr, nullptr, nullptr},
      {DeviceSingleturn, Gray, "  $800", "", nullptr, nullptr, nullptr},
      {DeviceSingleturn, Binary, "4097", "", "Maximum Full Scale Count = 4096", kRange, nullptr},
      {DeviceSingleturn, Binary, "1", "", kFsMin, kRange, nullptr},
      {DeviceSingleturn, Binary, "2", "", nullptr, nullptr, nullptr},
      {DeviceSingleturn, Binary, "3", "", nullptr, nullptr, nullptr},
      // Zero and below pass the power-of-two test and meet the minimum on every type.
      {DeviceSingleturn, Gray, "0", "", kFsMin, kRange, nullptr},
      {DeviceMultiturn24, Gray, "-4", "16", kFsMin, kRange, nullptr},
      {DeviceMultiturn26, Gray, "0", "16", kFsMin, kRange, nullptr},
      // Multiturn limits.
      {DeviceMultiturn24, Gray, "16777216", "4096", nullptr, nullptr, "4096"},
      {DeviceMultiturn24, Binary, "16777217", "4096", "Maximum Full Scale Count = 16777216", kRange,
       nullptr},
      {DeviceMultiturn24, Gray, "33554432", "16384", "Maximum Full Scale Count = 16777216", kRange,
       nullptr},
      {DeviceMultiturn26, Gray, "67108864", "16384", nullptr, nullptr, "4096"},
      {DeviceMultiturn26, Binary, "67108865", "16384", "Maximum Full Scale Count =67108864", kRange,
       nullptr},
      // Cross-field rules.
      {DeviceMultiturn24, Gray, "16777216", "2048", kRatio, kRange, nullptr},
      {DeviceMultiturn24, Gray, "8388608", "2048", nullptr, nullptr, "4096"},
      {DeviceMultiturn24, Gray, "8", "16", "Full Scale Count must be >= Number of Turns ", kRange,
       nullptr},
      {DeviceMultiturn24, Gray, "16", "16", nullptr, nullptr, "1"},
      {DeviceMultiturn26, Binary, "1000", "16", nullptr, nullptr, "62.5"},
      {DeviceMultiturn26, Binary, "1000", "64", nullptr, nullptr, "15.625"},
      {DeviceMultiturn24, Binary, "1000", "0", kRatio, kRange, nullptr},
      {DeviceMultiturn24, Binary, "1000", "-8", kRatio, kRange, nullptr},
      // The turns value meets only the cross-field rules here, never its own.
      {DeviceMultiturn24, Binary, "1000", "3", nullptr, nullptr, "333.333333333333"},
      {DeviceMultiturn24, Gray, "16777216", "1048576", nullptr, nullptr, "16"},
      {DeviceMultiturn24, Gray, "16777216", "$100000", nullptr, nullptr, "16"},
      // A turns text that is empty or not a number skips the cross-field rules silently.
      {DeviceMultiturn24, Gray, "1024", "abc", nullptr, nullptr, nullptr},
      {DeviceMultiturn24, Gray, "1024", "", nullptr, nullptr, nullptr},
      // With no device type only the integer and Gray rules hold.
      {kUnknownType, Gray, "5000", "16", gray, kInvalid, nullptr},
      {DeviceNone, Binary, "99999999", "1", nullptr, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    Window w(c.type, c.code);
    w.leaveFullScale(c.value, c.other);
    EXPECT_EQ(w.f.Edit3->text(), c.value);
    expectOutcome(w, w.f.Edit3, c);
  }
}

TEST(ScaleRules, TurnsField) {
  const char *const power = "Number of Turns must be a power of 2";
  const char *const min = "Minimum Turns = 1";
  const std::vector<Case> cases = {
      {DeviceMultiturn24, Gray, "", "16777216", nullptr, nullptr, nullptr},
      {DeviceMultiturn24, Binary, "4x", "16777216", kNotInteger, kInvalid, nullptr},
      {DeviceMultiturn24, Binary, "", "garbage", nullptr, nullptr, nullptr},
      // The power-of-two rule holds under both codes and on every type.
      {DeviceMultiturn24, Gray, "3", "4096", power, kInvalid, nullptr},
      {DeviceMultiturn26, Binary, "3", "4096", power, kInvalid, nullptr},
      {DeviceSingleturn, Binary, "6", "4096", power, kInvalid, nullptr},
      // Zero and below pass the power-of-two test and meet the minimum.
      {DeviceMultiturn24, Gray, "0", "4096", min, kRange, nullptr},
      {DeviceMultiturn26, Binary, "-4", "4096", min, kRange, nullptr},
      {DeviceMultiturn24, Gray, "8192", "67108864", "Maximum Turns =4096", kRange, nullptr},
      {DeviceMultiturn26, Gray, "8192", "33554432", nullptr, nullptr, "4096"},
      {DeviceMultiturn26, Gray, "32768", "67108864", "Maximum Turns = 16384", kRange, nullptr},
      {DeviceMultiturn24, Gray, "0x1000", "16777216", nullptr, nullptr, "4096"},
      // No range and no cross-field rules without a multiturn type.
      {DeviceSingleturn, Gray, "8192", "8", nullptr, nullptr, nullptr},
      {kUnknownType, Gray, "0", "8", nullptr, nullptr, nullptr},
      // Cross-field rules.
      {DeviceMultiturn24, Gray, "2048", "16777216", kRatio, kRange, nullptr},
      {DeviceMultiturn24, Gray, "2048", "8388608", nullptr, nullptr, "4096"},
      {DeviceMultiturn24, Gray, "16", "8", "Number of Turns must be <=  Full Scale Count ", kRange,
       nullptr},
      {DeviceMultiturn24, Gray, "16", "16", nullptr, nullptr, "1"},
      // The full scale meets only the cross-field rules here: neither Gray rule nor maximum.
      {DeviceMultiturn24, Gray, "16", "5000", nullptr, nullptr, "312.5"},
      {DeviceMultiturn24, Gray, "16384", "33554432", "Maximum Turns =4096", kRange, nullptr},
      {DeviceMultiturn26, Gray, "16384", "1", "Number of Turns must be <=  Full Scale Count ",
       kRange, nullptr},
      {DeviceMultiturn24, Gray, "16", "", nullptr, nullptr, nullptr},
      {DeviceMultiturn24, Gray, "16", "1.5", nullptr, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    Window w(c.type, c.code, c.type == DeviceMultiturn26 ? DeviceMultiturn26 : DeviceMultiturn24);
    w.leaveTurns(c.value, c.other);
    EXPECT_EQ(w.f.Edit2->currentText(), c.value);
    expectOutcome(w, w.f.Edit2, c);
  }
}

TEST(ScaleRules, PickingFromTheListChecksAtOnceAndKeepsTheFocus) {
  Window w(DeviceMultiturn24);
  w.f.Edit3->setText("16777216");
  w.f.Edit2->setFocus();
  w.f.Edit2->setCurrentIndex(-1);
  w.f.Edit2->setEditText({});
  // Arrow down selects the first item of the list, "1", as a pick from the list.
  QTest::keyClick(w.f.Edit2, Qt::Key_Down);
  EXPECT_EQ(w.f.Edit2->currentText(), "1");
  EXPECT_EQ(seen(w.h.dialogs), box(kRatio, kRange));
  EXPECT_EQ(QApplication::focusWidget(), w.f.Edit2);

  w.h.dialogs.clear();
  w.f.Edit2->setCurrentIndex(12);
  emit w.f.Edit2->activated(12);
  EXPECT_TRUE(w.h.dialogs.shown.empty());
  EXPECT_EQ(w.f.Edit7->text(), "4096");
}

TEST(ScaleRules, ChangingTheCodeChecksNothingUntilTheFieldIsLeft) {
  Window w(DeviceSingleturn, Binary);
  w.leaveFullScale("1000", {});
  ASSERT_TRUE(w.h.dialogs.shown.empty());
  w.f.GrayCode->setChecked(true);
  EXPECT_TRUE(w.h.dialogs.shown.empty());
  w.f.Edit3->setFocus();
  QTest::keyClick(w.f.Edit3, Qt::Key_Tab);
  EXPECT_EQ(w.h.dialogs.texts(),
            QStringList{"Full Scale Count must be a power of 2 when using Gray Code"});
}

TEST(ScaleRules, AnotherWindowTakingTheFocusIsNotLeaving) {
  for (const bool turnsField : {false, true}) {
    Window w(DeviceMultiturn24);
    // Both values are refused on leaving; the turns text is also an item of the list.
    w.f.Edit3->setText("16777216");
    w.f.Edit2->setEditText({});
    QWidget *field = turnsField ? static_cast<QWidget *>(w.f.Edit2) : w.f.Edit3;
    field->setFocus();
    QTest::keyClicks(w.f.Edit2, "2048");
    w.f.Form2->show();
    QApplication::setActiveWindow(w.f.Form2);
    ASSERT_EQ(QApplication::activeWindow(), w.f.Form2);
    EXPECT_EQ(seen(w.h.dialogs), "") << turnsField;
    w.f.Form2->hide();
  }
}

TEST(ScaleRules, PowerOfTwo) {
  for (const std::int32_t v : {-2147483647 - 1, -3, -1, 0, 1, 2, 4, 4096, 1 << 30}) {
    EXPECT_TRUE(IsPowerOfTwo(v)) << v;
  }
  for (const std::int32_t v : {3, 6, 12, 4097, 5000, 2147483647, (1 << 30) + 2}) {
    EXPECT_FALSE(IsPowerOfTwo(v)) << v;
  }
}

} // namespace
