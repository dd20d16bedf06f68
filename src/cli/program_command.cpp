// ssi-cli program: production stations on several ports in one event loop.
#include "cli/command.h"
#include "cli/input_lines.h"
#include "cli/program_report.h"
#include "cli/stop_signals.h"
#include "config/parameter_file.h"
#include "platform/errors.h"
#include "platform/latency_timer.h"
#include "platform/port_scheme.h"
#include "production/cable_watch.h"
#include "production/line_setup.h"
#include "protocol/speed_table.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSet>
#include <QSocketNotifier>

#include <array>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

namespace ssi::cli {
namespace {

// Gives at least count names: the given ones first, in their order, then letters that are not
// taken yet. With "B" given and a count of 3 the result is B, A, C; after the letter Z come S27,
// S28 and so on. A name's place does not depend on count, so asking later for one more name leaves
// the earlier ones as they were.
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
  explicit StdinLines(production::ProductionRun &run)
      : run_(run), lines_(4 * production::kMaxSerialLength,
                          [this](const QByteArray &line) { run_.lineArrived(line); }) {
    notifier_ = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readSome(); });
  }

private:
  // Called when the descriptor is readable, so a single read returns what is there without
  // waiting; if more is left, the notifier fires again.
  void readSome() {
    char buf[4096];
    const auto n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      // At the end of input the descriptor stays readable, so a notifier left on would fire
      // without end. A read error counts as the end too. The splitter is closed first, so a line
      // it might still pass on cannot come after inputClosed().
      notifier_->setEnabled(false);
      lines_.close();
      run_.inputClosed();
      return;
    }
    lines_.feed(buf, n);
  }

  production::ProductionRun &run_;
  InputLines lines_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

// A station's own barcode scanner: a serial port whose lines are that station's serial numbers.
// What it sends is outside input: lines are bounded as standard input's are, and a scanner that
// will not open or is lost leaves its station without serial numbers, as a closed input would.
class ScannerLines {
public:
  ScannerLines(production::ProductionRun &run, QString station, std::unique_ptr<SerialPort> port)
      : run_(run), station_(std::move(station)), port_(std::move(port)),
        lines_(
            4 * production::kMaxSerialLength,
            [this](const QByteArray &line) { run_.scannerLineArrived(station_, line); },
            InputLines::Ends::CarriageReturn) {
    run_.addScanner(station_);
  }
  ~ScannerLines() {
    port_->onRxChar = nullptr;
    port_->onLinkLost = nullptr;
    if (port_->isOpen()) {
      port_->close();
    }
  }
  ScannerLines(const ScannerLines &) = delete;
  ScannerLines &operator=(const ScannerLines &) = delete;

  void open() {
    port_->onRxChar = [this] { readSome(); };
    port_->onLinkLost = [this](const QString &why) {
      lost(
          QStringLiteral("station %1: scanner %2 lost (%3)").arg(station_, port_->portName(), why));
    };
    // Scanners that emulate a serial port mostly send at 9600 bit/s; a USB one ignores it.
    port_->setSpeed(br9600);
    try {
      port_->open();
    } catch (const PortError &e) {
      lost(QStringLiteral("station %1: scanner %2 not opened (%3)")
               .arg(station_, port_->portName(), QString::fromStdString(e.what())));
    }
  }

private:
  void readSome() {
    std::array<std::uint8_t, 4096> buf{};
    while (port_->isOpen() && port_->bytesAvailable() > 0) {
      const auto n = port_->read(buf.data(), static_cast<std::int32_t>(buf.size()));
      if (n <= 0) {
        break;
      }
      lines_.feed(reinterpret_cast<const char *>(buf.data()), n);
    }
  }

  void lost(const QString &message) {
    lines_.close();
    run_.say(message);
    run_.scannerClosed(station_);
  }

  production::ProductionRun &run_;
  QString station_;
  std::unique_ptr<SerialPort> port_;
  InputLines lines_;
};

// The same device under two names (a symlink and its target) is one station. Network ports are
// compared as they are written.
QString deviceIdentity(const QString &name) {
  if (name.contains(QLatin1String("://"))) {
    return name;
  }
  // The canonical path is empty when nothing exists there. The name then stands for itself, and
  // the missing device is left for open() to report.
  const QString canonical = QFileInfo(name).canonicalFilePath();
  return canonical.isEmpty() ? name : canonical;
}

