#include "production/records.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace ssi::production {

namespace {

struct View {
  const char *name;
  QString sql; // the SELECT
};

// A unit is a serial number, or an attempt of its own where none was read, as the line view
// counts them.
const char *const kUnit = "COALESCE(\"serial\", ''), CASE WHEN \"serial\" IS NULL OR \"serial\" "
                          "= '' THEN id ELSE 0 END";

std::vector<View> views(bool pg) {
  // Grafana's time column: a timestamp in PostgreSQL, UTC text that sorts as time in SQLite.
  const QString hour = pg ? QStringLiteral("date_trunc('hour', \"time\")")
                          : QStringLiteral("substr(\"time\", 1, 13) || ':00:00.000Z'");
  return {
      {"ssi_results_hourly",
       QStringLiteral("SELECT %1 AS \"hour\", \"station\", COUNT(*) AS \"attempts\", SUM(CASE "
                      "WHEN \"result\" = 'verified' THEN 1 ELSE 0 END) AS \"verified\", SUM(CASE "
                      "WHEN \"result\" = 'verified' THEN 0 ELSE 1 END) AS \"failed\" FROM "
                      "ssi_records GROUP BY 1, \"station\"")
           .arg(hour)},
      {"ssi_first_pass",
       QStringLiteral(
           "SELECT NULLIF(\"serial\", '') AS \"serial\", \"time\" AS \"first_time\", \"station\" "
           "AS \"first_station\", \"result\" AS \"first_result\", CASE WHEN \"result\" = "
           "'verified' THEN 1 ELSE 0 END AS \"first_pass\", \"attempts\", CASE WHEN "
           "\"last_result\" = 'verified' THEN 1 ELSE 0 END AS \"final_pass\" FROM (SELECT "
           "\"serial\", \"time\", \"station\", \"result\", ROW_NUMBER() OVER (PARTITION BY %1 "
           "ORDER BY \"time\", id) AS \"nth\", COUNT(*) OVER (PARTITION BY %1) AS \"attempts\", "
           "FIRST_VALUE(\"result\") OVER (PARTITION BY %1 ORDER BY \"time\" DESC, id DESC) AS "
           "\"last_result\" FROM ssi_records) a WHERE \"nth\" = 1")
           .arg(QLatin1String(kUnit))},
      {"ssi_failures",
       QStringLiteral("SELECT %1 AS \"hour\", \"station\", \"result\", COALESCE(\"detail\", '') "
                      "AS \"detail\", COUNT(*) AS \"failures\" FROM ssi_records WHERE \"result\" "
                      "<> 'verified' GROUP BY 1, \"station\", \"result\", COALESCE(\"detail\", "
                      "'')")
           .arg(hour)},
  };
}

} // namespace

bool RecordStore::createViews(QString &error) {
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  const bool pg = target_.kind == RecordTarget::Kind::Postgres;
  QSqlQuery query(db);
  const auto run = [&](const QString &sql) {
    if (query.exec(sql)) {
      return true;
    }
    error = QStringLiteral("cannot make the views in %1: %2")
                .arg(target_.describe(), query.lastError().text().trimmed());
    return false;
  };
  // All or none. SQLite has no CREATE OR REPLACE VIEW; in one transaction a view dropped and
  // made again is never missing for a reader.
  if (!run(pg ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"))) {
    return false;
  }
  for (const View &v : views(pg)) {
    const QString name = QLatin1String(v.name);
    const bool ok = pg ? run(QStringLiteral("CREATE OR REPLACE VIEW %1 AS %2").arg(name, v.sql))
                       : run(QStringLiteral("DROP VIEW IF EXISTS %1").arg(name)) &&
                             run(QStringLiteral("CREATE VIEW %1 AS %2").arg(name, v.sql));
    if (!ok) {
      (void)QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
      return false;
    }
  }
  if (!run(QStringLiteral("COMMIT"))) {
    (void)QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
    return false;
  }
  return true;
}

} // namespace ssi::production
