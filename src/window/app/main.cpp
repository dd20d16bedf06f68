#include "monitor/monitor.h"
#include "platform/port_factory.h"
#include "platform/qt_port_directory.h"
#include "platform/qt_timer.h"
#include "platform/widgets/qt_dialogs.h"
#include "platform/widgets/qt_file_dialogs.h"
#include "platform/widgets/qt_help.h"
#include "window/app/tform1.h"
#include "window/link/tform2.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>

#include <exception>

namespace {

struct CommandLine {
  QCommandLineParser parser;
  QCommandLineOption help;
  QCommandLineOption version;
  QCommandLineOption port{QStringLiteral("port"),
                          QStringLiteral("List DEVICE first among the serial ports: a device path, "
                                         "rfc2217://HOST:PORT or socket://HOST:PORT. "
                                         "Default: $SSI_PORT."),
                          QStringLiteral("DEVICE")};

  CommandLine() : help(parser.addHelpOption()), version(parser.addVersionOption()) {
    parser.setApplicationDescription(QStringLiteral("Programs and checks SSI absolute encoders."));
    parser.addOption(port);
  }
};

void nameApplication() {
  QCoreApplication::setApplicationName(QStringLiteral("ssi-programmer"));
  QCoreApplication::setApplicationVersion(QStringLiteral(SSI_VERSION));
}

// --help and --version answer without a display (help2man runs them at build time): they are
// looked for before the window system is touched, and answered by a core application.
void answerHelpOrVersion(int argc, char *argv[]) {
  CommandLine cl;
  QStringList args;
  for (int i = 0; i < argc; ++i) {
    args << QString::fromLocal8Bit(argv[i]);
  }
  // Unknown options (the window system's own, such as -platform) are left to the full parse.
  static_cast<void>(cl.parser.parse(args));
  if (!cl.parser.isSet(cl.help) && !cl.parser.isSet(QStringLiteral("help-all")) &&
      !cl.parser.isSet(cl.version)) {
    return;
  }
  QCoreApplication core(argc, argv);
  nameApplication();
  cl.parser.process(core); // prints and exits
}

} // namespace

int main(int argc, char *argv[]) {
  answerHelpOrVersion(argc, argv);
  QApplication app(argc, argv);
  nameApplication();
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icon.svg")));

  CommandLine cl;
  QCommandLineParser &parser = cl.parser;
  const QCommandLineOption &portOption = cl.port;
  parser.process(app);

  ssi::QtDialogs dialogs;
  const std::unique_ptr<ssi::SerialPort> port = ssi::makeSerialPort();
  // SSI_PORT names the port when --port does not, as for ssi-cli.
  const QString portName =
      parser.isSet(portOption) ? parser.value(portOption) : qEnvironmentVariable("SSI_PORT");
  ssi::QtPortDirectory ports(portName);
  ssi::QtHelp help;
  ssi::QtTimerFactory timers;
  ssi::QtFileDialogs files;
  try {
    ssi::TForm1 form1(ssi::Platform{dialogs, *port, ports, help, timers, files});
    dialogs.setParent(&form1);
    files.setParent(&form1);
    ssi::TForm2 form2(form1, ports, &form1);
    form1.setSettingsDialog(&form2);
    ssi::Monitor monitor(
        form1, timers, [&form1](ssi::LinkObserver *observer) { form1.setLinkObserver(observer); });
    form1.show();
    QApplication::exec();
  } catch (const std::exception &e) {
    dialogs.setParent(nullptr);
    dialogs.errorBox(QString::fromUtf8(e.what()));
  }
  return 0;
}
