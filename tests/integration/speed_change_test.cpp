// The window on the real serial backend and real timers changes the link speed of
// ssi-encoder-sim through the Comm Settings dialog and goes on talking at the new speed.
#include "support/real_program.h"
#include "support/sim_process.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

TEST(SpeedChange, To115200ThenThePositionIsReadAtTheNewSpeed) {
  SimProcess sim({"--type", "multiturn24", "--position", "12345", "-v"});
  ASSERT_TRUE(sim.started());
  RealProgram program(sim.device());
  TForm1 &f = *program.form;

  f.Button_Open->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return readChainDone(f); }, 5000)) << sim.log().toStdString();
  ASSERT_TRUE(program.dialogs.shown.empty()) << program.dialogs.texts().join('|').toStdString();

  // The modal dialog runs its own loop; the choice is made from inside it.
  ASSERT_TRUE(chooseSpeed(program, QStringLiteral("115200"),
                          [](TForm2 &d) { EXPECT_TRUE(d.BaudRateCB->isEnabled()); }));

  // The encoder acknowledges at 9600 bit/s; then both ends run at 115200 bit/s.
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.Baud->text() == "Connected at 115200 bps"; }, 5000))
      << sim.log().toStdString();
  EXPECT_EQ(program.port.speed(), br115200);
  EXPECT_FALSE(f.ChangeBaudTimer->enabled());
  EXPECT_EQ(f.state.MinCyclePeriodMs, 10);
  EXPECT_EQ(f.Edit6->text(), "10");
  EXPECT_TRUE(sim.log().contains("link now at 115200 bit/s")) << sim.log().toStdString();

  f.Button3->click(); // Refresh
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.Edit5->text() == "12345"; }, 5000))
      << sim.log().toStdString();
  EXPECT_TRUE(program.dialogs.shown.empty()) << program.dialogs.texts().join('|').toStdString();
}

} // namespace
