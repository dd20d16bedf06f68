#include "network_serial_port.h"

#include "errors.h"
#include "protocol/speed_table.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstring>
#include <utility>

#include <sys/ioctl.h>

namespace ssi {
namespace {

constexpr int kCloseWaitMs = 1000;

QString seconds(int ms) { return QString::number(ms / 1000.0); }

} // namespace

NetworkSerialPort::NetworkSerialPort(int waitMs) : speed_(br9600), waitMs_(waitMs) {
  announce_.setSingleShot(true);
  announce_.setInterval(0);
  QObject::connect(&announce_, &QTimer::timeout, [this] {
    if (open_ && !rx_.empty() && onRxChar) {
      onRxChar();
    }
  });
  QObject::connect(&socket_, &QTcpSocket::connected, [this] {
    if (background_ == Background::Connecting) {
      connectedInBackground(); // a waiting open() goes on by itself
    }
  });
  QObject::connect(&socket_, &QTcpSocket::readyRead, [this] {
    const bool arrived = pump();
    if (!open_) {
      if (background_ == Background::Negotiating) {
        answeredInBackground();
      }
      return; // otherwise open() is waiting for the settings' answers and reads them itself
    }
    if (telnet_ && !session_.error().empty()) {
      lose(QStringLiteral("the serial server at %1: %2")
               .arg(serverName(), QString::fromStdString(session_.error())));
      return;
    }
    if (arrived && onRxChar && !discarding_) {
      onRxChar();
    }
  });
  // Any error of an open connection ends it, as a pulled cable ends a local port. The reason
  // names the server, in words a user can act on.
  QObject::connect(&socket_, &QTcpSocket::errorOccurred, [this](QAbstractSocket::SocketError e) {
    // A time-out is only a wait of ours that ended with nothing to read.
    if (e == QAbstractSocket::SocketTimeoutError) {
      return;
    }
    if (!open_) {
      if (background_ == Background::Connecting || background_ == Background::Negotiating) {
        if (const auto address = parseNetworkAddress(backgroundName_)) {
          backgroundFailure_ = connectErrorText(*address);
        }
        background_ = Background::None; // the next open() says why and starts again
      }
      return;
    }
    lose(e == QAbstractSocket::RemoteHostClosedError
             ? QStringLiteral("the serial server at %1 closed the connection").arg(serverName())
             : QStringLiteral("the connection to the serial server at %1 failed: %2")
                   .arg(serverName(), socket_.errorString()));
  });
  QObject::connect(&socket_, &QTcpSocket::disconnected, [this] {
    if (open_) {
      lose(QStringLiteral("the serial server at %1 closed the connection").arg(serverName()));
    }
  });
}

// The socket goes last and says "disconnected" as it goes, when the names its handlers read
// are gone already: nothing of this port may hear it.
NetworkSerialPort::~NetworkSerialPort() {
  socket_.disconnect();
  announce_.disconnect();
}

QString NetworkSerialPort::serverName() const {
  const auto address = parseNetworkAddress(name_);
  if (!address) {
    return name_;
  }
  const QString host =
      address->host.contains(QLatin1Char(':')) ? '[' + address->host + ']' : address->host;
  return QStringLiteral("%1:%2").arg(host).arg(address->port);
}

void NetworkSerialPort::setSpeed(std::int32_t setting) {
  speed_ = setting;
  const std::int32_t rate = settingLineRate(setting);
  // A setting without a line rate is kept but not sent to the server.
  if (open_ && telnet_ && rate > 0) {
    send(session_.setBaudRate(static_cast<std::uint32_t>(rate)));
  }
}

bool NetworkSerialPort::speedConfirmed() const {
  return !open_ || !telnet_ || session_.speedAnswered();
}

bool NetworkSerialPort::canSetSpeed() const { return portSchemeOf(name_) != PortScheme::Socket; }

void NetworkSerialPort::open() {
  if (open_) {
    throw PortError(QStringLiteral("Port %1 is already open").arg(name_).toStdString());
  }
  lostBecause_.clear();
  const auto address = parseNetworkAddress(name_);
  if (!address) {
    throw PortError(portNameError(name_).toStdString());
  }
  if (withoutWaiting_) {
    takeBackgroundConnection(*address);
  } else {
    background_ = Background::None;
    rx_.clear();
    telnet_ = address->scheme == PortScheme::Rfc2217;
    connectTo(*address);
    if (telnet_) {
      startTelnet(*address);
    }
  }
  open_ = true;
  if (onOpen) {
    onOpen();
  }
  if (!rx_.empty()) {
    // Data that came with the settings' answers is announced from the event loop, as any other.
    announce_.start();
  }
}

void NetworkSerialPort::connectTo(const NetworkAddress &address) {
  socket_.abort();
  socket_.connectToHost(address.host, address.port);
  if (socket_.waitForConnected(waitMs_)) {
    // Requests are a few bytes each: they leave at once rather than wait to be gathered.
    socket_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return;
  }
  const QString text = connectErrorText(address);
  socket_.abort();
  throw PortError(text.toStdString());
}

QString NetworkSerialPort::connectErrorText(const NetworkAddress &address) const {
  switch (socket_.error()) {
  case QAbstractSocket::HostNotFoundError:
    return QStringLiteral("Host %1 not found (port %2)").arg(address.host).arg(address.port);
  case QAbstractSocket::ConnectionRefusedError:
    return QStringLiteral("Host %1 refused the connection on port %2: is the serial server "
                          "running there?")
        .arg(address.host)
        .arg(address.port);
  case QAbstractSocket::SocketTimeoutError:
    return QStringLiteral("Host %1 did not answer on port %2 within %3 s")
        .arg(address.host)
        .arg(address.port)
        .arg(seconds(waitMs_));
  case QAbstractSocket::RemoteHostClosedError:
    return QStringLiteral("Host %1 closed the connection on port %2 before the line settings "
                          "were answered")
        .arg(address.host)
        .arg(address.port);
  default:
    return QStringLiteral("Unable to connect to host %1 on port %2: %3")
        .arg(address.host)
        .arg(address.port)
        .arg(socket_.errorString());
  }
}

QString NetworkSerialPort::negotiationErrorText(const NetworkAddress &address) const {
  return QStringLiteral("Host %1 on port %2: %3")
      .arg(address.host)
      .arg(address.port)
      .arg(QString::fromStdString(session_.error()));
}

void NetworkSerialPort::takeBackgroundConnection(const NetworkAddress &address) {
  const bool sameServer = backgroundName_ == name_;
  if (background_ == Background::Ready && sameServer &&
      socket_.state() == QAbstractSocket::ConnectedState) {
    background_ = Background::None;
    return;
  }
  // A connection still on its way is given its wait; after that, or after it failed, a new one
  // is started (a host that has come back answers a new connection at once, while the old one
  // may still be waiting for its next retry).
  const bool underWay = background_ != Background::None && sameServer &&
                        socket_.state() != QAbstractSocket::UnconnectedState &&
                        backgroundSince_.elapsed() < waitMs_;
  if (underWay) {
    throw PortPending(
        (background_ == Background::Negotiating
             ? QStringLiteral("Host %1 on port %2 has not answered the line settings (RFC 2217) "
                              "yet: is it a telnet(rfc2217) server?")
             : QStringLiteral("Host %1 has not answered on port %2 yet"))
            .arg(address.host)
            .arg(address.port)
            .toStdString());
  }
  // Why the last connection to this server came to nothing, said once as the next one starts.
  QString failed;
  if (sameServer) {
    failed = std::exchange(backgroundFailure_, QString());
    if (failed.isEmpty() && background_ == Background::Negotiating) {
      failed = QStringLiteral("Host %1 on port %2 did not answer the line settings (RFC 2217) "
                              "within %3 s: is it a telnet(rfc2217) server?")
                   .arg(address.host)
                   .arg(address.port)
                   .arg(seconds(waitMs_));
    } else if (failed.isEmpty() && background_ == Background::Connecting) {
      failed = QStringLiteral("Host %1 did not answer on port %2 within %3 s")
                   .arg(address.host)
                   .arg(address.port)
                   .arg(seconds(waitMs_));
    }
  }
  backgroundFailure_.clear();
  socket_.abort();
  rx_.clear();
  telnet_ = address.scheme == PortScheme::Rfc2217;
  backgroundName_ = name_;
  background_ = Background::Connecting;
  backgroundSince_.start();
  socket_.connectToHost(address.host, address.port);
  if (!failed.isEmpty()) {
    throw PortError(failed.toStdString());
  }
  throw PortPending(QStringLiteral("Host %1 has not answered on port %2 yet")
                        .arg(address.host)
                        .arg(address.port)
                        .toStdString());
}

void NetworkSerialPort::connectedInBackground() {
  socket_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
  // A plain socket has no settings to agree on, so it is ready as soon as it is connected.
  if (!telnet_) {
    background_ = Background::Ready;
    return;
  }
  background_ = Background::Negotiating;
  // Telnet state belongs to one connection, so each starts with a fresh session.
  session_ = rfc2217::Session{};
  const std::int32_t rate = settingLineRate(speed_);
  send(session_.start(rate > 0 ? static_cast<std::uint32_t>(rate) : 9600));
}

void NetworkSerialPort::answeredInBackground() {
  if (!session_.error().empty()) {
    // Not a server to use: the next open() says why and starts again.
    if (const auto address = parseNetworkAddress(backgroundName_)) {
      backgroundFailure_ = negotiationErrorText(*address);
    }
    background_ = Background::None;
    socket_.abort();
  } else if (session_.ready()) {
    background_ = Background::Ready;
  }
}

void NetworkSerialPort::startTelnet(const NetworkAddress &address) {
  session_ = rfc2217::Session{};
  const std::int32_t rate = settingLineRate(speed_);
  send(session_.start(rate > 0 ? static_cast<std::uint32_t>(rate) : 9600));
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    pump();
    if (!session_.error().empty()) {
      const QString text = negotiationErrorText(address);
      socket_.abort();
      throw PortError(text.toStdString());
    }
    if (session_.ready()) {
      return;
    }
    if (socket_.state() != QAbstractSocket::ConnectedState) {
      socket_.abort();
      throw PortError(QStringLiteral("Host %1 closed the connection on port %2 before the line "
                                     "settings were answered")
                          .arg(address.host)
                          .arg(address.port)
                          .toStdString());
    }
    const qint64 left = waitMs_ - clock.elapsed();
    if (left <= 0) {
      socket_.abort();
      throw PortError(QStringLiteral("Host %1 on port %2 did not answer the line settings "
                                     "(RFC 2217) within %3 s: is it a telnet(rfc2217) server?")
                          .arg(address.host)
                          .arg(address.port)
                          .arg(seconds(waitMs_))
                          .toStdString());
    }
    // An error or the end of the connection ends the wait early; the next pass tells which.
    socket_.waitForReadyRead(static_cast<int>(left));
  }
}

