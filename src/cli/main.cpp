// ssi-cli: the command line of the encoder programmer.
#include "cli/runner.h"
#include "platform/qt_port_directory.h"
#include "platform/qt_timer.h"

#include <QCoreApplication>

int main(int argc, char *argv[]) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("ssi-cli"));
  QCoreApplication::setApplicationVersion(QStringLiteral(SSI_VERSION));
  // Declared after app, so the port directory, timers and loop are destroyed before the
  // application object, and they outlive run(), which uses them.
  ssi::QtPortDirectory directory;
  ssi::QtTimerFactory timers;
  ssi::cli::QtEventLoop loop;
  QStringList args = QCoreApplication::arguments();
  // Drops the program's own name, which the parser would take for the command.
  args.removeFirst();
  return ssi::cli::run(args, {directory, ssi::makeSerialPort, timers, loop});
}
