#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace ssi {

// The cable look-up's result: 0 with the cable's port name, or a failure code.
struct CableLookup {
  static constexpr std::int32_t Found = 0;
  static constexpr std::int32_t NoFtdiDevice = -1;  // no port with the converter's vendor
  static constexpr std::int32_t CableAbsent = -3;   // the programming cable is not among them
  static constexpr std::int32_t LookupFailed = -16; // any other failure

  std::int32_t code = LookupFailed;
  QString portName;
};

// One serial port as a person picks it: its path and what the USB bus says of the device behind.
struct PortDescription {
  QString path;                  // /dev/ttyUSB0
  std::optional<quint16> vendor; // USB vendor and product; none for a port that is no USB device
  std::optional<quint16> product;
  QString serialNumber;
  QString description; // the product string
  QString manufacturer;
  QString byPath; // its stable name under /dev/serial/by-path; empty when it has none
  bool cable = false; // the programming cable, by its USB identity

  bool operator==(const PortDescription &) const = default;
};

class PortDirectory {
public:
  virtual ~PortDirectory() = default;
  // The system's serial ports sorted as text, an extra device given on the command line first.
  // Throws PortError when the ports cannot be listed.
  [[nodiscard]] virtual QStringList portNames() = 0;
  // Finds the programming cable by its USB identity.
  [[nodiscard]] virtual CableLookup findCable() = 0;
  // The device paths of every programming cable on the computer, sorted: a production line may
  // have several. Where only one can be found, that one.
  [[nodiscard]] virtual QStringList cablePaths() {
    const CableLookup cable = findCable();
    return cable.code == CableLookup::Found ? QStringList{cable.portName} : QStringList{};
  }
  // The USB serial number of the converter behind a port; empty when it has none or is no USB
  // device.
  [[nodiscard]] virtual QString usbSerialNumber(const QString & /*portName*/) { return {}; }
  // Every serial port of the system with its USB identity, sorted by path. Where the directory
  // knows no more than the names, that much. Throws PortError when the ports cannot be listed.
  [[nodiscard]] virtual QList<PortDescription> describePorts() {
    const QStringList cables = cablePaths();
    QList<PortDescription> ports;
    for (const QString &name : portNames()) {
      PortDescription d;
      d.path = name;
      d.cable = cables.contains(name);
      ports << d;
    }
    return ports;
  }
};

} // namespace ssi
