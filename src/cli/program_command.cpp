// ssi-cli program: production stations on several ports in one event loop.
#include "cli/exit_codes.h"
#include "cli/output.h"
#include "cli/production_commands.h"
#include "config/parameter_file.h"
#include "platform/errors.h"
#include "platform/qt_port_directory.h"
#include "platform/port_factory.h"
#include "platform/qt_timer.h"
#include "production/production_run.h"
#include "protocol/speed_table.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace ssi::cli {
namespace {

struct ProgramArgs {
  QString file;
  QStringList ports;
  QStringList names;
  std::optional<int> count;
  QString record = QString::fromLatin1(production::kDefaultRecordPath);
  bool askSerial = false;
  bool json = false;
};

std::optional<QString> parseProgramArgs(const GlobalOptions &g, ProgramArgs &a) {
  a.json = g.json;
  if (!g.port.isEmpty()) {
    a.ports << g.port;
  }
  const QStringList &args = g.commandArgs;
  for (qsizetype i = 0; i < args.size(); ++i) {
    QString name = args[i];
    if (name == QLatin1String("--ask-serial")) {
      a.askSerial = true;
      continue;
    }
    if (name == QLatin1String("--json")) {
      a.json = true;
      continue;
    }
    if (!name.startsWith(QLatin1Char('-'))) {
      if (!a.file.isEmpty()) {
        return QStringLiteral("program takes one parameter file");
      }
      a.file = name;
      continue;
    }
    QString value;
    if (const qsizetype eq = name.indexOf(QLatin1Char('=')); eq > 0) {
      value = name.mid(eq + 1);
      name = name.left(eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return QStringLiteral("%1 needs a value").arg(name);
    }
    if (name == QLatin1String("--port")) {
      if (a.ports.contains(value)) {
        return QStringLiteral("the port %1 is given twice").arg(value);
      }
      a.ports << value;
    } else if (name == QLatin1String("--station")) {
      a.names << value;
    } else if (name == QLatin1String("--record")) {
      a.record = value;
    } else if (name == QLatin1String("--count")) {
      const auto n = parseNumber(value, 1, 1'000'000'000);
      if (!n) {
        return QStringLiteral("--count needs a whole number of at least 1");
      }
      a.count = static_cast<int>(*n);
    } else {
      return QStringLiteral("unknown option %1 for program").arg(name);
    }
  }
  if (a.file.isEmpty()) {
    return QStringLiteral("program needs a parameter file");
  }
  if (!g.logPath.isEmpty()) {
    return QStringLiteral("--log is not available with program");
  }
  return std::nullopt;
}

QStringList stationNames(const QStringList &given, qsizetype count) {
  QStringList names = given;
  for (int letter = 0; names.size() < count; ++letter) {
    const QString name =
        letter < 26 ? QString(QChar(u'A' + letter)) : QStringLiteral("S%1").arg(letter + 1);
    if (!names.contains(name)) {
      names << name;
    }
  }
  return names;
}

std::int32_t settingOfBps(int bps) {
  for (const SpeedEntry &e : kSpeedTable) {
    if (e.bps == bps) {
      return e.setting;
    }
  }
  return br9600;
}

void printLine(std::FILE *f, const QString &line) {
  std::fputs((line + QLatin1Char('\n')).toLocal8Bit().constData(), f);
  std::fflush(f);
}

// Ctrl+C and SIGTERM reach the event loop through a pipe: a signal handler may only write.
int gSignalPipe = -1;
extern "C" void onStopSignal(int /*signal*/) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(gSignalPipe, &byte, 1);
}

class StopSignals {
public:
  explicit StopSignals(std::function<void()> onStop) : onStop_(std::move(onStop)) {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      return;
    }
    gSignalPipe = fds_[1];
    notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
      char buf[16];
      while (::read(fds_[0], buf, sizeof buf) > 0) {
        onStop_();
      }
    });
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~StopSignals() {
    if (fds_[0] < 0) {
      return;
    }
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    notifier_.reset();
    gSignalPipe = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;

private:
  std::function<void()> onStop_;
  int fds_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

// Standard input, line by line, without ever blocking the loop.
class StdinLines {
public:
  StdinLines(production::ProductionRun &run) : run_(run) {
    notifier_ = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readSome(); });
  }

private:
  void readSome() {
    char buf[4096];
    const auto n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      notifier_->setEnabled(false);
      if (!pending_.isEmpty()) {
        run_.lineArrived(QString::fromLocal8Bit(pending_));
        pending_.clear();
      }
      run_.inputClosed();
      return;
    }
    pending_.append(buf, n);
    // A scanner never sends this much without an Enter; anything longer is cut into lines.
    qsizetype nl;
    while ((nl = pending_.indexOf('\n')) >= 0 || pending_.size() > 1024) {
      const qsizetype end = nl >= 0 ? nl : 1024;
      const QByteArray line = pending_.left(end);
      pending_.remove(0, nl >= 0 ? end + 1 : end);
      run_.lineArrived(QString::fromLocal8Bit(line));
    }
  }

  production::ProductionRun &run_;
  std::unique_ptr<QSocketNotifier> notifier_;
  QByteArray pending_;
};

} // namespace