// Moves what the socket holds into rx_ and tells whether data was added. Bytes that were all
// telnet negotiation give false, so the owner gets no onRxChar with nothing to read.
bool NetworkSerialPort::pump() {
  const qint64 waiting = socket_.bytesAvailable();
  if (waiting <= 0) {
    return false;
  }
  scratch_.resize(static_cast<std::size_t>(waiting));
  const qint64 got = socket_.read(reinterpret_cast<char *>(scratch_.data()), waiting);
  if (got <= 0) {
    return false;
  }
  const std::size_t before = rx_.size();
  if (!telnet_) {
    rx_.insert(rx_.end(), scratch_.begin(), scratch_.begin() + got);
  } else {
    reply_.clear();
    session_.receive(scratch_.data(), static_cast<std::size_t>(got), rx_, reply_);
    // The session's answers leave at once; the server may be waiting for them before it goes on.
    send(reply_);
  }
  return rx_.size() > before;
}

// Does not throw, unlike write(), because it also runs inside socket event handlers.
void NetworkSerialPort::send(const rfc2217::Bytes &bytes) {
  if (bytes.empty()) {
    return;
  }
  // A failed write shows itself as an error of the connection, which ends it.
  socket_.write(reinterpret_cast<const char *>(bytes.data()), static_cast<qint64>(bytes.size()));
  socket_.flush();
}

