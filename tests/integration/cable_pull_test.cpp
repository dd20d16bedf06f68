// The cable is pulled (the simulator closes its pseudo-terminal) while connected and the device
// comes back later under the same name.
#include "support/real_program.h"
#include "support/sim_process.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

TEST(CablePull, LinkClosesOnceAndConnectsAgainWhenTheDeviceIsBack) {
  QTemporaryDir dir;
  const QString link = dir.filePath("encoder");
  auto sim = std::make_unique<SimProcess>(QStringList{"--type", "multiturn24", "--link", link});
  ASSERT_TRUE(sim->started());
  RealProgram program(link);
  TForm1 &f = *program.form;
  f.Button_Open->click();
  // qWaitFor keeps the event loop running, so the exchange with the simulator can proceed; the
  // cable is pulled only once the label shows.
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.LProgrammed->isVisible(); }, 5000));

  sim->pullCable();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !program.port.isOpen(); }, 5000));
  // This must stop the test on failure, because the next line reads the first entry.
  ASSERT_EQ(program.dialogs.shown.size(), 1u) << program.dialogs.texts().join('|').toStdString();
  EXPECT_TRUE(program.dialogs.shown[0].text.startsWith("Connection to the encoder lost"));
  EXPECT_EQ(f.Baud->text(), "Not Connected");
  EXPECT_EQ(f.Button_Open->text(), "Connect");
  EXPECT_TRUE(f.Button_Open->isEnabled());

  // The new simulator is built before the assignment destroys the old one. Its different device
  // type makes the text awaited below proof that the answers come from the new device.
  sim = std::make_unique<SimProcess>(QStringList{"--type", "singleturn", "--link", link});
  ASSERT_TRUE(sim->started());
  f.Button_Open->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.Edit8->text() == "Singleturn SSI"; }, 5000));
  // Still one, so connecting again raised no further message.
  EXPECT_EQ(program.dialogs.shown.size(), 1u);
}

} // namespace
