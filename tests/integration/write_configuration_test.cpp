// The window on the real serial backend and real timers writes a configuration to
// ssi-encoder-sim and reads it back with "Read Parameters".
#include "support/real_program.h"
#include "support/sim_process.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

std::string boxes(const RealProgram &p) { return p.dialogs.texts().join(" | ").toStdString(); }

struct WriteCase {
  const char *type;
  bool gray;
  const char *fullScale;
  const char *turns; // nullptr for a singleturn encoder
  const char *countsPerTurn;
};

TEST(WriteConfiguration, WrittenValuesAreReadBack) {
  const std::vector<WriteCase> cases = {
      {"singleturn", false, "1000", nullptr, nullptr},
      {"multiturn26", false, "33554432", "8192", "4096"},
      {"multiturn24", true, "65536", "32", "2048"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    SimProcess sim({"--type", c.type});
    ASSERT_TRUE(sim.started());
    RealProgram program(sim.device());
    TForm1 &f = *program.form;
    f.Button_Open->click();
    // Waits for the answers on the link, at most a few seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return readChainDone(f); }, 5000)) << sim.log().toStdString();
    ASSERT_TRUE(f.Button_Write->isEnabled());
    ASSERT_EQ(boxes(program), "");

    (c.gray ? f.GrayCode : f.BinaryCode)->setChecked(true);
    f.Edit3->setText(c.fullScale);
    if (c.turns != nullptr) {
      f.Edit2->setEditText(c.turns);
    }
    f.Button_Write->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !program.dialogs.shown.empty(); }, 5000));
    EXPECT_EQ(boxes(program), "");
    EXPECT_EQ(program.dialogs.shown.front().caption, "Encoder Programmed Succsesfully");
    EXPECT_EQ(f.LProgrammed->text(), "Device programmed");

    // Forget what was typed, then ask the encoder.
    program.dialogs.clear();
    f.Button2->click();
    (c.gray ? f.BinaryCode : f.GrayCode)->setChecked(true);
    f.Button_Read->click();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return readChainIdle(f) && !f.Edit3->text().isEmpty(); }, 5000))
        << sim.log().toStdString();
    EXPECT_EQ(boxes(program), "");
    EXPECT_EQ(f.GrayCode->isChecked(), c.gray);
    EXPECT_EQ(f.BinaryCode->isChecked(), !c.gray);
    EXPECT_EQ(f.Edit3->text(), c.fullScale);
    if (c.turns != nullptr) {
      EXPECT_EQ(f.Edit2->currentText(), c.turns);
      EXPECT_EQ(f.Edit7->text(), c.countsPerTurn);
    }
    f.Button_Open->click();
  }
}

} // namespace
