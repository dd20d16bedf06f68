// The network port against a TCP server in the test: names, connection errors, raw bytes and a
// lost connection. The RFC 2217 side runs against ser2net in the integration tests.
#include "platform/any_serial_port.h"
#include "platform/errors.h"
#include "platform/network_serial_port.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace ssi;

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(NetworkAddress, UrlFormsAndWhatIsNotOne) {
  struct Row {
    const char *name;
    bool valid;
    PortScheme scheme;
    const char *host;
    quint16 port;
  };
  const Row rows[] = {
      {"rfc2217://127.0.0.1:2000", true, PortScheme::Rfc2217, "127.0.0.1", 2000},
      {"RFC2217://bench-3.example:7001/", true, PortScheme::Rfc2217, "bench-3.example", 7001},
      {"socket://[::1]:4000", true, PortScheme::Socket, "::1", 4000},
      {"rfc2217://host", false, PortScheme::Rfc2217, "", 0},
      {"rfc2217://:2000", false, PortScheme::Rfc2217, "", 0},
      {"socket://host:0", false, PortScheme::Socket, "", 0},
      {"socket://host:70000", false, PortScheme::Socket, "", 0},
      {"rfc2217://host:2000/ttyS0", false, PortScheme::Rfc2217, "", 0},
      {"rfc2217://host:2000?logging=debug", false, PortScheme::Rfc2217, "", 0},
      {"/dev/ttyUSB0", false, PortScheme::Device, "", 0},
      {"COM1", false, PortScheme::Device, "", 0},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(portSchemeOf(row.name), row.scheme) << row.name;
    const auto address = parseNetworkAddress(row.name);
    ASSERT_EQ(address.has_value(), row.valid) << row.name;
    if (address) {
      EXPECT_EQ(address->scheme, row.scheme) << row.name;
      EXPECT_EQ(address->host, row.host) << row.name;
      EXPECT_EQ(address->port, row.port) << row.name;
    }
  }
}

TEST(NetworkSerialPort, OnlyARawSocketCannotBeToldASpeed) {
  for (const auto &[name, can] :
       {std::pair{"socket://h:1", false}, {"rfc2217://h:1", true}, {"/dev/ttyUSB0", true}}) {
    AnySerialPort any;
    any.setPortName(QString::fromLatin1(name));
    EXPECT_EQ(any.canSetSpeed(), can) << name;
  }
}

QString openError(SerialPort &port, const QString &name) {
  port.setPortName(name);
  try {
    port.open();
  } catch (const PortError &e) {
    EXPECT_FALSE(port.isOpen());
    return QString::fromStdString(e.what());
  }
  return QStringLiteral("(opened)");
}

quint16 freePort() {
  QTcpServer server;
  EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
  return server.serverPort(); // closed again when the server goes
}

TEST(NetworkSerialPort, OpenErrorsNameTheHostAndPort) {
  const quint16 closed = freePort();
  NetworkSerialPort port(300);
  const QString refused = openError(port, QStringLiteral("rfc2217://127.0.0.1:%1").arg(closed));
  EXPECT_TRUE(refused.contains("127.0.0.1") && refused.contains(QString::number(closed)) &&
              refused.contains("refused"))
      << refused.toStdString();

  const QString unknown = openError(port, QStringLiteral("socket://no-such-host.invalid:2000"));
  EXPECT_TRUE(unknown.contains("no-such-host.invalid") && unknown.contains("not found"))
      << unknown.toStdString();

  const QString malformed = openError(port, QStringLiteral("rfc2217://127.0.0.1"));
  EXPECT_TRUE(malformed.contains("rfc2217://HOST:PORT")) << malformed.toStdString();
}

// A host that never answers the connection: a listener whose queue is full drops the request,
// as a host behind a silent firewall does.
class SilentHost {
public:
  SilentHost() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
      return;
    }
    port = ntohs(address.sin_port);
    // Fill the queue that nobody accepts from.
    for (int i = 0; i < 2; ++i) {
      fillers_.push_back(std::make_unique<QTcpSocket>());
      fillers_.back()->connectToHost(QHostAddress::LocalHost, port);
      fillers_.back()->waitForConnected(200);
    }
  }
  ~SilentHost() {
    if (listener_ >= 0) {
      ::close(listener_);
    }
  }
  SilentHost(const SilentHost &) = delete;
  SilentHost &operator=(const SilentHost &) = delete;

  quint16 port = 0; // 0 when it could not be set up

