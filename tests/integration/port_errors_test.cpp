// Open errors of the real serial backend name their cause.
#include "platform/errors.h"
#include "platform/qt_serial_port.h"
#include "support/sim_process.h"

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

} // namespace
