/*
 * Coordinates the stations of one production run, from the first claim of an encoder to the
 * closing summary. A station claims an attempt number, asks for a serial number (allocated, from
 * its own scanner or from the shared input), and hands back a record, which is completed with the
 * run's facts and given to the sink; a label and a certificate may follow, and keep the same
 * record again. Callbacks from the gate, sink, printer and certificate writer hold a weak pointer
 * to alive_ and do nothing once the run is gone. Whatever could be the last thing to happen calls
 * maybeFinish, which waits for stopped stations and open keeps, lets the sink settle and then
 * summarises.
 */
#include "production/production_run.h"

#include <QJsonArray>
#include <QStringDecoder>

#include <algorithm>

namespace ssi::production {

namespace {
constexpr int kStoppedSettleMs = 1000; // the end of a run stopped by Ctrl+C
} // namespace

// Gives the serial number, or the reason for refusing it in refused. A blank line leaves both
// empty, which the callers take as a wish to be prompted again.
SerialLine serialFromLine(const QByteArray &line) {
  QByteArray bytes = line;
  // Trimming would drop it later too, but here it must not count towards the byte limit.
  if (bytes.endsWith('\r')) { // a scanner's CR LF
    bytes.chop(1);
  }
  const auto refused = [](const QString &why) { return SerialLine{QString(), why}; };
  const QString tooLong = QStringLiteral("it is longer than %1 characters").arg(kMaxSerialLength);
  // No character takes more than four bytes: beyond that the line is too long whatever it holds.
  if (bytes.size() > 4 * kMaxSerialLength) {
    return refused(tooLong);
  }
  // Stateless makes a sequence cut off at the end of the line an error instead of holding it for a
  // next call. The decoding itself runs when the result becomes a QString, so hasError() has to be
  // asked after that.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder(bytes);
  if (decoder.hasError()) {
    return refused(QStringLiteral("it is not valid UTF-8"));
  }
  const QString serial = text.trimmed();
  // Counts code points, not UTF-16 units: a character beyond U+FFFF takes two QChars but counts as
  // one here.
  if (serial.toUcs4().size() > kMaxSerialLength) {
    return refused(tooLong);
  }
  // Runs on the trimmed text, so a tab after the number is dropped while a tab inside it is
  // refused.
  if (std::any_of(serial.begin(), serial.end(),
                  [](QChar c) { return c.category() == QChar::Other_Control; })) {
    return refused(QStringLiteral("it holds control characters"));
  }
  // Marks that turn the text's direction would show one serial number as another.
  const auto turnsDirection = [](QChar c) {
    const char16_t u = c.unicode();
    return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) ||
           (u >= 0x2066 && u <= 0x2069);
  };
  if (std::any_of(serial.begin(), serial.end(), turnsDirection)) {
    return refused(QStringLiteral("it holds marks that turn the text's direction"));
  }
  return SerialLine{serial, QString()};
}

QJsonObject summaryJson(const RunSummary &s) {
  QJsonArray stations;
  for (const StationTally &t : s.stations) {
    stations.append(QJsonObject{{QStringLiteral("station"), t.station},
                                {QStringLiteral("port"), t.port},
                                {QStringLiteral("programmed"), t.programmed},
                                {QStringLiteral("refused"), t.refused},
                                {QStringLiteral("wrong_type"), t.wrongType},
                                {QStringLiteral("failed"), t.failed}});
  }
  return QJsonObject{{QStringLiteral("event"), QStringLiteral("summary")},
                     {QStringLiteral("run"), s.run},
                     {QStringLiteral("time"), s.time.toString(Qt::ISODateWithMs)},
                     {QStringLiteral("encoders"), s.encoders},
                     {QStringLiteral("programmed"), s.all.programmed},
                     {QStringLiteral("refused"), s.all.refused},
                     {QStringLiteral("wrong_type"), s.all.wrongType},
                     {QStringLiteral("failed"), s.all.failed},
                     {QStringLiteral("waiting"), s.waiting},
                     {QStringLiteral("stations"), stations}};
}