void NetworkSerialPort::drop() {
  // Cleared before abort(), which can emit disconnected at once; that handler would otherwise
  // report another loss.
  open_ = false;
  socket_.abort();
  rx_.clear();
}

void NetworkSerialPort::lose(const QString &reason) {
  drop();
  lostBecause_ = reason;
  if (onClose) {
    onClose();
  }
  if (onLinkLost) {
    onLinkLost(reason);
  }
}

void NetworkSerialPort::close() {
  lostBecause_.clear();
  if (open_) {
    open_ = false;
    // What was written still leaves; the server then puts its device's settings back.
    socket_.disconnectFromHost();
    if (socket_.state() != QAbstractSocket::UnconnectedState) {
      socket_.waitForDisconnected(std::min(waitMs_, kCloseWaitMs));
    }
    socket_.abort();
    rx_.clear();
  } else if (background_ != Background::None) {
    background_ = Background::None;
    socket_.abort();
    rx_.clear();
  }
  if (onClose) {
    onClose();
  }
}

std::int32_t NetworkSerialPort::bytesAvailable() const {
  return open_ ? static_cast<std::int32_t>(rx_.size()) : 0;
}

std::int32_t NetworkSerialPort::read(std::uint8_t *dst, std::int32_t n) {
  if (!open_ || n <= 0) {
    return 0;
  }
  // Takes what there is, without waiting. With 10 bytes held and 4 asked for, 6 stay in order for
  // the next read.
  const auto count = std::min(static_cast<std::size_t>(n), rx_.size());
  if (count == 0) {
    return 0; // an empty buffer's data() may be null, which memcpy must not see
  }
  std::memcpy(dst, rx_.data(), count);
  rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(count));
  return static_cast<std::int32_t>(count);
}

