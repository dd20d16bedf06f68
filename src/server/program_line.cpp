/*
 * Turns the params of a start request into a checked plan, then carries that plan through a
 * production run and reports on it. linePlan stops at the first thing it refuses, so a ProgramLine
 * is built from a complete plan. Its calls depend on each other: open fills sink_, addStations
 * builds line_ on that sink, and start runs line_. A stop may come at any of these stages, and
 * status() derives the state from result_, line_ and the stop count. What the run reports comes
 * back through event, say and summary and leaves through notify_.
 */
#include "program_line.h"

#include "procedures/event.h"
#include "production/station_state.h"

#include <QDateTime>
#include <QJsonArray>

namespace ssi::server {

namespace {

using production::Station;

// A whole number of the params within [min, max], or why not.
std::optional<int> boundedParam(const QJsonObject &params, const char *name, qint64 min, qint64 max,
                                QString &why) {
  const QJsonValue v = params.value(QLatin1String(name));
  // An absent param and a refused one both give nullopt. Only why tells them apart, so the caller
  // has to look at it after each call.
  if (v.isUndefined()) {
    return std::nullopt;
  }
  const qint64 n = v.toInteger();
  if (n < min || n > max) {
    why = QStringLiteral("%1 %2: give %3 to %4").arg(QLatin1String(name)).arg(n).arg(min).arg(max);
    return std::nullopt;
  }
  // The cast loses nothing: the largest bound asked for here is 1,000,000,000, below the largest
  // 32-bit int, 2,147,483,647.
  return static_cast<int>(n);
}

} // namespace

std::variant<LinePlan, QString> linePlan(const QJsonObject &params, const LineDefaults &defaults) {
  LinePlan plan;
  production::LineOptions &o = plan.options;
  o.file = params.value(QLatin1String("file")).toString();
  o.allowDraft = params.value(QLatin1String("allow_draft")).toBool(false);
  o.rework = params.value(QLatin1String("rework")).toBool(false);
  o.toolVersion = defaults.toolVersion;
  o.answerTimeoutMs = defaults.answerTimeoutMs;
  plan.askSerial = params.value(QLatin1String("ask_serial")).toBool(false);

  QString why;
  o.count = boundedParam(params, "count", 1, 1'000'000'000, why);
  if (!why.isEmpty()) {
    return why;
  }
  // Seconds become milliseconds: 90 gives 90000, and the top value 3600 gives 3,600,000, which
  // still fits an int. When the param is absent, the default of LineOptions stays.
  if (const auto s = boundedParam(params, "align_timeout", 1, 3600, why)) {
    o.alignTimeoutMs = *s * 1000;
  }
  if (!why.isEmpty()) {
    return why;
  }
  // Presence is tested, not content, so an empty serial_from is still examined instead of passing
  // for one not given.
  if (params.contains(QLatin1String("serial_from"))) {
    const production::SerialLine line =
        production::serialFromLine(params.value(QLatin1String("serial_from")).toString().toUtf8());
    if (!line.refused.isEmpty()) {
      return QStringLiteral("serial_from: %1").arg(line.refused);
    }
    o.serialFrom = production::parseSerialRange(line.serial, why);
    if (!o.serialFrom) {
      return QStringLiteral("serial_from: %1").arg(why);
    }
    // Tested only once serial_from has parsed, so a malformed serial_from is reported before the
    // conflict.
    if (plan.askSerial) {
      return QStringLiteral("serial_from and ask_serial exclude each other: serial numbers are "
                            "either allocated or given");
    }
  }
  if (o.rework && !plan.askSerial) {
    return QStringLiteral("rework needs ask_serial: only a serial number given can be one "
                          "programmed before");
  }
  // The login name stands in only when the param is absent. An operator given as spaces is trimmed
  // to nothing and refused, not replaced.
  o.operatorName = params.value(QLatin1String("operator")).toString(production::loginName());
  o.operatorName = o.operatorName.trimmed();
  if (o.operatorName.isEmpty()) {
    return QStringLiteral("operator needs a name");
  }
  const QString record = params.value(QLatin1String("record"))
                             .toString(QString::fromLatin1(production::kDefaultRecordPath));
  auto target = production::parseRecordTarget(record, why);
  if (!target) {
    return QStringLiteral("record: %1").arg(why);
  }
  plan.target = *target;
  // The file is read last, so the params are refused without touching it. Its refusal goes back
  // without a param name in front, unlike that of record.
  auto file =
      production::readLineFile(o.file, o.allowDraft, QStringLiteral("allow_draft: true"), why);
  if (!file) {
    return why;
  }
  plan.file = *file;
  return plan;
}

std::optional<Station::StopMode> stopModeFromName(const QString &name) {
  if (name == QLatin1String("after_attempt")) {
    return Station::StopMode::AfterAttempt;
  }
  if (name == QLatin1String("end_waits")) {
    return Station::StopMode::EndWaits;
  }
  if (name == QLatin1String("now")) {
    return Station::StopMode::Now;
  }
  return std::nullopt;
}

// settings_ is computed from plan_, not from the argument, which has been moved from by then. This
// relies on plan_ being declared before settings_ in the class.
ProgramLine::ProgramLine(LinePlan plan, TimerFactory &timers, Notify notify,
                         std::function<std::int64_t()> nowMs)
    : plan_(std::move(plan)), timers_(timers), notify_(std::move(notify)), nowMs_(std::move(nowMs)),
      settings_(production::lineRunSettings(plan_.options, plan_.file)) {}

ProgramLine::~ProgramLine() {
  // The stations report while the run goes: to nobody by then.
  notify_ = nullptr;
  // The run was built with references to *sink_ and to this object, so it must go while both still
  // exist.
  line_.reset();
  sink_.reset();
}

// sink_ is handed over to be filled, and nothing may use it until opened has been called with an
// empty error.
void ProgramLine::open(const production::RecordOpener &opener,
                       std::function<void(const QString &)> opened) {
  production::openLineRecords(plan_.target, timers_, opener, sink_, std::move(opened));
}

// To be called once, after open has reported success, since sink_ is dereferenced here. From here
// on started() is true, even before start() is called.
void ProgramLine::addStations(const std::vector<StationPort> &stations) {
  production::RunClock clock;
  clock.nowMs = nowMs_;
  clock.utcNow = [] { return QDateTime::currentDateTimeUtc(); };
  line_ = std::make_unique<production::LineRun>(settings_, *sink_, *this, clock, timers_);
  production::ProductionRun &run = line_->run();
  run.onFinished = [this](production::RunResult result) {
    // Stored before the callback runs, so a status() asked from there already says "ended".
    result_ = result;
    if (onFinished) {
      onFinished(result);
    }
  };
  for (const StationPort &s : stations) {
    run.addStation(production::lineStationSettings(plan_.options, plan_.file, s.name, s.cable,
                                                   plan_.askSerial),
                   *s.port, timers_);
  }
}

void ProgramLine::start() { line_->start(); }

void ProgramLine::stop(Station::StopMode mode) {
  // stops_ counts every call, even one that comes before the stations exist: stopped() then tells
  // whoever waits for the records not to add them. stopRequests_ counts only requests passed to
  // the run. After end_waits, end_waits and now, stops_ is 3 and stopRequests_ is 2.
  ++stops_;
  if (!line_) {
    return; // still opening the records: it will not start
  }
  production::ProductionRun &run = line_->run();
  switch (mode) {
  case Station::StopMode::AfterAttempt:
    // stopRequests_ stays as it is, so a later end_waits still sends its request to the run.
    for (const auto &station : run.stations()) {
      run.endStation(*station);
    }
    break;
  case Station::StopMode::EndWaits:
    // As program's first Ctrl+C; asked again, it changes nothing.
    if (stopRequests_ == 0) {
      ++stopRequests_;
      run.requestStop();
    }
    break;
  case Station::StopMode::Now:
    // As a second Ctrl+C, after the first when none came yet.
    while (stopRequests_ < 2 && !run.finished()) {
      // A run not yet asked to stop gets two requests, one after an end_waits gets one more, and a
      // repeated now sends none. A run that the first request finishes gets no second.
      ++stopRequests_;
      run.requestStop();
    }
    break;
  }
}

bool ProgramLine::serial(const QString &serial) {
  // False also while the records are still opening. True means only that the text was handed to
  // the run.
  if (!line_ || !plan_.askSerial) {
    return false;
  }
  line_->run().lineArrived(serial.toUtf8());
  return true;
}

QJsonObject ProgramLine::startedJson() const {
  // The list stays empty until addStations has made the run.
  QJsonArray stations;
  if (line_) {
    for (const auto &s : line_->run().stations()) {
      stations.append(QJsonObject{{QStringLiteral("station"), s->name()},
                                  {QStringLiteral("port"), s->portName()}});
    }
  }
  return QJsonObject{{QStringLiteral("run"), settings_.facts.run},
                     {QStringLiteral("file"), plan_.options.file},
                     {QStringLiteral("records"), plan_.target.describe()},
                     {QStringLiteral("stations"), stations}};
}

QJsonObject ProgramLine::status() const {
  QJsonObject o = startedJson();
  const char *state = "opening";
  // result_ is tested first because line_ stays set after the run has ended. Without that order an
  // ended run would show as "running" or "stopping".
  if (result_) {
    state = "ended";
  } else if (line_) {
    state = stops_ > 0 ? "stopping" : "running";
  } else if (stops_ > 0) {
    state = "stopping";
  }
  o.insert(QStringLiteral("state"), QLatin1String(state));
  // linePlan refuses ask_serial together with serial_from, so the order of these two tests decides
  // nothing.
  o.insert(QStringLiteral("serials"), plan_.askSerial            ? QStringLiteral("given")
                                      : plan_.options.serialFrom ? QStringLiteral("allocated")
                                                                 : QStringLiteral("none"));
  if (!line_) {
    return o;
  }
  const production::ProductionRun &run = line_->run();
  o.insert(QStringLiteral("attempts"), run.attempts());
  QJsonArray stations;
  for (const auto &s : run.stations()) {
    const production::StationTally t = run.tally(*s);
    // attempt is null while the station has no attempt open, so a client can tell a waiting
    // station from a working one.
    stations.append(QJsonObject{
        {QStringLiteral("station"), s->name()},
        {QStringLiteral("port"), s->portName()},
        {QStringLiteral("state"),
         QLatin1String(production::stateName(line_->states().stateOf(*s)))},
        {QStringLiteral("attempt"),
         s->attemptOpen() ? QJsonValue(s->attempt()) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("programmed"), t.programmed},
        {QStringLiteral("refused"), t.refused},
        {QStringLiteral("wrong_type"), t.wrongType},
        {QStringLiteral("failed"), t.failed},
    });
  }
  // Replaces the short list that startedJson put under the same key.
  o.insert(QStringLiteral("stations"), stations);
  if (result_) {
    o.insert(QStringLiteral("all_verified"), *result_ == production::RunResult::AllVerified);
    o.insert(QStringLiteral("summary"), summary_);
  }
  return o;
}

void ProgramLine::event(const production::RunEvent &event) {
  if (notify_) {
    notify_(QStringLiteral("program.event"), procedures::eventJson(event));
  }
}

void ProgramLine::say(const QString &message) {
  if (notify_) {
    notify_(QStringLiteral("program.say"), QJsonObject{{QStringLiteral("message"), message}});
  }
}

void ProgramLine::summary(const production::RunSummary &summary) {
  // Kept before it is sent, so status() can repeat it after the end, even when there is nobody
  // left to notify.
  summary_ = production::summaryJson(summary);
  if (notify_) {
    notify_(QStringLiteral("program.event"), summary_);
  }
}

} // namespace ssi::server
