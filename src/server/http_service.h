// The HTTP side of our servers, on Qt HTTP Server: GET routes that answer a whole reply, streams
// of server-sent events, and WebSocket connections, all behind one Access rule. Every reply
// carries the same safety headers (no inline script, no framing, no sniffing, no caching).
#pragma once

#include "server/access.h"

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class QHttpServerResponder;
class QTcpSocket;
class QWebSocket;

namespace ssi::server {

struct Reply {
  int status = 200;
  QByteArray contentType;
  QByteArray body;
  QList<QPair<QByteArray, QByteArray>> headers; // beyond the common ones

  [[nodiscard]] static Reply json(const QJsonObject &object, int status = 200);
  // A JSON {"error": text} with the status.
  [[nodiscard]] static Reply error(int status, const QString &text);
};

using Handler = std::function<Reply(const QHttpServerRequest &)>;
// Gives the reply once there is one, on the server's thread; the first call only counts, and a
// reply for a peer that has gone goes nowhere.
using Answer = std::function<void(const Reply &)>;
using LaterHandler = std::function<void(const QHttpServerRequest &, Answer)>;

class HttpService final : public QAbstractHttpServer {
  Q_OBJECT
public:
  explicit HttpService(Access access, QObject *parent = nullptr);
  ~HttpService() override;

  // Answers GET (and HEAD) of exactly this path.
  void get(const QString &path, Handler handler);
  // The same for a reply that may come later: other requests are served meanwhile.
  void getLater(const QString &path, LaterHandler handler);
  // A stream of server-sent events at path. hello, when set, gives the first events a new
  // subscriber gets (already framed by event()).
  void stream(const QString &path, std::function<QByteArray()> hello = {});
  // Sends one event to every subscriber of the stream at path.
  void send(const QString &path, const QByteArray &name, const QByteArray &data);
  [[nodiscard]] int subscribers(const QString &path) const;
  // One event, framed: "event: NAME", a "data:" line for each line of data, a blank line.
  [[nodiscard]] static QByteArray event(const QByteArray &name, const QByteArray &data);

  // WebSocket connections at path; an upgrade without the token is refused with 401 before the
  // handshake. Each message is limited in size.
  void onWebSocket(const QString &path, std::function<void(std::unique_ptr<QWebSocket>)> accept);

  // Listens; false with the reason in error. port() is the port it got.
  [[nodiscard]] bool start(const ListenAddress &address, QString &error);
  [[nodiscard]] quint16 port() const { return port_; }

  static constexpr qint64 kMaxWebSocketMessage = qint64{64} * 1024;

protected:
  bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
  void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
  void answer(const QHttpServerRequest &request, QTcpSocket *socket, const Reply &reply);
  static void write(QHttpServerResponder &responder, bool head, const Reply &reply);
  void subscribe(const QString &path, const QHttpServerRequest &request, QTcpSocket *socket);
  void acceptWebSockets();

  Access access_;
  QHash<QString, Handler> routes_;
  QHash<QString, LaterHandler> laterRoutes_;
  struct Stream {
    std::function<QByteArray()> hello;
    QList<QPointer<QTcpSocket>> sockets;
  };
  QHash<QString, Stream> streams_;
  QString webSocketPath_;
  std::function<void(std::unique_ptr<QWebSocket>)> acceptWebSocket_;
  QTimer keepAlive_; // a comment on every stream now and then, so a dead peer is noticed
  quint16 port_ = 0;
};

} // namespace ssi::server
