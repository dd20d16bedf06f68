// Who may talk to a server of ours: anyone on this computer when it listens on a loopback
// address; on any other address only a client that shows the token kept in a file.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QString>

#include <optional>

class QHttpServerRequest;

namespace ssi::server {

// Equal lengths and bytes, in a time that depends only on the lengths, so that a client cannot
// find the token a byte at a time by timing the answers.
[[nodiscard]] bool constantTimeEquals(QByteArrayView a, QByteArrayView b);

// A secret shared with the clients: the file's first line, blanks around it dropped. The file
// must be readable by its owner alone and the token at least kMinimumLength characters.
class TokenFile {
public:
  static constexpr qsizetype kMinimumLength = 16;

  [[nodiscard]] static std::optional<TokenFile> load(const QString &path, QString &error);
  [[nodiscard]] bool matches(QByteArrayView offered) const;

private:
  explicit TokenFile(QByteArray token) : token_(std::move(token)) {}
  QByteArray token_;
};

// HOST:PORT, [IPv6]:PORT or localhost:PORT; a port of 0 lets the system pick one.
struct ListenAddress {
  QHostAddress host;
  quint16 port = 0;
};
[[nodiscard]] std::optional<ListenAddress> parseListenAddress(const QString &text, QString &error);

[[nodiscard]] bool isLoopback(const QHostAddress &address);

// The rule for listening: a loopback address needs nothing, any other a token. Empty when the
// server may listen there, else why not.
[[nodiscard]] QString listenProblem(const QHostAddress &address, bool haveToken);

// The token a request shows: "Authorization: Bearer TOKEN", else ?token=TOKEN (a browser's
// EventSource and WebSocket cannot set headers).
[[nodiscard]] QByteArray offeredToken(const QHttpServerRequest &request);

class Access {
public:
  Access() = default;
  explicit Access(std::optional<TokenFile> token) : token_(std::move(token)) {}
  // Every request when there is no token (the server then listens on loopback only).
  [[nodiscard]] bool allows(const QHttpServerRequest &request) const;
  [[nodiscard]] bool allowsToken(QByteArrayView offered) const;
  [[nodiscard]] bool needsToken() const { return token_.has_value(); }

private:
  std::optional<TokenFile> token_;
};

} // namespace ssi::server
