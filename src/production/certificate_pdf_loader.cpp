#include "production/certificate_pdf.h"

#include <QDir>
#include <QFileInfo>
#include <QLibrary>

#include <cstdio>

namespace ssi::production {

QString certificatePdfModuleName() { return QStringLiteral(SSI_CERTPDF_FILE); }

QStringList certificatePdfFolders() {
  QStringList folders;
  // No QCoreApplication yet: the program's folder from the kernel.
  const QFileInfo self(QStringLiteral("/proc/self/exe"));
  if (const QString program = self.canonicalFilePath(); !program.isEmpty()) {
    folders << QFileInfo(program).absolutePath();
  }
  folders << QStringLiteral(SSI_CERTPDF_INSTALL_DIR);
  return folders;
}

int runCertificatePdfWriter(const QStringList &folders, int argc, char **argv) {
  const QString file = certificatePdfModuleName();
  QStringList failures;
  for (const QString &folder : folders) {
    // Only absolute paths, as for the network module: never one found from the working folder.
    if (!QDir::isAbsolutePath(folder)) {
      continue;
    }
    const QString path = QDir(folder).filePath(file);
    if (!QFileInfo(path).isFile()) {
      continue;
    }
    QLibrary library(path);
    const auto main = reinterpret_cast<CertificatePdfMain>(library.resolve(kCertificatePdfSymbol));
    if (main != nullptr) {
      return main(argc, argv);
    }
    failures << library.errorString();
  }
  const QString text = failures.isEmpty()
                           ? QStringLiteral("certificates need %1, which was not found in %2")
                                 .arg(file, folders.join(QStringLiteral(", ")))
                           : QStringLiteral("certificates need %1, which could not be loaded: %2")
                                 .arg(file, failures.join(QStringLiteral("; ")));
  std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  return 70;
}

} // namespace ssi::production
