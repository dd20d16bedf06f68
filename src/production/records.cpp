#include "production/records.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <atomic>

namespace ssi::production {

namespace {

constexpr auto kTable = "ssi_records";

// Fixed width and UTC, so that text comparison in SQLite orders as time does.
QString timeText(const QDateTime &t) {
  return t.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

QDateTime timeFromText(const QString &text) {
  QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
  return t.toUTC();
}

QString decode(const QString &part) { return QUrl::fromPercentEncoding(part.toUtf8()); }

QString driverName(RecordTarget::Kind kind) {
  return kind == RecordTarget::Kind::Sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL");
}

QString driverPackage(RecordTarget::Kind kind) {
  return kind == RecordTarget::Kind::Sqlite ? QStringLiteral("libqt6sql6-sqlite")
                                            : QStringLiteral("libqt6sql6-psql");
}

QString nextConnectionName() {
  static std::atomic<int> counter{0};
  return QStringLiteral("ssi-records-%1").arg(counter.fetch_add(1));
}

// One key=value of a postgresql:// query string.
bool takeQueryItem(RecordTarget &t, const QString &key, const QString &value, QString &error) {
  if (key == QLatin1String("host")) {
    t.host = value;
  } else if (key == QLatin1String("port")) {
    bool ok = false;
    const int port = value.toInt(&ok);
    if (!ok || port < 1 || port > 65535) {
      error = QStringLiteral("the port must be a number from 1 to 65535");
      return false;
    }
    t.port = port;
  } else if (key == QLatin1String("user")) {
    t.user = value;
  } else if (key == QLatin1String("dbname")) {
    t.database = value;
  } else if (key == QLatin1String("password")) {
    error = QStringLiteral(
        "a password is never taken from the command line: set PGPASSWORD or use ~/.pgpass");
    return false;
  } else {
    error = QStringLiteral("unknown connection parameter \"%1\" (host, port, user and dbname "
                           "are understood)")
                .arg(key);
    return false;
  }
  return true;
}

bool parseHostPort(RecordTarget &t, const QString &hostPort, QString &error) {
  QString host = hostPort;
  QString port;
  if (host.startsWith(QLatin1Char('['))) { // [IPv6]:port
    const auto close = host.indexOf(QLatin1Char(']'));
    if (close < 0) {
      error = QStringLiteral("the host's address lacks its closing ]");
      return false;
    }
    port = host.mid(close + 1);
    host = host.mid(1, close - 1);
    if (!port.isEmpty() && !port.startsWith(QLatin1Char(':'))) {
      error = QStringLiteral("unexpected text after the host's address");
      return false;
    }
    port = port.mid(1);
  } else if (const auto colon = host.lastIndexOf(QLatin1Char(':')); colon >= 0) {
    port = host.mid(colon + 1);
    host = host.left(colon);
  }
  t.host = decode(host);
  if (!port.isEmpty()) {
    return takeQueryItem(t, QStringLiteral("port"), port, error);
  }
  return true;
}

std::optional<RecordTarget> parsePostgres(const QString &rest, QString &error) {
  RecordTarget t;
  t.kind = RecordTarget::Kind::Postgres;
  QString main = rest;
  QString query;
  if (const auto q = rest.indexOf(QLatin1Char('?')); q >= 0) {
    main = rest.left(q);
    query = rest.mid(q + 1);
  }
  QString authority = main;
  if (const auto slash = main.indexOf(QLatin1Char('/')); slash >= 0) {
    authority = main.left(slash);
    t.database = decode(main.mid(slash + 1));
  }
  if (const auto at = authority.lastIndexOf(QLatin1Char('@')); at >= 0) {
    const QString userInfo = authority.left(at);
    if (userInfo.contains(QLatin1Char(':'))) {
      error = QStringLiteral(
          "a password is never taken from the command line: set PGPASSWORD or use ~/.pgpass");
      return std::nullopt;
    }
    t.user = decode(userInfo);
    authority = authority.mid(at + 1);
  }
  if (!parseHostPort(t, authority, error)) {
    return std::nullopt;
  }
  if (!query.isEmpty()) {
    for (const QString &item : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
      const auto eq = item.indexOf(QLatin1Char('='));
      const QString key = decode(eq < 0 ? item : item.left(eq));
      const QString value = eq < 0 ? QString() : decode(item.mid(eq + 1));
      if (!takeQueryItem(t, key, value, error)) {
        return std::nullopt;
      }
    }
  }
  return t;
}

QString csvField(const QString &field) {
  static const QString special = QStringLiteral(",\"\r\n");
  const bool quote =
      std::any_of(field.begin(), field.end(), [](QChar c) { return special.contains(c); }) ||
      field.startsWith(QLatin1Char(' ')) || field.endsWith(QLatin1Char(' '));
  if (!quote) {
    return field;
  }
  QString out = field;
  out.replace(QLatin1Char('"'), QStringLiteral("\"\""));
  return QLatin1Char('"') + out + QLatin1Char('"');
}

QStringList fields(const Record &r) {
  return {timeText(r.time),
          r.station,
          r.port,
          r.serial,
          r.deviceType,
          r.outputCode,
          QString::number(r.fullScale),
          r.turns ? QString::number(*r.turns) : QString(),
          QLatin1String(resultText(r.result)),
          QString::number(r.seconds, 'f', 3),
          r.detail};
}

const QStringList &header() {
  static const QStringList h = {
      QStringLiteral("time"),       QStringLiteral("station"), QStringLiteral("port"),
      QStringLiteral("serial"),     QStringLiteral("device"),  QStringLiteral("output_code"),
      QStringLiteral("full_scale"), QStringLiteral("turns"),   QStringLiteral("result"),
      QStringLiteral("seconds"),    QStringLiteral("detail")};
  return h;
}

QVariant textOrNull(const QString &s) {
  return s.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(s);
}

} // namespace

QString RecordTarget::describe() const {
  if (kind == Kind::Sqlite) {
    return path;
  }
  QString text = QStringLiteral("postgresql://");
  if (!user.isEmpty()) {
    text += user + QLatin1Char('@');
  }
  text +=
      host.startsWith(QLatin1Char('/')) ? QString::fromUtf8(QUrl::toPercentEncoding(host)) : host;
  if (port > 0) {
    text += QLatin1Char(':') + QString::number(port);
  }
  return text + QLatin1Char('/') + database;
}

std::optional<RecordTarget> parseRecordTarget(const QString &text, QString &error) {
  for (const auto *scheme : {"postgresql://", "postgres://"}) {
    if (text.startsWith(QLatin1String(scheme))) {
      return parsePostgres(text.mid(static_cast<qsizetype>(std::char_traits<char>::length(scheme))),
                           error);
    }
  }
  if (text.isEmpty()) {
    error = QStringLiteral("the record file's name is empty");
    return std::nullopt;
  }
  RecordTarget t;
  t.path = text;
  return t;
}

RecordStore::RecordStore(RecordTarget target, QString connection)
    : target_(std::move(target)), connection_(std::move(connection)) {}

RecordStore::~RecordStore() {
  {
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    db.close();
  }
  QSqlDatabase::removeDatabase(connection_);
}

std::unique_ptr<RecordStore> RecordStore::open(const RecordTarget &target, QString &error) {
  const QString driver = driverName(target.kind);
  if (!QSqlDatabase::isDriverAvailable(driver)) {
    error = QStringLiteral("the Qt SQL driver %1 is not installed (Debian package %2)")
                .arg(driver, driverPackage(target.kind));
    return nullptr;
  }
  std::unique_ptr<RecordStore> store(new RecordStore(target, nextConnectionName()));
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(driver, store->connection_);
    if (target.kind == RecordTarget::Kind::Sqlite) {
      db.setDatabaseName(target.path);
      // Several ssi-cli runs on one computer may share the file.
      db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    } else {
      // The driver quotes each value into libpq's connection string; libpq itself finds the
      // password in PGPASSWORD or ~/.pgpass.
      db.setHostName(target.host);
      db.setDatabaseName(target.database);
      db.setUserName(target.user);
      db.setPort(target.port);
    }
    if (!db.open()) {
      error = QStringLiteral("cannot open the records at %1: %2")
                  .arg(target.describe(), db.lastError().text().trimmed());
      return nullptr;
    }
  }
  if (!store->createTable(error)) {
    return nullptr;
  }
  return store;
}

bool RecordStore::createTable(QString &error) {
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  if (db.tables().contains(QLatin1String(kTable))) {
    return true;
  }
  const bool pg = target_.kind == RecordTarget::Kind::Postgres;
  const QString sql =
      QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ("
                     "id %2 PRIMARY KEY, "
                     "time %3 NOT NULL, "
                     "station TEXT NOT NULL, "
                     "port TEXT NOT NULL, "
                     "serial TEXT, "
                     "device TEXT, "
                     "output_code TEXT, "
                     "full_scale BIGINT, "
                     "turns INTEGER, "
                     "result TEXT NOT NULL, "
                     "detail TEXT, "
                     "seconds %4 NOT NULL)")
          .arg(QLatin1String(kTable), pg ? QStringLiteral("BIGSERIAL") : QStringLiteral("INTEGER"),
               pg ? QStringLiteral("TIMESTAMPTZ") : QStringLiteral("TEXT"),
               pg ? QStringLiteral("DOUBLE PRECISION") : QStringLiteral("REAL"));
  QSqlQuery query(db);
  if (!query.exec(sql)) {
    // Another station of the line may have created it at the same moment.
    if (db.tables().contains(QLatin1String(kTable))) {
      return true;
    }
    error = QStringLiteral("cannot create the records table in %1: %2")
                .arg(target_.describe(), query.lastError().text().trimmed());
    return false;
  }
  return true;
}

bool RecordStore::append(const Record &r, QString &error) {
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  QSqlQuery query(db);
  const bool pg = target_.kind == RecordTarget::Kind::Postgres;
  // Autocommit: the row is on disk (or in the server) when exec returns.
  query.prepare(QStringLiteral("INSERT INTO %1 (time, station, port, serial, device, output_code, "
                               "full_scale, turns, result, detail, seconds) VALUES "
                               "(%2, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                    .arg(QLatin1String(kTable),
                         pg ? QStringLiteral("CAST(? AS TIMESTAMPTZ)") : QStringLiteral("?")));
  query.addBindValue(timeText(r.time));
  query.addBindValue(r.station);
  query.addBindValue(r.port);
  query.addBindValue(textOrNull(r.serial));
  query.addBindValue(textOrNull(r.deviceType));
  query.addBindValue(textOrNull(r.outputCode));
  query.addBindValue(static_cast<qlonglong>(r.fullScale));
  query.addBindValue(r.turns ? QVariant(*r.turns) : QVariant(QMetaType(QMetaType::Int)));
  query.addBindValue(QLatin1String(resultText(r.result)));
  query.addBindValue(textOrNull(r.detail));
  query.addBindValue(r.seconds);
  if (!query.exec()) {
    error = QStringLiteral("cannot record the result in %1: %2")
                .arg(target_.describe(), query.lastError().text().trimmed());
    return false;
  }
  return true;
}

std::optional<std::vector<Record>> RecordStore::list(const std::optional<QDateTime> &since,
                                                     QString &error) {
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  QSqlQuery query(db);
  query.setForwardOnly(true);
  const bool pg = target_.kind == RecordTarget::Kind::Postgres;
  const QString timeColumn =
      pg ? QStringLiteral("to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')")
         : QStringLiteral("time");
  QString sql = QStringLiteral("SELECT %1, station, port, serial, device, output_code, full_scale, "
                               "turns, result, detail, seconds FROM %2")
                    .arg(timeColumn, QLatin1String(kTable));
  if (since) {
    sql += pg ? QStringLiteral(" WHERE time >= CAST(? AS TIMESTAMPTZ)")
              : QStringLiteral(" WHERE time >= ?");
  }
  sql += QStringLiteral(" ORDER BY time, id");
  query.prepare(sql);
  if (since) {
    query.addBindValue(timeText(*since));
  }
  if (!query.exec()) {
    error = QStringLiteral("cannot read the records in %1: %2")
                .arg(target_.describe(), query.lastError().text().trimmed());
    return std::nullopt;
  }
  std::vector<Record> rows;
  while (query.next()) {
    Record r;
    r.time = timeFromText(query.value(0).toString());
    r.station = query.value(1).toString();
    r.port = query.value(2).toString();
    r.serial = query.value(3).toString();
    r.deviceType = query.value(4).toString();
    r.outputCode = query.value(5).toString();
    r.fullScale = query.value(6).toLongLong();
    if (!query.value(7).isNull()) {
      r.turns = query.value(7).toInt();
    }
    r.result = resultFromText(query.value(8).toString()).value_or(AttemptResult::NoAnswer);
    r.detail = query.value(9).toString();
    r.seconds = query.value(10).toDouble();
    rows.push_back(std::move(r));
  }
  return rows;
}

std::optional<QDateTime> parseSince(const QString &text) {
  const QString t = text.trimmed();
  // QDate would also take the date part of a date and time.
  if (const QDate date = QDate::fromString(t, QStringLiteral("yyyy-MM-dd"));
      date.isValid() && t.size() == 10) {
    return QDateTime(date, QTime(0, 0), Qt::UTC);
  }
  QString iso = t;
  if (iso.size() > 10 && iso[10] == QLatin1Char(' ')) {
    iso[10] = QLatin1Char('T');
  }
  QDateTime dt = QDateTime::fromString(iso, Qt::ISODateWithMs);
  if (!dt.isValid()) {
    return std::nullopt;
  }
  if (dt.timeSpec() == Qt::LocalTime) { // no offset given: the records are in UTC
    dt.setTimeSpec(Qt::UTC);
  }
  return dt.toUTC();
}

QString recordsToCsv(const std::vector<Record> &records) {
  QString out = header().join(QLatin1Char(',')) + QStringLiteral("\r\n");
  for (const Record &r : records) {
    QStringList row = fields(r);
    std::transform(row.begin(), row.end(), row.begin(), csvField);
    out += row.join(QLatin1Char(',')) + QStringLiteral("\r\n");
  }
  return out;
}

QString recordsToText(const std::vector<Record> &records) {
  std::vector<QStringList> rows;
  rows.push_back(header());
  for (const Record &r : records) {
    QStringList row = fields(r);
    // A line per record, whatever the operator typed as a serial number.
    for (QString &f : row) {
      f.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    }
    rows.push_back(std::move(row));
  }
  const auto columns = header().size();
  std::vector<qsizetype> width(static_cast<std::size_t>(columns), 0);
  for (const QStringList &row : rows) {
    for (qsizetype c = 0; c < columns; ++c) {
      width[static_cast<std::size_t>(c)] =
          std::max(width[static_cast<std::size_t>(c)], row[c].size());
    }
  }
  QString out;
  for (const QStringList &row : rows) {
    QString line;
    for (qsizetype c = 0; c < columns; ++c) {
      const bool last = c + 1 == columns;
      line += last ? row[c] : row[c].leftJustified(width[static_cast<std::size_t>(c)] + 2);
    }
    out += line.trimmed() + QLatin1Char('\n');
  }
  return out;
}

} // namespace ssi::production
