// ssi-cli program: production stations on several ports in one event loop.
#include "cli/command.h"
#include "cli/stop_signals.h"
#include "config/parameter_file.h"
#include "platform/errors.h"
#include "platform/latency_timer.h"
#include "production/cable_watch.h"
#include "production/production_run.h"

#include <QSet>
#include <QSocketNotifier>

#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

namespace ssi::cli {
namespace {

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

class ProgramCommand final : public CommandBase {
public:
  ~ProgramCommand() override {
    watch_.reset();
    input_.reset();
    stopSignals_.reset();
    run_.reset();
    for (auto &port : ports_) {
      if (port->isOpen()) {
        port->close();
      }
    }
  }

  std::optional<QString> parse(const Arguments &args) override {
    file_ = args.operands.value(0);
    portNames_ = args.values("--port");
    names_ = args.values("--station");
    record_ = args.value("--record").value_or(QString::fromLatin1(production::kDefaultRecordPath));
    askSerial_ = args.has("--ask-serial");
    json_ = args.has("--json");
    if (const auto count = args.value("--count")) {
      const auto n = parseNumber(*count, 1, 1'000'000'000);
      if (!n) {
        return QStringLiteral("--count needs a whole number of at least 1 (see ssi-cli --help)");
      }
      count_ = static_cast<int>(*n);
    }
    return std::nullopt;
  }

  void run(Session &s) override {
    Output &out = s.out;
    const auto refuse = [&s](const QString &message, Outcome outcome) {
      s.out.message(message);
      s.finish(outcome);
    };
    // The ports before the command come first.
    QStringList portNames = s.options.ports;
    for (const QString &name : std::as_const(portNames_)) {
      if (portNames.contains(name)) {
        return refuse(QStringLiteral("the port %1 is given twice (see ssi-cli --help)").arg(name),
                      Outcome::BadInput);
      }
      portNames << name;
    }
    if (!s.options.logPath.isEmpty()) {
      return refuse(QStringLiteral("--log is not available with program (see ssi-cli --help)"),
                    Outcome::BadInput);
    }
    const ParseResult file = readParameterFile(file_);
    if (!file.ok()) {
      return refuse(file.error, Outcome::BadInput);
    }
    QString error;
    const auto target = production::parseRecordTarget(record_, error);
    if (!target) {
      return refuse(QStringLiteral("--record: ") + error, Outcome::BadInput);
    }
    // Without named ports, each programming cable gets a station while it is plugged in.
    const bool watching = portNames.isEmpty();
    if (!watching && names_.size() > portNames.size()) {
      return refuse(QStringLiteral("more --station names than ports (see ssi-cli --help)"),
                    Outcome::BadInput);
    }
    if (names_.removeDuplicates() > 0) {
      return refuse(QStringLiteral("every station needs a name of its own"), Outcome::BadInput);
    }

    // Nothing is sent before the records and every port are open.
    store_ = production::RecordStore::open(*target, error);
    if (!store_) {
      return refuse(error, Outcome::PortProblem);
    }
    for (const QString &name : std::as_const(portNames)) {
      auto port = s.outside.makePort();
      port->setPortName(name);
      port->setSpeed(s.options.speed.setting);
      try {
        port->open();
      } catch (const PortError &e) {
        return refuse(QString::fromStdString(e.what()), Outcome::PortProblem);
      }
      warnIfSlow(out, name);
      // A station reopening a lost network port must not hold the loop the others share.
      port->setOpenWithoutWaiting(true);
      ports_.push_back(std::move(port));
    }

    production::RunIo io;
    io.out = [&out](const QString &line) { out.text(line + QLatin1Char('\n')); };
    io.err = [&out](const QString &message) { out.message(message); };
    io.nowMs = [&out] { return out.elapsedMs(); };
    io.utcNow = [] { return QDateTime::currentDateTimeUtc(); };
    run_ = std::make_unique<production::ProductionRun>(
        production::RunSettings{count_, json_, watching}, *store_, io);
    const QStringList names = stationNames(names_, portNames.size());
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      production::StationSettings station;
      station.name = names[static_cast<qsizetype>(i)];
      station.configuration = *file.configuration;
      station.askSerial = askSerial_;
      station.answerTimeoutMs = s.options.timeoutMs;
      run_->addStation(station, *ports_[i], s.outside.timers);
    }
    configuration_ = *file.configuration;
    run_->onFinished = [this, &s](production::RunResult result) {
      if (watch_) {
        watch_->stop();
      }
      s.finish(result == production::RunResult::AllVerified ? Outcome::Done
                                                            : Outcome::NotAllProgrammed);
    };
    stopSignals_ = std::make_unique<StopSignals>([this] { run_->requestStop(); });
    if (askSerial_) {
      input_ = std::make_unique<StdinLines>(*run_);
    }
    if (watching) {
      out.message(
          QStringLiteral("programming %1 (%2) on every programming cable plugged in; "
                         "records in %3")
              .arg(file_, deviceTypeKey(file.configuration->deviceType), target->describe()));
      run_->start();
      watchCables(s);
      return;
    }
    out.message(QStringLiteral("programming %1 (%2) on %3 station(s); records in %4")
                    .arg(file_, deviceTypeKey(file.configuration->deviceType))
                    .arg(ports_.size())
                    .arg(target->describe()));
    run_->start();
  }

private:
  // The converter's latency timer, once for each port of the run.
  void warnIfSlow(Output &out, const QString &port) {
    if (warned_.contains(port)) {
      return;
    }
    warned_.insert(port);
    if (const QString slow = latencyWarning(port); !slow.isEmpty()) {
      out.message(slow);
    }
  }

