/*
 * Finds the PDF module in the given folders, runs its entry function and hands back that
 * function's exit code, or says on standard error why it could not.
 */
#include "production/certificate_pdf.h"

#include "platform/module_symbol.h"

#include <QFileInfo>

#include <cstdio>

namespace ssi::production {

QString certificatePdfModuleName() { return QStringLiteral(SSI_CERTPDF_FILE); }

QStringList certificatePdfFolders() {
  QStringList folders;
  // No QCoreApplication yet: the program's folder from the kernel.
  const QFileInfo self(QStringLiteral("/proc/self/exe"));
  // The canonical path follows the kernel's link to the real binary; if it cannot be resolved,
  // only the install folder is searched.
  if (const QString program = self.canonicalFilePath(); !program.isEmpty()) {
    folders << QFileInfo(program).absolutePath();
  }
  folders << QStringLiteral(SSI_CERTPDF_INSTALL_DIR);
  return folders;
}

int runCertificatePdfWriter(const QStringList &folders, int argc, char **argv) {
  const QString file = certificatePdfModuleName();
  QStringList failures;
  // The cast relies on the module's static_assert, which holds its entry to this same type.
  if (const auto main = reinterpret_cast<CertificatePdfMain>(
          moduleSymbol(folders, file, kCertificatePdfSymbol, failures))) {
    return main(argc, argv);
  }
  // No recorded failure is reported as the module being in none of the folders.
  const QString text = failures.isEmpty()
                           ? QStringLiteral("certificates need %1, which was not found in %2")
                                 .arg(file, folders.join(QStringLiteral(", ")))
                           : QStringLiteral("certificates need %1, which could not be loaded: %2")
                                 .arg(file, failures.join(QStringLiteral("; ")));
  std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  return 70;
}

} // namespace ssi::production
