// The window on the real serial backend and real timers reads the position of ssi-encoder-sim
// cyclically while its shaft turns, and aligns an unprogrammed encoder.
#include "support/real_program.h"
#include "support/sim_process.h"

#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

// Connects and waits until the configuration has been read.
void connect(RealProgram &program, SimProcess &sim) {
  TForm1 &f = *program.form;
  f.Button_Open->click();
  // qWaitFor runs the event loop, so the serial answers and the program's timers go on while this
  // waits; it ends when the condition holds or 5 s have passed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return readChainDone(f); }, 5000)) << sim.log().toStdString();
  ASSERT_TRUE(program.dialogs.shown.empty()) << program.dialogs.texts().join('|').toStdString();
}

TEST(CyclicReadout, SeesTheTurningShaftMove) {
  SimProcess sim({"--type", "singleturn", "--rpm", "30"});
  ASSERT_TRUE(sim.started());
  RealProgram program(sim.device());
  TForm1 &f = *program.form;
  connect(program, sim);

  // At 30 turns/min and 4096 counts a turn the shaft moves 2048 counts a second, about 102 in each
  // 50 ms period, so successive readings should differ.
  f.Edit6->setText("50");
  ASSERT_TRUE(f.Button4->isEnabled());
  f.Button4->click();
  EXPECT_EQ(f.Button4->text(), "Stop");
  // A set drops repeats: a still shaft would leave a single entry and the wait would run out.
  QSet<QString> seen;
  const bool moving = QTest::qWaitFor(
      [&] {
        if (!f.Edit5->text().isEmpty()) {
          seen.insert(f.Edit5->text());
        }
        return seen.size() >= 4;
      },
      5000);
  EXPECT_TRUE(moving) << "positions seen: " << QStringList(seen.values()).join(' ').toStdString()
                      << "\n"
                      << sim.log().toStdString();
  for (const QString &p : seen) {
    // toUInt gives 0 for text that is no number, which would pass the range check; ok tells the
    // two apart.
    bool ok = false;
    EXPECT_LT(p.toUInt(&ok), 4096u);
    EXPECT_TRUE(ok) << p.toStdString();
  }

  f.Button4->click();
  EXPECT_EQ(f.Button4->text(), "Start");
  // Stopping takes effect within the click itself: no event loop runs between it and these checks.
  EXPECT_FALSE(f.Timer1->enabled());
  EXPECT_FALSE(f.CyclicTimeout->enabled());
  EXPECT_TRUE(program.dialogs.shown.empty()) << program.dialogs.texts().join('|').toStdString();
  EXPECT_TRUE(f.Button_Open->isEnabled());
}

TEST(CyclicReadout, AlignmentOfAnUnprogrammedEncoder) {
  SimProcess sim({"--type", "multiturn24", "--unprogrammed", "--align-ms", "700"});
  ASSERT_TRUE(sim.started());
  RealProgram program(sim.device());
  TForm1 &f = *program.form;
  connect(program, sim);
  ASSERT_TRUE(f.Button_Allign->isEnabled());
  ASSERT_FALSE(f.Button_Write->isEnabled());

  f.Button_Allign->click();
  // No wait has run since the click, so this sees the window while the 700 ms alignment is still
  // under way.
  EXPECT_FALSE(f.Button_Open->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !program.dialogs.shown.empty(); }, 5000))
      << sim.log().toStdString();
  EXPECT_EQ(program.dialogs.texts(), QStringList{"Alignment done."});
  EXPECT_EQ(f.state.EncoderReady, 1);
  EXPECT_TRUE(f.Button_Write->isEnabled());
  EXPECT_FALSE(f.LRotate->isVisible());
}

} // namespace
