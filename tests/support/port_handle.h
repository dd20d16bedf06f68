// A serial port that forwards to a FakeSerialPort the test owns.
#pragma once

#include "support/fake_serial_port.h"

#include <functional>

namespace ssi::test {

// What the program holds: it forwards to a fake port that the test owns, so the port and its far
// end outlive the program that closes and destroys it.
class PortHandle final : public SerialPort {
public:
  explicit PortHandle(FakeSerialPort &port) : p_(port) {
    p_.onOpen = [this] { raise(onOpen); };
    p_.onClose = [this] { raise(onClose); };
    p_.onRxChar = [this] { raise(onRxChar); };
    p_.onLinkLost = [this](const QString &why) {
      if (onLinkLost) {
        onLinkLost(why);
      }
    };
  }
  ~PortHandle() override {
    p_.onOpen = p_.onClose = p_.onRxChar = nullptr;
    p_.onLinkLost = nullptr;
  }
  [[nodiscard]] QString portName() const override { return p_.portName(); }
  void setPortName(const QString &name) override { p_.setPortName(name); }
  [[nodiscard]] std::int32_t speed() const override { return p_.speed(); }
  void setSpeed(std::int32_t setting) override { p_.setSpeed(setting); }
  void open() override { p_.open(); }
  void close() override { p_.close(); }
  [[nodiscard]] bool isOpen() const override { return p_.isOpen(); }
  [[nodiscard]] std::int32_t bytesAvailable() const override { return p_.bytesAvailable(); }
  std::int32_t read(std::uint8_t *dst, std::int32_t n) override { return p_.read(dst, n); }
  void discardInput() override { p_.discardInput(); }
  void setReadThreshold(std::int32_t bytes) override { p_.setReadThreshold(bytes); }
  void receiveWaiting() override { p_.receiveWaiting(); }
  [[nodiscard]] bool holdsUnreadBytes() override { return p_.holdsUnreadBytes(); }
  void write(const std::uint8_t *data, std::int32_t n) override { p_.write(data, n); }

private:
  static void raise(const std::function<void()> &event) {
    if (event) {
      event();
    }
  }
  FakeSerialPort &p_;
};

} // namespace ssi::test
