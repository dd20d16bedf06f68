/*
 * Answers each query from a fresh QSerialPortInfo listing, so a device plugged in later is seen by
 * the next call. Cable searches test the vendor first and then the product and serial number;
 * findCable() stops at the first match, while cablePaths() collects them all.
 */
#include "qt_port_directory.h"

#include <QFileInfo>
#include <QSerialPortInfo>

namespace ssi {
namespace {

constexpr quint16 kCableVendor = 0x0403;
constexpr quint16 kCableProduct = 0x6001;
const char *const kCableSerial = "FTBRIONBA";

// Leaves the vendor unchecked: callers must test isCableVendor() too.
bool isCableIdentity(const QSerialPortInfo &info) {
  return info.hasProductIdentifier() && info.productIdentifier() == kCableProduct &&
         info.serialNumber() == QLatin1String(kCableSerial);
}

bool isCableVendor(const QSerialPortInfo &info) {
  return info.hasVendorIdentifier() && info.vendorIdentifier() == kCableVendor;
}

} // namespace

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
  // Resolves symbolic links, so an alias of a device matches its real path; empty when the path
  // does not exist.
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
    // Listed once only, in front: ttyS0, ttyUSB0 with extra ttyUSB0 becomes ttyUSB0, ttyS0.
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
      // Remembered so that a converter with another identity yields CableAbsent rather than
      // NoFtdiDevice.
      anyConverter = true;
      if (isCableIdentity(info)) {
        return {CableLookup::Found, info.portName()};
      }
    }
    return {anyConverter ? CableLookup::CableAbsent : CableLookup::NoFtdiDevice, {}};
  } catch (...) {
    return {CableLookup::LookupFailed, {}};
  }
}

} // namespace ssi
