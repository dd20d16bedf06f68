// A plain HTTP client for the server tests: raw bytes out, the answer parsed, while the event
// loop (and so the server in the same thread) runs.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTest>

#include <functional>

namespace ssi::test {

// Runs the event loop until done() or the time is up; what done() says at the end.
inline bool waitFor(const std::function<bool()> &done, int ms = 5000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) {
      return done();
    }
    QTest::qWait(5);
  }
  return true;
}

struct HttpAnswer {
  int status = 0; // 0: no answer
  QByteArray head;
  QByteArray body;

  [[nodiscard]] QByteArray header(const QByteArray &name) const {
    for (const QByteArray &line : head.split('\n')) {
      const auto colon = line.indexOf(':');
      if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower()) {
        return line.mid(colon + 1).trimmed();
      }
    }
    return {};
  }
  [[nodiscard]] QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// Sends the bytes and reads one answer (to its Content-Length, or until the server closes).
inline HttpAnswer exchange(quint16 port, const QByteArray &request) {
  QTcpSocket socket;
  QByteArray got;
  QObject::connect(&socket, &QTcpSocket::readyRead, [&] { got += socket.readAll(); });
  QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write(request); });
  socket.connectToHost(QStringLiteral("127.0.0.1"), port);
  const auto complete = [&] {
    const auto end = got.indexOf("\r\n\r\n");
    if (end < 0) {
      return false;
    }
    HttpAnswer a;
    a.head = got.left(end);
    const QByteArray length = a.header("Content-Length");
    return !length.isEmpty() && got.size() - end - 4 >= length.toLongLong();
  };
  (void)waitFor([&] { return complete() || socket.state() == QAbstractSocket::UnconnectedState; });
  HttpAnswer a;
  const auto end = got.indexOf("\r\n\r\n");
  if (end < 0) {
    return a;
  }
  a.head = got.left(end);
  a.body = got.mid(end + 4);
  const QList<QByteArray> status = a.head.split('\n').value(0).split(' ');
  a.status = status.value(1).toInt();
  return a;
}

inline HttpAnswer get(quint16 port, const QByteArray &target, const QByteArray &headers = {}) {
  return exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
}

// A subscriber of a server-sent event stream: what it has read so far.
class EventReader {
public:
  EventReader(quint16 port, const QByteArray &target) {
    QObject::connect(&socket_, &QTcpSocket::readyRead, [this] { got += socket_.readAll(); });
    QObject::connect(&socket_, &QTcpSocket::connected, [this, target] {
      socket_.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
    });
    socket_.connectToHost(QStringLiteral("127.0.0.1"), port);
  }
  QByteArray got;

private:
  QTcpSocket socket_;
};

} // namespace ssi::test