int runProgram(const GlobalOptions &g, PortDirectory & /*directory*/) {
  Output out(g.json);
  ProgramArgs a;
  if (const auto error = parseProgramArgs(g, a)) {
    out.message(*error + QStringLiteral(" (see ssi-cli --help)"));
    return kBadInput;
  }
  const ParseResult file = readParameterFile(a.file);
  if (!file.ok()) {
    out.message(file.error);
    return kBadInput;
  }
  QString error;
  const auto target = production::parseRecordTarget(a.record, error);
  if (!target) {
    out.message(QStringLiteral("--record: ") + error);
    return kBadInput;
  }
  if (a.ports.isEmpty()) {
    a.ports = QtPortDirectory::cablePaths();
    if (a.ports.isEmpty()) {
      out.message(QStringLiteral("no programming cable found (USB 0403:6001, serial FTBRIONBA): "
                                 "name the ports with --port DEVICE"));
      return kPortProblem;
    }
  }
  if (a.names.size() > a.ports.size()) {
    out.message(QStringLiteral("more --station names than ports (see ssi-cli --help)"));
    return kBadInput;
  }
  if (a.names.removeDuplicates() > 0) {
    out.message(QStringLiteral("every station needs a name of its own"));
    return kBadInput;
  }

  // Nothing is sent before the records and every port are open.
  auto store = production::RecordStore::open(*target, error);
  if (!store) {
    out.message(error);
    return kPortProblem;
  }
  std::vector<std::unique_ptr<SerialPort>> ports;
  for (const QString &name : a.ports) {
    auto port = makeSerialPort();
    port->setPortName(name);
    port->setSpeed(settingOfBps(g.baud));
    try {
      port->open();
    } catch (const PortError &e) {
      out.message(QString::fromStdString(e.what()));
      return kPortProblem;
    }
    ports.push_back(std::move(port));
  }

  QElapsedTimer clock;
  clock.start();
  production::RunIo io;
  io.out = [](const QString &line) { printLine(stdout, line); };
  io.err = [&out](const QString &message) { out.message(message); };
  io.nowMs = [&clock] { return clock.elapsed(); };
  io.utcNow = [] { return QDateTime::currentDateTimeUtc(); };

  int exitCode = kDone;
  bool finished = false;
  {
    QtTimerFactory timers;
    production::ProductionRun run(production::RunSettings{a.count, a.json}, *store, io);
    const QStringList names = stationNames(a.names, a.ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
      production::StationSettings s;
      s.name = names[static_cast<qsizetype>(i)];
      s.configuration = *file.configuration;
      s.askSerial = a.askSerial;
      s.answerTimeoutMs = g.timeoutMs;
      run.addStation(s, *ports[i], timers);
    }
    run.onFinished = [&](int code) {
      if (!finished) {
        finished = true;
        exitCode = code;
        QCoreApplication::exit(code);
      }
    };
    StopSignals stopSignals([&run] { run.requestStop(); });
    std::unique_ptr<StdinLines> input;
    if (a.askSerial) {
      input = std::make_unique<StdinLines>(run);
    }
    out.message(QStringLiteral("programming %1 (%2) on %3 station(s); records in %4")
                    .arg(a.file, deviceTypeKey(file.configuration->deviceType))
                    .arg(ports.size())
                    .arg(target->describe()));
    run.start();
    if (!finished) {
      QCoreApplication::exec();
    }
  }
  for (auto &port : ports) {
    if (port->isOpen()) {
      port->close();
    }
  }
  return exitCode;
}

} // namespace ssi::cli