  void watchCables(Session &s) {
    watch_ = std::make_unique<production::CableWatch>(s.outside.directory, s.outside.timers);
    watch_->onPlugged = [this, &s](const QString &path) { return cablePlugged(s, path); };
    watch_->onRemoved = [this, &s](const QString &path) { cableRemoved(s, path); };
    watch_->start();
    if (watch_->cables().isEmpty() && unopened_.empty()) {
      s.out.message(QStringLiteral("no programming cable found (USB 0403:6001, serial FTBRIONBA): "
                                   "waiting for one to be plugged in"));
    }
  }

  bool cablePlugged(Session &s, const QString &path) {
    if (!run_->takesStations()) {
      return false;
    }
    // A port that would not open is tried again as it is: a fresh cable may need a moment
    // before its device node lets us in.
    auto &port = unopened_[path];
    if (!port) {
      port = s.outside.makePort();
      port->setPortName(path);
      port->setSpeed(s.options.speed.setting);
    }
    try {
      port->open();
    } catch (const PortError &e) {
      if (!refusedOpen_.contains(path)) {
        refusedOpen_.insert(path);
        s.out.message(
            QStringLiteral("cable %1 plugged in but not opened (%2); trying again every second")
                .arg(path, QString::fromStdString(e.what())));
      }
      return false;
    }
    refusedOpen_.remove(path);
    ports_.push_back(std::move(port));
    unopened_.erase(path);
    auto name = nameOfCable_.find(path);
    if (name == nameOfCable_.end()) {
      const auto known = static_cast<qsizetype>(nameOfCable_.size());
      name = nameOfCable_.emplace(path, stationNames(names_, known + 1).at(known)).first;
    }
    s.out.message(
        QStringLiteral("cable %1 plugged in: station %2 started").arg(path, name->second));
    warnIfSlow(s.out, path);
    production::StationSettings station;
    station.name = name->second;
    station.configuration = configuration_;
    station.askSerial = askSerial_;
    station.answerTimeoutMs = s.options.timeoutMs;
    SerialPort &open = *ports_.back();
    stationOfCable_[path] = {&run_->addStation(station, open, s.outside.timers), &open};
    return true;
  }

  void cableRemoved(Session &s, const QString &path) {
    const auto it = stationOfCable_.find(path);
    if (it == stationOfCable_.end()) {
      return;
    }
    const auto [station, port] = it->second;
    stationOfCable_.erase(it);
    s.out.message(QStringLiteral("cable %1 removed: station %2 ended").arg(path, station->name()));
    run_->endStation(*station);
    // A station still finishing an attempt keeps its port until the command ends; with its
    // cable gone, the port has closed itself as it lost the link.
    if (station->phase() == production::Station::Phase::Stopped && port->isOpen()) {
      port->close();
    }
  }

  QString file_;
  QStringList portNames_; // given after the command
  QStringList names_;
  QString record_;
  std::optional<int> count_;
  bool askSerial_ = false;
  bool json_ = false;

  std::unique_ptr<production::RecordStore> store_;
  std::vector<std::unique_ptr<SerialPort>> ports_;
  QSet<QString> warned_; // ports whose latency timer was looked at

  // Without named ports: the stations of the cables plugged in.
  Configuration configuration_;
  std::unique_ptr<production::CableWatch> watch_;
  std::map<QString, std::unique_ptr<SerialPort>> unopened_; // to be tried again
  QSet<QString> refusedOpen_;                               // said once until it opens
  std::map<QString, QString> nameOfCable_; // a cable plugged in again keeps its station's name
  std::map<QString, std::pair<production::Station *, SerialPort *>> stationOfCable_;
  std::unique_ptr<production::ProductionRun> run_;
  std::unique_ptr<StopSignals> stopSignals_;
  std::unique_ptr<StdinLines> input_;
};

} // namespace

std::unique_ptr<CommandBase> makeProgramCommand() { return std::make_unique<ProgramCommand>(); }

} // namespace ssi::cli
