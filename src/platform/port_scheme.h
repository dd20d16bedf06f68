// What kind of port a name names. Kept apart from the network port itself, which lives in a
// module of its own, so that choosing a port needs no Qt Network.
#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace ssi {

enum class PortScheme { Device, Rfc2217, Socket };

// Anything that is not one of the URL forms is a device path.
[[nodiscard]] inline PortScheme portSchemeOf(const QString &name) {
  if (name.startsWith(QLatin1String("rfc2217://"), Qt::CaseInsensitive)) {
    return PortScheme::Rfc2217;
  }
  if (name.startsWith(QLatin1String("socket://"), Qt::CaseInsensitive)) {
    return PortScheme::Socket;
  }
  return PortScheme::Device;
}

struct NetworkAddress {
  PortScheme scheme = PortScheme::Rfc2217;
  QString host;
  quint16 port = 0;
};

// The host and TCP port of a URL form; nullopt when the name does not hold both.
[[nodiscard]] inline std::optional<NetworkAddress> parseNetworkAddress(const QString &name) {
  const PortScheme scheme = portSchemeOf(name);
  if (scheme == PortScheme::Device) {
    return std::nullopt;
  }
  const QUrl url(name, QUrl::StrictMode);
  const QString path = url.path();
  if (!url.isValid() || url.host().isEmpty() || url.port() <= 0 || url.hasQuery() ||
      url.hasFragment() || !url.userInfo().isEmpty() || (!path.isEmpty() && path != "/")) {
    return std::nullopt;
  }
  return NetworkAddress{scheme, url.host(), static_cast<quint16>(url.port())};
}

// Why a name that starts as a network port is none; empty for every other name.
[[nodiscard]] inline QString portNameError(const QString &name) {
  if (portSchemeOf(name) == PortScheme::Device || parseNetworkAddress(name)) {
    return {};
  }
  return QStringLiteral("Port %1 is not of the form rfc2217://HOST:PORT or socket://HOST:PORT")
      .arg(name);
}

} // namespace ssi
