/*
 * Lists the machine's serial ports through QSerialPortInfo and picks out the programming cable by
 * USB vendor, product and serial number. Queries enumerate the ports afresh and cache nothing, so
 * a device plugged in shows up at the next call. portNames() and findCable() give bare port names,
 * while describePorts() and cablePaths() give device paths. The extra port affects portNames()
 * alone.
 */
#include "qt_port_directory.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <algorithm>

namespace ssi {
namespace {

constexpr quint16 kCableVendor = 0x0403;
constexpr quint16 kCableProduct = 0x6001;
const char *const kCableSerial = "FTBRIONBA";

// Leaves the vendor unchecked: callers test isCableVendor() first.
bool isCableIdentity(const QSerialPortInfo &info) {
  return info.hasProductIdentifier() && info.productIdentifier() == kCableProduct &&
         info.serialNumber() == QLatin1String(kCableSerial);
}

bool isCableVendor(const QSerialPortInfo &info) {
  return info.hasVendorIdentifier() && info.vendorIdentifier() == kCableVendor;
}

} // namespace

bool isProgrammingCable(const PortDescription &port) {
  // An absent vendor or product is an empty optional, which equals no number, so a non-USB port
  // fails here.
  return port.vendor == kCableVendor && port.product == kCableProduct &&
         port.serialNumber == QLatin1String(kCableSerial);
}

QHash<QString, QString> linksByTarget(const QString &folder) {
  QHash<QString, QString> links;
  const QDir dir(folder);
  // System is needed because the links lead to device nodes, which Files alone leaves out.
  for (const QFileInfo &link : dir.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
    if (!link.isSymLink()) {
      continue;
    }
    // A dangling link has no canonical path and is skipped; of two links to one device, the later
    // listed wins.
    if (const QString target = link.canonicalFilePath(); !target.isEmpty()) {
      links.insert(target, link.absoluteFilePath());
    }
  }
  return links;
}

QList<PortDescription> QtPortDirectory::describePorts() {
  const QHash<QString, QString> byPath = linksByTarget(QStringLiteral("/dev/serial/by-path"));
  QList<PortDescription> ports;
  for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
    PortDescription d;
    d.path = info.systemLocation();
    if (info.hasVendorIdentifier()) {
      d.vendor = info.vendorIdentifier();
    }
    if (info.hasProductIdentifier()) {
      d.product = info.productIdentifier();
    }
    d.serialNumber = info.serialNumber();
    d.description = info.description();
    d.manufacturer = info.manufacturer();
    // The map is keyed by real paths, so the port's own path is resolved before the look-up.
    d.byPath = byPath.value(QFileInfo(d.path).canonicalFilePath());
    d.cable = isProgrammingCable(d);
    ports << d;
  }
  // Plain text order: /dev/ttyUSB10 comes before /dev/ttyUSB2.
  std::sort(ports.begin(), ports.end(),
            [](const PortDescription &a, const PortDescription &b) { return a.path < b.path; });
  return ports;
}

QStringList QtPortDirectory::cablePaths() {
  QStringList paths;
  for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
    if (isCableVendor(info) && isCableIdentity(info)) {
      paths << info.systemLocation();
    }
  }
  paths.sort();
  return paths;
}

QString QtPortDirectory::usbSerialNumber(const QString &portName) {
  // Both sides are resolved to real paths, so a link to the device matches too.
  const QString wanted = QFileInfo(portName).canonicalFilePath();
  if (wanted.isEmpty()) {
    return {};
  }
  for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
    if (QFileInfo(info.systemLocation()).canonicalFilePath() == wanted) {
      return info.serialNumber();
    }
  }
  return {};
}

QStringList QtPortDirectory::portNames() {
  QStringList names;
  for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
    names << info.portName();
  }
  names.sort(Qt::CaseSensitive);
  if (!extraPort_.isEmpty()) {
    // Removed first so that it isn't listed twice, and prepended after the sort so that it stays
    // on top.
    names.removeAll(extraPort_);
    names.prepend(extraPort_);
  }
  return names;
}

CableLookup QtPortDirectory::findCable() {
  try {
    bool anyConverter = false;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
      if (!isCableVendor(info)) {
        continue;
      }
      anyConverter = true;
      if (isCableIdentity(info)) {
        return {CableLookup::Found, info.portName()};
      }
    }
    // A converter with another serial number gives -3; no port of that vendor gives -1.
    return {anyConverter ? CableLookup::CableAbsent : CableLookup::NoFtdiDevice, {}};
  } catch (...) {
    return {CableLookup::LookupFailed, {}};
  }
}

} // namespace ssi
