/*
 * Passes serial port calls on to a real port whose kind follows from the scheme of the port name:
 * a local device, or one from the network port maker. The kind is settled in open(), so before the
 * first open there is no port behind this object; name, speed and open mode are kept here and
 * handed over then. The port's events come back through this object's own callbacks.
 */
#include "any_serial_port.h"

#include "errors.h"
#include "protocol/speed_table.h"
#include "qt_serial_port.h"

#include <utility>

namespace ssi {

AnySerialPort::AnySerialPort() : AnySerialPort(makeNetworkSerialPort) {}

AnySerialPort::AnySerialPort(NetworkPortMaker makeNetworkPort)
    : makeNetworkPort_(std::move(makeNetworkPort)), speed_(br9600) {}

void AnySerialPort::setPortName(const QString &name) {
  name_ = name;
  if (port_) {
    port_->setPortName(name);
  }
}

void AnySerialPort::setSpeed(std::int32_t setting) {
  speed_ = setting;
  if (port_) {
    port_->setSpeed(setting);
  }
}

// The client's drop of stale input must reach the port that holds it.
void AnySerialPort::discardInput() {
  if (port_) {
    port_->discardInput();
  }
}

void AnySerialPort::setReadThreshold(std::int32_t bytes) {
  if (port_) {
    port_->setReadThreshold(bytes);
  }
}

void AnySerialPort::receiveWaiting() {
  if (port_) {
    port_->receiveWaiting();
  }
}

bool AnySerialPort::holdsUnreadBytes() { return port_ && port_->holdsUnreadBytes(); }

bool AnySerialPort::speedConfirmed() const { return !port_ || port_->speedConfirmed(); }

// Judged by the name alone, so it answers before a port exists.
bool AnySerialPort::canSetSpeed() const { return portSchemeOf(name_) != PortScheme::Socket; }

void AnySerialPort::choose() {
  const PortScheme scheme = portSchemeOf(name_);
  if (port_ && scheme == scheme_) {
    return;
  }
  std::unique_ptr<SerialPort> next;
  if (scheme == PortScheme::Device) {
    next = std::make_unique<QtSerialPort>();
  } else {
    try {
      next = makeNetworkPort_();
    } catch (const PortError &e) {
      // The port in use stays as it was.
      throw PortError(QStringLiteral("Port %1 cannot be opened: %2")
                          .arg(name_, QString::fromStdString(e.what()))
                          .toStdString());
    }
  }
  // The replaced port lives on until the next swap, so a call still running inside it keeps its
  // object.
  retired_ = std::move(port_);
  port_ = std::move(next);
  scheme_ = scheme;
  port_->setOpenWithoutWaiting(openWithoutWaiting_);
  // Each handler looks up the owner's callback when the event comes, so one set later still takes
  // effect.
  port_->onOpen = [this] {
    if (onOpen) {
      onOpen();
    }
  };
  port_->onClose = [this] {
    if (onClose) {
      onClose();
    }
  };
  port_->onRxChar = [this] {
    if (onRxChar) {
      onRxChar();
    }
  };
  port_->onLinkLost = [this](const QString &reason) {
    if (onLinkLost) {
      onLinkLost(reason);
    }
  };
}

void AnySerialPort::open() {
  // While open, the port is kept whatever the name now says; a new kind takes over at the next
  // open after a close.
  if (!isOpen()) {
    choose();
    port_->setPortName(name_);
    port_->setSpeed(speed_);
  }
  port_->open();
}

void AnySerialPort::setOpenWithoutWaiting(bool on) {
  openWithoutWaiting_ = on;
  if (port_) {
    port_->setOpenWithoutWaiting(on);
  }
}

void AnySerialPort::close() {
  if (port_) {
    port_->close();
  } else if (onClose) {
    // With no port to report the close, it is announced here.
    onClose();
  }
}

bool AnySerialPort::isOpen() const { return port_ && port_->isOpen(); }

std::int32_t AnySerialPort::bytesAvailable() const { return port_ ? port_->bytesAvailable() : 0; }

std::int32_t AnySerialPort::read(std::uint8_t *dst, std::int32_t n) {
  return port_ ? port_->read(dst, n) : 0;
}

void AnySerialPort::write(const std::uint8_t *data, std::int32_t n) {
  // Reading without a port gives 0 bytes, but writing throws, so unsent data is noticed.
  if (!port_) {
    throw PortError(QStringLiteral("Port %1 is not open").arg(name_).toStdString());
  }
  port_->write(data, n);
}

} // namespace ssi