class ProgramCommand final : public CommandBase {
public:
  ~ProgramCommand() override {
    watch_.reset();
    input_.reset();
    scanners_.clear();
    stopSignals_.reset();
    line_.reset();
    sink_.reset();
    for (auto &port : ports_) {
      if (port->isOpen()) {
        port->close();
      }
    }
  }

  std::optional<QString> parse(const Arguments &args) override {
    fileName_ = args.operands.value(0);
    portNames_ = args.values("--port");
    names_ = args.values("--station");
    record_ = args.value("--record").value_or(QString::fromLatin1(production::kDefaultRecordPath));
    askSerial_ = args.has("--ask-serial");
    if (const auto printer = args.value("--label-printer")) {
      QString error;
      labelTarget_ = production::parseLabelPrinter(*printer, error);
      if (!labelTarget_) {
        return QStringLiteral("--label-printer: ") + error;
      }
    }
    if (auto why = parseScanners(args)) {
      return why;
    }
    if (auto why = parseSerialOptions(args)) {
      return why;
    }
    certificates_ = args.value("--certificates").value_or(QString());
    signingKey_ = args.value("--signing-key").value_or(QString());
    if (args.has("--certificates") != args.has("--signing-key") ||
        (args.has("--certificates") && (certificates_.isEmpty() || signingKey_.isEmpty()))) {
      return QStringLiteral("--certificates DIR and --signing-key FILE go together: every "
                            "certificate is signed (see ssi-cli --help)");
    }
    if (!certificates_.isEmpty() && !askSerial_ && !serialFrom_ && scannerPorts_.empty()) {
      return QStringLiteral("--certificates needs --ask-serial, --scanner or --serial-from: a "
                            "certificate names the encoder's serial number (see ssi-cli --help)");
    }
    if (labelTarget_ && !askSerial_ && !serialFrom_ && scannerPorts_.empty()) {
      return QStringLiteral("--label-printer needs --ask-serial, --scanner or --serial-from: a "
                            "label names the encoder's serial number (see ssi-cli --help)");
    }
    operator_ = args.value("--operator").value_or(production::loginName()).trimmed();
    if (args.has("--operator") && operator_.isEmpty()) {
      return QStringLiteral("--operator needs a name (see ssi-cli --help)");
    }
    if (const auto count = args.value("--count")) {
      const auto n = parseNumber(*count, 1, 1'000'000'000);
      if (!n) {
        return QStringLiteral("--count needs a whole number of at least 1 (see ssi-cli --help)");
      }
      count_ = static_cast<int>(*n);
    }
    if (const auto align = args.value("--align-timeout")) {
      const auto s = parseNumber(*align, 1, 3600);
      if (!s) {
        return QStringLiteral(
            "--align-timeout needs a whole number of seconds from 1 to 3600 (see ssi-cli --help)");
      }
      alignTimeoutS_ = static_cast<int>(*s);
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
      if (const QString error = portNameError(name); !error.isEmpty()) {
        return refuse(error, Outcome::BadInput);
      }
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
    if (s.options.verbosity > 0) {
      return refuse(QStringLiteral("-v is not available with program: it logs no frames"),
                    Outcome::BadInput);
    }
    QString fileError;
    file_ = production::readLineFile(fileName_, allowDraft_, QStringLiteral("--allow-draft"),
                                     fileError);
    if (!file_) {
      return refuse(fileError, Outcome::BadInput);
    }
    if (!certificates_.isEmpty()) {
      // Refused before anything is opened: a run that cannot sign writes nothing.
      if (!QFileInfo(certificates_).isDir()) {
        return refuse(QStringLiteral("--certificates: %1 is no folder").arg(certificates_),
                      Outcome::BadInput);
      }
      QString why;
      auto key = production::SigningKey::load(signingKey_, why);
      if (!key) {
        return refuse(QStringLiteral("--signing-key: ") + why, Outcome::BadInput);
      }
      certificateWriter_ = std::make_unique<production::CertificateWriter>(
          production::CertificateWriter::Settings{certificates_,
                                                  QCoreApplication::applicationFilePath()},
          std::move(key), s.outside.timers);
    }
    const auto target = recordTargetOf(s, record_);
    if (!target) {
      return;
    }
    QString error;
    // Without named ports, each programming cable gets a station while it is plugged in.
    watching_ = portNames.isEmpty();
    // Two names of one device would be two stations fighting over one cable.
    QStringList identities;
    QStringList distinct;
    for (const QString &name : std::as_const(portNames)) {
      const QString identity = deviceIdentity(name);
      if (const auto i = identities.indexOf(identity); i >= 0) {
        out.message(
            QStringLiteral("%1 is the same device as %2: one station").arg(name, distinct[i]));
        continue;
      }
      identities << identity;
      distinct << name;
    }
    portNames = distinct;
    if (!watching_ && names_.size() > portNames.size()) {
      return refuse(QStringLiteral("more --station names than ports (see ssi-cli --help)"),
                    Outcome::BadInput);
    }
    if (names_.removeDuplicates() > 0) {
      return refuse(QStringLiteral("every station needs a name of its own"), Outcome::BadInput);
    }
    if (const auto why = checkScanners(portNames)) {
      return refuse(*why, Outcome::BadInput);
    }

    // Every port, then the records, before anything is sent: a run that cannot start leaves no
    // records file behind.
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
    // Where the records go; the stations start once the journal and the records database are
    // open. Connecting happens off the loop, so Ctrl+C still ends the command meanwhile.
    stopSignals_ = std::make_unique<StopSignals>([this, &s] {
      if (line_) {
        line_->run().requestStop();
      } else {
        if (!stoppedEarly_) {
          stoppedEarly_ = true;
          s.out.message(QStringLiteral("stopped before the stations started"));
          s.finish(Outcome::Interrupted);
        }
      }
    });
    auto opened = [this, &s, records = target->describe()](const QString &failed) {
      if (stoppedEarly_) {
        return;
      }
      if (!failed.isEmpty()) {
        s.out.message(failed);
        s.finish(Outcome::PortProblem);
        return;
      }
      startStations(s, records);
    };
    production::openLineRecords(*target, s.outside.timers, s.outside.openRecords, sink_,
                                std::move(opened));
  }

private:
  // --serial-from, --rework and --allow-draft; the reason when they do not go together.
  std::optional<QString> parseSerialOptions(const Arguments &args) {
    rework_ = args.has("--rework");
    allowDraft_ = args.has("--allow-draft");
    if (const auto from = args.value("--serial-from")) {
      const production::SerialLine line = production::serialFromLine(from->toUtf8());
      QString error;
      if (!line.refused.isEmpty()) {
        return QStringLiteral("--serial-from: %1").arg(line.refused);
      }
      serialFrom_ = production::parseSerialRange(line.serial, error);
      if (!serialFrom_) {
        return error;
      }
      if (askSerial_ || !scannerPorts_.empty()) {
        return QStringLiteral("--serial-from and %1 exclude each other: serial numbers "
                              "are either allocated or scanned (see ssi-cli --help)")
            .arg(askSerial_ ? QStringLiteral("--ask-serial") : QStringLiteral("--scanner"));
      }
    }
    if (rework_ && !askSerial_ && scannerPorts_.empty()) {
      return QStringLiteral("--rework needs --ask-serial or --scanner: only a scanned serial "
                            "number can be one programmed before (see ssi-cli --help)");
    }
    return std::nullopt;
  }

  // --scanner STATION=PORT, once a station.
  std::optional<QString> parseScanners(const Arguments &args) {
    for (const QString &given : args.values("--scanner")) {
      const auto equals = given.indexOf(QLatin1Char('='));
      const QString station = given.left(equals).trimmed();
      const QString port = equals < 0 ? QString() : given.mid(equals + 1);
      if (station.isEmpty() || port.isEmpty()) {
        return QStringLiteral("--scanner needs STATION=PORT, not %1 (see ssi-cli --help)")
            .arg(given);
      }
      if (const QString error = portNameError(port); !error.isEmpty()) {
        return QStringLiteral("--scanner: ") + error;
      }
      if (!scannerPorts_.emplace(station, port).second) {
        return QStringLiteral("station %1 is given two scanners (see ssi-cli --help)").arg(station);
      }
    }
    return std::nullopt;
  }

  // Every scanner belongs to a station of the run and has a device of its own.
  std::optional<QString> checkScanners(const QStringList &portNames) const {
    const QStringList names = stationNames(names_, portNames.size());
    QStringList identities;
    for (const QString &port : portNames) {
      identities << deviceIdentity(port);
    }
    for (const auto &[station, port] : scannerPorts_) {
      // Without named ports a station's cable may come later: its name cannot be checked yet.
      if (!watching_ && !names.contains(station)) {
        return QStringLiteral("--scanner: there is no station %1 (the stations are %2)")
            .arg(station, names.join(QStringLiteral(", ")));
      }
      const QString identity = deviceIdentity(port);
      if (identities.contains(identity)) {
        return QStringLiteral("the port %1 is given twice (see ssi-cli --help)").arg(port);
      }
      identities << identity;
    }
    return std::nullopt;
  }

  // Standard input is read when some station may have no scanner of its own.
  [[nodiscard]] bool readsStandardInput() const {
    if (!askSerial_) {
      return false;
    }
    if (watching_) {
      return true;
    }
    const QStringList names = stationNames(names_, static_cast<qsizetype>(ports_.size()));
    return std::any_of(names.begin(), names.end(),
                       [this](const QString &name) { return !scannerPorts_.contains(name); });
  }

  void startStations(Session &s, const QString &records) {
    Output &out = s.out;
    production::RunSettings settings = production::lineRunSettings(lineOptions(s), *file_);
    settings.cablesComeAndGo = watching_;
    if (labelTarget_) {
      labels_ = production::makeLabelPrinter(*labelTarget_, s.outside.timers);
      settings.labelPrinter = labels_.get();
    }
    settings.certificates = certificateWriter_.get();
    production::RunClock clock;
    clock.nowMs = [&out] { return out.elapsedMs(); };
    clock.utcNow = [] { return QDateTime::currentDateTimeUtc(); };
    report_ = std::make_unique<ProgramReport>(out, out.json());
    line_ =
        std::make_unique<production::LineRun>(settings, *sink_, *report_, clock, s.outside.timers);
    production::ProductionRun &run = line_->run();
    const QStringList names = stationNames(names_, static_cast<qsizetype>(ports_.size()));
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      run.addStation(stationSettings(s, names[static_cast<qsizetype>(i)], *ports_[i]), *ports_[i],
                     s.outside.timers);
    }
    run.onFinished = [this, &s](production::RunResult result) {
      if (watch_) {
        watch_->stop();
      }
      s.finish(result == production::RunResult::AllVerified ? Outcome::Done
                                                            : Outcome::NotAllProgrammed);
    };
    // The scanners once the run can take their lines; one that does not open is said, and its
    // station gets no serial number (the run goes on without it).
    for (const auto &[station, port] : scannerPorts_) {
      auto scannerPort = s.outside.makePort();
      scannerPort->setPortName(port);
      scanners_.push_back(std::make_unique<ScannerLines>(run, station, std::move(scannerPort)));
    }
    for (const auto &scanner : scanners_) {
      scanner->open();
    }
    if (readsStandardInput()) {
      input_ = std::make_unique<StdinLines>(run);
    }
    if (watching_) {
      out.note(QStringLiteral("programming %1 (%2) on every programming cable plugged in; "
                              "records in %3")
                   .arg(fileName_, deviceTypeKey(file_->configuration.deviceType), records));
      line_->start();
      watchCables(s);
      return;
    }
    out.note(QStringLiteral("programming %1 (%2) on %3 station(s); records in %4")
                 .arg(fileName_, deviceTypeKey(file_->configuration.deviceType))
                 .arg(ports_.size())
                 .arg(records));
    line_->start();
  }

  [[nodiscard]] production::LineOptions lineOptions(const Session &s) const {
    production::LineOptions o;
    o.file = fileName_;
    o.allowDraft = allowDraft_;
    o.operatorName = operator_;
    o.toolVersion = QCoreApplication::applicationVersion();
    o.count = count_;
    o.serialFrom = serialFrom_;
    o.rework = rework_;
    o.answerTimeoutMs = s.options.timeoutMs;
    o.alignTimeoutMs = alignTimeoutS_ * 1000;
    return o;
  }

  production::StationSettings stationSettings(Session &s, const QString &name,
                                              const SerialPort &port) const {
    return production::lineStationSettings(lineOptions(s), *file_, name,
                                           s.outside.directory.usbSerialNumber(port.portName()),
                                           askSerial_ || scannerPorts_.contains(name));
  }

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
    // A cable that was found but would not open sits in unopened_ and has had its own message, so
    // the hint that none was found is left out then.
    if (watch_->cables().isEmpty() && unopened_.empty()) {
      s.out.message(QStringLiteral("no programming cable found (USB 0403:6001, serial FTBRIONBA): "
                                   "waiting for one to be plugged in"));
    }
  }

