// An in-memory serial port. What the window writes is recorded and handed to the far end (an
// encoder model or a scripted peer); what the far end sends is queued and delivered as receive
// events when the test pumps, never inside the write that caused it.
#pragma once

#include "platform/serial_port.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace ssi::test {

using Bytes = std::vector<std::uint8_t>;

class FakeSerialPort final : public SerialPort {
public:
  [[nodiscard]] QString portName() const override { return name_; }
  void setPortName(const QString &name) override { name_ = name; }
  [[nodiscard]] std::int32_t speed() const override { return speed_; }
  void setSpeed(std::int32_t setting) override;
  [[nodiscard]] bool canSetSpeed() const override { return !speedFixed; }
  void open() override;
  void close() override;
  [[nodiscard]] bool isOpen() const override { return open_; }
  [[nodiscard]] std::int32_t bytesAvailable() const override;
  std::int32_t read(std::uint8_t *dst, std::int32_t n) override;
  // Counted only: read() already hands over everything injected.
  void discardInput() override { ++discardCalls; }
  // As a tty's driver does: deliver() wakes the owner only once this many bytes are waiting.
  void setReadThreshold(std::int32_t bytes) override;
  void receiveWaiting() override;
  // As the driver answers it: bytes wait that no receive event took yet. Calls that would have
  // asked the driver (threshold above 1) are counted.
  [[nodiscard]] bool holdsUnreadBytes() override;
  void write(const std::uint8_t *data, std::int32_t n) override;

  // Bytes from the far end, delivered by the next deliver().
  void inject(const Bytes &bytes);
  // Raises receive events until fewer bytes than the read threshold are waiting. Returns true if
  // anything was delivered.
  bool deliver();
  // The device vanished: the port closes and reports it.
  void pullCable(const QString &reason = QStringLiteral("device removed"));

  // Test controls and records.
  bool failOpen = false;         // open() throws
  bool openLeavesClosed = false; // open() succeeds but the port does not report itself open
  bool speedFixed = false;       // a far end that cannot be told a speed (socket://)
  std::vector<Bytes> writes;     // every write, one entry each
  std::vector<std::int32_t> speedChanges; // every setSpeed while open
  int openCount = 0;
  int closeCount = 0;
  int readCalls = 0;
  int discardCalls = 0;
  int holdsCalls = 0;                        // calls of holdsUnreadBytes() that asked the driver
  std::vector<std::int32_t> thresholds;      // every change of the read threshold
  std::function<void(const Bytes &)> farEnd; // sees every write

  [[nodiscard]] Bytes allWritten() const;
  void clearWrites() { writes.clear(); }

private:
  QString name_ = QStringLiteral("COM1");
  std::int32_t speed_ = 7; // br9600
  bool open_ = false;
  std::int32_t threshold_ = 1;
  std::deque<std::uint8_t> incoming_;
};

} // namespace ssi::test
