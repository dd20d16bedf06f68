// The readout's paint held to once a screen frame: its text always the latest, each change painted
// within a frame.
#include "support/manual_clock.h"
#include "window/position/readout_pace.h"

#include <QApplication>
#include <QLineEdit>

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

constexpr int kFrameMs = 16;

class PaintCounter final : public QObject {
public:
  int paints = 0;
  QString paintedText;

protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Paint) {
      ++paints;
      paintedText = static_cast<QLineEdit *>(watched)->text();
    }
    return false;
  }
};

class Pace : public ::testing::Test {
protected:
  Pace() {
    field.setReadOnly(true);
    field.show();
    field.installEventFilter(&counter);
    QApplication::processEvents(); // the first paint of the field
    counter.paints = 0;
  }

  // Shows text at the current time and lets the event loop paint whatever is asked for.
  void showNow(const QString &text) {
    pace.show(text);
    QApplication::processEvents();
  }
  void advance(std::int64_t ms) {
    clock.advance(ms);
    QApplication::processEvents();
  }

  QLineEdit field;
  PaintCounter counter;
  ManualClock clock;
  ReadoutPace pace{field, clock.createTimer(), kFrameMs, [this] { return clock.now(); }};
};

// Painted before show() returns: a repaint posted to the event loop would cost it one more pass
// a reading.
TEST_F(Pace, ChangesAFrameApartPaintAtOnce) {
  int expected = 0;
  for (const char *text : {"10", "20", "30"}) {
    pace.show(QString::fromLatin1(text));
    EXPECT_EQ(counter.paints, ++expected);
    EXPECT_EQ(counter.paintedText, text);
    EXPECT_FALSE(pace.holding());
    advance(kFrameMs); // and nothing is left for the loop to paint
    EXPECT_EQ(counter.paints, expected);
  }
}

// Readings 11 ms apart, as at 115200 bit/s with a 10 ms period: every other one is painted.
TEST_F(Pace, FasterChangesHaveTheirTextAtOnceAndTheirPaintWithinAFrame) {
  showNow("100");
  ASSERT_EQ(counter.paints, 1);
  advance(11);
  showNow("200");
  EXPECT_EQ(field.text(), "200"); // whoever reads the field gets the latest reading
  EXPECT_TRUE(pace.holding());
  EXPECT_EQ(counter.paints, 1);
  advance(11); // 22 ms after the last paint: this change paints, with its own text
  showNow("300");
  EXPECT_FALSE(pace.holding());
  EXPECT_EQ(counter.paints, 2);
  EXPECT_EQ(counter.paintedText, "300");
  advance(kFrameMs); // nothing held: no further paint
  EXPECT_EQ(counter.paints, 2);
}

TEST_F(Pace, AHeldTextIsPaintedAFrameLaterWhenNoChangeFollows) {
  showNow("1");
  advance(5);
  showNow("2");
  advance(3);
  showNow("3");
  EXPECT_EQ(counter.paints, 1);
  advance(kFrameMs - 4); // 20 ms
  EXPECT_EQ(counter.paints, 1);
  advance(1); // a frame after the first held change
  EXPECT_EQ(counter.paints, 2);
  EXPECT_EQ(counter.paintedText, "3");
  EXPECT_FALSE(pace.holding());
  EXPECT_TRUE(field.updatesEnabled());
}

TEST_F(Pace, TheSameTextIsNeitherSetNorPainted) {
  showNow("7");
  field.setSelection(0, 1);
  advance(kFrameMs);
  counter.paints = 0;
  showNow("7");
  EXPECT_EQ(counter.paints, 0);
  EXPECT_TRUE(field.hasSelectedText());
}

// Others may set the field while a paint is held (a disconnect clears it): that text is painted
// by the same deadline.
TEST_F(Pace, ATextSetAroundThePaceIsPaintedWithTheHeldOne) {
  showNow("1");
  advance(5);
  showNow("2");
  field.clear();
  QApplication::processEvents();
  advance(kFrameMs);
  EXPECT_EQ(counter.paints, 2);
  EXPECT_EQ(counter.paintedText, "");
}

} // namespace
