/*
 * Serves registered GET paths, event streams and one WebSocket path on top of QAbstractHttpServer,
 * with one Access rule in front of them. start() checks the listening rule, then binds a TCP
 * server. A request enters at handleRequest(), which answers it through answer() and write(),
 * keeps its socket as a stream subscriber, or returns false so that missingHandler() replies. An
 * accepted upgrade comes back through acceptWebSockets() once the handshake is over. Stream
 * sockets are held as QPointers, since they can be deleted at any time between two sends.
 */
#include "server/http_service.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QWebSocket>

#include <algorithm>

namespace ssi::server {

namespace {

// Milliseconds: each open stream gets a comment every 15 seconds.
constexpr int kKeepAliveMs = 15000;
// A subscriber that reads nothing is dropped before its backlog grows without end.
constexpr qint64 kMaxBacklog = qint64{4} * 1024 * 1024;
// Counted per stream path, not over the whole service.
constexpr qsizetype kMaxSubscribers = 256;

using Headers = QList<QPair<QByteArray, QByteArray>>;

// The same for every answer: the page may run only its own scripts and styles and talk only to
// its own server, and nobody may frame it.
Headers commonHeaders() {
  return {
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
       "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  };
}

// The number goes out unchecked, so a Reply must carry a real HTTP status.
QHttpServerResponder::StatusCode statusCode(int status) {
  return static_cast<QHttpServerResponder::StatusCode>(status);
}

} // namespace

Reply Reply::json(const QJsonObject &object, int status) {
  return Reply{status, "application/json", QJsonDocument(object).toJson(QJsonDocument::Compact),
               {}};
}

Reply Reply::error(int status, const QString &text) {
  return json(QJsonObject{{QStringLiteral("error"), text}}, status);
}

HttpService::HttpService(Access access, QObject *parent)
    : QAbstractHttpServer(parent), access_(std::move(access)) {
  keepAlive_.setInterval(kKeepAliveMs);
  // A line that begins with a colon is a comment in the event-stream format: EventSource raises no
  // event for it. The blank line closes it, so that it cannot run into the next event.
  connect(&keepAlive_, &QTimer::timeout, this, [this] {
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
      for (const auto &socket : it->sockets) {
        if (socket) {
          socket->write(": still here\n\n");
        }
      }
    }
  });
  keepAlive_.start();
}

HttpService::~HttpService() = default;

// A second handler for the same path replaces the first.
void HttpService::get(const QString &path, Handler handler) {
  routes_[path] = std::move(handler);
}

// handleRequest() looks in routes_ first, so a path registered with get() as well never reaches
// this handler.
void HttpService::getLater(const QString &path, LaterHandler handler) {
  laterRoutes_[path] = std::move(handler);
}

// Inserting replaces an entry already at path together with its list of subscribers, so a stream
// is to be declared once, before clients come.
void HttpService::stream(const QString &path, std::function<QByteArray()> hello) {
  streams_.insert(path, Stream{std::move(hello), {}});
}

// Data "a\nb" under the name "x" becomes "event: x", "data: a", "data: b" and a blank line, and
// the browser joins the two again with a newline. Empty data still gives one "data:" line. The
// name is not split, so it must hold no newline.
QByteArray HttpService::event(const QByteArray &name, const QByteArray &data) {
  QByteArray out = "event: " + name + '\n';
  for (const QByteArray &line : data.split('\n')) {
    out += "data: " + line + '\n';
  }
  return out + '\n';
}

// The event is framed once and the same bytes go to every subscriber. A path that was never
// declared as a stream is ignored.
void HttpService::send(const QString &path, const QByteArray &name, const QByteArray &data) {
  const auto it = streams_.find(path);
  if (it == streams_.end()) {
    return;
  }
  const QByteArray framed = event(name, data);
  // The loop below uses the pointers without a check, so those of deleted sockets must go first.
  it->sockets.removeIf([](const QPointer<QTcpSocket> &s) { return s.isNull(); });
  for (const auto &socket : it->sockets) {
    // bytesToWrite() is what still waits in the socket's own buffer. abort() throws that away at
    // once, where a graceful close would first try to write it to a peer that does not read.
    if (socket->bytesToWrite() > kMaxBacklog) {
      socket->abort();
      continue;
    }
    socket->write(framed);
  }
}

int HttpService::subscribers(const QString &path) const {
  const auto it = streams_.find(path);
  if (it == streams_.end()) {
    return 0;
  }
  // A closed socket may not be deleted yet, so a pointer that is still set is not enough: the
  // state is asked too.
  return static_cast<int>(std::count_if(it->sockets.begin(), it->sockets.end(),
                                        [](const QPointer<QTcpSocket> &s) {
                                          return !s.isNull() &&
                                                 s->state() == QAbstractSocket::ConnectedState;
                                        }));
}

// There is one WebSocket path: a later call replaces both path and callback. The signal is
// connected only the first time, or acceptWebSockets() would run more than once per signal.
void HttpService::onWebSocket(const QString &path,
                              std::function<void(std::unique_ptr<QWebSocket>)> accept) {
  webSocketPath_ = path;
  if (!acceptWebSocket_) {
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this,
            &HttpService::acceptWebSockets);
  }
  acceptWebSocket_ = std::move(accept);
}

