// What the port directory says of a port beside its name: the cable by its USB identity, and the
// stable name a port has under /dev/serial/by-path.
#include "platform/qt_port_directory.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ssi;

namespace {

TEST(PortDirectory, TheCableIsKnownByVendorProductAndSerialTogether) {
  // Vendor and product are optional because a port may have no USB identity. Each refused case
  // below spoils part of the accepted identity, so a check that skipped one part would fail here.
  const auto port = [](std::optional<quint16> vendor, std::optional<quint16> product,
                       const char *serial) {
    PortDescription d;
    d.path = "/dev/ttyUSB0";
    d.vendor = vendor;
    d.product = product;
    d.serialNumber = QString::fromLatin1(serial);
    return d;
  };
  EXPECT_TRUE(isProgrammingCable(port(0x0403, 0x6001, "FTBRIONBA")));
  EXPECT_FALSE(isProgrammingCable(port(0x0403, 0x6001, "A50285BI"))); // another FTDI cable
  EXPECT_FALSE(isProgrammingCable(port(0x0403, 0x6015, "FTBRIONBA")));
  EXPECT_FALSE(isProgrammingCable(port(0x10c4, 0x6001, "FTBRIONBA")));
  EXPECT_FALSE(isProgrammingCable(port(std::nullopt, std::nullopt, "FTBRIONBA")));
}

TEST(PortDirectory, ByPathLinksAreFoundByTheDeviceTheyReach) {
  QTemporaryDir dir;
  const QString dev = dir.filePath("ttyUSB0");
  // Opening for writing creates the empty file, and the temporary closes it at once. It must
  // exist, as canonicalFilePath() returns an empty string for a missing file.
  QFile(dev).open(QIODevice::WriteOnly);
  ASSERT_TRUE(QDir().mkpath(dir.filePath("by-path")));
  const QString link = dir.filePath("by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");
  ASSERT_TRUE(QFile::link(dev, link));
  // The link is made though its target is missing; it must not add an entry, hence the size of 1
  // below.
  ASSERT_TRUE(QFile::link(dir.filePath("gone"), dir.filePath("by-path/dangling")));

  const QHash<QString, QString> links = linksByTarget(dir.filePath("by-path"));
  EXPECT_EQ(links.size(), 1);
  // The key is the resolved device path, so a temporary directory reached through a symlink still
  // matches; the value is the link's own path, unresolved.
  EXPECT_EQ(links.value(QFileInfo(dev).canonicalFilePath()), link);
  EXPECT_TRUE(linksByTarget(dir.filePath("none")).isEmpty());
}

} // namespace
