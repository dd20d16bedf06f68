#include "runner.h"

#include "command.h"
#include "exit_codes.h"
#include "production_commands.h"

#include "platform/errors.h"
#include "platform/port_factory.h"
#include "platform/qt_timer.h"

#include <QCoreApplication>

#include <cstdio>

namespace ssi::cli {
namespace {

std::int32_t settingOfBps(int bps) {
  for (const SpeedEntry &e : kSpeedTable) {
    if (e.bps == bps) {
      return e.setting;
    }
  }
  return br9600;
}

void printTo(std::FILE *f, const QString &text) {
  std::fputs(text.toLocal8Bit().constData(), f);
  std::fflush(f);
}

} // namespace

int run(const QStringList &args, PortDirectory &directory) {
  const ParsedLine line = parseCommandLine(args);
  const GlobalOptions &options = line.options;
  if (options.help) {
    printTo(stdout, helpText());
    return kDone;
  }
  if (options.version) {
    printTo(stdout, QStringLiteral("ssi-cli %1\n").arg(QCoreApplication::applicationVersion()));
    return kDone;
  }
  Output out(options.json);
  if (!line.error.isEmpty()) {
    out.message(line.error + QStringLiteral(" (see ssi-cli --help)"));
    return kBadInput;
  }
  if (const ProductionCommand *own = findProductionCommand(options.command)) {
    return own->run(options, directory);
  }
  const CommandEntry *entry = findCommand(options.command);
  if (entry == nullptr) {
    out.message(QStringLiteral("unknown command %1 (see ssi-cli --help)").arg(options.command));
    return kBadInput;
  }
  std::unique_ptr<Command> command = entry->make();
  if (const auto error = command->parse(options.commandArgs)) {
    out.message(*error);
    return kBadInput;
  }
  if (!options.logPath.isEmpty()) {
    if (const auto error = out.openLog(options.logPath)) {
      out.message(*error);
      return kBadInput;
    }
  }

  QString portName = options.port;
  if (portName.isEmpty()) {
    const CableLookup cable = directory.findCable();
    if (cable.code != CableLookup::Found) {
      out.message(QStringLiteral("no programming cable found (USB 0403:6001, serial FTBRIONBA): "
                                 "name the port with --port DEVICE"));
      return kPortProblem;
    }
    portName = cable.portName;
  }
  const std::unique_ptr<SerialPort> portHolder = makeSerialPort();
  SerialPort &port = *portHolder;
  port.setPortName(portName);
  port.setSpeed(settingOfBps(options.baud));
  try {
    port.open();
  } catch (const PortError &e) {
    out.message(QString::fromStdString(e.what()));
    return kPortProblem;
  }

  int exitCode = kDone;
  bool finished = false;
  {
    QtTimerFactory timers;
    client::Client client(port, timers);
    client.setTimeoutMs(options.timeoutMs);
    client.onFrame = [&out](client::Direction d, const std::uint8_t *frame, std::size_t size) {
      out.logFrame(d, frame, size);
    };
    Context context{client, port, timers, out, options, [&](int code) {
                      if (!finished) {
                        finished = true;
                        exitCode = code;
                        QCoreApplication::exit(code);
                      }
                    }};
    command->start(context);
    if (!finished) {
      QCoreApplication::exec();
    }
    command.reset(); // its replies go before the client
  }
  port.close();
  return exitCode;
}

} // namespace ssi::cli
