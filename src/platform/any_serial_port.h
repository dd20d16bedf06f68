// The programs' serial port: a device path, rfc2217://HOST:PORT or socket://HOST:PORT. The name
// may change while the port is closed, so the implementation is chosen each time it is opened.
#pragma once

#include "network_port_loader.h"
#include "port_scheme.h"
#include "serial_port.h"

#include <memory>

namespace ssi {

class AnySerialPort final : public SerialPort {
public:
  // Network ports come from the module the programs load on demand.
  AnySerialPort();
  explicit AnySerialPort(NetworkPortMaker makeNetworkPort);
  AnySerialPort(const AnySerialPort &) = delete;
  AnySerialPort &operator=(const AnySerialPort &) = delete;

  [[nodiscard]] QString portName() const override { return name_; }
  void setPortName(const QString &name) override;
  [[nodiscard]] std::int32_t speed() const override { return speed_; }
  void setSpeed(std::int32_t setting) override;
  [[nodiscard]] bool canSetSpeed() const override;
  [[nodiscard]] bool speedConfirmed() const override;
  void open() override;
  void setOpenWithoutWaiting(bool on) override;
  void close() override;
  [[nodiscard]] bool isOpen() const override;
  [[nodiscard]] std::int32_t bytesAvailable() const override;
  std::int32_t read(std::uint8_t *dst, std::int32_t n) override;
  void discardInput() override;
  void setReadThreshold(std::int32_t bytes) override;
  void receiveWaiting() override;
  [[nodiscard]] bool holdsUnreadBytes() override;
  void write(const std::uint8_t *data, std::int32_t n) override;

private:
  void choose();

  NetworkPortMaker makeNetworkPort_;
  QString name_ = QStringLiteral("COM1");
  std::int32_t speed_;
  std::unique_ptr<SerialPort> port_;
  PortScheme scheme_ = PortScheme::Device;
  bool openWithoutWaiting_ = false;
  // The one replaced by the last open(), kept until the next: its event may still be running.
  std::unique_ptr<SerialPort> retired_;
};

} // namespace ssi
