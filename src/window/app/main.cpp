#include "certify/certificate_menu.h"
#include "monitor/frame_trace.h"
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

#include <cstdio>
#include <exception>

namespace {

// -V, -q and -v as in ssi-cli and the simulator: Qt's own version option would take -v.
struct CommandLine {
  QCommandLineParser parser;
  QCommandLineOption help;
  QCommandLineOption version{{QStringLiteral("V"), QStringLiteral("version")},
                             QStringLiteral("Displays version information.")};
  QCommandLineOption quiet{{QStringLiteral("q"), QStringLiteral("quiet")},
                           QStringLiteral("Nothing on standard error but errors: no warnings "
                                          "of the window system.")};
  QCommandLineOption verbose{{QStringLiteral("v"), QStringLiteral("verbose")},
                             QStringLiteral("Each request and answer on standard error, as "
                                            "ssi-cli --log - writes them; -vv also the bytes "
                                            "dropped as junk.")};
  QCommandLineOption port{QStringLiteral("port"),
                          QStringLiteral("List DEVICE first among the serial ports: a device path, "
                                         "rfc2217://HOST:PORT or socket://HOST:PORT. "
                                         "Default: $SSI_PORT."),
                          QStringLiteral("DEVICE")};

  CommandLine() : help(parser.addHelpOption()) {
    parser.setApplicationDescription(QStringLiteral("Programs and checks SSI absolute encoders."));
    parser.addOption(version);
    parser.addOption(quiet);
    parser.addOption(verbose);
    parser.addOption(port);
  }

  // -v once, -vv or -v -v twice.
  [[nodiscard]] int verbosity() const {
    int n = 0;
    for (const QString &name : parser.optionNames()) {
      n += name == QLatin1String("v") || name == QLatin1String("verbose") ? 1 : 0;
    }
    return n;
  }
};

// -q: Qt's warnings and notes are dropped; what is critical still goes to standard error.
void quietMessages(QtMsgType type, const QMessageLogContext &context, const QString &text) {
  if (type == QtCriticalMsg || type == QtFatalMsg) {
    std::fputs((qFormatLogMessage(type, context, text) + '\n').toLocal8Bit().constData(), stderr);
  }
}

void nameApplication() {
  QCoreApplication::setApplicationName(QStringLiteral("ssi-programmer"));
  QCoreApplication::setApplicationVersion(QStringLiteral(SSI_VERSION));
}

// --help and --version answer without a display (on a terminal over ssh, say): they are looked for
// before the window system is touched, and answered by a core application.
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
  if (cl.parser.isSet(cl.version)) {
    cl.parser.showVersion(); // prints and exits
  }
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
  if (parser.isSet(cl.quiet) && cl.verbosity() > 0) {
    std::fputs("ssi-programmer: -q and -v say opposite things: give one\n", stderr);
    return 2;
  }
  if (parser.isSet(cl.quiet)) {
    qInstallMessageHandler(quietMessages);
  }

  ssi::QtDialogs dialogs;
  const std::unique_ptr<ssi::SerialPort> port = ssi::makeSerialPort();
  // SSI_PORT names the port when --port does not, as for ssi-cli.
  const QString portName =
      parser.isSet(portOption) ? parser.value(portOption) : qEnvironmentVariable("SSI_PORT");
  ssi::QtPortDirectory ports(portName);
  ssi::QtHelp help;
  ssi::QtTimerFactory timers;
  ssi::QtFileDialogs files;
  // With -v the trace looks on from the start and passes everything on to the monitor's windows;
  // it outlives the window that calls it.
  ssi::FrameTrace trace(stderr, cl.verbosity());
  // The window's one observer hook, shared by every onlooker; it outlives the window too.
  ssi::LinkObservers onlookers;
  try {
    ssi::TForm1 form1(ssi::Platform{dialogs, *port, ports, help, timers, files});
    dialogs.setParent(&form1);
    files.setParent(&form1);
    ssi::TForm2 form2(form1, ports, &form1);
    form1.setSettingsDialog(&form2);
    form1.setLinkObserver(&onlookers);
    const bool tracing = cl.verbosity() > 0;
    if (tracing) {
      onlookers.add(&trace);
    }
    ssi::Monitor monitor(form1, timers,
                         tracing ? ssi::Monitor::Attach([&trace](ssi::LinkObserver *observer) {
                           trace.setNext(observer);
                         })
                                 : onlookers.hook());
    ssi::CertificateMenu certificates(form1, ssi::thisMachine(), onlookers.hook());
    form1.onParameterFileOpened = [&certificates](const ssi::ParseResult &file) {
      certificates.parameterFileOpened(file);
    };
    form1.show();
    QApplication::exec();
  } catch (const std::exception &e) {
    dialogs.setParent(nullptr);
    dialogs.errorBox(QString::fromUtf8(e.what()));
  }
  return 0;
}
