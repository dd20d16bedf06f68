#include "production/production_run.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace ssi::production {

namespace {

// A serial number is whatever the scanner typed, without control characters; long enough for
// any label, short enough for a column.
constexpr qsizetype kMaxSerial = 100;

QString cleanSerial(const QString &line) {
  QString s;
  for (const QChar c : line) {
    if (!c.isNonCharacter() && c.category() != QChar::Other_Control &&
        c.category() != QChar::Other_Format) {
      s += c;
    }
  }
  return s.trimmed().left(kMaxSerial);
}

QString seconds(double s) { return QString::number(s, 'f', 2); }

} // namespace

ProductionRun::ProductionRun(RunSettings settings, RecordStore &store, RunIo io)
    : settings_(settings), store_(store), io_(std::move(io)) {}

ProductionRun::~ProductionRun() {
  // Stations go first: they report to the run while they stop.
  finished_ = true;
  stations_.clear();
}

Station &ProductionRun::addStation(StationSettings settings, SerialPort &port,
                                   TimerFactory &timers) {
  stations_.push_back(std::make_unique<Station>(std::move(settings), port, timers, *this));
  tallies_[stations_.back().get()];
  Station &station = *stations_.back();
  if (started_) {
    station.start();
  }
  return station;
}

void ProductionRun::start() {
  started_ = true;
  if (stations_.empty()) {
    if (!settings_.cablesComeAndGo) {
      finish();
    }
    return;
  }
  for (const auto &s : stations_) {
    s->start();
  }
}

void ProductionRun::endStation(Station &station) { station.stop(true); }

bool ProductionRun::ending() const {
  return stopRequests_ > 0 || recordFailed_ || inputClosed_ ||
         (settings_.count && claimed_ >= *settings_.count);
}

// A run waiting for cables may be stopped with no station left to report its stop.
void ProductionRun::finishWhenAllStopped() {
  if (!started_ || finished_ || !settings_.cablesComeAndGo) {
    return;
  }
  if (std::all_of(stations_.begin(), stations_.end(),
                  [](const auto &s) { return s->phase() == Station::Phase::Stopped; })) {
    finish();
  }
}

void ProductionRun::requestStop() {
  if (finished_) {
    return;
  }
  ++stopRequests_;
  if (stopRequests_ == 1) {
    const bool busy = std::any_of(stations_.begin(), stations_.end(), [](const auto &s) {
      return s->phase() == Station::Phase::Attempt;
    });
    if (busy) {
      say(QStringLiteral("stopping once the encoders being programmed are done (Ctrl+C again to "
                         "stop at once)"));
    }
    stopAll(true);
    finishWhenAllStopped();
    return;
  }
  for (const auto &s : stations_) {
    if (s->phase() == Station::Phase::Attempt) {
      interrupted_ = true;
      say(QStringLiteral("station %1: stopped in the middle of an encoder; it is not recorded")
              .arg(s->name()));
    }
  }
  stopAll(false);
  finishWhenAllStopped();
}

void ProductionRun::stopAll(bool finishCurrent) {
  std::vector<Station *> all;
  for (const auto &s : stations_) {
    all.push_back(s.get());
  }
  for (Station *s : all) {
    s->stop(finishCurrent);
  }
}

std::optional<int> ProductionRun::claimAttempt(Station & /*station*/) {
  if (stopRequests_ > 0 || recordFailed_ || (settings_.count && claimed_ >= *settings_.count)) {
    return std::nullopt;
  }
  const int number = ++claimed_;
  if (settings_.count && claimed_ == *settings_.count) {
    stopAll(true); // the claimant is in its attempt and finishes it
  }
  return number;
}

void ProductionRun::requestSerial(Station &station) {
  waitingForSerial_.push_back(&station);
  serveSerials();
}

void ProductionRun::lineArrived(const QString &line) {
  const QString serial = cleanSerial(line);
  if (serial.isEmpty()) {
    prompted_ = nullptr; // ask again
  } else {
    lines_.push_back(serial);
  }
  serveSerials();
}

void ProductionRun::inputClosed() {
  inputClosed_ = true;
  serveSerials();
  finishWhenAllStopped(); // no more serial numbers: no more encoders
}

void ProductionRun::serveSerials() {
  while (!waitingForSerial_.empty() && !lines_.empty()) {
    Station *s = waitingForSerial_.front();
    waitingForSerial_.pop_front();
    const QString serial = lines_.front();
    lines_.pop_front();
    prompted_ = nullptr;
    s->serialArrived(serial);
  }
  if (waitingForSerial_.empty()) {
    return;
  }
  if (inputClosed_) {
    if (prompted_ == nullptr || prompted_ != waitingForSerial_.front()) {
      say(QStringLiteral("standard input is closed: no more serial numbers"));
    }
    auto waiting = std::move(waitingForSerial_);
    waitingForSerial_.clear();
    prompted_ = nullptr;
    for (Station *s : waiting) {
      s->serialUnavailable();
    }
    return;
  }
  prompt();
}

void ProductionRun::prompt() {
  Station *head = waitingForSerial_.front();
  if (prompted_ == head) {
    return;
  }
  prompted_ = head;
  say(QStringLiteral("station %1: serial number of the next encoder?").arg(head->name()));
}