// The gate is built from settings_, since the parameter has been moved from. Members are
// initialised in the order they are declared, so settings_ and sink_ have to be declared before
// gate_.
ProductionRun::ProductionRun(RunSettings settings, RecordSink &sink, RunReporter &reporter,
                             RunClock clock)
    : settings_(std::move(settings)), sink_(sink), reporters_{&reporter}, clock_(std::move(clock)),
      gate_(std::make_unique<SerialGate>(
          SerialGate::Settings{settings_.serialFrom, settings_.rework, settings_.facts.run},
          sink_.serials())) {}

ProductionRun::~ProductionRun() {
  // Stations go first: they report to the run while they stop.
  finished_ = true;
  // With finished_ set, the reports that come in from here end early in maybeFinish and start no
  // settling or summary.
  stations_.clear();
}

// A station may join before or after start(); in a started run it starts at once. Stations stay in
// stations_ until the run is destroyed, and each sits behind its own pointer, so the addresses
// used as keys in tallies_, grants_ and lastKept_ hold when the vector grows.
Station &ProductionRun::addStation(StationSettings settings, SerialPort &port,
                                   TimerFactory &timers) {
  stations_.push_back(std::make_unique<Station>(std::move(settings), port, timers, *this));
  StationTally &t = tallies_[stations_.back().get()];
  t.station = stations_.back()->name();
  t.port = stations_.back()->portName();
  Station &station = *stations_.back();
  if (started_) {
    station.start();
  }
  return station;
}

StationTally ProductionRun::tally(const Station &station) const {
  const auto it = tallies_.find(&station);
  return it != tallies_.end() ? it->second : StationTally{};
}

void ProductionRun::start() {
  started_ = true;
  for (const auto &s : stations_) {
    s->start();
  }
  // A run without stations has nobody to report a stop, so it would not end without this call,
  // unless it waits for cables.
  maybeFinish();
}

void ProductionRun::endStation(Station &station) { station.stop(Station::StopMode::AfterAttempt); }

// Tells a run that waits for cables whether another one still matters. Closed input counts here
// but not in claimAttempt, because lines already queued may still serve more attempts.
bool ProductionRun::ending() const {
  return stopRequests_ > 0 || recordFailed_ || inputClosed_ ||
         (settings_.count && claimed_ >= *settings_.count);
}

// Acts by how far the run has come: the first call lets writes finish and ends the waits, the
// second stops the stations at once, and a call during settling brings the summary forward.
void ProductionRun::requestStop() {
  if (finished_) {
    return;
  }
  if (settling_) {
    // Ctrl+C while the last results are forwarded: the end comes now, and every result kept
    // locally counts as still waiting.
    summarise(keptLocally_);
    return;
  }
  ++stopRequests_;
  if (stopRequests_ == 1) {
    // The end comes within a second of the stop, however slow the database: what has not
    // reached it by then stays in the journal.
    stoppedAtMs_ = clock_.nowMs();
    // The sink learns of the deadline before any station is stopped, so it knows it while the last
    // records come in.
    sink_.stopping(kStoppedSettleMs);
    const bool writing = std::any_of(stations_.begin(), stations_.end(), [](const auto &s) {
      return s->phase() == Station::Phase::Attempt &&
             (s->step() == Station::Step::Write || s->step() == Station::Step::Record);
    });
    if (writing) {
      say(QStringLiteral("stopping once the encoders being written are done (Ctrl+C again to "
                         "stop at once)"));
    }
    for (const auto &s : stations_) {
      if (s->attemptOpen() && s->step() != Station::Step::Write) {
        // Makes result() report NotAllVerified even if the tallies hold nothing but verified
        // encoders.
        interrupted_ = true;
        say(QStringLiteral("station %1: stopped before encoder %2 was written; it is not recorded")
                .arg(s->name())
                .arg(s->attempt()));
      }
    }
    stopAll(Station::StopMode::EndWaits);
    maybeFinish(); // a run waiting for cables may have no station to report its stop
    return;
  }
  for (const auto &s : stations_) {
    if (s->attemptOpen()) {
      interrupted_ = true;
      say(QStringLiteral("station %1: stopped in the middle of an encoder; it is not recorded")
              .arg(s->name()));
    }
  }
  stopAll(Station::StopMode::Now);
  maybeFinish();
}

