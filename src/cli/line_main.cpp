// ssi-cli-line: every command of ssi-cli, the production line's among them (line_program.h).
#include "cli/runner.h"
#include "platform/qt_port_directory.h"
#include "platform/qt_timer.h"
#include "production/certificate_pdf.h"

#include <QCoreApplication>

#include <cstring>

int main(int argc, char *argv[]) {
  // Run by a certificate's writing as its PDF writer, before any application exists: the module
  // makes a QGuiApplication of its own.
  if (argc == 2 && std::strcmp(argv[1], ssi::production::kCertificatePdfWriterArgument) == 0) {
    return ssi::production::runCertificatePdfWriter(ssi::production::certificatePdfFolders(), argc,
                                                    argv);
  }
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("ssi-cli"));
  QCoreApplication::setApplicationVersion(QStringLiteral(SSI_VERSION));
  ssi::QtPortDirectory directory;
  ssi::QtTimerFactory timers;
  ssi::cli::QtEventLoop loop;
  QStringList args = QCoreApplication::arguments();
  args.removeFirst();
  return ssi::cli::run(args, {directory, ssi::makeSerialPort, timers, loop});
}