void NetworkSerialPort::discardInput() {
  if (!open_) {
    return;
  }
  // Qt reads the socket only when the loop next runs: bytes that came before a request (a
  // server's greeting, a late answer) would be read after it, and taken for its answer.
  int waiting = 0;
  if (::ioctl(static_cast<int>(socket_.socketDescriptor()), FIONREAD, &waiting) == 0 &&
      waiting > 0) {
    discarding_ = true;
    socket_.waitForReadyRead(0);
    discarding_ = false;
  }
  pump();
  rx_.clear();
}

void NetworkSerialPort::write(const std::uint8_t *data, std::int32_t n) {
  if (!open_) {
    // A request sent after the server ended the connection says why the port is closed.
    throw PortError(lostBecause_.isEmpty()
                        ? QStringLiteral("Port %1 is not open").arg(name_).toStdString()
                        : lostBecause_.toStdString());
  }
  const char *out = reinterpret_cast<const char *>(data);
  qint64 size = n;
  if (telnet_) {
    tx_.clear();
    rfc2217::appendEscaped(tx_, data, static_cast<std::size_t>(n));
    out = reinterpret_cast<const char *>(tx_.data());
    size = static_cast<qint64>(tx_.size());
  }
  if (socket_.write(out, size) != size) {
    throw PortError(
        QStringLiteral("Write to %1 failed: %2").arg(name_, socket_.errorString()).toStdString());
  }
  socket_.flush();
}

} // namespace ssi