void ProductionRun::stopAll(Station::StopMode mode) {
  // Walks a copy, because a stop can call back into the run and a station added meanwhile would
  // invalidate an iterator over stations_.
  std::vector<Station *> all;
  for (const auto &s : stations_) {
    all.push_back(s.get());
  }
  for (Station *s : all) {
    s->stop(mode);
  }
}

// Numbers attempts from 1 across all stations. With a count of 3, the third claim gets 3 and tells
// the stations to stop after their attempt, and a fourth gets nullopt; a count of 0 refuses the
// first. A number is not given back if its attempt is broken off.
std::optional<int> ProductionRun::claimAttempt(Station & /*station*/) {
  if (stopRequests_ > 0 || recordFailed_ || (settings_.count && claimed_ >= *settings_.count)) {
    return std::nullopt;
  }
  const int number = ++claimed_;
  if (settings_.count && claimed_ == *settings_.count) {
    stopAll(Station::StopMode::AfterAttempt); // the claimant is in its attempt and finishes it
  }
  return number;
}

// Tries the sources in order: allocation, then the station's own scanner, then the queue for the
// shared input.
void ProductionRun::requestSerial(Station &station) {
  if (gate_->allocates()) {
    allocateFor(&station);
    return;
  }
  if (waitAtScanner(&station)) {
    return;
  }
  waitingForSerial_.push_back(&station);
  serveSerials();
}

void ProductionRun::allocateFor(Station *station) {
  gate_->allocate(station->name(), [this, alive = std::weak_ptr<int>(alive_),
                                    station](const SerialGrant &grant, const QString &why) {
    // The answer may come after the station was stopped, or after the run is gone. The alive check
    // must stand first, as the station is destroyed with the run.
    if (!alive.lock() || station->phase() != Station::Phase::NeedSerial) {
      return;
    }
    if (grant.serial.isEmpty()) {
      // No later success clears this, so the run ends as NotAllVerified.
      allocationFailed_ = true;
      say(QStringLiteral("station %1: %2").arg(station->name(), why));
      station->serialUnavailable();
      return;
    }
    granted(station, grant);
  });
}

// Lets the gate judge a scanned number before the station gets it. An empty grant is a refusal:
// the station keeps its claim and waits for another scan where it waited before.
void ProductionRun::handOut(Station *station, const QString &serial) {
  gate_->vet(serial, station->name(),
             [this, alive = std::weak_ptr<int>(alive_), station](const SerialGrant &grant,
                                                                 const QString &why) {
               if (!alive.lock() || station->phase() != Station::Phase::NeedSerial) {
                 return;
               }
               if (grant.serial.isEmpty()) {
                 say(why);
                 if (waitAtScanner(station)) {
                   return;
                 }
                 // Goes to the front, so the station keeps its turn ahead of those that queued
                 // while its number was checked.
                 waitingForSerial_.push_front(station);
                 prompted_ = nullptr; // ask again
                 serveSerials();
                 return;
               }
               granted(station, grant);
             });
}

void ProductionRun::granted(Station *station, const SerialGrant &grant) {
  // Kept for keep(), which takes the number's source and rework details from it; it replaces the
  // station's previous grant.
  grants_[station] = grant;
  station->serialArrived(grant.serial);
}

void ProductionRun::lineArrived(const QByteArray &line) {
  const SerialLine s = serialFromLine(line);
  if (!s.refused.isEmpty()) {
    say(QStringLiteral("serial number refused: %1; scan it again").arg(s.refused));
    prompted_ = nullptr; // ask again
  } else if (s.serial.isEmpty()) {
    prompted_ = nullptr;
  } else {
    // Lines may come before a station waits for them; they are queued and served in the order
    // scanned.
    lines_.push_back(s.serial);
  }
  serveSerials();
}

void ProductionRun::inputClosed() {
  inputClosed_ = true;
  serveSerials();
  maybeFinish(); // no more serial numbers: no more encoders
}

