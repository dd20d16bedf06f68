/*
 * Puts a programming run into words for the terminal or into JSON lines. event() takes the run's
 * events one at a time, and the flag given to the constructor decides whether an event becomes a
 * JSON object or, once an attempt is recorded, a sentence built by resultLine(). Requests to the
 * operator go through say() before that choice is made. summary() chooses in the same way for the
 * totals, and tallyText() words the overall tally and each station's alike.
 */
#include "cli/program_report.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace ssi::cli {

namespace {

using production::Kept;
using production::RunEvent;

QString seconds(double s) { return QString::number(s, 'f', 2); }

// "3 programmed, 0 refused, 0 failed"; the result lines' and the records' "wrong type" where
// there were any, so that no result is counted under another's word.
QString tallyText(const production::StationTally &t) {
  QString text = QStringLiteral("%1 programmed, %2 refused, ").arg(t.programmed).arg(t.refused);
  if (t.wrongType > 0) {
    text += QStringLiteral("%1 %2, ")
                .arg(t.wrongType)
                .arg(QLatin1String(production::resultText(production::AttemptResult::WrongType)));
  }
  return text + QStringLiteral("%1 failed").arg(t.failed);
}

} // namespace

// The line grows in three parts: who (station, attempt, serial if there is one), what happened,
// and where the record went if not straight to the database. A verified attempt of 3.4 s reads
// "station A, encoder 5 (serial 1234): programmed and verified in 3.40 s".
QString ProgramReport::resultLine(const production::Record &record, const Kept &kept) {
  QString line = QStringLiteral("station %1, encoder %2").arg(record.station).arg(record.attempt);
  if (!record.serial.isEmpty()) {
    line += QStringLiteral(" (serial %1)").arg(record.serial);
  }
  if (record.result == production::AttemptResult::Verified) {
    line += QStringLiteral(": programmed and verified in %1 s").arg(seconds(record.seconds));
  } else {
    // One arg() call with three values fills the places in a single pass, so a "%3" inside
    // record.detail stays as text instead of being replaced by the time.
    line += QStringLiteral(": %1: %2 (%3 s)")
                .arg(QLatin1String(production::resultText(record.result)), record.detail,
                     seconds(record.seconds));
  }
  // kept.why is consulted only for a record in the journal. A record kept anywhere but Journal or
  // Nowhere adds nothing to the line.
  if (kept.where == Kept::Where::Journal) {
    switch (kept.why) {
    case Kept::Why::Unreachable:
      line += QStringLiteral(" (kept locally: the records database is not reachable)");
      break;
    case Kept::Why::NotYet:
      line += QStringLiteral(" (kept locally: the records database has not answered yet)");
      break;
    case Kept::Why::Refused:
      line += QStringLiteral(" (kept locally: the records database refuses records)");
      break;
    case Kept::Why::SetAside:
      line += QStringLiteral(" (kept locally and set aside: the records database refused this "
                             "record; ssi-cli records --journal says why)");
      break;
    }
  } else if (kept.where == Kept::Where::Nowhere) {
    line += QStringLiteral(" (not on record)");
  }
  return line;
}

void ProgramReport::line(const QJsonObject &object) { out_.jsonLine(object); }

void ProgramReport::event(const RunEvent &e) {
  // The waits are said to the operator in either form.
  if (e.kind == RunEvent::Kind::Aligning) {
    say(QStringLiteral("station %1: turn the shaft to align").arg(e.station));
  } else if (e.kind == RunEvent::Kind::WaitingRemoval) {
    say(QStringLiteral("station %1: remove the encoder").arg(e.station));
  }
  if (!json_) {
    // In text form the other events print nothing here. The record is a pointer and may be null,
    // so it is checked before it is dereferenced.
    if (e.kind == RunEvent::Kind::Recorded && e.record != nullptr) {
      out_.text(resultLine(*e.record, e.kept) + QLatin1Char('\n'));
    }
    return;
  }
  // Aligning and WaitingRemoval get their JSON object too, besides the message said above.
  line(procedures::eventJson(e));
}

void ProgramReport::say(const QString &message) { out_.message(message); }

void ProgramReport::summary(const production::RunSummary &s) {
  if (json_) {
    line(production::summaryJson(s));
    return;
  }
  QString text = QStringLiteral("summary: %1 %2: %3\n")
                     .arg(s.encoders)
                     .arg(s.encoders == 1 ? QStringLiteral("encoder") : QStringLiteral("encoders"))
                     .arg(tallyText(s.all));
  for (const production::StationTally &t : s.stations) {
    text += QStringLiteral("  station %1 (%2): %3\n").arg(t.station, t.port, tallyText(t));
  }
  // Noun and verb both follow the count: 1 gives "1 result kept locally still waits", 2 gives "2
  // results kept locally still wait".
  if (s.waiting > 0) {
    text += QStringLiteral("  %1 %2 kept locally still %3 for the records database\n")
                .arg(s.waiting)
                .arg(s.waiting == 1 ? QStringLiteral("result") : QStringLiteral("results"))
                .arg(s.waiting == 1 ? QStringLiteral("waits") : QStringLiteral("wait"));
  }
  out_.text(text);
}

} // namespace ssi::cli