void ProductionRun::attemptFinished(Station &station, int encoder, const Record &record) {
  ++attempts_;
  Tally &t = tallies_[&station];
  if (record.result == QLatin1String(kVerified)) {
    ++t.programmed;
  } else if (record.result == QLatin1String(kRefused) ||
             record.result == QLatin1String(kWrongType)) {
    ++t.refused;
  } else {
    ++t.failed;
  }
  // The row is committed before the line is printed: what was printed is on record.
  QString error;
  if (!store_.append(record, error)) {
    recordFailed_ = true;
    say(error);
    printLine(encoder, record);
    say(QStringLiteral("stopping: results can no longer be recorded"));
    stopAll(false);
    return;
  }
  printLine(encoder, record);
}

void ProductionRun::printLine(int encoder, const Record &record) {
  if (settings_.json) {
    QJsonObject o{{QStringLiteral("station"), record.station},
                  {QStringLiteral("port"), record.port},
                  {QStringLiteral("encoder"), encoder},
                  {QStringLiteral("time"), record.time.toString(Qt::ISODateWithMs)},
                  {QStringLiteral("device"), record.deviceType},
                  {QStringLiteral("result"), record.result},
                  {QStringLiteral("detail"), record.detail},
                  {QStringLiteral("seconds"), record.seconds}};
    if (!record.serial.isEmpty()) {
      o.insert(QStringLiteral("serial"), record.serial);
    }
    io_.out(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
    return;
  }
  QString line = QStringLiteral("station %1, encoder %2").arg(record.station).arg(encoder);
  if (!record.serial.isEmpty()) {
    line += QStringLiteral(" (serial %1)").arg(record.serial);
  }
  if (record.result == QLatin1String(kVerified)) {
    line += QStringLiteral(": programmed and verified in %1 s").arg(seconds(record.seconds));
  } else {
    line += QStringLiteral(": %1: %2 (%3 s)")
                .arg(record.result, record.detail, seconds(record.seconds));
  }
  io_.out(line);
}

void ProductionRun::say(const QString &message) { io_.err(message); }

void ProductionRun::stationStopped(Station &station) {
  waitingForSerial_.erase(std::remove(waitingForSerial_.begin(), waitingForSerial_.end(), &station),
                          waitingForSerial_.end());
  if (prompted_ == &station) {
    prompted_ = nullptr;
    if (!waitingForSerial_.empty()) {
      serveSerials();
    }
  }
  if (!started_ || finished_) {
    return;
  }
  if (settings_.cablesComeAndGo && !ending()) {
    return; // the next cable gets a station
  }
  if (std::all_of(stations_.begin(), stations_.end(),
                  [](const auto &s) { return s->phase() == Station::Phase::Stopped; })) {
    finish();
  }
}

// A cable plugged in again gets a station under its old name: the summary counts them as one.
bool ProductionRun::firstOfItsName(const Station &station) const {
  const auto first = std::find_if(stations_.begin(), stations_.end(), [&station](const auto &s) {
    return s->name() == station.name();
  });
  return first->get() == &station;
}

ProductionRun::Tally ProductionRun::tallyOf(const QString &name) const {
  Tally sum;
  for (const auto &[station, t] : tallies_) {
    if (station->name() == name) {
      sum.programmed += t.programmed;
      sum.refused += t.refused;
      sum.failed += t.failed;
    }
  }
  return sum;
}

RunResult ProductionRun::result() const {
  if (recordFailed_ || interrupted_) {
    return RunResult::NotAllVerified;
  }
  for (const auto &[station, t] : tallies_) {
    if (t.refused > 0 || t.failed > 0) {
      return RunResult::NotAllVerified;
    }
  }
  return RunResult::AllVerified;
}

void ProductionRun::finish() {
  if (finished_) {
    return;
  }
  finished_ = true;
  Tally all;
  for (const auto &[station, t] : tallies_) {
    all.programmed += t.programmed;
    all.refused += t.refused;
    all.failed += t.failed;
  }
  if (settings_.json) {
    QJsonArray perStation;
    for (const auto &s : stations_) {
      if (!firstOfItsName(*s)) {
        continue;
      }
      const Tally t = tallyOf(s->name());
      perStation.append(QJsonObject{{QStringLiteral("station"), s->name()},
                                    {QStringLiteral("port"), s->portName()},
                                    {QStringLiteral("programmed"), t.programmed},
                                    {QStringLiteral("refused"), t.refused},
                                    {QStringLiteral("failed"), t.failed}});
    }
    const QJsonObject summary{{QStringLiteral("encoders"), attempts_},
                              {QStringLiteral("programmed"), all.programmed},
                              {QStringLiteral("refused"), all.refused},
                              {QStringLiteral("failed"), all.failed},
                              {QStringLiteral("stations"), perStation}};
    io_.out(QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("summary"), summary}})
                                  .toJson(QJsonDocument::Compact)));
  } else {
    io_.out(QStringLiteral("summary: %1 %2: %3 programmed, %4 refused, %5 failed")
                .arg(attempts_)
                .arg(attempts_ == 1 ? QStringLiteral("encoder") : QStringLiteral("encoders"))
                .arg(all.programmed)
                .arg(all.refused)
                .arg(all.failed));
    for (const auto &s : stations_) {
      if (!firstOfItsName(*s)) {
        continue;
      }
      const Tally t = tallyOf(s->name());
      io_.out(QStringLiteral("  station %1 (%2): %3 programmed, %4 refused, %5 failed")
                  .arg(s->name(), s->portName())
                  .arg(t.programmed)
                  .arg(t.refused)
                  .arg(t.failed));
    }
  }
  if (onFinished) {
    onFinished(result());
  }
}

} // namespace ssi::production
