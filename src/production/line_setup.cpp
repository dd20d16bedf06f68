/*
 * Turns the options of a run and its parameter file into the objects that carry the run out. The
 * LineFile that readLineFile gives feeds both settings builders, and openLineRecords fills the
 * caller's sink, which LineRun then takes by reference. LineRun joins the production run with the
 * stations' states, adding them as a further reporter, and fixes the order in which the two are
 * built, started and destroyed.
 */
#include "production/line_setup.h"

#include "config/parameter_file.h"
#include "production/journal.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSysInfo>
#include <QUuid>

namespace ssi::production {

namespace {

// Streams the file through the hash and gives 64 lowercase hex digits; a file that cannot be
// opened gives a null string, not an error.
QString sha256Of(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    return {};
  }
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(&f);
  return QString::fromLatin1(hash.result().toHex());
}

} // namespace

std::optional<LineFile> readLineFile(const QString &path, bool allowDraft,
                                     const QString &allowDraftOption, QString &error) {
  const ParseResult file = readParameterFile(path);
  if (!file.ok()) {
    error = file.error;
    return std::nullopt;
  }
  if (file.released == false && !allowDraft) {
    error = QStringLiteral("%1 is a draft (\"released\": false): release it, or give %2 to "
                           "program it anyway")
                .arg(path, allowDraftOption);
    return std::nullopt;
  }
  return LineFile{*file.configuration, file.part.value_or(QString()), file.revision};
}

RunSettings lineRunSettings(const LineOptions &options, const LineFile &file) {
  RunSettings settings;
  settings.count = options.count;
  settings.facts.run = QUuid::createUuid().toString(QUuid::WithoutBraces);
  settings.facts.operatorName = options.operatorName;
  settings.facts.host = QSysInfo::machineHostName();
  settings.facts.toolVersion = options.toolVersion;
  settings.facts.file = options.file;
  // The file is read a second time here, so the hash is of its bytes at this moment.
  settings.facts.fileSha256 = sha256Of(options.file);
  settings.facts.part = file.part;
  settings.facts.revision = file.revision;
  settings.serialFrom = options.serialFrom;
  settings.rework = options.rework;
  return settings;
}

StationSettings lineStationSettings(const LineOptions &options, const LineFile &file,
                                    const QString &name, const QString &cable, bool askSerial) {
  StationSettings station;
  station.name = name;
  station.configuration = file.configuration;
  station.cable = cable;
  // An allocated serial number is asked for as a scanned one is, and comes from the records.
  station.askSerial = askSerial || options.serialFrom.has_value();
  station.answerTimeoutMs = options.answerTimeoutMs;
  station.alignTimeoutMs = options.alignTimeoutMs;
  return station;
}

void openLineRecords(const RecordTarget &target, TimerFactory &timers, const RecordOpener &opener,
                     std::unique_ptr<RecordSink> &sink,
                     std::function<void(const QString &error)> opened) {
  if (opener) {
    // The lambda refers to the caller's variable, so sink must still exist when the opener
    // answers. It is filled before opened runs.
    opener(target, timers,
           [&sink, opened = std::move(opened)](std::unique_ptr<RecordSink> given,
                                               const QString &error) {
             sink = std::move(given);
             opened(error);
           });
    return;
  }
  JournalSettings settings;
  settings.target = target;
  auto journal = std::make_unique<Journal>(settings, timers);
  // Keeps the journal reachable after the pointer moves into sink. Sink owns it before open() is
  // called, so even an answer given at once finds it there.
  Journal &opening = *journal;
  sink = std::move(journal);
  opening.open(std::move(opened));
}

LineRun::LineRun(RunSettings settings, RecordSink &sink, RunReporter &reporter, RunClock clock,
                 TimerFactory &timers) {
  // Taken first, because settings and clock are moved from on the next line.
  const StationStates::Settings states{settings.facts.run, settings.facts.host, clock.utcNow};
  run_ = std::make_unique<ProductionRun>(std::move(settings), sink, reporter, std::move(clock));
  states_ = std::make_unique<StationStates>(*run_, sink, timers, states);
  run_->addReporter(*states_);
}

// Resets the run by name, so the order does not hang on how the members are declared.
LineRun::~LineRun() { run_.reset(); }

void LineRun::start() {
  run_->start();
  states_->start();
}

} // namespace ssi::production
