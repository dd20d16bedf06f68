#include "fake_serial_port.h"

#include "platform/errors.h"

#include <algorithm>

namespace ssi::test {

void FakeSerialPort::setSpeed(std::int32_t setting) {
  speed_ = setting;
  if (open_) {
    speedChanges.push_back(setting);
  }
}

void FakeSerialPort::open() {
  if (failOpen) {
    throw PortError(QStringLiteral("Unable to open port %1").arg(name_).toStdString());
  }
  ++openCount;
  open_ = !openLeavesClosed;
  threshold_ = 1; // a port opens waking for every byte
  if (onOpen) {
    onOpen();
  }
}

void FakeSerialPort::close() {
  ++closeCount;
  open_ = false;
  incoming_.clear(); // a closed port keeps nothing of what it received
  if (onClose) {
    onClose();
  }
}

std::int32_t FakeSerialPort::bytesAvailable() const {
  return static_cast<std::int32_t>(incoming_.size());
}

std::int32_t FakeSerialPort::read(std::uint8_t *dst, std::int32_t n) {
  ++readCalls;
  std::int32_t moved = 0;
  while (moved < n && !incoming_.empty()) {
    dst[moved++] = incoming_.front();
    incoming_.pop_front();
  }
  return moved;
}

void FakeSerialPort::write(const std::uint8_t *data, std::int32_t n) {
  if (!open_) {
    throw PortError(QStringLiteral("Port %1 is not open").arg(name_).toStdString());
  }
  Bytes bytes(data, data + n);
  writes.push_back(bytes);
  if (farEnd) {
    farEnd(bytes);
  }
}

void FakeSerialPort::inject(const Bytes &bytes) {
  if (!open_) {
    return; // nobody listens on a closed port
  }
  incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
}

void FakeSerialPort::setReadThreshold(std::int32_t bytes) {
  const std::int32_t wanted = std::max<std::int32_t>(bytes, 1);
  if (open_ && wanted != threshold_) {
    threshold_ = wanted;
    thresholds.push_back(wanted);
  }
}

void FakeSerialPort::receiveWaiting() {
  setReadThreshold(1);
  if (open_ && !incoming_.empty() && onRxChar) {
    onRxChar();
  }
}

bool FakeSerialPort::holdsUnreadBytes() {
  if (!open_ || threshold_ <= 1) {
    return false;
  }
  ++holdsCalls;
  return !incoming_.empty();
}

bool FakeSerialPort::deliver() {
  bool any = false;
  // The threshold is at least 1, so nothing is delivered from an empty queue.
  while (open_ && static_cast<std::int32_t>(incoming_.size()) >= threshold_ && onRxChar) {
    any = true;
    const auto before = incoming_.size();
    onRxChar();
    if (incoming_.size() == before) {
      break; // the window did not read (e.g. it is inside a receive event already)
    }
  }
  return any;
}

void FakeSerialPort::pullCable(const QString &reason) {
  incoming_.clear();
  if (!open_) {
    return;
  }
  close();
  if (onLinkLost) {
    onLinkLost(reason);
  }
}

Bytes FakeSerialPort::allWritten() const {
  Bytes all;
  for (const auto &w : writes) {
    all.insert(all.end(), w.begin(), w.end());
  }
  return all;
}

} // namespace ssi::test
