/*
 * Stores the last state given for each station in a database table, one row per station and host,
 * and maps the states to and from the names kept there. putStationStates makes the table once per
 * store, then upserts the rows through one prepared statement, and on Postgres ends with a
 * notification to listening sessions. The two kinds of target differ in how the table is made and
 * how its times are typed.
 */
#include "production/records.h"
#include "production/station_state.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <array>
#include <utility>

namespace ssi::production {

namespace {

constexpr std::array<std::pair<StationState::What, const char *>, 5> kStateNames{{
    {StationState::What::WaitingEncoder, "waiting_encoder"},
    {StationState::What::Programming, "programming"},
    {StationState::What::WaitingRemoval, "waiting_removal"},
    {StationState::What::PortLost, "port_lost"},
    {StationState::What::Stopped, "stopped"},
}};

// UTC at a fixed width, so the TEXT column sorts by time: 14:05:09.007 at +02:00 becomes
// 12:05:09.007Z.
QString timeText(const QDateTime &t) {
  return t.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

} // namespace

const char *stateName(StationState::What what) {
  for (const auto &[w, name] : kStateNames) {
    if (w == what) {
      return name;
    }
  }
  return "stopped";
}

// The match is exact and case-sensitive; an unknown name gives nullopt, so a caller can tell it
// from a real "stopped".
std::optional<StationState::What> stateFromName(const QString &name) {
  for (const auto &[w, n] : kStateNames) {
    if (name == QLatin1String(n)) {
      return w;
    }
  }
  return std::nullopt;
}

bool RecordStore::putStationStates(const std::vector<StationState> &states, QString &error) {
  // With false, a closed connection is not opened here; the first statement then fails and is
  // reported.
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  const bool pg = target_.kind == RecordTarget::Kind::Postgres;
  QSqlQuery query(db);
  // Reads the last error of query, so nothing else may run on query between the failure and this
  // call.
  const auto fail = [&] {
    error = QStringLiteral("cannot keep the stations' states in %1: %2")
                .arg(target_.describe(), query.lastError().text().trimmed());
    return false;
  };
  const QString table = QLatin1String(kStationsTable);
  if (!stationsTableMade_) {
    const QString time = pg ? QStringLiteral("TIMESTAMPTZ") : QStringLiteral("TEXT");
    const QString create =
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (\"station\" TEXT NOT NULL, \"host\" TEXT "
                       "NOT NULL, \"run\" TEXT, \"state\" TEXT NOT NULL, \"since\" %2 NOT NULL, "
                       "\"heard\" %2 NOT NULL, PRIMARY KEY (\"station\", \"host\"))")
            .arg(table, time);
    // The server's notice that the table is there already is no news. Two stations of a line
    // making it at once: one of them is told it exists, and tries again.
    const auto make = [&] {
      if (!pg) {
        return query.exec(create);
      }
      // SET LOCAL lasts only until the transaction ends, so the session's own message level comes
      // back after COMMIT.
      const bool ok = query.exec(QStringLiteral("BEGIN")) &&
                      query.exec(QStringLiteral("SET LOCAL client_min_messages = warning")) &&
                      query.exec(create) && query.exec(QStringLiteral("COMMIT"));
      // Postgres refuses further statements in a failed transaction, the retry included, until it
      // is rolled back. A separate query does it, which keeps the error for fail().
      if (!ok) {
        (void)QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
      }
      return ok;
    };
    if (!make() && !make()) { // NOLINT(misc-redundant-expression): the second is the retry
      return fail();
    }
    // Set only on success, so a failed creation is tried again at the next call.
    stationsTableMade_ = true;
  }
  const QString place = pg ? QStringLiteral("CAST(? AS TIMESTAMPTZ)") : QStringLiteral("?");
  if (!query.prepare(QStringLiteral("INSERT INTO %1 (\"station\", \"host\", \"run\", \"state\", "
                                    "\"since\", \"heard\") VALUES (?, ?, ?, ?, %2, %2) ON "
                                    "CONFLICT (\"station\", \"host\") DO UPDATE SET \"run\" = "
                                    "excluded.\"run\", \"state\" = excluded.\"state\", \"since\" "
                                    "= excluded.\"since\", \"heard\" = excluded.\"heard\"")
                         .arg(table, place))) {
    return fail();
  }
  // Values bind by position, in the order of the placeholders. No transaction is opened around the
  // loop: if the third row fails, the first two may already be stored.
  for (const StationState &s : states) {
    query.addBindValue(s.station);
    query.addBindValue(s.host);
    query.addBindValue(s.run);
    query.addBindValue(QLatin1String(stateName(s.what)));
    query.addBindValue(timeText(s.since));
    query.addBindValue(timeText(s.heard));
    if (!query.exec()) {
      return fail();
    }
  }
  // The result is ignored because the rows are already written; a lost notification does not make
  // the call fail.
  if (pg && !states.empty()) {
    (void)query.exec(QStringLiteral("NOTIFY ") + QLatin1String(kStationsChannel));
  }
  return true;
}

} // namespace ssi::production
