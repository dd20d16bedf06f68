// Open errors of the real serial backend name their cause.
#include "platform/errors.h"
#include "platform/qt_serial_port.h"
#include "support/sim_process.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

// Gives the text of the PortError, or an empty string when the port opened; an empty string holds
// neither word looked for, so an unexpected success fails the test.
std::string openError(QtSerialPort &port) {
  try {
    port.open();
  } catch (const PortError &e) {
    return e.what();
  }
  return {};
}

TEST(PortErrors, MissingAndBusyPortsAreToldApart) {
  QtSerialPort missing;
  missing.setPortName(QStringLiteral("/dev/ttyNoSuchPort"));
  EXPECT_NE(openError(missing).find("not found"), std::string::npos);
  EXPECT_FALSE(missing.isOpen());

  SimProcess sim;
  ASSERT_TRUE(sim.started());
  QtSerialPort first;
  first.setPortName(sim.device());
  // Stays open to the end of the test, so the second open meets a device already held.
  first.open();
  QtSerialPort second;
  second.setPortName(sim.device());
  const std::string busy = openError(second);
  EXPECT_NE(busy.find("busy"), std::string::npos) << busy;
  EXPECT_FALSE(second.isOpen());
}

// A link to a device and a name relative to the working directory open that device, and every
// name of it takes the one lock: a second program is told the port is busy, whatever name each
// gives (as root too, whom the terminal's own exclusive mode does not stop).
TEST(PortErrors, EveryNameOfADeviceOpensItAndTakesItsOneLock) {
  SimProcess sim;
  ASSERT_TRUE(sim.started());
  QTemporaryDir dir;
  ASSERT_TRUE(QFile::link(sim.device(), dir.filePath(QStringLiteral("sim1"))));
  const QString before = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  for (const char *name : {"sim1", "./sim1"}) {
    SCOPED_TRACE(name);
    QtSerialPort relative;
    relative.setPortName(QString::fromLatin1(name));
    EXPECT_EQ(openError(relative), "");
    EXPECT_TRUE(relative.isOpen());
    EXPECT_EQ(relative.portName(), name) << "the name is kept as the user gave it";
    relative.close();
  }

  QtSerialPort first;
  first.setPortName(QStringLiteral("sim1"));
  first.open();
  for (const QString &name : {sim.device(), QStringLiteral("./sim1")}) {
    SCOPED_TRACE(name.toStdString());
    QtSerialPort second;
    second.setPortName(name);
    const std::string busy = openError(second);
    EXPECT_NE(busy.find("is busy"), std::string::npos) << busy;
    EXPECT_EQ(busy.find("dialout"), std::string::npos) << busy;
    EXPECT_FALSE(second.isOpen());
  }
  ASSERT_TRUE(QDir::setCurrent(before));

  QtSerialPort missing;
  missing.setPortName(QStringLiteral("ssi-no-such-name"));
  EXPECT_THROW(missing.open(), PortMissing);
}

} // namespace
