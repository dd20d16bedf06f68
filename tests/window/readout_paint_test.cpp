// The position field's panel comes from a picture the style rendered once, and looks as the style
// draws it.
#include "support/harness.h"
#include "window/position/cached_panel_style.h"
#include "window/position/field_overlap.h"

#include "protocol/device_types.h"

#include <QApplication>
#include <QFontInfo>
#include <QImage>

#include <climits>
#include <cstdlib>

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

QImage pixels(QWidget &w) { return w.grab().toImage().convertToFormat(QImage::Format_ARGB32); }

// The largest difference in any channel of any pixel; INT_MAX if the sizes differ.
int largestDifference(const QImage &a, const QImage &b) {
  if (a.size() != b.size()) {
    return INT_MAX;
  }
  int largest = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y);
      const QRgb q = b.pixel(x, y);
      for (const int shift : {0, 8, 16, 24}) {
        largest = std::max(largest, std::abs(int((p >> shift) & 0xff) - int((q >> shift) & 0xff)));
      }
    }
  }
  return largest;
}

class ReadoutPaint : public ::testing::Test {
protected:
  ReadoutPaint() {
    f.InitForm(DeviceMultiturn24);
    f.Edit5->setText(QStringLiteral("16777215"));
    QApplication::processEvents();
  }

  Harness h;
  TForm1 &f = *h.form;
};

// Each state the field has, in turn on the same field (a picture kept from the state before would
// show), against the same field drawn by the style itself.
TEST_F(ReadoutPaint, CachedPanelLooksAsTheStyleDrawsIt) {
  auto *cached = dynamic_cast<const CachedPanelStyle *>(f.Edit5->style());
  ASSERT_NE(cached, nullptr);
  QLineEdit &field = *f.Edit5;
  f.Button_Open->setFocus();
  struct State {
    const char *name;
    bool readOnly, enabled, focused;
  };
  const std::vector<State> states = {{"read-only", true, true, false},
                                     {"editable", false, true, false},
                                     {"disabled", true, false, false},
                                     {"focused", true, true, true},
                                     {"read-only again", true, true, false}};
  const auto drawEach = [&] {
    std::vector<QImage> images;
    for (const State &s : states) {
      field.setReadOnly(s.readOnly);
      field.setEnabled(s.enabled);
      if (s.focused) {
        field.setFocus();
      } else {
        f.Button_Open->setFocus();
      }
      QApplication::processEvents();
      EXPECT_EQ(field.hasFocus(), s.focused) << s.name;
      images.push_back(pixels(field));
    }
    return images;
  };
  const std::vector<QImage> fromPicture = drawEach();
  const int renders = cached->renders();
  EXPECT_GE(renders, 3); // read-only, editable and disabled differ at least

  // Painted again in the same state: the picture is reused.
  const QImage again = pixels(field);
  EXPECT_EQ(cached->renders(), renders);
  EXPECT_EQ(largestDifference(again, fromPicture.back()), 0);

  field.setStyle(QApplication::style());
  const std::vector<QImage> byStyle = drawEach();
  for (std::size_t i = 0; i < states.size(); ++i) {
    // Blending the picture rather than each stroke may round a channel by one.
    EXPECT_LE(largestDifference(fromPicture[i], byStyle[i]), 1) << states[i].name;
  }
}

// The readout's digits are laid out without the shaper and without kerning, in the window's own
// face (which kerns "11"), and look as the shaper would have placed them in that font.
TEST_F(ReadoutPaint, DigitsLookTheSameWithoutShaping) {
  QLineEdit &field = *f.Edit5;
  ASSERT_TRUE(field.font().styleStrategy() & QFont::PreferNoShaping);
  const QFontInfo window(f.font());
  const QFontInfo own(field.font());
  EXPECT_EQ(own.family(), window.family());
  EXPECT_EQ(own.pixelSize(), window.pixelSize());
  EXPECT_EQ(own.bold(), window.bold());

  const QStringList texts = {QStringLiteral("0"),        QStringLiteral("11"),
                             QStringLiteral("1111111"),  QStringLiteral("1010"),
                             QStringLiteral("16777215"), QStringLiteral("67108863"),
                             QStringLiteral("-11"),      QStringLiteral("4294967295")};
  const auto drawEach = [&] {
    std::vector<QImage> images;
    for (const QString &text : texts) {
      field.setText(text);
      images.push_back(pixels(field));
    }
    return images;
  };
  const std::vector<QImage> unshaped = drawEach();
  QFont shaped = field.font();
  shaped.setStyleStrategy(QFont::PreferDefault);
  field.setFont(shaped);
  const std::vector<QImage> byShaper = drawEach();
  for (std::size_t i = 0; i < unshaped.size(); ++i) {
    EXPECT_EQ(largestDifference(unshaped[i], byShaper[i]), 0)
        << texts.at(qsizetype(i)).toStdString();
  }
}

// A label that reaches under the position field (in the window's face "Current position" ends
// before it; the field is moved over the label's end here) is left out of the field's repaints
// while the field is shown, and the window looks the same as without that.
TEST_F(ReadoutPaint, LabelUnderTheFieldIsLeftOutOfItsRepaints) {
  QWidget &label = *f.Label12;
  QWidget &field = *f.Edit5;
  QWidget &client = *field.parentWidget();
  ASSERT_TRUE(field.isVisible());
  ASSERT_TRUE(label.isVisible());
  field.move(label.geometry().right() - 5, field.y());
  QApplication::processEvents();
  const QRect under = field.geometry().translated(-label.pos()).intersected(label.rect());
  ASSERT_FALSE(under.isEmpty()) << "the label no longer reaches under the field";
  EXPECT_FALSE(label.mask().intersects(under));

  int labelPaints = 0;
  struct PaintCounter : QObject {
    int &count;
    explicit PaintCounter(int &c) : count(c) {}
    bool eventFilter(QObject *, QEvent *e) override {
      count += e->type() == QEvent::Paint ? 1 : 0;
      return false;
    }
  } counter(labelPaints);
  label.installEventFilter(&counter);
  field.repaint();
  EXPECT_EQ(labelPaints, 0);

  const QRect both = label.geometry().united(field.geometry());
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    field.setEnabled(enabled);
    QApplication::processEvents();
    const QImage masked = client.grab(both).toImage();
    const QRegion mask = label.mask();
    label.clearMask();
    const QImage whole = client.grab(both).toImage();
    label.setMask(mask);
    EXPECT_EQ(largestDifference(masked, whole), 0);
  }

  // The field hidden, the label is whole; shown again, left out again.
  field.hide();
  EXPECT_TRUE(label.mask().isEmpty());
  field.show();
  EXPECT_FALSE(label.mask().intersects(under));
  labelPaints = 0;
  field.repaint();
  EXPECT_EQ(labelPaints, 0);
  label.clearMask();
  field.repaint();
  EXPECT_GT(labelPaints, 0) << "the count would not have seen the label painted";
  label.removeEventFilter(&counter);
}

} // namespace