// Pairs waiting stations with scanned lines, first come first served. Once the loop is done one of
// the queues is empty, so stations still waiting mean there are no lines left: they are either
// turned away, when the input is closed, or prompted.
void ProductionRun::serveSerials() {
  while (!waitingForSerial_.empty() && !lines_.empty()) {
    Station *s = waitingForSerial_.front();
    // Both queues move on before handOut, since a refusal answered at once would come back into
    // this method.
    waitingForSerial_.pop_front();
    const QString serial = lines_.front();
    lines_.pop_front();
    prompted_ = nullptr;
    ++serialsTaken_;
    handOut(s, serial);
  }
  if (waitingForSerial_.empty()) {
    return;
  }
  if (inputClosed_) {
    // Counts lines handed to the gate, refused ones included. Input that closes without a single
    // one makes the run NotAllVerified; closing after some is an ordinary end.
    if (serialsTaken_ == 0) {
      noSerials_ = true;
      say(QStringLiteral("standard input is closed: there are no serial numbers to program"));
    } else {
      say(QStringLiteral("standard input is closed: no more serial numbers"));
    }
    // Taken out before the loop, because a station that stops on this news is erased from
    // waitingForSerial_ by stationStopped. The clear() is needed as a moved-from container has no
    // specified content.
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

// Scanners are found by station name, not by object, so a station added again under that name
// meets the same lines and closed state. Adding a known name changes nothing.
void ProductionRun::addScanner(const QString &station) { scanners_.try_emplace(station); }

void ProductionRun::scannerLineArrived(const QString &station, const QByteArray &line) {
  const auto it = scanners_.find(station);
  if (it == scanners_.end()) {
    return;
  }
  const SerialLine s = serialFromLine(line);
  if (!s.refused.isEmpty()) {
    say(QStringLiteral("station %1: serial number refused: %2; scan it again")
            .arg(station, s.refused));
    it->second.prompted = false;
  } else if (s.serial.isEmpty()) {
    it->second.prompted = false;
  } else {
    it->second.lines.push_back(s.serial);
  }
  serveScanner(station);
}

void ProductionRun::scannerClosed(const QString &station) {
  const auto it = scanners_.find(station);
  if (it == scanners_.end() || it->second.closed) {
    return;
  }
  it->second.closed = true;
  serveScanner(station);
  maybeFinish();
}

// Gives false if the station has no scanner of its own, and the caller then falls back to the
// shared queue. True means the request was taken over, even if serveScanner has already answered
// it.
bool ProductionRun::waitAtScanner(Station *station) {
  const auto it = scanners_.find(station->name());
  if (it == scanners_.end()) {
    return false;
  }
  it->second.waiting = station;
  it->second.prompted = false;
  serveScanner(it->first);
  return true;
}

// Serves at most one line per request; further ones stay queued until the station asks again. The
// name must be a known scanner, because at() throws otherwise; the callers look it up first.
void ProductionRun::serveScanner(const QString &name) {
  Scanner &scanner = scanners_.at(name);
  Station *station = scanner.waiting;
  if (station == nullptr) {
    return;
  }
  if (!scanner.lines.empty()) {
    const QString serial = scanner.lines.front();
    scanner.lines.pop_front();
    // Cleared before handOut, because a refused number sets waiting again through waitAtScanner,
    // and clearing it afterwards would lose that request.
    scanner.waiting = nullptr;
    scanner.prompted = false;
    ++scanner.taken;
    handOut(station, serial);
    return;
  }
  if (scanner.closed) {
    // Lines scanned before the loss are still served; after them the station takes no more.
    if (scanner.taken == 0) {
      noSerials_ = true;
      say(QStringLiteral("station %1: its scanner is closed: there are no serial numbers to "
                         "program")
              .arg(name));
    } else {
      say(QStringLiteral("station %1: its scanner is closed: no more serial numbers").arg(name));
    }
    scanner.waiting = nullptr;
    station->serialUnavailable();
    return;
  }
  if (!scanner.prompted) {
    scanner.prompted = true;
    say(QStringLiteral("station %1: serial number of the next encoder?").arg(name));
  }
}

// Asks only for the station at the head of the queue, and once: prompted_ stops a station that
// queues behind it from repeating the question, and setting prompted_ to null brings it back. The
// queue must not be empty.
void ProductionRun::prompt() {
  Station *head = waitingForSerial_.front();
  if (prompted_ == head) {
    return;
  }
  prompted_ = head;
  say(QStringLiteral("station %1: serial number of the next encoder?").arg(head->name()));
}

namespace {

const char *whereName(Kept::Where where) {
  switch (where) {
  case Kept::Where::Database:
    return "database";
  case Kept::Where::Journal:
    return "journal";
  case Kept::Where::Nowhere:
    break;
  }
  return "nowhere";
}

} // namespace

void ProductionRun::tell(const RunEvent &event) {
  for (RunReporter *r : reporters_) {
    r->event(event);
  }
}

void ProductionRun::event(Station &station, procedures::Event::Kind kind, int attempt) {
  RunEvent ev;
  ev.kind = kind;
  ev.run = settings_.facts.run;
  ev.station = station.name();
  ev.port = station.portName();
  ev.attempt = attempt;
  ev.time = utcNow();
  tell(ev);
}

// Counts the attempt and completes its record before handing it to the sink. The tallies therefore
// include an attempt whose record ends up nowhere; recordFailed_ is what marks that run as not all
// verified.
void ProductionRun::keep(Station &station, const Record &record, std::function<void()> kept) {
  ++attempts_;
  StationTally &t = tallies_[&station];
  if (record.result == AttemptResult::Verified) {
    ++t.programmed;
  } else if (record.result == AttemptResult::Refused) {
    ++t.refused;
  } else if (record.result == AttemptResult::WrongType) {
    ++t.wrongType;
  } else {
    ++t.failed;
  }
  Record full = record;
  full.run = settings_.facts.run;
  full.operatorName = settings_.facts.operatorName;
  full.host = settings_.facts.host;
  full.toolVersion = settings_.facts.toolVersion;
  full.file = settings_.facts.file;
  full.fileSha256 = settings_.facts.fileSha256;
  full.part = settings_.facts.part;
  full.revision = settings_.facts.revision;
  // The grant is the station's latest and may belong to an earlier attempt, so its source is used
  // only when the serial numbers match and the record has one.
  if (const auto grant = grants_.find(&station);
      grant != grants_.end() && !full.serial.isEmpty() && grant->second.serial == full.serial) {
    full.serialSource = grant->second.source;
    full.reworkOfRun = grant->second.reworkOfRun;
    full.reworkOfAttempt = grant->second.reworkOfAttempt;
  }
  gate_->ended(station.name(), full);
  // label() and certificate() go by this copy, not by the record they are passed, as it holds the
  // run's facts.
  lastKept_[&station] = full;
  // Raised before the call, so that an answer given at once finds it counted; while it is above
  // zero the run cannot finish.
  ++keeping_;
  // Nothing is told before the sink says the record is durable.
  sink_.keep(full, [this, alive = std::weak_ptr<int>(alive_), s = &station, full,
                    kept = std::move(kept)](const Kept &k) {
    if (alive.lock()) {
      recorded(s, full, k, kept);
    }
  });
}

// The label comes after the record, so a printer that is away never holds the result back; its
// result is kept as the same record again with its label column set.
void ProductionRun::label(Station &station, const Record & /*record*/, std::function<void()> done) {
  const Record full = lastKept_[&station];
  // The station waits in its label step, which holds the end of the run until the printer
  // answers; only a second Ctrl+C ends the run before.
  settings_.labelPrinter->print(
      labelZpl(labelFacts(full)), [this, alive = std::weak_ptr<int>(alive_), full, s = &station,
                                   done = std::move(done)](const QString &error) {
        if (!alive.lock()) {
          return;
        }
        Record labelled = full;
        labelled.label = QLatin1String(error.isEmpty() ? "printed" : "not printed");
        lastKept_[s] = labelled; // the certificate's record keeps the label's result
        tellStep(RunEvent::Kind::Labelled, labelled, labelled.label, error, QString());
        // A label that fails is reported and recorded, but changes no tally or flag, so the run
        // can still end as AllVerified.
        if (!error.isEmpty()) {
          say(QStringLiteral("station %1: the label of %2 was not printed: %3: %4; print it "
                             "again with: ssi-cli label %2")
                  .arg(full.station, full.serial, settings_.labelPrinter->describe(), error));
        }
        keepAgain(labelled, done);
      });
}

// The certificate comes last, as the label: its result is kept as the same record again with its
// certificate column set. The page is drawn in a child process, so the loop only waits for its
// answer.
void ProductionRun::certificate(Station &station, const Record & /*record*/,
                                std::function<void()> done) {
  // Holds the label's result too if a label came first, so keeping it again does not lose that
  // column.
  const Record full = lastKept_[&station];
  settings_.certificates->write(
      full, [this, alive = std::weak_ptr<int>(alive_), full,
             done = std::move(done)](const QString &path, const QString &error) {
        if (!alive.lock()) {
          return;
        }
        Record certified = full;
        certified.certificate = QLatin1String(error.isEmpty() ? "written" : "not written");
        tellStep(RunEvent::Kind::Certified, certified, certified.certificate, error,
                 error.isEmpty() ? path : QString());
        if (!error.isEmpty()) {
          say(QStringLiteral("station %1: the certificate of %2 was not written: %3")
                  .arg(full.station, full.serial, error));
        }
        keepAgain(certified, done);
      });
}

// What came of a verified encoder's label or certificate, for the listeners.
void ProductionRun::tellStep(RunEvent::Kind kind, const Record &record, const QString &result,
                             const QString &error, const QString &path) {
  RunEvent ev;
  ev.kind = kind;
  ev.run = settings_.facts.run;
  ev.station = record.station;
  ev.port = record.port;
  ev.attempt = record.attempt;
  ev.time = utcNow();
  ev.path = path;
  procedures::Event::Entry entry;
  entry.result = result;
  entry.detail = error;
  entry.serial = record.serial;
  entry.device = record.deviceType;
  ev.entry = entry;
  tell(ev);
}

// A record kept again with a step's result (its label, its certificate) set; the station goes on
// once it is kept.
void ProductionRun::keepAgain(const Record &record, const std::function<void()> &done) {
  // A printer or certificate answer that comes during settling, as after a second Ctrl+C, is not
  // kept. done is not called either, and the record stays as last kept.
  if (settling_ || finished_) {
    return;
  }
  ++keeping_;
  sink_.keep(record, [this, alive = std::weak_ptr<int>(alive_), done](const Kept &k) {
    if (!alive.lock()) {
      return;
    }
    --keeping_;
    // Unlike in recorded(), this is only said: it does not set recordFailed_ or stop the stations.
    if (k.where == Kept::Where::Nowhere) {
      say(k.error);
    }
    // Runs before maybeFinish, because the station may stop in it and so be the last one the run
    // waited for.
    done();
    maybeFinish();
  });
}

void ProductionRun::recorded(Station *station, const Record &record, const Kept &kept,
                             const std::function<void()> &stationKept) {
  // Lowered first, so that stations stopped further down can already bring the run to its end.
  --keeping_;
  RunEvent ev;
  ev.kind = RunEvent::Kind::Recorded;
  ev.run = settings_.facts.run;
  ev.station = record.station;
  ev.port = record.port;
  ev.attempt = record.attempt;
  ev.time = utcNow();
  // Points at the caller's record, which is certain to live only for this tell(); a reporter that
  // needs it later has to copy it.
  ev.record = &record;
  ev.kept = kept;
  ev.entry = procedures::Event::Entry{QLatin1String(resultText(record.result)),
                                      record.detail,
                                      record.deviceType,
                                      record.serial,
                                      record.seconds,
                                      QLatin1String(whereName(kept.where)),
                                      kept.error};
  tell(ev);
  switch (kept.where) {
  case Kept::Where::Database:
    break;
  case Kept::Where::Journal:
    // This count stands for the waiting results if Ctrl+C cuts the settling short.
    ++keptLocally_;
    // With the database away, each record may bring the same error; it is said again only when the
    // text changes.
    if (kept.error != lastKeptError_) {
      lastKeptError_ = kept.error;
      say(kept.error);
    }
    break;
  case Kept::Where::Nowhere:
    if (!recordFailed_) {
      recordFailed_ = true;
      say(kept.error);
      say(QStringLiteral("stopping: results can no longer be recorded"));
      stopAll(Station::StopMode::Now);
    }
    break;
  }
  // The station goes on only when its record is held somewhere, and not if it was stopped while
  // the sink was working.
  if (kept.where != Kept::Where::Nowhere && station->phase() != Station::Phase::Stopped) {
    stationKept();
  }
  maybeFinish();
}

void ProductionRun::say(const QString &message) {
  for (RunReporter *r : reporters_) {
    r->say(message);
  }
}

void ProductionRun::stationStopped(Station &station) {
  // Removes the pointers by which a stopped station could still be handed a serial number, from
  // the shared queue and from the scanners.
  waitingForSerial_.erase(std::remove(waitingForSerial_.begin(), waitingForSerial_.end(), &station),
                          waitingForSerial_.end());
  for (auto &[name, scanner] : scanners_) {
    if (scanner.waiting == &station) {
      scanner.waiting = nullptr;
    }
  }
  // The open question was this station's, so the next in the queue has to be asked in its place.
  if (prompted_ == &station) {
    prompted_ = nullptr;
    if (!waitingForSerial_.empty()) {
      serveSerials();
    }
  }
  maybeFinish();
}

// May be called at any time and does nothing until the run has started, no keep is open and the
// stations have all stopped. An empty station list passes that last test.
void ProductionRun::maybeFinish() {
  if (!started_ || finished_ || settling_ || keeping_ > 0) {
    return;
  }
  if (settings_.cablesComeAndGo && !ending()) {
    return; // the next cable gets a station
  }
  if (!std::all_of(stations_.begin(), stations_.end(),
                   [](const auto &s) { return s->phase() == Station::Phase::Stopped; })) {
    return;
  }
  // Set before settle(), so that a further call cannot start a second settling.
  settling_ = true;
  // Ctrl+C ends every wait, this one too: results still on their way get what is left of a
  // second from the stop, so a database that hangs cannot hold the end of the run.
  const auto sinceStop = clock_.nowMs() - stoppedAtMs_;
  // For a stop at 5000 ms and a settle timeout of 10000, reaching here at 5300 leaves 700 ms, and
  // at 6200 the -200 is raised to 0. A settle timeout of 500 would cap the first case at 500.
  // Without a stop, sinceStop means nothing and is not used.
  const int timeoutMs = stopRequests_ > 0
                            ? static_cast<int>(std::clamp<std::int64_t>(
                                  kStoppedSettleMs - sinceStop, 0,
                                  std::min(settings_.settleTimeoutMs, kStoppedSettleMs)))
                            : settings_.settleTimeoutMs;
  sink_.settle(timeoutMs, [this, alive = std::weak_ptr<int>(alive_)](int waiting) {
    if (alive.lock()) {
      summarise(waiting);
    }
  });
}

// A run in which nothing was attempted counts as AllVerified, unless one of the flags says why it
// came to nothing.
RunResult ProductionRun::result(int waiting) const {
  if (recordFailed_ || interrupted_ || noSerials_ || allocationFailed_ || waiting > 0) {
    return RunResult::NotAllVerified;
  }
  for (const auto &[station, t] : tallies_) {
    if (t.refused > 0 || t.wrongType > 0 || t.failed > 0) {
      return RunResult::NotAllVerified;
    }
  }
  return RunResult::AllVerified;
}

void ProductionRun::summarise(int waiting) {
  // The sink may still answer settle() after a Ctrl+C has brought the summary forward; that second
  // call ends here.
  if (finished_) {
    return;
  }
  finished_ = true;
  RunSummary summary;
  summary.run = settings_.facts.run;
  // Counts records handed to keep(), so an attempt broken off before its record is missing here
  // although it used up a number.
  summary.encoders = attempts_;
  summary.waiting = waiting;
  summary.time = utcNow();
  for (const auto &s : stations_) {
    const StationTally &t = tallies_[s.get()];
    summary.all.programmed += t.programmed;
    summary.all.refused += t.refused;
    summary.all.wrongType += t.wrongType;
    summary.all.failed += t.failed;
    // A cable plugged in again gets a station under its old name: one line for both.
    const auto same = std::find_if(summary.stations.begin(), summary.stations.end(),
                                   [&t](const StationTally &o) { return o.station == t.station; });
    if (same == summary.stations.end()) {
      summary.stations.push_back(t);
    } else {
      // Three programmed before a cable was pulled and two after it came back give one line with
      // five; the port shown is the first station's.
      same->programmed += t.programmed;
      same->refused += t.refused;
      same->wrongType += t.wrongType;
      same->failed += t.failed;
    }
  }
  for (RunReporter *r : reporters_) {
    r->summary(summary);
  }
  // Comes last, so the reporters have the summary before the owner of the run hears that it is
  // over.
  if (onFinished) {
    onFinished(result(waiting));
  }
}

} // namespace ssi::production
