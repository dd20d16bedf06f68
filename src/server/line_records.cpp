/*
 * Reads production records and station states from SQLite or PostgreSQL for a view that never
 * writes. LineRecords does the blocking work on one named Qt connection; its queries return
 * nullopt and fill error when they fail. LineDatabase keeps a LineRecords on a worker thread,
 * since a Qt SQL connection may be used only on the thread that made it. Questions are posted to
 * that thread, and answers and database notices come back through a shared mailbox. After a lost
 * connection reconnect() opens the session again and renews the subscriptions.
 */
#include "server/line_records.h"

#include "production/worker_thread.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>

namespace ssi::server {

using production::Record;
using production::RecordTarget;

namespace {

// A station with no record for this long is no longer on the line.
constexpr int kStationDays = 7;

// Qt keeps connections in one registry per process, and adding a name that is taken replaces the
// older connection. The counter is atomic because each LineDatabase opens its records on a thread
// of its own.
QString nextConnectionName() {
  static std::atomic<int> counter{0};
  return QStringLiteral("ssi-line-view-%1").arg(counter.fetch_add(1));
}

// Prefers the database's own message and falls back to the driver's when that is blank.
// simplified() folds a message of several lines into one.
QString failed(const QSqlQuery &q) {
  const QSqlError e = q.lastError();
  const QString text = e.databaseText().trimmed();
  return (text.isEmpty() ? e.driverText().trimmed() : text).simplified();
}

// Runs a prepared statement with its values in order.
bool run(QSqlQuery &q, const QString &sql, const QVariantList &values, QString &error) {
  // Rows are read once from first to last with next(), so the driver need not keep the earlier
  // ones. It has to be set before the query is run.
  q.setForwardOnly(true);
  if (!q.prepare(sql)) {
    error = failed(q);
    return false;
  }
  // Bound by position: values must hold one entry for each "?" in the text, in the same order.
  for (const QVariant &v : values) {
    q.addBindValue(v);
  }
  if (!q.exec()) {
    error = failed(q);
    return false;
  }
  return true;
}

} // namespace

// Always UTC and of fixed width, as in 2024-05-01T09:30:00.000Z, so where times are compared as
// text, the order of the text is the order of time.
QString utcText(const QDateTime &time) {
  return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

LineRecords::LineRecords(RecordTarget target, QString connection)
    : target_(std::move(target)), connection_(std::move(connection)) {}

// The handle lives in an inner scope because removeDatabase() must run when no QSqlDatabase for
// the connection is left; Qt warns that it is still in use otherwise.
LineRecords::~LineRecords() {
  {
    // The false matters here and in the other lookups: without it Qt would try to open a closed
    // connection just to hand it out.
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    db.close();
  }
  QSqlDatabase::removeDatabase(connection_);
}

// Gives either records that are ready to query or nullptr with the reason; a half-made object is
// destroyed on the way out.
std::unique_ptr<LineRecords> LineRecords::open(const RecordTarget &target, QString &error) {
  auto records = unconnected(target, error);
  if (!records || !records->connect(error)) {
    return nullptr;
  }
  return records;
}

std::unique_ptr<LineRecords> LineRecords::unconnected(const RecordTarget &target, QString &error) {
  const QString driver = target.driver();
  if (!QSqlDatabase::isDriverAvailable(driver)) {
    error = QStringLiteral("the Qt SQL driver %1 is not installed").arg(driver);
    return nullptr;
  }
  // Opening read-only must not make an empty file where there was none.
  if (target.kind == RecordTarget::Kind::Sqlite && !QFileInfo(target.path).isFile()) {
    error = QStringLiteral("no records at %1").arg(target.path);
    return nullptr;
  }
  std::unique_ptr<LineRecords> records(new LineRecords(target, nextConnectionName()));
  // Only made here; connect() opens it, and again after the database was lost.
  static_cast<void>(target.addConnection(
      records->connection_, QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=1000")));
  return records;
}

bool LineRecords::isOpen() const { return QSqlDatabase::database(connection_, false).isOpen(); }

// A session that fails a check after opening is closed again, so isOpen() is true only for one
// that passed them all.
bool LineRecords::connect(QString &error) {
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  if (!db.open()) {
    error = QStringLiteral("cannot open the records at %1: %2")
                .arg(target_.describe(), db.lastError().text().simplified());
    return false;
  }
  if (pg()) {
    // Whatever the user may do, this session only reads, and a slow query does not hold the
    // view for ever.
    QSqlQuery q(db);
    // Both settings belong to the session and are lost with it, which is why they are made at
    // every connect. The timeout is in milliseconds: a statement is cancelled after 5 seconds.
    if (!q.exec(QStringLiteral("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY")) ||
        !q.exec(QStringLiteral("SET statement_timeout = 5000"))) {
      error = QStringLiteral("cannot make the session read-only at %1: %2")
                  .arg(target_.describe(), failed(q));
      db.close();
      return false;
    }
  }
  // Checked here so that a wrong database is reported once, at connecting, and not by each query
  // later.
  if (!db.tables().contains(QStringLiteral("ssi_records"))) {
    error = QStringLiteral("%1 holds no records table (ssi_records)").arg(target_.describe());
    db.close();
    return false;
  }
  return true;
}

// LineDatabase::open() uses this for the first connect too, when there is no session to close yet.
bool LineRecords::reconnect(QString &error) {
  noStationsTable_ = false; // a run may have made it meanwhile
  {
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    db.close();
  }
  return connect(error);
}

QSqlDriver *LineRecords::driver() const {
  return QSqlDatabase::database(connection_, false).driver();
}

// The placeholder for a time. PostgreSQL gets an explicit cast of the bound text to its time type;
// SQLite compares the text itself. Each use in a statement is one more value to bind.
QString LineRecords::timeParameter() const {
  return pg() ? QStringLiteral("CAST(? AS TIMESTAMPTZ)") : QStringLiteral("?");
}

// One row per station: its newest record, with the counts of today beside it. The window functions
// count over all rows of the station before "newest = 1" leaves one, so a station that was last
// heard yesterday still appears, with 0 for today.
std::optional<std::vector<LineRecords::Station>> LineRecords::stations(const QDateTime &dayStart,
                                                                       QString &error) {
  QSqlQuery q(QSqlDatabase::database(connection_, false));
  const QString t = timeParameter();
  // The newest by time: a journal that was offline forwards its rows late.
  const QString sql =
      QStringLiteral("SELECT n_today, n_today_ok, %1 FROM (SELECT *, ROW_NUMBER() OVER (PARTITION "
                     "BY station ORDER BY time DESC, id DESC) AS newest, SUM(CASE WHEN time >= %2 "
                     "THEN 1 ELSE 0 END) OVER (PARTITION BY station) AS n_today, SUM(CASE WHEN "
                     "time >= %2 AND result = 'verified' THEN 1 ELSE 0 END) OVER (PARTITION BY "
                     "station) AS n_today_ok FROM ssi_records WHERE time >= %2) r WHERE newest = 1 "
                     "ORDER BY station")
          .arg(production::recordSelectList(pg()), t);
  // The time placeholder stands three times in the statement: twice for the start of the day in
  // the two sums, then for the oldest record wanted. A day starting on 8 May looks back to 1 May.
  const QString day = utcText(dayStart);
  if (!run(q, sql, {day, day, utcText(dayStart.addDays(-kStationDays))}, error)) {
    return std::nullopt;
  }
  std::vector<Station> out;
  while (q.next()) {
    Station s;
    s.today = q.value(0).toInt();
    s.todayVerified = q.value(1).toInt();
    // The record's columns start at index 2, after the two counts.
    s.last = production::recordFromQuery(q, 2);
    out.push_back(std::move(s));
  }
  return out;
}

// Counts units, those whose first attempt was verified, and those whose last was. Only attempts
// inside the range are seen, so a unit first tried before it has its first attempt in the range
// taken as the first.
std::optional<LineRecords::Yields> LineRecords::yields(const TimeRange &range, QString &error) {
  QSqlQuery q(QSqlDatabase::database(connection_, false));
  const QString t = timeParameter();
  // The start belongs to the range and the end does not, so ranges that follow each other count no
  // record twice. Both places take the same marker, hence two bound values.
  const QString inRange = QStringLiteral("time >= %1 AND time < %1").arg(t);
  // A unit is a serial number, or an attempt of its own where none was read; its first and
  // last attempts are by time.
  const QString serial = QStringLiteral("COALESCE(serial, '')");
  // Second half of the key. Records with a serial all get 0 and group by serial; one without gets
  // its own id, so blanks with the ids 7 and 8 stay two units.
  const QString alone =
      QStringLiteral("CASE WHEN serial IS NULL OR serial = '' THEN id ELSE 0 END");
  // Serial A fails and then passes, serial B passes at once, and one attempt without a serial
  // fails: three units, one good at first (B), two good at last (A and B). COALESCE makes the sums
  // 0 where the range holds no records, as SUM over no rows is NULL.
  const QString sql =
      QStringLiteral(
          "SELECT COUNT(*), COALESCE(SUM(first_ok), 0), COALESCE(SUM(last_ok), 0) FROM (SELECT "
          "MAX(CASE WHEN first_at = 1 AND result = 'verified' THEN 1 ELSE 0 END) AS first_ok, "
          "MAX(CASE WHEN last_at = 1 AND result = 'verified' THEN 1 ELSE 0 END) AS last_ok FROM "
          "(SELECT %1 AS u1, %2 AS u2, result, ROW_NUMBER() OVER (PARTITION BY %1, %2 ORDER BY "
          "time, id) AS first_at, ROW_NUMBER() OVER (PARTITION BY %1, %2 ORDER BY time DESC, id "
          "DESC) AS last_at FROM ssi_records WHERE time >= %3 AND time < %3) a GROUP BY u1, u2) "
          "u")
          .arg(serial, alone, t);
  const QString from = utcText(range.from);
  const QString to = utcText(range.to);
  if (!run(q, sql, {from, to}, error) || !q.next()) {
    return std::nullopt;
  }
  return Yields{q.value(0).toInt(), q.value(1).toInt(), q.value(2).toInt()};
}

std::optional<std::vector<LineRecords::Hour>> LineRecords::hourly(const TimeRange &range,
                                                                  QString &error) {
  QSqlQuery q(QSqlDatabase::database(connection_, false));
  const QString t = timeParameter();
  // Both forms give the same key, such as 2024-05-01T09: in SQLite the first 13 characters of the
  // stored text, in PostgreSQL the time put into UTC first.
  const QString hour = pg() ? QStringLiteral("to_char(time AT TIME ZONE 'UTC', "
                                             "'YYYY-MM-DD\"T\"HH24')")
                            : QStringLiteral("substr(time, 1, 13)");
  // An hour without records has no row, so the caller gets gaps and not zeros.
  const QString sql = QStringLiteral("SELECT %1 AS h, COUNT(*), SUM(CASE WHEN result = "
                                     "'verified' THEN 1 ELSE 0 END) FROM ssi_records WHERE time "
                                     ">= %2 AND time < %2 GROUP BY h ORDER BY h")
                          .arg(hour, t);
  if (!run(q, sql, {utcText(range.from), utcText(range.to)}, error)) {
    return std::nullopt;
  }
  std::vector<Hour> out;
  while (q.next()) {
    out.push_back(Hour{q.value(0).toString(), q.value(1).toInt(), q.value(2).toInt()});
  }
  return out;
}

std::optional<std::vector<LineRecords::Failure>> LineRecords::failures(const TimeRange &range,
                                                                       QString &error) {
  QSqlQuery q(QSqlDatabase::database(connection_, false));
  const QString t = timeParameter();
  // A missing detail and an empty one count as the same failure. Equal counts are ordered by
  // result and detail, so the list does not change its order between two calls, and only the 20
  // most frequent are kept.
  const QString sql =
      QStringLiteral("SELECT result, COALESCE(detail, '') AS d, COUNT(*) AS n FROM ssi_records "
                     "WHERE time >= %1 AND time < %1 AND result <> 'verified' GROUP BY result, "
                     "COALESCE(detail, '') ORDER BY n DESC, result, d LIMIT 20")
          .arg(t);
  if (!run(q, sql, {utcText(range.from), utcText(range.to)}, error)) {
    return std::nullopt;
  }
  std::vector<Failure> out;
  while (q.next()) {
    out.push_back(Failure{q.value(0).toString(), q.value(1).toString(), q.value(2).toInt()});
  }
  return out;
}

namespace {

// For statements whose columns are exactly the record's, starting at index 0.
std::optional<std::vector<Record>> records(QSqlQuery &q, const QString &sql,
                                           const QVariantList &values, QString &error) {
  if (!run(q, sql, values, error)) {
    return std::nullopt;
  }
  std::vector<Record> out;
  while (q.next()) {
    out.push_back(production::recordFromQuery(q));
  }
  return out;
}

} // namespace

// Newest first; records of the same time are ordered by id, so the limit always cuts at the same
// place.
std::optional<std::vector<Record>> LineRecords::latest(const TimeRange &range, int limit,
                                                       QString &error) {
  QSqlQuery q(QSqlDatabase::database(connection_, false));
  const QString t = timeParameter();
  return records(q,
                 QStringLiteral("SELECT %1 FROM ssi_records WHERE time >= %2 AND time < %2 "
                                "ORDER BY time DESC, id DESC LIMIT ?")
                     .arg(production::recordSelectList(pg()), t),
                 {utcText(range.from), utcText(range.to), limit}, error);
}

// Oldest first and over all time, unlike latest(): neither a range nor a limit applies.
std::optional<std::vector<Record>> LineRecords::history(const QString &serial, QString &error) {
  QSqlQuery q(QSqlDatabase::database(connection_, false));
  return records(q,
                 QStringLiteral("SELECT %1 FROM ssi_records WHERE serial = ? ORDER BY time, id")
                     .arg(production::recordSelectList(pg())),
                 {serial}, error);
}

// Reads on from an id in pages of at most 500: with 1200 new rows, three calls return 500, 500 and
// 200, if each starts from the last id of the one before. *last must hold a number before the
// call, since it is only ever raised; without new rows it stays as it was.
std::optional<std::vector<Record>> LineRecords::added(qint64 after, qint64 *last, QString &error) {
  QSqlQuery q(QSqlDatabase::database(connection_, false));
  if (!run(q,
           QStringLiteral("SELECT id, %1 FROM ssi_records WHERE id > ? ORDER BY id LIMIT 500")
               .arg(production::recordSelectList(pg())),
           {after}, error)) {
    return std::nullopt;
  }
  std::vector<Record> out;
  while (q.next()) {
    *last = std::max(*last, q.value(0).toLongLong());
    // The id comes first in this statement, so the record starts at index 1.
    out.push_back(production::recordFromQuery(q, 1));
  }
  return out;
}

namespace {

QString stationsTable() { return QLatin1String(production::kStationsTable); }

// Whether the stations' table is there; nullopt when the database cannot be asked.
std::optional<bool> hasStationsTable(const QSqlDatabase &db, bool pg, QString &error) {
  QSqlQuery q(db);
  // PostgreSQL is asked about the current schema only, so a table of the same name in another
  // schema does not count.
  const QString sql = pg ? QStringLiteral("SELECT COUNT(*) FROM pg_catalog.pg_tables WHERE "
                                          "tablename = ? AND schemaname = current_schema()")
                         : QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = "
                                          "'table' AND name = ?");
  if (!run(q, sql, {stationsTable()}, error)) {
    return std::nullopt;
  }
  if (!q.next()) {
    error = failed(q);
    return std::nullopt;
  }
  return q.value(0).toInt() > 0;
}

} // namespace

// States heard since the given time, the latest heard first. A missing table is no error: it gives
// an empty list.
std::optional<std::vector<production::StationState>>
LineRecords::stationStates(const QDateTime &heardSince, QString &error) {
  // Spares a query that is known to fail. stationsMark() clears the flag once it finds the table,
  // and reconnect() clears it too.
  if (noStationsTable_) {
    return std::vector<production::StationState>{};
  }
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  QSqlQuery q(db);
  // PostgreSQL times are written out as UTC text with milliseconds, so that one way of parsing
  // below serves both databases.
  const auto text = [this](const char *column) {
    return pg() ? QStringLiteral("to_char(%1 AT TIME ZONE 'UTC', "
                                 "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')")
                      .arg(QLatin1String(column))
                : QLatin1String(column);
  };
  const QString sql = QStringLiteral("SELECT station, host, run, state, %1, %2 FROM %3 WHERE "
                                     "heard >= %4 ORDER BY heard DESC, station")
                          .arg(text("since"), text("heard"), stationsTable(), timeParameter());
  if (!run(q, sql, {utcText(heardSince)}, error)) {
    // No run has kept a state here yet: the table is made with the first.
    QString why;
    // Asked only after a failure, so the usual case costs one query. The check reports into its
    // own string: if the table is there, or cannot be asked about, the caller gets the first
    // error.
    if (const auto has = hasStationsTable(db, pg(), why); has && !*has) {
      noStationsTable_ = true;
      error.clear();
      return std::vector<production::StationState>{};
    }
    return std::nullopt;
  }
  std::vector<production::StationState> out;
  while (q.next()) {
    const auto what = production::stateFromName(q.value(3).toString());
    if (!what) {
      continue; // a state of a newer ssi-cli
    }
    out.push_back(production::StationState{
        q.value(0).toString(), q.value(1).toString(), q.value(2).toString(), *what,
        QDateTime::fromString(q.value(4).toString(), Qt::ISODateWithMs).toUTC(),
        QDateTime::fromString(q.value(5).toString(), Qt::ISODateWithMs).toUTC()});
  }
  return out;
}

// A short text to compare with the one from the call before: it changes when the number of
// stations or the newest "since" does. A station that is merely heard again leaves it alone. No
// table gives an empty text, a table without rows "0|".
std::optional<QString> LineRecords::stationsMark(QString &error) {
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  if (noStationsTable_) {
    // The catalogue alone until a run makes the table.
    const auto has = hasStationsTable(db, pg(), error);
    if (!has) {
      return std::nullopt;
    }
    if (!*has) {
      return QString();
    }
    noStationsTable_ = false;
  }
  QSqlQuery q(db);
  const QString since =
      pg() ? QStringLiteral("CAST(MAX(since) AS TEXT)") : QStringLiteral("MAX(since)");
  if (!run(q, QStringLiteral("SELECT COUNT(*), %1 FROM %2").arg(since, stationsTable()), {},
           error) ||
      !q.next()) {
    // The table may have gone since the last call; that again counts as no table and not as a
    // failure.
    QString why;
    if (const auto has = hasStationsTable(db, pg(), why); has && !*has) {
      noStationsTable_ = true;
      error.clear();
      return QString();
    }
    return std::nullopt;
  }
  return q.value(0).toString() + QLatin1Char('|') + q.value(1).toString();
}

// 0 for an empty table, which serves added() as a start before the first record.
std::optional<qint64> LineRecords::lastId(QString &error) {
  QSqlQuery q(QSqlDatabase::database(connection_, false));
  if (!run(q, QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM ssi_records"), {}, error) ||
      !q.next()) {
    return std::nullopt;
  }
  return q.value(0).toLongLong();
}

namespace {

// Holds the records on their own thread.
class RecordsWorker final : public QObject {
public:
  // Made and queried on the worker's thread. Once LineDatabase::open() has succeeded it stays set,
  // so the posted questions use it without a check.
  std::unique_ptr<LineRecords> records;
  std::function<void(const QString &)> notified; // posts to the caller; set by listen()

  // Subscribes the session now open to the records' and the states' channels.
  void subscribe() {
    // Called both by listen() and after a reconnect, so the two may come in either order:
    // whichever comes first finds the listener or the session missing and does nothing.
    QSqlDriver *driver = records ? records->driver() : nullptr;
    if (!notified || driver == nullptr || !records->isOpen() ||
        records->target().kind != RecordTarget::Kind::Postgres) {
      return;
    }
    // Two statements, so that a failure of the first does not skip the second; one channel is
    // enough to go on.
    const bool rows = driver->subscribeToNotification(QLatin1String(production::kRecordsChannel));
    const bool states =
        driver->subscribeToNotification(QLatin1String(production::kStationsChannel));
    if (rows || states) {
      // The driver object can be the same after a reconnect, and a second connection would report
      // each notice twice. Qt can recognise a duplicate only for a member function, not for a
      // lambda, hence heard().
      QObject::connect(driver, &QSqlDriver::notification, this, &RecordsWorker::heard,
                       Qt::UniqueConnection);
    }
  }

private:
  void heard(const QString &channel) { notified(channel); }
};

} // namespace

LineDatabase::LineDatabase(RecordTarget target)
    : target_(std::move(target)), home_(std::make_unique<QObject>()),
      mail_(std::make_shared<production::Mailbox>(home_.get())) {}

LineDatabase::~LineDatabase() {
  // Closed before the thread is stopped, since a question may still be running and will post its
  // answer. The posted work shares ownership of the mailbox, so it outlives this object if need
  // be.
  mail_->close();
  production::stopThread(thread_, worker_, kExitWaitMs);
}

// Without connectNow the database need not be reachable: the connection is only prepared, and
// reconnect() opens it later.
std::unique_ptr<LineDatabase> LineDatabase::open(const RecordTarget &target, QString &error,
                                                 bool connectNow) {
  std::unique_ptr<LineDatabase> db(new LineDatabase(target));
  auto *worker = new RecordsWorker;
  db->worker_ = worker;
  db->thread_ = production::startThread("ssi-line-records", worker);
  // The start waits, as it did when it asked on its own thread: it has nothing to serve yet.
  QString why;
  // The connection has to be created on the worker's thread. Because the call blocks until that is
  // done, target and why can be captured by reference.
  QMetaObject::invokeMethod(
      worker,
      [worker, &target, &why, connectNow] {
        worker->records = LineRecords::unconnected(target, why);
        if (worker->records && connectNow && !worker->records->reconnect(why)) {
          worker->records.reset();
        }
      },
      Qt::BlockingQueuedConnection);
  // Returning drops db, and its destructor stops the thread that was just started.
  if (!worker->records) {
    error = why;
    return nullptr;
  }
  return db;
}

// question runs on the worker's thread, and answered is posted through the mailbox only after it
// has returned. What question finds out must therefore be kept in something both share, and it
// must not touch what the caller uses meanwhile.
void LineDatabase::ask(std::function<void(LineRecords &)> question,
                       std::function<void()> answered) {
  auto *worker = static_cast<RecordsWorker *>(worker_);
  production::postTo(worker, [worker, question = std::move(question),
                              answered = std::move(answered), mail = mail_]() mutable {
    question(*worker->records);
    mail->post(std::move(answered));
  });
}

void LineDatabase::listen(std::function<void(const QString &)> notified) {
  auto *worker = static_cast<RecordsWorker *>(worker_);
  production::postTo(worker, [worker, notified = std::move(notified), mail = mail_] {
    // The notice arrives on the worker's thread, so the caller's function is wrapped to go through
    // the mailbox instead of being called there.
    worker->notified = [notified, mail](const QString &channel) {
      mail->post([notified, channel] { notified(channel); });
    };
    worker->subscribe();
  });
}

// done gets an empty text on success, else the reason. The subscriptions are renewed before it is
// posted, so a caller that then reads what it missed leaves no gap between the two.
void LineDatabase::reconnect(std::function<void(const QString &)> done) {
  auto *worker = static_cast<RecordsWorker *>(worker_);
  production::postTo(worker, [worker, done = std::move(done), mail = mail_]() mutable {
    QString error;
    if (worker->records->reconnect(error)) {
      worker->subscribe(); // a new session listens afresh
    }
    mail->post([done = std::move(done), error] { done(error); });
  });
}

} // namespace ssi::server