private:
  int listener_;
  std::vector<std::unique_ptr<QTcpSocket>> fillers_;
};

// The port gives up after its wait.
TEST(NetworkSerialPort, HostThatNeverAnswersIsGivenUp) {
  const SilentHost host;
  ASSERT_NE(host.port, 0);
  NetworkSerialPort waiting(300);
  const QString error = openError(waiting, QStringLiteral("socket://127.0.0.1:%1").arg(host.port));
  EXPECT_TRUE(error.contains("did not answer on port") && error.contains("0.3 s"))
      << error.toStdString();
}

// A server that takes the connection but never speaks Telnet is given up after the wait.
TEST(NetworkSerialPort, SilentServerIsGivenUp) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  NetworkSerialPort port(200);
  const QString error =
      openError(port, QStringLiteral("rfc2217://127.0.0.1:%1").arg(server.serverPort()));
  EXPECT_TRUE(error.contains("did not answer the line settings")) << error.toStdString();
}

// Raw bytes pass both ways as they are (no Telnet escape); the server's end of the connection
// is a lost link: closed first, then reported once.
TEST(NetworkSerialPort, RawSocketCarriesBytesAndLosesTheLinkWithTheServer) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  NetworkSerialPort port;
  std::vector<QString> events;
  port.onOpen = [&] { events.push_back(QStringLiteral("open")); };
  port.onClose = [&] { events.push_back(QStringLiteral("close")); };
  port.onRxChar = [&] { events.push_back(QStringLiteral("rx")); };
  port.onLinkLost = [&](const QString &why) { events.push_back(QStringLiteral("lost: ") + why); };
  port.setPortName(QStringLiteral("socket://127.0.0.1:%1").arg(server.serverPort()));
  port.open();
  ASSERT_TRUE(port.isOpen());
  ASSERT_TRUE(server.waitForNewConnection(2000));
  std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());

  const Bytes out = {'g', 0xFF, 0x0D, 0x0A};
  port.write(out.data(), static_cast<std::int32_t>(out.size()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return peer->bytesAvailable() >= 4; }, 2000));
  EXPECT_EQ(peer->readAll(), QByteArray("g\xFF\r\n", 4));

  peer->write(QByteArray("\xFF\xFF"
                         "A",
                         3));
  ASSERT_TRUE(QTest::qWaitFor([&] { return port.bytesAvailable() == 3; }, 2000));
  Bytes in(8);
  ASSERT_EQ(port.read(in.data(), 8), 3);
  in.resize(3);
  EXPECT_EQ(in, (Bytes{0xFF, 0xFF, 'A'}));

  peer->close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !port.isOpen(); }, 2000));
  QCoreApplication::processEvents(); // a second report would come from what is still queued
  ASSERT_GE(events.size(), 4U);
  EXPECT_EQ(events[0], "open");
  EXPECT_EQ(events[1], "rx");
  EXPECT_EQ(events[events.size() - 2], "close");
  EXPECT_TRUE(events.back().startsWith("lost: ") && events.back().contains("127.0.0.1"))
      << events.back().toStdString();
  EXPECT_EQ(std::count(events.begin(), events.end(), QStringLiteral("close")), 1);
  EXPECT_THROW(port.write(out.data(), 1), PortError);
}

