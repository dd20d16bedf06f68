#pragma once

#include "port_directory.h"

namespace ssi {

// Ports from QSerialPortInfo; the cable is found by its USB vendor, product and serial number.
class QtPortDirectory final : public PortDirectory {
public:
  explicit QtPortDirectory(QString extraPort = {}) : extraPort_(std::move(extraPort)) {}
  [[nodiscard]] QStringList portNames() override;
  [[nodiscard]] CableLookup findCable() override;
  [[nodiscard]] QStringList cablePaths() override;
  [[nodiscard]] QString usbSerialNumber(const QString &portName) override;

private:
  QString extraPort_;
};

} // namespace ssi
