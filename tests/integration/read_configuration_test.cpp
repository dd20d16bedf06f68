// The window on the real serial backend and real timers connects to ssi-encoder-sim on a
// pseudo-terminal and shows the configuration the simulator was started with.
#include "support/real_program.h"
#include "support/sim_process.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

struct SimCase {
  QStringList options;
  const char *name;
  const char *turns; // nullptr for a singleturn encoder
  const char *fullScale;
  const char *countsPerTurn;
  const char *programmed;
};

TEST(ReadConfiguration, ConnectShowsWhatTheSimulatorWasStartedWith) {
  const std::vector<SimCase> cases = {
      {{"--type", "singleturn"}, "Singleturn SSI", nullptr, "4096", "4096", "Device programmed"},
      {{"--type", "multiturn24"},
       "Multiturn SSI 24-bit",
       "4096",
       "16777216",
       "4096",
       "Device programmed"},
      {{"--type", "multiturn26", "--unprogrammed"},
       "Multiturn SSI 26-bit",
       "16384",
       "67108864",
       "4096",
       "Device not programmed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SimProcess sim(c.options);
    ASSERT_TRUE(sim.started());
    RealProgram program(sim.device());
    TForm1 &f = *program.form;
    ASSERT_EQ(program.port.portName(), sim.device());
    f.Edit7->setText("4096"); // the singleturn view leaves it alone

    f.Button_Open->click();
    ASSERT_TRUE(program.dialogs.shown.empty()) << program.dialogs.texts().join('|').toStdString();
    EXPECT_EQ(f.Baud->text(), "Connected at 9600 bps");
    EXPECT_EQ(f.Button_Open->text(), "Disconnect");
    // Waits for the answers on the link, at most a few seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return readChainDone(f); }, 5000)) << sim.log().toStdString();

    EXPECT_TRUE(program.dialogs.shown.empty()) << program.dialogs.texts().join('|').toStdString();
    EXPECT_EQ(f.Edit8->text(), c.name);
    EXPECT_TRUE(f.GrayCode->isChecked());
    EXPECT_EQ(f.Edit3->text(), c.fullScale);
    if (c.turns != nullptr) {
      EXPECT_EQ(f.Edit2->currentText(), c.turns);
    }
    EXPECT_EQ(f.Edit7->text(), c.countsPerTurn);
    EXPECT_EQ(f.LProgrammed->text(), c.programmed);
    EXPECT_TRUE(program.port.isOpen());

    f.Button_Open->click();
    EXPECT_FALSE(program.port.isOpen());
    EXPECT_EQ(f.Button_Open->text(), "Connect");
    EXPECT_EQ(f.Baud->text(), "Not Connected");
  }
}

} // namespace