// What a server sent before a request is dropped with the input, though the loop has not read it
// from the socket yet; only what comes after is read.
TEST(NetworkSerialPort, DiscardDropsWhatTheServerSentBeforeTheLoopReadIt) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  NetworkSerialPort port;
  int announced = 0;
  port.onRxChar = [&] { ++announced; };
  port.setPortName(QStringLiteral("socket://127.0.0.1:%1").arg(server.serverPort()));
  port.open();
  ASSERT_TRUE(server.waitForNewConnection(2000));
  std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
  // On the loopback address a flushed write is in the port's socket when flush() returns.
  peer->write(QByteArray("G\x05\x02\x00\r\n", 6));
  ASSERT_TRUE(peer->flush());
  port.discardInput();
  EXPECT_EQ(port.bytesAvailable(), 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(port.bytesAvailable(), 0) << "the greeting came in after the discard";
  EXPECT_EQ(announced, 0);
  EXPECT_TRUE(port.isOpen());

  peer->write("B");
  ASSERT_TRUE(QTest::qWaitFor([&] { return port.bytesAvailable() == 1; }, 2000));
  std::uint8_t byte = 0;
  ASSERT_EQ(port.read(&byte, 1), 1);
  EXPECT_EQ(byte, 'B');
  port.discardInput(); // nothing waiting: the connection stays as it is
  QCoreApplication::processEvents();
  EXPECT_TRUE(port.isOpen());
}

// Told to open without waiting, the port connects in the background: each open() returns at
// once, with an error until the connection is there, and a host that never answers holds
// nobody up however long the port would wait for it.
TEST(NetworkSerialPort, OpenWithoutWaitingConnectsInTheBackground) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  NetworkSerialPort port;
  int opened = 0;
  port.onOpen = [&] { ++opened; };
  port.setOpenWithoutWaiting(true);
  port.setPortName(QStringLiteral("socket://127.0.0.1:%1").arg(server.serverPort()));
  EXPECT_THROW(port.open(), PortError) << "the connection cannot have been made yet";
  EXPECT_FALSE(port.isOpen());
  const auto opens = [&port] {
    try {
      port.open();
      return true;
    } catch (const PortError &) {
      return false;
    }
  };
  ASSERT_TRUE(QTest::qWaitFor(opens, 2000));
  EXPECT_EQ(opened, 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.hasPendingConnections(); }, 2000));
  std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
  peer->write("A");
  ASSERT_TRUE(QTest::qWaitFor([&] { return port.bytesAvailable() == 1; }, 2000));
  port.close();
  EXPECT_FALSE(server.hasPendingConnections()) << "one connection, taken when it was ready";

  // A waiting open() would give up on this host only after the port's minute.
  const SilentHost host;
  ASSERT_NE(host.port, 0);
  NetworkSerialPort silent(60000);
  silent.setOpenWithoutWaiting(true);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(openError(silent, QStringLiteral("rfc2217://127.0.0.1:%1").arg(host.port)),
              QStringLiteral("Host 127.0.0.1 has not answered on port %1 yet").arg(host.port));
    QCoreApplication::processEvents();
  }
}

// Opening without waiting tells a connection on its way from one that failed: the first is
// pending (the server has not answered yet, or not the line settings), the second says why.
TEST(NetworkSerialPort, OpenWithoutWaitingSaysWhereTheConnectionGotTo) {
  const auto attempt = [](SerialPort &port) -> std::pair<bool, QString> {
    try {
      port.open();
    } catch (const PortPending &e) {
      return {true, QString::fromStdString(e.what())};
    } catch (const PortError &e) {
      return {false, QString::fromStdString(e.what())};
    }
    return {false, QStringLiteral("(opened)")};
  };
  QTcpServer silent; // takes the connection, never speaks Telnet
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  NetworkSerialPort port(60000);
  port.setOpenWithoutWaiting(true);
  port.setPortName(QStringLiteral("rfc2217://127.0.0.1:%1").arg(silent.serverPort()));
  const auto first = attempt(port);
  EXPECT_TRUE(first.first) << first.second.toStdString();
  std::pair<bool, QString> negotiating;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (negotiating = attempt(port)).second.contains("line settings"); }, 2000));
  EXPECT_TRUE(negotiating.first);
  EXPECT_TRUE(negotiating.second.contains("has not answered the line settings (RFC 2217) yet"))
      << negotiating.second.toStdString();

  const quint16 closed = freePort();
  port.setPortName(QStringLiteral("socket://127.0.0.1:%1").arg(closed));
  EXPECT_TRUE(attempt(port).first);
  // The next attempt after the refusal starts again and says why the one before came to nothing.
  std::pair<bool, QString> refused;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !(refused = attempt(port)).first; }, 2000));
  EXPECT_TRUE(refused.second.contains("refused the connection")) << refused.second.toStdString();
  EXPECT_FALSE(port.isOpen());
}

} // namespace
