// The port that picks its implementation by name passes the client's drop of stale input on to
// the port that holds it.
#include "platform/any_serial_port.h"

#include <QTest>

#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

namespace {

TEST(AnySerialPort, DiscardingInputReachesTheDevicePort) {
  int master = -1;
  int slave = -1;
  char name[256] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  ssi::AnySerialPort port;
  port.setPortName(QString::fromLatin1(name));
  port.open();
  ASSERT_EQ(::write(master, "late", 4), 4);
  ASSERT_TRUE(QTest::qWaitFor([&port] { return port.bytesAvailable() == 4; }, 5000));
  port.discardInput();
  EXPECT_EQ(port.bytesAvailable(), 0);
  port.close();
  ::close(slave);
  ::close(master);
}

} // namespace
