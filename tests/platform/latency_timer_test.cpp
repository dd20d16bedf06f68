// The converter's latency timer read from a fake sysfs tree.
#include "platform/latency_timer.h"
#include "support/fake_sysfs.h"

#include <gtest/gtest.h>

using namespace ssi;

namespace {

TEST(LatencyTimer, ReadFromTheTtysDeviceOrTheUsbSerialBus) {
  test::FakeSysfs sysfs;
  sysfs.converter("ttyUSB0", "16");
  sysfs.converter("ttyUSB1", "1");
  // ttyUSB2 gets its value only through the usb-serial bus path, so the 8 expected below shows
  // that this path is read too, and that the trailing newline does not spoil the number.
  sysfs.write("bus/usb-serial/devices/ttyUSB2/latency_timer", "8\n");
  sysfs.converter("ttyUSB3", "garbage");
  const struct {
    const char *port;
    // Empty means no latency is known, which is kept apart from a timer of 0 ms.
    std::optional<int> ms;
  } cases[] = {
      {"/dev/ttyUSB0", 16},
      {"ttyUSB0", 16},
      {"/dev/ttyUSB1", 1},
      {"/dev/ttyUSB2", 8},
      {"/dev/ttyUSB3", {}},
      {"/dev/ttyS0", {}},
      {"rfc2217://host:4001", {}},
      {"socket://ttyUSB0:1", {}},
      {"", {}},
  };
  // The socket URL contains ttyUSB0, which has a value of 16 here, yet it must give nothing: a
  // network name is not searched for a device name.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(latencyTimerMs(QString::fromLatin1(c.port)), c.ms);
  }
}

TEST(LatencyTimer, WarnsAboveOneMillisecondWithTheFix) {
  test::FakeSysfs sysfs;
  sysfs.converter("ttyUSB0", "16");
  sysfs.converter("ttyUSB1", "1");
  const QString warning = latencyWarning("/dev/ttyUSB0");
  EXPECT_TRUE(warning.contains("latency timer is 16 ms")) << warning.toStdString();
  EXPECT_TRUE(warning.contains("about half the link's rate")) << warning.toStdString();
  EXPECT_TRUE(warning.contains("70-ssi-programmer-cable.rules")) << warning.toStdString();
  EXPECT_TRUE(
      warning.contains("echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer"))
      << warning.toStdString();
  // 1 ms is the highest value without a warning; a port with no known latency gives none either.
  EXPECT_TRUE(latencyWarning("/dev/ttyUSB1").isEmpty());
  EXPECT_TRUE(latencyWarning("/dev/ttyS0").isEmpty());
}

} // namespace
