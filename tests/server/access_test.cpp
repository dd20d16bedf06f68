// The listening rule, the token file and the HTTP service in front of every route: tokens,
// methods, and requests that are no HTTP at all.
#include "http_client.h"
#include "server/access.h"
#include "server/http_service.h"

#include <QFile>
#include <QTemporaryDir>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <memory>

namespace ssi::test {
namespace {

using server::Access;
using server::HttpService;
using server::Reply;
using server::TokenFile;

// Has 26 characters, long enough for TokenFile::load, which refuses "short" below. It holds only
// letters, digits and hyphens, so the tests can put it into a query without percent-encoding.
constexpr const char *kToken = "k3y-of-the-line-0123456789";

TEST(Access, ComparesTokensWholly) {
  EXPECT_TRUE(server::constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(server::constantTimeEquals("abc", "abd"));
  // A prefix must fail in both directions: a comparison that stopped at the end of the shorter
  // text would take "ab" for "abc", and the empty text for "a".
  EXPECT_FALSE(server::constantTimeEquals("abc", "ab"));
  EXPECT_FALSE(server::constantTimeEquals("abc", "abcd"));
  EXPECT_FALSE(server::constantTimeEquals("", "a"));
}

TEST(Access, ParsesListenAddresses) {
  struct Case {
    const char *text;
    bool ok;
    const char *host;
    quint16 port;
  };
  for (const Case &c : {Case{"127.0.0.1:8080", true, "127.0.0.1", 8080},
                        Case{"localhost:0", true, "127.0.0.1", 0},
                        Case{"[::1]:9000", true, "::1", 9000}, Case{"0.0.0.0:80", true, "0.0.0.0", 80},
                        Case{"8080", false, "", 0}, Case{"127.0.0.1:65536", false, "", 0},
                        Case{"127.0.0.1:http", false, "", 0},
                        Case{"line.example.org:80", false, "", 0}}) {
    QString error;
    const auto a = server::parseListenAddress(QString::fromLatin1(c.text), error);
    // Fatal on purpose: the branch below dereferences the result, which must hold a value whenever
    // c.ok is true.
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a->host, QHostAddress(QString::fromLatin1(c.host))) << c.text;
      EXPECT_EQ(a->port, c.port) << c.text;
    } else {
      EXPECT_FALSE(error.isEmpty()) << c.text;
    }
  }
}

TEST(Access, OtherAddressesThanLoopbackNeedAToken) {
  EXPECT_TRUE(server::listenProblem(QHostAddress::LocalHost, false).isEmpty());
  EXPECT_TRUE(server::listenProblem(QHostAddress::LocalHostIPv6, false).isEmpty());
  EXPECT_TRUE(server::listenProblem(QHostAddress(QStringLiteral("127.0.0.2")), false).isEmpty());
  EXPECT_FALSE(server::listenProblem(QHostAddress::Any, false).isEmpty());
  EXPECT_FALSE(server::listenProblem(QHostAddress(QStringLiteral("192.168.1.5")), false).isEmpty());
  EXPECT_TRUE(server::listenProblem(QHostAddress::Any, true).isEmpty());
  // The service keeps the rule itself, whoever builds it.
  HttpService open{Access()};
  QString error;
  // Access() carries no token, so start itself must fail. The message has to name the option that
  // would lift the refusal.
  EXPECT_FALSE(open.start({QHostAddress::Any, 0}, error));
  EXPECT_NE(error.indexOf(QStringLiteral("--token-file")), -1) << error.toStdString();
}

class TokenFiles : public ::testing::Test {
protected:
  QString write(const QByteArray &text, QFileDevice::Permissions permissions) {
    QString path = dir_.filePath(QStringLiteral("token"));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.close();
    // Set explicitly, because the mode a new file gets on creation depends on the umask of the
    // process.
    EXPECT_TRUE(QFile::setPermissions(path, permissions));
    return path;
  }
  QTemporaryDir dir_;
};

TEST_F(TokenFiles, TakesTheFirstLineOfAPrivateFile) {
  QString error;
  const auto token = TokenFile::load(
      write(QByteArray("  ") + kToken + "\nsecond line\n", QFileDevice::ReadOwner | QFileDevice::WriteOwner),
      error);
  ASSERT_TRUE(token) << error.toStdString();
  // The file's first line has two spaces in front and a newline behind. Matching the bare token
  // shows that neither became part of it.
  EXPECT_TRUE(token->matches(kToken));
  EXPECT_FALSE(token->matches(QByteArray(kToken) + "x"));
  EXPECT_FALSE(token->matches("second line"));
}

TEST_F(TokenFiles, RefusesWhatOthersMayReadAShortTokenAndNoFile) {
  QString error;
  // The token is a good one, so only the read permission for others can cause this refusal, and
  // the message must tell how to mend the mode.
  EXPECT_FALSE(TokenFile::load(write(kToken, QFileDevice::ReadOwner | QFileDevice::ReadOther), error));
  EXPECT_NE(error.indexOf(QStringLiteral("chmod 600")), -1) << error.toStdString();
  EXPECT_FALSE(TokenFile::load(write("short", QFileDevice::ReadOwner), error));
  EXPECT_NE(error.indexOf(QStringLiteral("shorter")), -1) << error.toStdString();
  EXPECT_FALSE(TokenFile::load(dir_.filePath(QStringLiteral("none")), error));
}

// A service with one route and a token.
class Service : public TokenFiles {
protected:
  // Runs before each test: the token goes through a real file, the route is registered before the
  // service starts, and port 0 lets the system choose a free port, which the tests read from
  // port(). A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    QString error;
    auto token = TokenFile::load(write(kToken, QFileDevice::ReadOwner), error);
    ASSERT_TRUE(token) << error.toStdString();
    http_ = std::make_unique<HttpService>(Access(std::move(token)));
    http_->get(QStringLiteral("/hello"), [](const auto &) {
      return Reply{200, "text/plain", "hello", {}};
    });
    ASSERT_TRUE(http_->start({QHostAddress::LocalHost, 0}, error)) << error.toStdString();
  }
  std::unique_ptr<HttpService> http_;
};

