#include "server/access.h"

#include <QFile>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QUrlQuery>

namespace ssi::server {

bool constantTimeEquals(QByteArrayView a, QByteArrayView b) {
  if (a.size() != b.size()) {
    return false;
  }
  unsigned char diff = 0;
  for (qsizetype i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::optional<TokenFile> TokenFile::load(const QString &path, QString &error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("cannot read the token file %1: %2").arg(path, file.errorString());
    return std::nullopt;
  }
  const auto others = QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                      QFileDevice::WriteOther;
  if ((file.permissions() & others) != 0) {
    error = QStringLiteral("the token file %1 may be read or changed by others: chmod 600 it")
                .arg(path);
    return std::nullopt;
  }
  // A token is one short line; anything longer is not a token file.
  const QByteArray token = file.readLine(4096).trimmed();
  if (token.size() < kMinimumLength) {
    error = QStringLiteral("the token in %1 is shorter than %2 characters")
                .arg(path)
                .arg(kMinimumLength);
    return std::nullopt;
  }
  return TokenFile(token);
}

bool TokenFile::matches(QByteArrayView offered) const {
  return constantTimeEquals(token_, offered);
}

std::optional<ListenAddress> parseListenAddress(const QString &text, QString &error) {
  const auto colon = text.lastIndexOf(QLatin1Char(':'));
  if (colon < 0) {
    error = QStringLiteral("--listen needs HOST:PORT, such as 127.0.0.1:8080");
    return std::nullopt;
  }
  QString host = text.left(colon);
  if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
    host = host.mid(1, host.size() - 2);
  }
  bool ok = false;
  const uint port = text.mid(colon + 1).toUInt(&ok);
  if (!ok || port > 65535) {
    error = QStringLiteral("the port of --listen must be a number from 0 to 65535");
    return std::nullopt;
  }
  ListenAddress a;
  a.port = static_cast<quint16>(port);
  if (host == QLatin1String("localhost")) {
    a.host = QHostAddress(QHostAddress::LocalHost);
  } else if (!a.host.setAddress(host)) {
    error = QStringLiteral("--listen takes an address, not a name: %1").arg(host);
    return std::nullopt;
  }
  return a;
}

bool isLoopback(const QHostAddress &address) { return address.isLoopback(); }

QString listenProblem(const QHostAddress &address, bool haveToken) {
  if (isLoopback(address) || haveToken) {
    return {};
  }
  return QStringLiteral("listening on %1 lets other computers in: give --token-file FILE, "
                        "whose token every client must show")
      .arg(address.toString());
}

QByteArray offeredToken(const QHttpServerRequest &request) {
  const QByteArray auth = request.value("Authorization");
  if (auth.startsWith("Bearer ")) {
    return auth.mid(7).trimmed();
  }
  return request.query().queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toUtf8();
}

bool Access::allows(const QHttpServerRequest &request) const {
  return !token_ || token_->matches(offeredToken(request));
}

bool Access::allowsToken(QByteArrayView offered) const {
  return !token_ || token_->matches(offered);
}

} // namespace ssi::server
