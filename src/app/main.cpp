/*
 * Starts the Qt application, reads the preferred port from the command line and builds the
 * platform objects that the main form works through. The settings dialog and the monitor are then
 * attached to that form before it is shown and the event loop runs. An exception that reaches main
 * ends in an error box.
 */
#include "app/tform1.h"
#include "link/tform2.h"
#include "monitor/monitor.h"
#include "platform/qt_dialogs.h"
#include "platform/qt_help.h"
#include "platform/qt_port_directory.h"
#include "platform/qt_serial_port.h"
#include "platform/qt_timer.h"

#include <QApplication>
#include <QCommandLineParser>

#include <exception>

int main(int argc, char *argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("ssi-programmer"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icon.svg")));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Programs and checks SSI absolute encoders."));
  parser.addHelpOption();
  const QCommandLineOption portOption(QStringLiteral("port"),
                                      QStringLiteral("List DEVICE first among the serial ports."),
                                      QStringLiteral("DEVICE"));
  parser.addOption(portOption);
  // For --help or an unknown option this call prints its text and exits the process.
  parser.process(app);

  // Declared outside the try block so that they outlive the forms using them and dialogs is still
  // there for the catch.
  ssi::QtDialogs dialogs;
  ssi::QtSerialPort port;
  ssi::QtPortDirectory ports(parser.value(portOption));
  ssi::QtHelp help;
  ssi::QtTimerFactory timers;
  try {
    ssi::TForm1 form1(ssi::Platform{dialogs, port, ports, help, timers});
    dialogs.setParent(&form1);
    ssi::TForm2 form2(form1, ports, &form1);
    form1.setSettingsDialog(&form2);
    ssi::Monitor monitor(
        form1, timers, [&form1](ssi::LinkObserver *observer) { form1.setLinkObserver(observer); });
    form1.show();
    QApplication::exec();
  } catch (const std::exception &e) {
    // Unwinding has already destroyed form1, so the error box must not use it as parent.
    dialogs.setParent(nullptr);
    dialogs.errorBox(QString::fromUtf8(e.what()));
  }
  return 0;
}
