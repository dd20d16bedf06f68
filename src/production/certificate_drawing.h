// The certificate's page drawn with Qt's PDF writer: one function for the PDF module that ssi-cli
// runs in a child process and for the window, which draws in its own process. Qt Gui, so it is
// kept out of the production library that ssi-cli links.
#pragma once

#include <QByteArray>
#include <QJsonObject>

namespace ssi::production {

// The PDF of the page that certificatePage() describes; empty when it cannot be drawn. Needs a
// QGuiApplication.
[[nodiscard]] QByteArray drawCertificatePdf(const QJsonObject &page);

} // namespace ssi::production
