#pragma once

#include "port_directory.h"

#include <QHash>

namespace ssi {

// True for the programming cable's USB vendor, product and serial number.
[[nodiscard]] bool isProgrammingCable(const PortDescription &port);

// Each device reached through a link in `folder` (/dev/serial/by-path), by its real path: the
// link's path. Empty when the folder is missing.
[[nodiscard]] QHash<QString, QString> linksByTarget(const QString &folder);

// Ports from QSerialPortInfo; the cable is found by its USB vendor, product and serial number.
class QtPortDirectory final : public PortDirectory {
public:
  explicit QtPortDirectory(QString extraPort = {}) : extraPort_(std::move(extraPort)) {}
  [[nodiscard]] QStringList portNames() override;
  [[nodiscard]] CableLookup findCable() override;
  [[nodiscard]] QStringList cablePaths() override;
  [[nodiscard]] QString usbSerialNumber(const QString &portName) override;
  [[nodiscard]] QList<PortDescription> describePorts() override;

private:
  QString extraPort_;
};

} // namespace ssi