TEST_F(Service, AnswersOnlyTheRightToken) {
  const quint16 port = http_->port();
  EXPECT_EQ(get(port, "/hello").status, 401);
  EXPECT_EQ(get(port, "/hello?token=wrong-token-0123456789").status, 401);
  EXPECT_EQ(get(port, "/hello", "Authorization: Bearer nope\r\n").status, 401);
  const HttpAnswer byQuery = get(port, QByteArray("/hello?token=") + kToken);
  EXPECT_EQ(byQuery.status, 200);
  EXPECT_EQ(byQuery.body, "hello");
  // The header serves as well as the query; either one alone is enough.
  EXPECT_EQ(get(port, "/hello", QByteArray("Authorization: Bearer ") + kToken + "\r\n").status, 200);
  // Every answer, refusals too, forbids inline script and framing.
  EXPECT_NE(get(port, "/hello").header("Content-Security-Policy").indexOf("script-src 'self'"), -1);
}

TEST_F(Service, ChangesNothingAndSurvivesWhatIsNoRequest) {
  const quint16 port = http_->port();
  // The right token goes along with every method, so the 405 below is about the method and cannot
  // be a 401 in disguise.
  const QByteArray auth = QByteArray("Authorization: Bearer ") + kToken + "\r\n";
  for (const char *method : {"POST", "PUT", "DELETE", "PATCH"}) {
    const HttpAnswer a = exchange(port, QByteArray(method) + " /hello HTTP/1.1\r\nHost: x\r\n" +
                                            auth + "Content-Length: 2\r\n\r\n{}");
    EXPECT_EQ(a.status, 405) << method;
  }
  EXPECT_EQ(get(port, "/nowhere", auth).status, 404);
  // The first entry gives its length because it begins with a zero byte, where a plain C string
  // would end. The others break the request line, the version, the escapes, the size of target or
  // headers, or ask for an upgrade on a plain route.
  const QByteArray hostile[] = {
      QByteArray("\x00\x01\x02\xff garbage\r\n\r\n", 15),
      "GET\r\n\r\n",
      "GET /hello HTTP/9.9\r\n\r\n",
      "GET /hello?token=%ZZ%00 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /" + QByteArray(200000, 'a') + " HTTP/1.1\r\n\r\n",
      "GET /hello HTTP/1.1\r\n" + QByteArray(100000, 'h') + "\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
  };
  for (const QByteArray &request : hostile) {
    (void)exchange(port, request);
  }
  // The answers to the broken requests are left open, even status 0 for none. What counts is that
  // the service, running in this same process, still answers a proper request afterwards.
  EXPECT_EQ(get(port, "/hello", auth).status, 200);
}

TEST_F(Service, WebSocketsShowTheTokenToo) {
  int accepted = 0;
  std::vector<std::unique_ptr<QWebSocket>> kept;
  http_->onWebSocket(QStringLiteral("/ws"), [&](std::unique_ptr<QWebSocket> ws) {
    ++accepted;
    // The handler is given ownership; without keeping the socket here it would be destroyed on
    // return and the connection with it.
    kept.push_back(std::move(ws));
  });
  const QString base = QStringLiteral("ws://127.0.0.1:%1/ws").arg(http_->port());
  // Refused before the handshake: the handler never sees them.
  for (const QString &query : {QString(), QStringLiteral("?token=wrong-token-0123456789")}) {
    QWebSocket refused;
    bool ended = false;
    // A refusal may show as an error or as a disconnect, so either signal ends the wait.
    QObject::connect(&refused, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error),
                     [&] { ended = true; });
    QObject::connect(&refused, &QWebSocket::disconnected, [&] { ended = true; });
    refused.open(QUrl(base + query));
    EXPECT_TRUE(waitFor([&] { return ended; }));
    EXPECT_NE(refused.state(), QAbstractSocket::ConnectedState);
  }
  EXPECT_EQ(accepted, 0);
  QWebSocket welcome;
  welcome.open(QUrl(base + QStringLiteral("?token=") + QLatin1String(kToken)));
  EXPECT_TRUE(waitFor([&] { return accepted == 1; }));
  EXPECT_EQ(welcome.state(), QAbstractSocket::ConnectedState);
  // The handler sets no limit, so the service must have set it on the socket it hands over.
  EXPECT_EQ(kept.front()->maxAllowedIncomingMessageSize(), HttpService::kMaxWebSocketMessage);
  // A client's message over the limit ends its connection, not the server.
  welcome.sendTextMessage(QString(HttpService::kMaxWebSocketMessage + 1, QLatin1Char('x')));
  EXPECT_TRUE(waitFor([&] { return welcome.state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_EQ(get(http_->port(), QByteArray("/hello?token=") + kToken).status, 200);
}

} // namespace
} // namespace ssi::test
