// The serial port as the window sees it. Its events run on the GUI thread.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>

namespace ssi {

class SerialPort {
public:
  virtual ~SerialPort() = default;

  [[nodiscard]] virtual QString portName() const = 0;
  virtual void setPortName(const QString &name) = 0;
  // One of the 16 speed settings (BaudSetting); takes effect at once on an open port.
  [[nodiscard]] virtual std::int32_t speed() const = 0;
  virtual void setSpeed(std::int32_t setting) = 0;
  // False where the far end cannot be told a speed (a raw TCP connection): a change of speed
  // would leave the encoder and the line at different rates.
  [[nodiscard]] virtual bool canSetSpeed() const { return true; }
  // False while the far end has not yet confirmed the speed last set (a network server that sets
  // its device's line); a port that sets the line itself has at once. A server that sets another
  // speed ends the link, and onLinkLost says what it set.
  [[nodiscard]] virtual bool speedConfirmed() const { return true; }

  // Throws PortError when the port cannot be opened; raises the after-open event on success.
  virtual void open() = 0;
  // From now on open() never waits on a far end that has not answered yet (a network port): it
  // starts connecting and throws PortError at once; a later open() finds the connection made.
  // For an owner that tries again on a timer and shares its loop with others (a production
  // station reopening a lost port). Ports that open at once ignore it.
  virtual void setOpenWithoutWaiting(bool /*on*/) {}
  // Raises the after-close event.
  virtual void close() = 0;
  [[nodiscard]] virtual bool isOpen() const = 0;

  [[nodiscard]] virtual std::int32_t bytesAvailable() const = 0;
  // Moves up to n received bytes into dst; returns how many were moved.
  virtual std::int32_t read(std::uint8_t *dst, std::int32_t n) = 0;
  // Drops what has arrived but cannot be read yet (the driver's input buffer), where the port has
  // one; read() gives the rest.
  virtual void discardInput() {}
  // Raise onRxChar only once `bytes` have arrived (at least 1), where the port can (a local serial
  // port); fewer wait in the driver until more come. A port that cannot wakes for every burst.
  virtual void setReadThreshold(std::int32_t /*bytes*/) {}
  // Raises onRxChar now for whatever the driver holds, fewer bytes than the threshold too, and
  // wakes for every byte from then on: for an owner about to give up waiting.
  virtual void receiveWaiting() {}
  // While a threshold above 1 is set: true when bytes wait in the driver unread (fewer than the
  // threshold never raise onRxChar). One system call then; false at once otherwise.
  [[nodiscard]] virtual bool holdsUnreadBytes() { return false; }
  // Writes the block at once; throws PortError when the port is closed or refuses it.
  virtual void write(const std::uint8_t *data, std::int32_t n) = 0;

  std::function<void()> onOpen;                    // after open
  std::function<void()> onClose;                   // after close
  std::function<void()> onRxChar;                  // bytes are waiting
  std::function<void(const QString &)> onLinkLost; // the device vanished; the port is closed
};

} // namespace ssi
