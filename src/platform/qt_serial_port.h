#pragma once

#include "serial_port.h"

#include <QSerialPort>

#ifdef Q_OS_UNIX
#include "tty_read_minimum.h"
#endif

namespace ssi {

// The device a port's name opens: a path as it is (from the working directory when relative), a
// bare name in /dev or else in the working directory; links followed to their end.
[[nodiscard]] QString deviceLocation(const QString &name);

// 8N1, no flow control, DTR on, RTS off.
class QtSerialPort final : public SerialPort {
public:
  QtSerialPort();
  QtSerialPort(const QtSerialPort &) = delete;
  QtSerialPort &operator=(const QtSerialPort &) = delete;

  [[nodiscard]] QString portName() const override;
  void setPortName(const QString &name) override;
  [[nodiscard]] std::int32_t speed() const override;
  void setSpeed(std::int32_t setting) override;
  void open() override;
  void close() override;
  [[nodiscard]] bool isOpen() const override;
  [[nodiscard]] std::int32_t bytesAvailable() const override;
  std::int32_t read(std::uint8_t *dst, std::int32_t n) override;
  void discardInput() override;
  // On Unix the value is clamped to 1..255, so 300 becomes 255; elsewhere it is ignored.
  void setReadThreshold(std::int32_t bytes) override;
  void receiveWaiting() override;
  [[nodiscard]] bool holdsUnreadBytes() override;
  void write(const std::uint8_t *data, std::int32_t n) override;

private:
  // Reloads readMinimum_ from the descriptor after each open and speed change.
  void keepLineSettings();
#ifdef Q_OS_UNIX
  // Bytes wait in the driver that no read took yet (one system call).
  [[nodiscard]] bool driverHoldsBytes() const;
#endif

  void handleError(QSerialPort::SerialPortError error);
  [[nodiscard]] QString openErrorText(QSerialPort::SerialPortError error) const;

  QSerialPort port_;
  QString name_ = QStringLiteral("COM1");
  // A setting that settingLineRate() turns into a baud rate; open() uses 9600 if that is not
  // positive.
  std::int32_t speed_;
#ifdef Q_OS_UNIX
  TtyReadMinimum readMinimum_;
#endif
};

} // namespace ssi
