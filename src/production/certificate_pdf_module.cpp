// The certificate PDF module's one entry point, found by name with QLibrary: a main() that draws
// the page described on standard input with Qt's PDF writer and writes the PDF to standard output.
#include "production/certificate_drawing.h"
#include "production/certificate_pdf.h"

#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>

#include <cstdio>

namespace {

int fail(const QString &why) {
  std::fprintf(stderr, "%s\n", why.toLocal8Bit().constData());
  return 1;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int ssi_certificate_pdf_main(int argc,
                                                                               char **argv) {
  // Drawn off any display: the writer runs on servers too.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QFile in;
  if (!in.open(stdin, QIODevice::ReadOnly)) {
    return fail(QStringLiteral("cannot read the page: %1").arg(in.errorString()));
  }
  QJsonParseError error{};
  const QJsonDocument page = QJsonDocument::fromJson(in.readAll(), &error);
  if (!page.isObject()) {
    return fail(QStringLiteral("the page is no JSON object: %1").arg(error.errorString()));
  }
  const QByteArray pdf = ssi::production::drawCertificatePdf(page.object());
  QFile out;
  if (pdf.isEmpty() || !out.open(stdout, QIODevice::WriteOnly) || out.write(pdf) != pdf.size() ||
      !out.flush()) {
    return fail(QStringLiteral("cannot give the PDF: %1").arg(out.errorString()));
  }
  return 0;
}

// The loader resolves the entry by this name and calls it through this type.
static_assert(
    std::is_same_v<decltype(&ssi_certificate_pdf_main), ssi::production::CertificatePdfMain>);
