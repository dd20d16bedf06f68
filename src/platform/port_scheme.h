// What kind of port a name names. Kept apart from the network port itself, which lives in a
// module of its own, so that choosing a port needs no Qt Network.
#pragma once

#include <QString>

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

} // namespace ssi
