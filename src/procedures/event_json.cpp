/*
 * Turns procedure events and outcomes into the names and JSON objects that readers of the stream
 * see, and builds the two sorts of Failure. eventJson() writes the event's name, then the place
 * and time if it came from a station, then the fields of its kind. The names and keys are the
 * output format itself, so changing one changes what every reader has to look for. The name
 * functions return string literals, which the caller need not free.
 */
#include "procedures/event.h"
#include "procedures/result.h"

#include "config/parameter_file.h"

#include <QJsonValue>

namespace ssi::procedures {

const char *eventName(Event::Kind kind) {
  // The switch has no default, so a compiler can warn when a new kind has no name; the return
  // after it serves a value outside the enumerators.
  switch (kind) {
  case Event::Kind::Identified:
    return "identified";
  case Event::Kind::Read:
    return "read";
  case Event::Kind::BackupKept:
    return "backup_kept";
  case Event::Kind::NoBackup:
    return "no_backup";
  case Event::Kind::Aligning:
    return "aligning";
  case Event::Kind::Aligned:
    return "aligned";
  case Event::Kind::Written:
    return "written";
  case Event::Kind::Verified:
    return "verified";
  case Event::Kind::Position:
    return "position";
  case Event::Kind::Found:
    return "found";
  case Event::Kind::Failed:
    return "failed";
  case Event::Kind::Recorded:
    return "recorded";
  case Event::Kind::WaitingRemoval:
    return "waiting_removal";
  case Event::Kind::Removed:
    return "removed";
  case Event::Kind::Labelled:
    return "labelled";
  case Event::Kind::Certified:
    return "certified";
  }
  return "unknown";
}

const char *outcomeName(Outcome outcome) {
  switch (outcome) {
  case Outcome::DeviceError:
    return "device_error";
  case Outcome::Differs:
    return "differs";
  case Outcome::NoAnswer:
    return "no_answer";
  case Outcome::LinkLost:
    return "link_lost";
  case Outcome::Busy:
    return "busy";
  case Outcome::BadInput:
    return "bad_input";
  case Outcome::NoBackup:
    return "no_backup";
  // Shares the return below, which also serves a value outside the enumerators.
  case Outcome::Aborted:
    break;
  }
  return "aborted";
}

// For a request that went wrong: the outcome is derived from the request's status, and the whole
// request result is kept beside it, so that a device's error code is not lost.
Failure requestFailed(const client::Outcome &request, QString doing) {
  Failure f;
  f.outcome = outcomeOf(request.status);
  f.doing = std::move(doing);
  f.request = request;
  return f;
}

// For a failure the procedure decides itself: there is no request result to keep, so the detail
// text carries the reason.
Failure refused(Outcome outcome, QString detail) {
  Failure f;
  f.outcome = outcome;
  f.detail = std::move(detail);
  return f;
}

namespace {

bool fromStation(const Event &e) {
  switch (e.kind) {
  case Event::Kind::Found:
  case Event::Kind::Failed:
  case Event::Kind::Recorded:
  case Event::Kind::WaitingRemoval:
  case Event::Kind::Removed:
  case Event::Kind::Labelled:
  case Event::Kind::Certified:
    return true;
  default:
    // The remaining kinds also come from procedures run on their own, so the station name decides:
    // a Read with a name counts as a station's, one without does not.
    return !e.station.isEmpty();
  }
}

// A name where the value has one, its number otherwise.
QJsonValue keyOr(const QString &key, std::int32_t number) {
  return key.isEmpty() ? QJsonValue(number) : QJsonValue(key);
}

QJsonObject readingJson(const client::Reading &r) {
  const Configuration &c = r.configuration;
  QJsonObject o{{QStringLiteral("device"), keyOr(deviceTypeKey(c.deviceType), c.deviceType)}};
  // A wire value that matches no known code leaves the key empty, and keyOr() then writes the raw
  // number.
  const auto code = outputCodeFromWire(r.outputCodeOnWire);
  o.insert(QStringLiteral("output_code"),
           keyOr(code ? outputCodeKey(*code) : QString(), r.outputCodeOnWire));
  if (c.turns) {
    o.insert(QStringLiteral("turns"), static_cast<qint64>(*c.turns));
  }
  o.insert(QStringLiteral("full_scale"), static_cast<qint64>(c.fullScale));
  o.insert(QStringLiteral("programmed"), r.programmed == 1);
  return o;
}

} // namespace

QJsonObject eventJson(const Event &e) {
  QJsonObject o{{QStringLiteral("event"), QLatin1String(eventName(e.kind))}};
  if (fromStation(e)) {
    o.insert(QStringLiteral("run"), e.run);
    o.insert(QStringLiteral("station"), e.station);
    o.insert(QStringLiteral("port"), e.port);
    o.insert(QStringLiteral("attempt"), e.attempt);
    o.insert(QStringLiteral("time"), e.time.toString(Qt::ISODateWithMs));
    // A station's steps say where they are; only its record, label and certificate say what
    // came of them.
    if (e.kind != Event::Kind::Recorded && e.kind != Event::Kind::Labelled &&
        e.kind != Event::Kind::Certified) {
      return o;
    }
  }
  switch (e.kind) {
  case Event::Kind::Identified: {
    const QString key = deviceTypeKey(e.deviceType);
    // An unknown type is null here, not a number as in readingJson(), because device_type below
    // carries the number.
    o.insert(QStringLiteral("device"), key.isEmpty() ? QJsonValue() : QJsonValue(key));
    o.insert(QStringLiteral("device_type"), e.deviceType);
    // Only 1 counts as programmed: a flag of 2 gives false here and 2 in programmed_flag.
    o.insert(QStringLiteral("programmed"), e.programmed == 1);
    o.insert(QStringLiteral("programmed_flag"), e.programmed);
    break;
  }
  case Event::Kind::Read:
    if (e.reading) {
      o.insert(QStringLiteral("reading"), readingJson(*e.reading));
    }
    break;
  case Event::Kind::BackupKept:
    o.insert(QStringLiteral("path"), e.path);
    if (!e.brokenRule.isEmpty()) {
      o.insert(QStringLiteral("broken_rule"), e.brokenRule);
    }
    break;
  case Event::Kind::Aligning:
    o.insert(QStringLiteral("wait_ms"), static_cast<qint64>(e.ms));
    break;
  case Event::Kind::Aligned:
  case Event::Kind::Position:
    o.insert(QStringLiteral("ms"), static_cast<qint64>(e.ms));
    if (e.kind == Event::Kind::Position) {
      // The cast to a signed 64-bit value keeps the full unsigned range: 4294967295 stays
      // positive.
      o.insert(QStringLiteral("position"), static_cast<qint64>(e.position));
    }
    break;
  case Event::Kind::Recorded:
    if (e.entry) {
      const Event::Entry &r = *e.entry;
      o.insert(QStringLiteral("result"), r.result);
      o.insert(QStringLiteral("detail"), r.detail);
      o.insert(QStringLiteral("device"), r.device);
      o.insert(QStringLiteral("seconds"), r.seconds);
      // An empty serial is left out of a record, whereas a label or certificate writes it even
      // then.
      if (!r.serial.isEmpty()) {
        o.insert(QStringLiteral("serial"), r.serial);
      }
      o.insert(QStringLiteral("kept"), r.kept);
      if (!r.keptError.isEmpty()) {
        // Not "error": that key is the failure object of every command.
        o.insert(QStringLiteral("kept_error"), r.keptError);
      }
    }
    break;
  case Event::Kind::Labelled:
  case Event::Kind::Certified:
    if (e.entry) {
      o.insert(QStringLiteral("serial"), e.entry->serial);
      o.insert(QStringLiteral("result"), e.entry->result);
      o.insert(QStringLiteral("detail"), e.entry->detail);
    }
    if (e.kind == Event::Kind::Certified && !e.path.isEmpty()) {
      o.insert(QStringLiteral("path"), e.path);
    }
    break;
  // NoBackup, Written and Verified have nothing to add to the event's name.
  default:
    break;
  }
  return o;
}

} // namespace ssi::procedures