  bool cablePlugged(Session &s, const QString &path) {
    if (!line_->run().takesStations()) {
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
    s.out.note(QStringLiteral("cable %1 plugged in: station %2 started").arg(path, name->second));
    warnIfSlow(s.out, path);
    SerialPort &open = *ports_.back();
    stationOfCable_[path] = {
        &line_->run().addStation(stationSettings(s, name->second, open), open, s.outside.timers),
        &open};
    return true;
  }

  void cableRemoved(Session &s, const QString &path) {
    const auto it = stationOfCable_.find(path);
    if (it == stationOfCable_.end()) {
      return;
    }
    const auto [station, port] = it->second;
    stationOfCable_.erase(it);
    s.out.note(QStringLiteral("cable %1 removed: station %2 ended").arg(path, station->name()));
    line_->run().endStation(*station);
    // A station still finishing an attempt keeps its port until the command ends; with its
    // cable gone, the port has closed itself as it lost the link.
    if (station->phase() == production::Station::Phase::Stopped && port->isOpen()) {
      port->close();
    }
  }

  QString fileName_;
  QStringList portNames_; // given after the command
  QStringList names_;
  QString record_;
  QString operator_;
  std::optional<int> count_;
  int alignTimeoutS_ = 60;
  bool askSerial_ = false;
  std::map<QString, QString> scannerPorts_; // station name -> its scanner's port
  std::optional<production::SerialRange> serialFrom_;
  bool rework_ = false;
  bool allowDraft_ = false;
  std::optional<production::LabelPrinterTarget> labelTarget_;
  std::unique_ptr<production::LabelPrinter> labels_; // outlives the run, declared before it
  QString certificates_;
  QString signingKey_;
  std::unique_ptr<production::CertificateWriter> certificateWriter_; // outlives the run too
  bool stoppedEarly_ = false; // Ctrl+C while the records were being opened
  std::optional<production::LineFile> file_;

  // Only grows while the command runs: the port of a removed cable stays here, as its station may
  // still use it.
  std::vector<std::unique_ptr<SerialPort>> ports_;
  std::unique_ptr<production::RecordSink> sink_;
  QSet<QString> warned_;  // ports whose latency timer was looked at
  bool watching_ = false; // no named ports: stations come and go with the cables

  // Without named ports: the stations of the cables plugged in.
  std::unique_ptr<production::CableWatch> watch_;
  std::map<QString, std::unique_ptr<SerialPort>> unopened_; // to be tried again
  QSet<QString> refusedOpen_;                               // said once until it opens
  std::map<QString, QString> nameOfCable_; // a cable plugged in again keeps its station's name
  std::map<QString, std::pair<production::Station *, SerialPort *>> stationOfCable_;
  std::unique_ptr<ProgramReport> report_;
  std::unique_ptr<production::LineRun> line_;
  std::unique_ptr<StopSignals> stopSignals_;
  std::unique_ptr<StdinLines> input_;
  std::vector<std::unique_ptr<ScannerLines>> scanners_;
};

} // namespace

std::unique_ptr<CommandBase> makeProgramCommand() { return std::make_unique<ProgramCommand>(); }

} // namespace ssi::cli
