// The certificate's PDF comes from Qt's PDF writer, which needs Qt Gui and a QGuiApplication:
// neither may be in ssi-cli itself, which runs where no display libraries are installed. So the
// writer lives in a module of its own, loaded on first use in a child process of the program
// (the program run again with kCertificatePdfWriterArgument), which reads the page as JSON on its
// standard input and gives the PDF's bytes on its standard output. The stations' loop only
// waits for the child's answer, never on the drawing.
#pragma once

#include <QStringList>

namespace ssi::production {

// The module's one export: the writer's main(), run before any QCoreApplication exists.
using CertificatePdfMain = int (*)(int argc, char **argv);
inline constexpr char kCertificatePdfSymbol[] = "ssi_certificate_pdf_main";
// The one argument that makes a program the writer.
inline constexpr char kCertificatePdfWriterArgument[] = "--certificate-pdf-writer";

// The module's file name.
[[nodiscard]] QString certificatePdfModuleName();
// The running program's own folder (found without a QCoreApplication), then the folder the
// package installs the module in.
[[nodiscard]] QStringList certificatePdfFolders();
// Loads the module from the first of folders that holds it and runs its main; 70 with a message
// on standard error when it cannot be loaded.
[[nodiscard]] int runCertificatePdfWriter(const QStringList &folders, int argc, char **argv);

} // namespace ssi::production
