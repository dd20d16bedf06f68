#include "qt_serial_port.h"

#include "errors.h"
#include "protocol/speed_table.h"

#include <QFileInfo>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace ssi {

QString deviceLocation(const QString &name) {
#ifdef Q_OS_UNIX
  if (!name.contains(QLatin1Char('/'))) {
    // A bare name is a device in /dev as everywhere, else a file of the working directory.
    if (const QFileInfo device(QStringLiteral("/dev/") + name); device.exists()) {
      return device.canonicalFilePath();
    }
  }
  // Links are followed to the device itself: every name of one device takes the one lock.
  if (const QFileInfo file(name); file.exists()) {
    return file.canonicalFilePath();
  }
  return name.contains(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
#else
  return name;
#endif
}

QtSerialPort::QtSerialPort() : speed_(br9600) {
  QObject::connect(&port_, &QSerialPort::readyRead, [this] {
    if (onRxChar) {
      onRxChar();
    }
  });
  QObject::connect(&port_, &QSerialPort::errorOccurred,
                   [this](QSerialPort::SerialPortError e) { handleError(e); });
}

QString QtSerialPort::portName() const { return name_; }
void QtSerialPort::setPortName(const QString &name) { name_ = name; }
std::int32_t QtSerialPort::speed() const { return speed_; }

void QtSerialPort::setSpeed(std::int32_t setting) {
  speed_ = setting;
  if (port_.isOpen()) {
    port_.setBaudRate(settingLineRate(setting));
    keepLineSettings();
  }
}

void QtSerialPort::keepLineSettings() {
#ifdef Q_OS_UNIX
  readMinimum_.load(static_cast<int>(port_.handle()));
#endif
}

// poll() reports the port readable only once that many bytes are in, so the loop (and
// QSerialPort's notifier) sleeps through the bursts before.
void QtSerialPort::setReadThreshold(std::int32_t bytes) {
#ifdef Q_OS_UNIX
  const auto wanted = static_cast<std::uint8_t>(std::clamp(bytes, 1, 255));
  if (wanted != readMinimum_.current() && port_.isOpen()) {
    readMinimum_.set(static_cast<int>(port_.handle()), wanted);
  }
#else
  Q_UNUSED(bytes);
#endif
}

void QtSerialPort::receiveWaiting() {
#ifdef Q_OS_UNIX
  if (!port_.isOpen()) {
    return;
  }
  setReadThreshold(1);
  // QSerialPort reads only when its descriptor polls readable; asked to wait with nothing there
  // it would report a time-out error.
  if (driverHoldsBytes()) {
    port_.waitForReadyRead(0);
  }
#endif
}

bool QtSerialPort::holdsUnreadBytes() {
#ifdef Q_OS_UNIX
  return port_.isOpen() && readMinimum_.current() > 1 && driverHoldsBytes();
#else
  return false;
#endif
}

#ifdef Q_OS_UNIX
bool QtSerialPort::driverHoldsBytes() const {
  int waiting = 0;
  return ::ioctl(static_cast<int>(port_.handle()), FIONREAD, &waiting) == 0 && waiting > 0;
}
#endif

QString QtSerialPort::openErrorText(QSerialPort::SerialPortError error) const {
  switch (error) {
  case QSerialPort::DeviceNotFoundError:
    return QStringLiteral("Port %1 not found").arg(name_);
  case QSerialPort::PermissionError: {
    // Qt reports a refused permission and a port held by another program alike; tell them apart.
    const QByteArray path = deviceLocation(name_).toLocal8Bit();
    if (::access(path.constData(), R_OK | W_OK) != 0) {
      return QStringLiteral("Access to port %1 is denied: your user must be in the 'dialout' "
                            "group (sudo usermod -aG dialout $USER, then log in again)")
          .arg(name_);
    }
    return QStringLiteral("Port %1 is busy: another program (a modem manager, say) holds it")
        .arg(name_);
  }
  default:
    return QStringLiteral("Unable to open port %1: %2").arg(name_, port_.errorString());
  }
}

void QtSerialPort::open() {
  port_.setPortName(deviceLocation(name_));
  port_.setBaudRate(settingLineRate(speed_) > 0 ? settingLineRate(speed_) : 9600);
  port_.setDataBits(QSerialPort::Data8);
  port_.setParity(QSerialPort::NoParity);
  port_.setStopBits(QSerialPort::OneStop);
  port_.setFlowControl(QSerialPort::NoFlowControl);
  if (!port_.open(QIODevice::ReadWrite)) {
    const QSerialPort::SerialPortError error = port_.error();
    const QString text = openErrorText(error);
    port_.clearError();
    if (error == QSerialPort::DeviceNotFoundError) {
      throw PortMissing(text.toStdString());
    }
    throw PortError(text.toStdString());
  }
  // Pseudo-terminals refuse the modem lines; the link works without them.
  port_.setDataTerminalReady(true);
  port_.setRequestToSend(false);
  port_.clearError();
  keepLineSettings();
  if (onOpen) {
    onOpen();
  }
}

void QtSerialPort::close() {
  if (port_.isOpen()) {
    port_.close();
  }
  if (onClose) {
    onClose();
  }
}

bool QtSerialPort::isOpen() const { return port_.isOpen(); }

std::int32_t QtSerialPort::bytesAvailable() const {
  return port_.isOpen() ? static_cast<std::int32_t>(port_.bytesAvailable()) : 0;
}

std::int32_t QtSerialPort::read(std::uint8_t *dst, std::int32_t n) {
  if (!port_.isOpen() || n <= 0) {
    return 0;
  }
  return static_cast<std::int32_t>(port_.read(reinterpret_cast<char *>(dst), n));
}

void QtSerialPort::discardInput() {
  if (port_.isOpen()) {
    port_.clear(QSerialPort::Input);
  }
}

void QtSerialPort::write(const std::uint8_t *data, std::int32_t n) {
  if (!port_.isOpen()) {
    throw PortError(QStringLiteral("Port %1 is not open").arg(name_).toStdString());
  }
  // A request is a few bytes that the driver takes whole. Through QSerialPort each one switches
  // its write notifier on and off, and under GLib every switch wakes the loop: six system calls
  // for one write. Written straight to the descriptor when nothing of Qt's is still queued, so the
  // order of bytes holds; whatever the driver does not take (a full buffer, an error) goes
  // through QSerialPort, which reports errors as before.
  std::int32_t done = 0;
#ifdef Q_OS_UNIX
  if (port_.bytesToWrite() == 0) {
    const auto handle = static_cast<int>(port_.handle());
    ssize_t w = 0;
    while (done < n && (w = ::write(handle, data + done, static_cast<std::size_t>(n - done))) > 0) {
      done += static_cast<std::int32_t>(w);
    }
  }
#endif
  if (done == n) {
    return;
  }
  const auto rest = n - done;
  if (port_.write(reinterpret_cast<const char *>(data + done), rest) != rest) {
    throw PortError(
        QStringLiteral("Write to %1 failed: %2").arg(name_, port_.errorString()).toStdString());
  }
  // Out now rather than on the event loop's next pass: a request leaves as soon as it is built.
  port_.flush();
}

void QtSerialPort::handleError(QSerialPort::SerialPortError error) {
  // Only a vanished device closes the link; other errors are reported by the call that met them.
  // A USB converter that is pulled reports a resource error; a pseudo-terminal whose other end
  // closed reports end-of-file as a read error, again on every later read.
  if ((error != QSerialPort::ResourceError && error != QSerialPort::ReadError) || !port_.isOpen()) {
    return;
  }
  const QString text = port_.errorString();
  port_.clearError();
  close();
  if (onLinkLost) {
    onLinkLost(text);
  }
}

} // namespace ssi