void HttpService::acceptWebSockets() {
  while (hasPendingWebSocketConnections()) {
    std::unique_ptr<QWebSocket> ws = nextPendingWebSocketConnection();
    if (!ws) {
      continue;
    }
    // Set before the socket is handed over, so the limit holds from the callback's first read.
    ws->setMaxAllowedIncomingMessageSize(kMaxWebSocketMessage);
    ws->setMaxAllowedIncomingFrameSize(kMaxWebSocketMessage);
    const QNetworkRequest &request = ws->request();
    // handleRequest() asked for the token before the handshake; here it is taken again from the
    // request that the finished socket carries.
    QByteArray offered = request.rawHeader("Authorization");
    // "Bearer " is seven characters long. A header of another kind counts as none, and the query
    // is read instead.
    offered = offered.startsWith("Bearer ")
                  ? offered.mid(7).trimmed()
                  : QUrlQuery(request.url())
                        .queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded)
                        .toUtf8();
    if (!access_.allowsToken(offered)) {
      ws->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("no valid token"));
      // Released from the unique_ptr so that the event loop deletes it later, not in the middle of
      // this call right after close().
      ws.release()->deleteLater();
      continue;
    }
    acceptWebSocket_(std::move(ws));
  }
}

bool HttpService::start(const ListenAddress &address, QString &error) {
  // Asked before a socket is made, so a refused address is never listened on, not even briefly.
  if (const QString problem = listenProblem(address.host, access_.needsToken());
      !problem.isEmpty()) {
    error = problem;
    return false;
  }
  auto *server = new QTcpServer(this);
  if (!server->listen(address.host, address.port)) {
    error = QStringLiteral("cannot listen on %1:%2: %3")
                .arg(address.host.toString())
                .arg(address.port)
                .arg(server->errorString());
    delete server;
    return false;
  }
  bind(server);
  // Asked of the server, because address.port is still 0 when the system picked the port.
  port_ = server->serverPort();
  return true;
}

void HttpService::answer(const QHttpServerRequest &request, QTcpSocket *socket,
                         const Reply &reply) {
  QHttpServerResponder responder = makeResponder(request, socket);
  write(responder, request.method() == QHttpServerRequest::Method::Head, reply);
}

void HttpService::write(QHttpServerResponder &responder, bool head, const Reply &reply) {
  responder.writeStatusLine(statusCode(reply.status));
  Headers headers = commonHeaders();
  headers += reply.headers;
  if (!reply.contentType.isEmpty()) {
    headers.emplace_back("Content-Type", reply.contentType);
  }
  // The length is that of the GET body even for HEAD: a body of 120 bytes gives 120 in both cases.
  headers.emplace_back("Content-Length", QByteArray::number(reply.body.size()));
  for (const auto &[key, value] : headers) {
    responder.writeHeader(key, value);
  }
  // HEAD: the headers of GET without its body.
  responder.writeBody(head ? QByteArray() : reply.body);
}

