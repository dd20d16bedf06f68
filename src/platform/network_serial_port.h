// A serial port at the far end of a TCP connection: rfc2217://HOST:PORT (Telnet with the
// COM-PORT-OPTION, as ser2net serves a device) or socket://HOST:PORT (raw bytes, no settings).
#pragma once

#include "port_scheme.h"
#include "rfc2217_session.h"
#include "serial_port.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>

#include <optional>

namespace ssi {

class NetworkSerialPort final : public SerialPort {
public:
  // open() gives up after waitMs for the connection and as long again for the server's answers
  // to the line settings. The wait blocks the thread: open() is synchronous for every port,
  // unless it is told to open without waiting; then a connection that has not come within
  // waitMs is started again.
  explicit NetworkSerialPort(int waitMs = 3000);
  ~NetworkSerialPort() override;
  NetworkSerialPort(const NetworkSerialPort &) = delete;
  NetworkSerialPort &operator=(const NetworkSerialPort &) = delete;

  [[nodiscard]] QString portName() const override { return name_; }
  void setPortName(const QString &name) override { name_ = name; }
  [[nodiscard]] std::int32_t speed() const override { return speed_; }
  void setSpeed(std::int32_t setting) override;
  [[nodiscard]] bool canSetSpeed() const override;
  [[nodiscard]] bool speedConfirmed() const override;
  void open() override;
  void setOpenWithoutWaiting(bool on) override { withoutWaiting_ = on; }
  void close() override;
  [[nodiscard]] bool isOpen() const override { return open_; }
  [[nodiscard]] std::int32_t bytesAvailable() const override;
  std::int32_t read(std::uint8_t *dst, std::int32_t n) override;
  // Drops what has come, what the system holds for the socket included; Telnet commands among
  // it are still obeyed.
  void discardInput() override;
  void write(const std::uint8_t *data, std::int32_t n) override;

private:
  void connectTo(const NetworkAddress &address);
  // Throws PortError until the connection made in the background is ready.
  void takeBackgroundConnection(const NetworkAddress &address);
  void connectedInBackground();
  void answeredInBackground();
  void startTelnet(const NetworkAddress &address);
  // Why the connection failed, or the server's answers to the line settings did, in words that
  // name the host and port.
  [[nodiscard]] QString connectErrorText(const NetworkAddress &address) const;
  [[nodiscard]] QString negotiationErrorText(const NetworkAddress &address) const;
  // Moves what the socket holds into the receive buffer; true when data arrived.
  bool pump();
  void send(const rfc2217::Bytes &bytes);
  void drop();
  void lose(const QString &reason);
  // HOST:PORT of the port's name, the host in brackets where it holds colons.
  [[nodiscard]] QString serverName() const;

  QTcpSocket socket_;
  QTimer announce_; // single shot, 0 ms: data that came with open() is announced from the loop
  QString name_;
  std::int32_t speed_;
  int waitMs_;
  bool open_ = false;
  bool telnet_ = false;
  QString lostBecause_;      // why the connection ended, until the next open()
  bool discarding_ = false; // bytes read only to be dropped are announced to nobody
  // Opening without waiting: where the connection made in the background has got to.
  enum class Background : std::uint8_t { None, Connecting, Negotiating, Ready };
  bool withoutWaiting_ = false;
  Background background_ = Background::None;
  QElapsedTimer backgroundSince_;
  QString backgroundName_; // the port name it was started for
  QString backgroundFailure_; // why the last one failed, until the next open() says it
  rfc2217::Session session_;
  rfc2217::Bytes rx_;
  rfc2217::Bytes scratch_;
  rfc2217::Bytes reply_;
  rfc2217::Bytes tx_;
};

} // namespace ssi