void HttpService::subscribe(const QString &path, const QHttpServerRequest &request,
                            QTcpSocket *socket) {
  // handleRequest() has found the path in streams_; for an unknown one this would add an empty
  // stream.
  Stream &s = streams_[path];
  s.sockets.removeIf([](const QPointer<QTcpSocket> &p) { return p.isNull(); });
  // Dead sockets are removed first so that they take no place. With 256 left, the next page gets
  // the 503.
  if (s.sockets.size() >= kMaxSubscribers) {
    answer(request, socket, Reply::error(503, QStringLiteral("too many open pages")));
    return;
  }
  // The body runs until either side closes: no length, no chunks.
  QHttpServerResponder responder = makeResponder(request, socket);
  responder.writeStatusLine(QHttpServerResponder::StatusCode::Ok);
  Headers headers = commonHeaders();
  headers.emplace_back("Content-Type", "text/event-stream");
  headers.emplace_back("Connection", "close");
  for (const auto &[key, value] : headers) {
    responder.writeHeader(key, value);
  }
  // Written before the socket joins the list, so no event from send() can come ahead of the
  // greeting.
  responder.writeBody(s.hello ? s.hello() : QByteArray(": hello\n\n"));
  s.sockets.append(socket);
}

namespace {

bool isUpgrade(const QHttpServerRequest &request) {
  return request.value("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
}

} // namespace

// The order of the checks decides the answer: upgrade, method, token, then path. A GET without a
// needed token thus gets 401 whether the path exists or not.
bool HttpService::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) {
  const auto method = request.method();
  const QString path = request.url().path();
  if (isUpgrade(request)) {
    // True without an answer hands the socket to the WebSocket handshake; false refuses it,
    // and missingHandler says why.
    return acceptWebSocket_ && path == webSocketPath_ && access_.allows(request);
  }
  if (method != QHttpServerRequest::Method::Get && method != QHttpServerRequest::Method::Head) {
    // Nothing here changes anything: only GET is served.
    Reply r = Reply::error(405, QStringLiteral("only GET is served"));
    r.headers.emplace_back("Allow", "GET, HEAD");
    answer(request, socket, r);
    return true;
  }
  if (!access_.allows(request)) {
    answer(request, socket, Reply::error(401, QStringLiteral("a valid token is needed")));
    return true;
  }
  if (const auto route = routes_.constFind(path); route != routes_.constEnd()) {
    answer(request, socket, (*route)(request));
    return true;
  }
  if (const auto route = laterRoutes_.constFind(path); route != laterRoutes_.constEnd()) {
    // The request lives with its socket: the responder is used only while the socket does.
    auto responder = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
    (*route)(request, [peer = QPointer<QTcpSocket>(socket), responder,
                       head = method == QHttpServerRequest::Method::Head,
                       done = std::make_shared<bool>(false)](const Reply &reply) {
      // The flag is shared because a std::function can be copied, and all copies must agree that
      // the reply has gone out.
      if (*done || peer.isNull() || peer->state() != QAbstractSocket::ConnectedState) {
        return;
      }
      *done = true;
      write(*responder, head, reply);
    });
    return true;
  }
  // HEAD of a stream is not taken here and ends as a 404.
  if (streams_.contains(path) && method == QHttpServerRequest::Method::Get) {
    subscribe(path, request, socket);
    return true;
  }
  return false;
}

void HttpService::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) {
  // An upgrade that had a valid token was refused for its path, or because no WebSocket callback
  // is set, and gets the 404 below.
  if (isUpgrade(request) && !access_.allows(request)) {
    answer(request, socket, Reply::error(401, QStringLiteral("a valid token is needed")));
    return;
  }
  answer(request, socket, Reply::error(404, QStringLiteral("no such page")));
}

} // namespace ssi::server
