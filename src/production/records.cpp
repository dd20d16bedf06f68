/*
 * Keeps production records in SQLite or PostgreSQL, one named Qt connection per store, and renders
 * them as JSON, CSV and text. A target is parsed from its text, then opened, and its tables are
 * created or upgraded under a lock before the store is handed out. One column table drives the
 * schema, the inserts, the reads and the listings, with a JSON array in column order as the form
 * between a record and a database row. A failed insert is sorted by whether the connection, the
 * database or the row is to blame. Serial numbers are allocated in a transaction of their own.
 */
#include "production/records.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

namespace ssi::production {

namespace {

constexpr auto kTable = "ssi_records";

// Fixed width and UTC, so that text comparison in SQLite orders as time does.
QString timeText(const QDateTime &t) {
  // A local 12:30 at +02:00 is written as 10:30:00.000Z. The milliseconds are written even when
  // zero, which keeps the width the same.
  return t.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

QDateTime timeFromText(const QString &text) {
  // Text that is no ISO time gives an invalid QDateTime, which fitsColumn() tests for. An offset
  // in the text is honoured by the conversion to UTC.
  QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
  return t.toUTC();
}

// Called on the pieces after the URL has been split, so an encoded %2F or %40 belongs to a name
// and never acts as a separator.
QString decode(const QString &part) { return QUrl::fromPercentEncoding(part.toUtf8()); }

QString driverName(RecordTarget::Kind kind) {
  return kind == RecordTarget::Kind::Sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL");
}

QString driverPackage(RecordTarget::Kind kind) {
  return kind == RecordTarget::Kind::Sqlite ? QStringLiteral("libqt6sql6-sqlite")
                                            : QStringLiteral("libqt6sql6-psql");
}

// Qt keeps connections by name for the whole process, and adding a name again replaces the earlier
// connection. Each store therefore draws the next number: ssi-records-0, then ssi-records-1. The
// counter is atomic, so two threads cannot draw the same one.
QString nextConnectionName() {
  static std::atomic<int> counter{0};
  return QStringLiteral("ssi-records-%1").arg(counter.fetch_add(1));
}

// What the driver said, on one line: the database's own text, else the driver's.
QString said(const QSqlError &e) {
  QString text = e.databaseText().trimmed();
  if (text.isEmpty()) {
    text = e.driverText().trimmed();
  }
  return text.simplified();
}

// The driver's words come after ours, never alone.
QString saidBy(RecordTarget::Kind kind, const QSqlError &e) {
  const QString text = said(e);
  // No words from the driver give an empty text, and otherwise the text starts with a blank, so
  // callers append the result without a test of their own.
  if (text.isEmpty()) {
    return {};
  }
  return QStringLiteral(" (%1 said: %2)")
      .arg(kind == RecordTarget::Kind::Sqlite ? QStringLiteral("SQLite")
                                              : QStringLiteral("PostgreSQL"),
           text);
}

// Why a connection failed and what to do about it, from libpq's or SQLite's text.
QString openAdvice(const RecordTarget &t, const QString &text) {
  if (t.kind == RecordTarget::Kind::Sqlite) {
    return QStringLiteral("the file cannot be opened or made: check that its folder exists and "
                          "that this user may write there");
  }
  const QString user = t.user.isEmpty() ? QStringLiteral("this user") : t.user;
  const auto has = [&text](const char *part) {
    // The tests below look for English phrases, whatever their case. A text that matches none of
    // them gets the general advice at the end.
    return text.contains(QLatin1String(part), Qt::CaseInsensitive);
  };
  if (has("password authentication failed") || has("no password supplied")) {
    return QStringLiteral("the server refused the login of %1: put the password in ~/.pgpass "
                          "or PGPASSWORD")
        .arg(user);
  }
  // Both phrases are needed: the server's pg_hba.conf message also names a database in quotes, but
  // does not say that it is missing, and has to reach its own test further down.
  if (has("database \"") && has("does not exist")) {
    return QStringLiteral("the server has no database %1: create it (createdb %1) or name "
                          "another in --record")
        .arg(t.database);
  }
  if (has("role \"") && has("does not exist")) {
    return QStringLiteral("the server knows no user %1: create it or name another in --record")
        .arg(user);
  }
  if (has("timeout expired")) {
    return QStringLiteral("no answer within the connect timeout of %1 s: check the host, the "
                          "network and that the server runs")
        .arg(t.connectTimeoutSeconds);
  }
  if (has("pg_hba.conf")) {
    return QStringLiteral("the server does not let %1 in from here: an administrator must "
                          "allow it in pg_hba.conf")
        .arg(user);
  }
  if (has("connection refused") || has("no such file or directory") ||
      has("could not translate host name") || has("no route to host") ||
      has("network is unreachable")) {
    return QStringLiteral("no database server answers there: check that it runs and that "
                          "--record names the right host and port");
  }
  return QStringLiteral("the database server refused the connection: check --record and the "
                        "server's log");
}

// libpq's connection parameters that are passed on as given. Not here: the ones the URL's parts
// set (host, port, user, dbname), the passwords, and those that would change what the driver
// relies on (client_encoding, replication).
constexpr std::array kPassedOn{
    "hostaddr",
    "passfile",
    "channel_binding",
    "options",
    "application_name",
    "fallback_application_name",
    "keepalives",
    "keepalives_idle",
    "keepalives_interval",
    "keepalives_count",
    "tcp_user_timeout",
    "gssencmode",
    "sslmode",
    "requiressl",
    "sslcompression",
    "sslcert",
    "sslkey",
    "sslrootcert",
    "sslcrl",
    "sslcrldir",
    "sslsni",
    "requirepeer",
    "ssl_min_protocol_version",
    "ssl_max_protocol_version",
    "krbsrvname",
    "gsslib",
    "service",
    "target_session_attrs",
};

const QString &noPassword() {
  static const QString text = QStringLiteral(
      "a password is never taken from the command line: set PGPASSWORD or use ~/.pgpass");
  return text;
}

// The bounds are included. toInt() fails on empty text, on trailing letters and on numbers beyond
// an int, so these give none just as a number out of range does: 70000 parses, but is above the
// 65535 allowed for a port.
std::optional<int> wholeNumberIn(const QString &text, int lowest, int highest) {
  bool ok = false;
  const int n = text.toInt(&ok);
  return ok && n >= lowest && n <= highest ? std::optional<int>(n) : std::nullopt;
}

// One key=value of a postgresql:// query string.
bool takeQueryItem(RecordTarget &t, const QString &key, const QString &value, QString &error) {
  // parsePostgres() reads the query after the URL's other parts, so a host, port, user or dbname
  // given here replaces the one set before. An item that fails leaves its reason in error and ends
  // the parsing.
  if (key == QLatin1String("host")) {
    t.host = value;
  } else if (key == QLatin1String("port")) {
    const auto port = wholeNumberIn(value, 1, 65535);
    if (!port) {
      error = QStringLiteral("the port must be a number from 1 to 65535");
      return false;
    }
    t.port = *port;
  } else if (key == QLatin1String("user")) {
    t.user = value;
  } else if (key == QLatin1String("dbname")) {
    t.database = value;
  } else if (key == QLatin1String("password") || key == QLatin1String("sslpassword")) {
    error = noPassword();
    return false;
  } else if (key == QLatin1String("connect_timeout")) {
    const auto seconds = wholeNumberIn(value, 1, 86400); // 0 would wait for ever
    if (!seconds) {
      error = QStringLiteral("connect_timeout must be a number of seconds from 1 to 86400");
      return false;
    }
    t.connectTimeoutSeconds = *seconds;
  } else if (std::find_if(kPassedOn.begin(), kPassedOn.end(), [&key](const char *known) {
               return key == QLatin1String(known);
             }) != kPassedOn.end()) {
    // Qt's driver turns every ';' of the options into a blank, inside quotes too.
    if (value.contains(QLatin1Char(';'))) {
      error = QStringLiteral("the value of %1 cannot hold a ';'").arg(key);
      return false;
    }
    t.parameters.append({key, value});
  } else {
    error = QStringLiteral("unknown connection parameter \"%1\" (libpq's connection parameters "
                           "are understood, a password never)")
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
    // The port is cut off while the brackets are still there, then the host. For [x:y]:5433 the
    // bracket closes at 4, the rest is ":5433" and the host is the 3 characters from 1, "x:y".
    // Without brackets the last colon would be taken for the port's.
    port = host.mid(close + 1);
    host = host.mid(1, close - 1);
    if (!port.isEmpty() && !port.startsWith(QLatin1Char(':'))) {
      error = QStringLiteral("unexpected text after the host's address");
      return false;
    }
    port = port.mid(1);
  } else if (const auto colon = host.lastIndexOf(QLatin1Char(':')); colon >= 0) {
    // The port has to be taken before the host is shortened: "db:5433" has its colon at 2, which
    // gives the port 5433 and the host "db".
    port = host.mid(colon + 1);
    host = host.left(colon);
  }
  t.host = decode(host);
  // A port goes through the same range check as one in the query. With no port, or a colon with
  // nothing after it, the target's port stays as it was.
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
  // The order of the cuts matters: the query goes first, then the database, then the user. A '/'
  // or '@' inside a query value is thus never taken for one that separates the URL's parts.
  if (const auto q = rest.indexOf(QLatin1Char('?')); q >= 0) {
    main = rest.left(q);
    query = rest.mid(q + 1);
  }
  QString authority = main;
  if (const auto slash = main.indexOf(QLatin1Char('/')); slash >= 0) {
    authority = main.left(slash);
    t.database = decode(main.mid(slash + 1));
  }
  // The last '@' ends the user, so an earlier one that was left unencoded stays part of the user's
  // name.
  if (const auto at = authority.lastIndexOf(QLatin1Char('@')); at >= 0) {
    const QString userInfo = authority.left(at);
    // Tested before decoding: a bare colon announces a password and is refused, while a user name
    // that holds a colon can still be given with %3A.
    if (userInfo.contains(QLatin1Char(':'))) {
      error = noPassword();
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
      // Only the first '=' separates, so "options=-c%20a=b" gives the value "-c a=b". An item
      // without '=' is a key with an empty value. Key and value are decoded after the split at
      // '&', so %26 can stand in a value.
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

// rowProblem() uses these values as indexes into its list of words, so a new type or another order
// has to be matched there.
enum class Type : std::uint8_t { Text, Integer, BigInt, Real, Time };

struct Column {
  const char *name;
  Type type;
  bool required; // NOT NULL
  // Listed (CSV, text, JSON) only where a record holds a value: the columns of a unit's
  // identity, which runs without a part or a serial number leave empty.
  bool whenUsed = false;
};

// Every column, in the order of the CSV, the JSON and the journal's rows. Columns are only ever
// added at the end, so that the rows of an older journal are a prefix of today's.
constexpr std::array<Column, 27> kColumns{{
    {"run", Type::Text, false},
    {"attempt", Type::Integer, false},
    {"time", Type::Time, true},
    {"station", Type::Text, true},
    {"port", Type::Text, true},
    {"cable", Type::Text, false},
    {"serial", Type::Text, false},
    {"operator", Type::Text, false},
    {"host", Type::Text, false},
    {"tool_version", Type::Text, false},
    {"file", Type::Text, false},
    {"file_sha256", Type::Text, false},
    {"device", Type::Text, false},
    {"output_code", Type::Text, false},
    {"full_scale", Type::BigInt, false},
    {"turns", Type::Integer, false},
    {"before", Type::Text, false},
    {"result", Type::Text, true},
    {"detail", Type::Text, false},
    {"seconds", Type::Real, true},
    {"part", Type::Text, false, true},
    {"revision", Type::Integer, false, true},
    {"serial_source", Type::Text, false, true},
    {"rework_of_run", Type::Text, false, true},
    {"rework_of_attempt", Type::Integer, false, true},
    {"label", Type::Text, false, true},
    {"certificate", Type::Text, false, true},
}};
constexpr qsizetype kColumnCount = kColumns.size();
// Counted from 0, after "turns" at 15. recordToJson() uses it to find the name under which the
// parsed configuration goes.
constexpr qsizetype kBeforeColumn = 16;
// A journal row written before the identity columns.
constexpr qsizetype kFirstRowSize = 20;

// 1: the table before the run, the attempt and the traceability columns (no ssi_schema table).
constexpr int kSchemaVersion = 2;
// Holds a single row after an upgrade, because upgradeLocked() empties the table before it inserts
// the version. schemaVersion() still asks for the highest one.
constexpr auto kSchemaTable = "ssi_schema";
// Serialises the upgrade of one PostgreSQL database among the stations of a line.
constexpr auto kUpgradeLock = "7204315002";
// The serial numbers handed out from a range: one row each, unique, so that no two stations
// (nor two runs) are ever given the same.
constexpr auto kSerialsTable = "ssi_serials";
// Serialises the allocations of one PostgreSQL database.
constexpr auto kSerialLock = "7204315003";

// The quotes keep column names such as "before" and "time" from being read as SQL words. Nothing
// is escaped, so this is only for names from kColumns, which hold no quote themselves.
QString quoted(const char *name) {
  return QLatin1Char('"') + QLatin1String(name) + QLatin1Char('"');
}

// SQLite keeps a time as text, in the form timeText() writes, where PostgreSQL has a type of its
// own for it. Reads from PostgreSQL turn that type back into the same text form.
QString sqlType(Type type, bool pg) {
  switch (type) {
  case Type::Text:
    return QStringLiteral("TEXT");
  case Type::Integer:
    return QStringLiteral("INTEGER");
  case Type::BigInt:
    return QStringLiteral("BIGINT");
  case Type::Real:
    return pg ? QStringLiteral("DOUBLE PRECISION") : QStringLiteral("REAL");
  case Type::Time:
    return pg ? QStringLiteral("TIMESTAMPTZ") : QStringLiteral("TEXT");
  }
  return QStringLiteral("TEXT");
}

// An empty text is stored as NULL, and recordFromRow() makes it empty again. Both listedColumns()
// and the COALESCE in append() rely on this: an empty label must count as no value, not as a new
// one.
QJsonValue textOrNull(const QString &s) {
  return s.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s);
}

QVariant toSql(const QJsonValue &value, Type type) {
  // A null still carries its column's type, so the driver is given a typed NULL to bind and not an
  // invalid QVariant.
  switch (type) {
  case Type::Text:
  case Type::Time:
    return value.isNull() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(value.toString());
  case Type::Integer:
    return value.isNull() ? QVariant(QMetaType(QMetaType::Int))
                          : QVariant(static_cast<int>(value.toInteger()));
  case Type::BigInt:
    return value.isNull() ? QVariant(QMetaType(QMetaType::LongLong))
                          : QVariant(static_cast<qlonglong>(value.toInteger()));
  case Type::Real:
    return value.isNull() ? QVariant(QMetaType(QMetaType::Double)) : QVariant(value.toDouble());
  }
  return {};
}

QJsonValue fromSql(const QVariant &value, Type type) {
  if (value.isNull()) {
    return QJsonValue::Null;
  }
  switch (type) {
  case Type::Text:
  case Type::Time:
    return value.toString();
  case Type::Integer:
  case Type::BigInt:
    return static_cast<qint64>(value.toLongLong());
  case Type::Real:
    return value.toDouble();
  }
  return QJsonValue::Null;
}

// A cell as text: empty for null, seconds to the millisecond.
QString cellText(const QJsonValue &value, Type type) {
  if (value.isNull()) {
    return {};
  }
  switch (type) {
  case Type::Text:
  case Type::Time:
    return value.toString();
  case Type::Integer:
  case Type::BigInt:
    return QString::number(value.toInteger());
  case Type::Real:
    return QString::number(value.toDouble(), 'f', 3);
  }
  return {};
}

// OWASP's rule against CSV injection: a spreadsheet runs a cell starting with one of these.
QString neutralised(const QString &text) {
  // A text such as "=1+1" becomes "'=1+1", which a spreadsheet shows as text. The emptiness test
  // comes first because front() needs a character.
  static const QString formulaStart = QStringLiteral("=+-@\t\r");
  return !text.isEmpty() && formulaStart.contains(text.front()) ? QLatin1Char('\'') + text : text;
}

QString csvField(const QString &field) {
  // Besides separators, quotes and line breaks, a blank at either end also calls for quotes, since
  // some readers strip the blanks around a bare field.
  static const QString special = QStringLiteral(",\"\r\n");
  const bool quote =
      std::any_of(field.begin(), field.end(), [](QChar c) { return special.contains(c); }) ||
      field.startsWith(QLatin1Char(' ')) || field.endsWith(QLatin1Char(' '));
  if (!quote) {
    return field;
  }
  QString out = field;
  // Quotes inside are doubled before the outer ones are added: 5" disc becomes "5"" disc".
  out.replace(QLatin1Char('"'), QStringLiteral("\"\""));
  return QLatin1Char('"') + out + QLatin1Char('"');
}

// The columns listed for these records: every one, but those of a unit's identity only where a
// record holds a value.
std::vector<qsizetype> listedColumns(const std::vector<QJsonArray> &rows) {
  // With no records, any_of() finds nothing, so the 7 identity columns drop out and the other 20
  // remain. The result holds indexes into kColumns, and header() and fields() must be given the
  // same list for names and cells to line up.
  std::vector<qsizetype> listed;
  for (qsizetype i = 0; i < kColumnCount; ++i) {
    if (!kColumns[static_cast<std::size_t>(i)].whenUsed ||
        std::any_of(rows.begin(), rows.end(),
                    [i](const QJsonArray &row) { return !row[i].isNull(); })) {
      listed.push_back(i);
    }
  }
  return listed;
}

std::vector<QJsonArray> rowsOf(const std::vector<Record> &records) {
  std::vector<QJsonArray> rows;
  rows.reserve(records.size());
  for (const Record &r : records) {
    rows.push_back(recordToRow(r));
  }
  return rows;
}

QStringList header(const std::vector<qsizetype> &listed) {
  QStringList h;
  for (const qsizetype i : listed) {
    h << QLatin1String(kColumns[static_cast<std::size_t>(i)].name);
  }
  return h;
}

QStringList fields(const QJsonArray &row, const std::vector<qsizetype> &listed) {
  QStringList out;
  for (const qsizetype i : listed) {
    out << cellText(row[i], kColumns[static_cast<std::size_t>(i)].type);
  }
  return out;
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
  // A host that starts with a slash is a socket directory. It is shown encoded, /run/pg as
  // %2Frun%2Fpg, the form that parseHostPort() decodes; bare slashes would be read as the start of
  // the database's name.
  text +=
      host.startsWith(QLatin1Char('/')) ? QString::fromUtf8(QUrl::toPercentEncoding(host)) : host;
  if (port > 0) {
    text += QLatin1Char(':') + QString::number(port);
  }
  return text + QLatin1Char('/') + database;
}

QString RecordTarget::connectOptions() const {
  // libpq's quoting: a value in single quotes, with \ and ' escaped by a backslash.
  const auto quote = [](QString value) {
    // Backslashes are doubled before quotes are escaped. The other way round, the backslash just
    // put before a quote would itself be doubled and the quote would end the value. The text it's
    // becomes 'it\'s'.
    value.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + value + QLatin1Char('\'');
  };
  QStringList options{QStringLiteral("connect_timeout=%1").arg(connectTimeoutSeconds)};
  for (const auto &[key, value] : parameters) {
    options << key + QLatin1Char('=') + quote(value);
  }
  // Qt's driver takes its options separated by semicolons, which is why takeQueryItem() refuses a
  // value that holds one.
  return options.join(QLatin1Char(';'));
}

std::optional<RecordTarget> parseRecordTarget(const QString &text, QString &error) {
  // The scheme is compared with its case, so one in capitals does not match here. The URL test
  // further down then refuses it, and no file of that name is made.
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
  // Any other URL is a mistake (mysql://, sqlite://, a misspelt scheme), not a file to make.
  static const QRegularExpression url(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
  // Only a scheme followed by "://" at the very start counts as a URL; a file name with a plain
  // colon in it is still taken as a file.
  if (const QRegularExpressionMatch m = url.match(text); m.hasMatch()) {
    error = QStringLiteral("%1 is no records database this program knows: give a file name (SQLite) "
                           "or a postgresql:// URL")
                .arg(m.captured(0));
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
    // The handle lives in a block of its own because Qt wants no QSqlDatabase copy left when the
    // connection is removed. The false keeps database() from opening a closed connection just to
    // close it.
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    db.close();
  }
  QSqlDatabase::removeDatabase(connection_);
}

QString RecordTarget::driver() const { return driverName(kind); }

QSqlDatabase RecordTarget::addConnection(const QString &name, const QString &sqliteOptions) const {
  // Only registers the connection; the caller opens it and has to use it on this same thread, as
  // Qt requires. The SQLite options are ignored for PostgreSQL, which gets those of
  // connectOptions().
  QSqlDatabase db = QSqlDatabase::addDatabase(driver(), name);
  if (kind == Kind::Sqlite) {
    db.setDatabaseName(path);
    db.setConnectOptions(sqliteOptions);
  } else {
    // The driver quotes each value into libpq's connection string; libpq itself finds the
    // password in PGPASSWORD or ~/.pgpass.
    db.setHostName(host);
    db.setDatabaseName(database);
    db.setUserName(user);
    db.setPort(port);
    db.setConnectOptions(connectOptions());
  }
  return db;
}

// Returns a store only when the connection is open and the tables are ready; otherwise it returns
// null with the reason in error. A missing driver is reported in error alone and leaves why as the
// caller set it, so the caller should give it a value first.
std::unique_ptr<RecordStore> RecordStore::open(const RecordTarget &target, QString &error,
                                               Refusal *why) {
  const QString driver = target.driver();
  if (!QSqlDatabase::isDriverAvailable(driver)) {
    error = QStringLiteral("the Qt SQL driver %1 is not installed (Debian package %2)")
                .arg(driver, driverPackage(target.kind));
    return nullptr;
  }
  // The store exists before its connection is added, so a return on failure runs its destructor,
  // which closes and removes that connection. The handle in the inner block is gone by then.
  std::unique_ptr<RecordStore> store(new RecordStore(target, nextConnectionName()));
  {
    // Several ssi-cli runs on one computer may share the file.
    QSqlDatabase db =
        target.addConnection(store->connection_, QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!db.open()) {
      error = QStringLiteral("cannot open the records at %1: %2%3")
                  .arg(target.describe(), openAdvice(target, said(db.lastError())),
                       saidBy(target.kind, db.lastError()));
      if (why != nullptr) {
        *why = Refusal::Unreachable;
      }
      return nullptr;
    }
  }
  // A failed upgrade may mean a database that refuses it or a connection lost on the way.
  // answers() tells the two apart by asking once more.
  if (!store->createOrUpgrade(error)) {
    if (why != nullptr) {
      *why = store->answers() ? Refusal::Database : Refusal::Unreachable;
    }
    return nullptr;
  }
  return store;
}

namespace {

// The version in ssi_schema; 0 when the table is empty or missing, nullopt on error.
std::optional<int> schemaVersion(QSqlDatabase &db) {
  if (!db.tables().contains(QLatin1String(kSchemaTable))) {
    return 0;
  }
  QSqlQuery query(db);
  if (!query.exec(QStringLiteral("SELECT MAX(version) FROM %1").arg(QLatin1String(kSchemaTable))) ||
      !query.next()) {
    return std::nullopt;
  }
  // MAX() over an empty table still yields one row, which holds NULL, so next() succeeds and the
  // NULL counts as version 0.
  return query.value(0).isNull() ? 0 : query.value(0).toInt();
}

} // namespace

// Looks first without a lock, and only when something is to be done takes the lock and has
// upgradeLocked() look again, since another process may have finished the upgrade meanwhile. A
// version that cannot be read equals no number, so it also takes the long way, where the error is
// reported.
bool RecordStore::createOrUpgrade(QString &error) {
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  const bool pg = target_.kind == RecordTarget::Kind::Postgres;
  // Most opens find the table up to date and take no lock.
  if (schemaVersion(db) == kSchemaVersion && hasIdentityColumns()) {
    return true;
  }
  QSqlQuery query(db);
  const auto fail = [&](const QSqlQuery &q) {
    error = QStringLiteral("cannot prepare the records table in %1: %2")
                .arg(target_.describe(), q.lastError().text().trimmed());
    return false;
  };
  // One upgrade at a time, whoever else opens the records now.
  if (!query.exec(pg ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"))) {
    return fail(query);
  }
  // BEGIN locks nothing in PostgreSQL, unlike BEGIN IMMEDIATE, which takes SQLite's write lock at
  // once. The advisory lock makes the other stations wait here instead. It ends with the
  // transaction, so no path has to release it.
  if (pg &&
      !query.exec(
          QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(QLatin1String(kUpgradeLock)))) {
    // The error text is taken before the ROLLBACK, which runs on the same query and would replace
    // its last error.
    fail(query);
    (void)query.exec(QStringLiteral("ROLLBACK"));
    return false;
  }
  // The tables are changed inside the transaction, which both databases allow, so a step that
  // fails midway takes the earlier steps back with it.
  if (!upgradeLocked(error)) {
    (void)query.exec(QStringLiteral("ROLLBACK"));
    return false;
  }
  if (!query.exec(QStringLiteral("COMMIT"))) {
    fail(query);
    (void)query.exec(QStringLiteral("ROLLBACK"));
    return false;
  }
  return true;
}

// Needs the open transaction and the lock that createOrUpgrade() takes. A newer version is
// refused, the current one gets at most its identity columns, and anything older is brought up to
// date. The version row is written last, after the columns and the indexes, and every statement
// here may run again on a database that already has its result.
bool RecordStore::upgradeLocked(QString &error) {
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  const bool pg = target_.kind == RecordTarget::Kind::Postgres;
  QSqlQuery query(db);
  const auto exec = [&](const QString &sql) {
    if (query.exec(sql)) {
      return true;
    }
    error = QStringLiteral("cannot prepare the records table in %1: %2")
                .arg(target_.describe(), query.lastError().text().trimmed());
    return false;
  };
  // Created before the version is read, so that a new database and one of version 1, which had no
  // such table, both read as 0 and take the same path below.
  if (!exec(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (version INTEGER NOT NULL)")
                .arg(QLatin1String(kSchemaTable)))) {
    return false;
  }
  const auto version = schemaVersion(db);
  if (!version) {
    error = QStringLiteral("cannot read the records' schema version in %1: %2")
                .arg(target_.describe(), db.lastError().text().trimmed());
    return false;
  }
  if (*version > kSchemaVersion) {
    error =
        QStringLiteral("the records at %1 were made by a newer ssi-cli (schema version %2; "
                       "this one knows %3)")
            .arg(target_.describe(), QString::number(*version), QString::number(kSchemaVersion));
    return false;
  }
  // Another station upgraded it while we waited. The columns of a unit's identity are added to a
  // table of this version without a new version, so that an ssi-cli that does not know them
  // still writes its rows there; any other column missing is a problem to name, not to mend.
  if (*version == kSchemaVersion) {
    const QSqlRecord existing = db.record(QLatin1String(kTable));
    for (const Column &c : kColumns) {
      if (c.whenUsed && !existing.contains(QLatin1String(c.name)) &&
          !exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                    .arg(QLatin1String(kTable), quoted(c.name), sqlType(c.type, pg)))) {
        return false;
      }
    }
    // Any other missing column comes to light in tableProblem(), which classify() calls when an
    // insert fails.
    return true;
  }
  // Both databases number this column by themselves, so append() never sets it. The reads use it
  // to put records with the same time in the order of their insertion.
  QStringList columns{QStringLiteral("id %1 PRIMARY KEY")
                          .arg(pg ? QStringLiteral("BIGSERIAL") : QStringLiteral("INTEGER"))};
  for (const Column &c : kColumns) {
    columns << quoted(c.name) + QLatin1Char(' ') + sqlType(c.type, pg) +
                   (c.required ? QStringLiteral(" NOT NULL") : QString());
  }
  if (!exec(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2)")
                .arg(QLatin1String(kTable), columns.join(QStringLiteral(", "))))) {
    return false;
  }
  // A table of version 1 lacks the columns of traceability; its rows keep them empty.
  const QSqlRecord existing = db.record(QLatin1String(kTable));
  // A table just created has every column, so this loop then does nothing. NOT NULL is left out
  // for a column added here, because the rows already there have no value to put in it.
  for (const Column &c : kColumns) {
    if (!existing.contains(QLatin1String(c.name)) &&
        !exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                  .arg(QLatin1String(kTable), quoted(c.name), sqlType(c.type, pg)))) {
      return false;
    }
  }
  // Rows without a run (those of version 1) hold NULL there, and NULLs never collide.
  return exec(QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ssi_records_run_attempt ON %1 "
                             "(\"run\", \"attempt\")")
                  .arg(QLatin1String(kTable))) &&
         // What the line view asks is by time.
         exec(QStringLiteral("CREATE INDEX IF NOT EXISTS ssi_records_time ON %1 (\"time\")")
                  .arg(QLatin1String(kTable))) &&
         exec(QStringLiteral("DELETE FROM %1").arg(QLatin1String(kSchemaTable))) &&
         exec(QStringLiteral("INSERT INTO %1 (version) VALUES (%2)")
                  .arg(QLatin1String(kSchemaTable))
                  .arg(kSchemaVersion));
}

namespace {

// SQLite's primary result codes that concern one row only, and the ones of a file held by
// another program.
constexpr std::array kSqliteRowCodes{18 /* TOOBIG */, 19 /* CONSTRAINT */, 20 /* MISMATCH */,
                                     25 /* RANGE */};
// classify() reports these as Unreachable: the record itself is fine, and can be sent again once
// the other program lets go of the file.
constexpr std::array kSqliteBusyCodes{5 /* BUSY */, 6 /* LOCKED */};

// SQLite's extended codes carry the primary code in their low byte: 2067, a violated unique index,
// is 8 * 256 + 19 and gives 19, the constraint code in the list above.
int sqlitePrimaryCode(const QSqlError &e) { return e.nativeErrorCode().toInt() & 0xff; }

// What to do about a database that refuses every row, from its error.
QString refusalAdvice(const RecordTarget &t, const QSqlError &e) {
  const QString code = e.nativeErrorCode();
  if (t.kind == RecordTarget::Kind::Sqlite) {
    switch (sqlitePrimaryCode(e)) {
    case 13: // FULL
      return QStringLiteral("the disk of the records file is full: free some space");
    case 8: // READONLY
      return QStringLiteral("the records file cannot be written: check its permissions and "
                            "its file system");
    case 10: // IOERR
      return QStringLiteral("the records file cannot be written (an input/output error): check "
                            "the disk");
    case 11: // CORRUPT
    case 26: // NOTADB
      return QStringLiteral("the records file is damaged or is not a records database");
    default:
      return QStringLiteral("check the records file");
    }
  }
  if (code == QLatin1String("42501")) {
    return QStringLiteral("the user %1 may not write to the table %2: an administrator must "
                          "grant it (GRANT INSERT, SELECT ON %2 TO ...)")
        .arg(t.user.isEmpty() ? QStringLiteral("of --record") : t.user, QLatin1String(kTable));
  }
  // The native code is PostgreSQL's five-character SQLSTATE, whose first two characters are its
  // class. 53100 (disk full) and 53200 (out of memory) both match here.
  if (code.startsWith(QLatin1String("53"))) {
    return QStringLiteral("the server is out of disk space or memory: an administrator must free "
                          "some");
  }
  if (code == QLatin1String("25006")) {
    return QStringLiteral("the database is read-only (a standby server?): name the primary in "
                          "--record");
  }
  return QStringLiteral("check the database server's log");
}

} // namespace

// The second half of the quick check in createOrUpgrade(): the identity columns came without a new
// version, so the version alone does not prove that they are there. A database that cannot be
// asked gives false as well, which leads to the full check.
bool RecordStore::hasIdentityColumns() {
  const auto columns = existingColumns();
  // No table at all is for the upgrade to say.
  return columns && !columns->isEmpty() &&
         std::all_of(kColumns.begin(), kColumns.end(), [&columns](const Column &c) {
           return !c.whenUsed || columns->contains(QLatin1String(c.name));
         });
}

// isOpen() knows only this side of the connection. A server that has gone away is noticed when a
// statement is sent, hence the SELECT 1.
bool RecordStore::answers() {
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  if (!db.isOpen()) {
    return false;
  }
  QSqlQuery query(db);
  return query.exec(QStringLiteral("SELECT 1")) && query.next();
}

// The table's columns; empty when there is no table, nullopt when the database cannot be asked.
std::optional<QStringList> RecordStore::existingColumns() {
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  QSqlQuery query(db);
  query.setForwardOnly(true);
  const bool pg = target_.kind == RecordTarget::Kind::Postgres;
  // Asked of the database itself: a failure here is not taken for a missing table.
  const bool ok =
      pg ? query.exec(QStringLiteral("SELECT attname FROM pg_attribute WHERE attrelid = "
                                     "to_regclass('%1') AND attnum > 0 AND NOT "
                                     "attisdropped")
                          .arg(QLatin1String(kTable)))
         : query.exec(QStringLiteral("SELECT name FROM pragma_table_info('%1')")
                          .arg(QLatin1String(kTable)));
  if (!ok) {
    return std::nullopt;
  }
  QStringList names;
  while (query.next()) {
    names << query.value(0).toString();
  }
  return names;
}

// Compares the index's column names in sorted order, so one on (attempt, run) counts as well as
// one on (run, attempt), and its own name does not matter. No value means that the database could
// not be asked, which tableProblem() must not report as a missing index.
std::optional<bool> RecordStore::hasUniqueKey() {
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  QSqlQuery query(db);
  const bool pg = target_.kind == RecordTarget::Kind::Postgres;
  // A unique index on exactly (run, attempt), without a condition: what ON CONFLICT needs.
  const bool ok =
      pg ? query.exec(QStringLiteral(
                          "SELECT COUNT(*) FROM pg_index i WHERE i.indrelid = to_regclass('%1') "
                          "AND i.indisunique AND i.indpred IS NULL AND i.indnkeyatts = 2 AND "
                          "(SELECT array_agg(a.attname::text ORDER BY a.attname) FROM "
                          "pg_attribute a WHERE a.attrelid = i.indrelid AND a.attnum = "
                          "ANY(i.indkey)) = ARRAY['attempt', 'run']")
                          .arg(QLatin1String(kTable)))
         : query.exec(QStringLiteral(
                          "SELECT COUNT(*) FROM pragma_index_list('%1') l WHERE l.\"unique\" AND "
                          "NOT l.partial AND (SELECT group_concat(name) FROM (SELECT name FROM "
                          "pragma_index_info(l.name) ORDER BY name)) = 'attempt,run'")
                          .arg(QLatin1String(kTable)));
  if (!ok || !query.next()) {
    return std::nullopt;
  }
  return query.value(0).toInt() > 0;
}

// Looks for the table, then its columns, then the unique index, and describes the first thing that
// is wrong together with its remedy. An empty text means that nothing was found or that the
// database could not be asked; only unreachable tells these apart.
QString RecordStore::tableProblem(bool *unreachable) {
  const auto fail = [unreachable] {
    if (unreachable != nullptr) {
      *unreachable = true;
    }
    return QString();
  };
  if (unreachable != nullptr) {
    *unreachable = false;
  }
  const auto columns = existingColumns();
  if (!columns) {
    return fail();
  }
  const QString table = QLatin1String(kTable);
  if (columns->isEmpty()) {
    return QStringLiteral("its table %1 is gone (renamed or dropped): name it %1 again, or give "
                          "--record another database")
        .arg(table);
  }
  QStringList missing;
  QStringList statements;
  const bool pg = target_.kind == RecordTarget::Kind::Postgres;
  for (const Column &c : kColumns) {
    if (!columns->contains(QLatin1String(c.name))) {
      missing << quoted(c.name);
      statements << QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                        .arg(table, quoted(c.name), sqlType(c.type, pg));
    }
  }
  if (!missing.isEmpty()) {
    return QStringLiteral("its table %1 lacks the column%2 %3 (add %4 back: %5)")
        .arg(table, missing.size() == 1 ? QString() : QStringLiteral("s"),
             missing.join(QStringLiteral(", ")),
             missing.size() == 1 ? QStringLiteral("it") : QStringLiteral("them"),
             statements.join(QStringLiteral("; ")));
  }
  const auto unique = hasUniqueKey();
  if (!unique) {
    return fail();
  }
  if (!*unique) {
    return QStringLiteral("its table %1 lacks the unique index on (run, attempt) that keeps a "
                          "record sent again from being kept twice (make it again: CREATE UNIQUE "
                          "INDEX ssi_records_run_attempt ON %1 (\"run\", \"attempt\"))")
        .arg(table);
  }
  return {};
}

// True when the row is stored or was there already, so a record may be sent again after a lost
// answer. On such a repeat COALESCE takes the new label or certificate where there is one and
// otherwise keeps the stored one: a repeat that brings only the certificate does not wipe the
// label. On false, error holds the reason and refusal_ its kind.
bool RecordStore::append(const Record &r, QString &error) {
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  QSqlQuery query(db);
  const bool pg = target_.kind == RecordTarget::Kind::Postgres;
  QStringList names;
  QStringList places;
  for (const Column &c : kColumns) {
    names << quoted(c.name);
    // The time is bound as text, which PostgreSQL has to convert to its own type. SQLite stores
    // that text as it is.
    places << (pg && c.type == Type::Time ? QStringLiteral("CAST(? AS TIMESTAMPTZ)")
                                          : QStringLiteral("?"));
  }
  refusal_ = Refusal::None;
  // Autocommit: the row is on disk (or in the server) when exec returns. A statement the
  // database cannot prepare is its own failure, not a wrong count of values.
  const bool ok =
      // A record kept again with its label's or its certificate's result (after the record)
      // gives the row that result; any other repeat is a retry and changes nothing.
      query.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3) ON CONFLICT (\"run\", "
                                   "\"attempt\") DO UPDATE SET \"label\" = "
                                   "COALESCE(excluded.\"label\", %1.\"label\"), "
                                   "\"certificate\" = COALESCE(excluded.\"certificate\", "
                                   "%1.\"certificate\") WHERE excluded.\"label\" IS NOT NULL "
                                   "OR excluded.\"certificate\" IS NOT NULL")
                        .arg(QLatin1String(kTable), names.join(QStringLiteral(", ")),
                             places.join(QStringLiteral(", ")))) &&
      [&] {
        // The values are bound by position, so recordToRow() must give them in the order of
        // kColumns, which the names above follow too. This runs only once the statement has been
        // prepared.
        const QJsonArray row = recordToRow(r);
        for (qsizetype i = 0; i < kColumnCount; ++i) {
          query.addBindValue(toSql(row[i], kColumns[static_cast<std::size_t>(i)].type));
        }
        return query.exec();
      }();
  if (ok) {
    // The result of NOTIFY is ignored on purpose: the row is committed by now, and a watcher that
    // was not told must not make the record count as refused.
    if (pg) { // after the commit, so that a watcher that is told finds the row
      (void)query.exec(QStringLiteral("NOTIFY ") + QLatin1String(kRecordsChannel));
    }
    return true;
  }
  const QSqlError failure = query.lastError();
  const QString where = target_.describe();
  const QString driver = saidBy(target_.kind, failure);
  refusal_ = classify(failure);
  switch (refusal_) {
  case Refusal::Unreachable:
    error = pg ? QStringLiteral("cannot record the result in %1: the records database is not "
                                "reachable: the connection to it was lost (the server stopped, "
                                "or the network is down)%2")
                     .arg(where, driver)
               : QStringLiteral("cannot record the result in %1: the records file is locked by "
                                "another program, and the records wait until it lets go%2")
                     .arg(where, driver);
    break;
  case Refusal::Database: {
    // Asked again for its words, as classify() used the answer only to choose the case. A fault in
    // the table explains itself; otherwise the advice comes from the error code, with the driver's
    // words after it.
    const QString problem = tableProblem();
    error = QStringLiteral("cannot record the result in %1: the records database refuses "
                           "records: %2%3")
                .arg(where, problem.isEmpty() ? refusalAdvice(target_, failure) : problem,
                     problem.isEmpty() ? driver : QString());
    break;
  }
  case Refusal::Row:
  case Refusal::None:
    // classify() never returns None. Handling it like Row makes sure that a failed insert never
    // leaves refusal_ at None.
    refusal_ = Refusal::Row;
    error = QStringLiteral("cannot record the result in %1: the records database refused the "
                           "record of run %2, attempt %3%4")
                .arg(where, r.run, QString::number(r.attempt), driver);
    break;
  }
  return false;
}

// Asks in a fixed order: is the database there, is its table whole, and only then what the code
// says of the row. The order matters, because a missing column fails every record, and the single
// record must not be blamed for it. In PostgreSQL, 23502 (NULL in a NOT NULL column) is then a
// Row, while 42501 (no permission) is the Database.
Refusal RecordStore::classify(const QSqlError &failure) {
  const bool pg = target_.kind == RecordTarget::Kind::Postgres;
  if (!pg) {
    const int code = sqlitePrimaryCode(failure);
    if (std::find(kSqliteBusyCodes.begin(), kSqliteBusyCodes.end(), code) !=
        kSqliteBusyCodes.end()) {
      return Refusal::Unreachable;
    }
  } else if (failure.nativeErrorCode().startsWith(QLatin1String("08")) || !answers()) {
    // Class 08 of SQLSTATE is the connection exceptions. A connection that broke may leave no code
    // at all, which is what answers() is asked for.
    return Refusal::Unreachable;
  }
  bool unreachable = false;
  if (!tableProblem(&unreachable).isEmpty()) {
    return Refusal::Database;
  }
  if (unreachable) {
    return Refusal::Unreachable;
  }
  if (pg) {
    const QString code = failure.nativeErrorCode();
    // Data exceptions and integrity constraints concern the row; the rest, the database.
    return code.startsWith(QLatin1String("22")) || code.startsWith(QLatin1String("23"))
               ? Refusal::Row
               : Refusal::Database;
  }
  const int code = sqlitePrimaryCode(failure);
  return std::find(kSqliteRowCodes.begin(), kSqliteRowCodes.end(), code) != kSqliteRowCodes.end()
             ? Refusal::Row
             : Refusal::Database;
}

// Returns the records from since on, oldest first, or nothing with the reason in error. A table
// without some of the columns can still be read: these come back empty, and their names are added
// to missing when the caller passes a list.
std::optional<std::vector<Record>> RecordStore::list(const std::optional<QDateTime> &since,
                                                     QString &error, QStringList *missing) {
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  const auto columns = existingColumns();
  if (!columns || columns->isEmpty()) {
    error = QStringLiteral("cannot read the records in %1: %2")
                .arg(target_.describe(), columns ? tableProblem()
                                                 : QStringLiteral("the database does not answer%1")
                                                       .arg(saidBy(target_.kind, db.lastError())));
    return std::nullopt;
  }
  QSqlQuery query(db);
  query.setForwardOnly(true);
  const bool pg = target_.kind == RecordTarget::Kind::Postgres;
  QStringList names;
  for (const Column &c : kColumns) {
    // A name that is no column would be read as a text in SQLite: the column's name as a value.
    if (!columns->contains(QLatin1String(c.name))) {
      // NULL holds the column's place, so the values that follow still match their index in
      // kColumns.
      names << QStringLiteral("NULL");
      if (missing != nullptr) {
        missing->append(QLatin1String(c.name));
      }
      continue;
    }
    // PostgreSQL's time is rendered in the same form that SQLite has stored, so timeFromText()
    // reads both.
    names << (pg && c.type == Type::Time ? QStringLiteral("to_char(%1 AT TIME ZONE 'UTC', "
                                                          "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')")
                                               .arg(quoted(c.name))
                                         : quoted(c.name));
  }
  QString sql = QStringLiteral("SELECT %1 FROM %2")
                    .arg(names.join(QStringLiteral(", ")), QLatin1String(kTable));
  // The bound itself is included. SQLite compares texts here, which works only because the bound
  // goes through timeText() like the stored times.
  if (since) {
    sql += pg ? QStringLiteral(" WHERE time >= CAST(? AS TIMESTAMPTZ)")
              : QStringLiteral(" WHERE time >= ?");
  }
  sql += QStringLiteral(" ORDER BY time, id");
  const bool prepared = query.prepare(sql);
  if (prepared && since) {
    query.addBindValue(timeText(*since));
  }
  if (!prepared || !query.exec()) {
    error = QStringLiteral("cannot read the records in %1: %2%3")
                .arg(target_.describe(), refusalAdvice(target_, query.lastError()),
                     saidBy(target_.kind, query.lastError()));
    return std::nullopt;
  }
  std::vector<Record> rows;
  while (query.next()) {
    QJsonArray row;
    for (qsizetype i = 0; i < kColumnCount; ++i) {
      row.append(
          fromSql(query.value(static_cast<int>(i)), kColumns[static_cast<std::size_t>(i)].type));
    }
    // A row that recordFromRow() refuses becomes a default Record, so the list has one entry for
    // every row read.
    rows.push_back(recordFromRow(row).value_or(Record{}));
  }
  return rows;
}

// The counterpart of recordFromQuery(): the columns stand in the order that function reads them.
// Every column is named outright, with no NULL in place of a missing one as in list(), so the
// table must have them all.
QString recordSelectList(bool postgres) {
  QStringList names;
  for (const Column &c : kColumns) {
    names << (postgres && c.type == Type::Time
                  ? QStringLiteral("to_char(%1 AT TIME ZONE 'UTC', "
                                   "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')")
                        .arg(quoted(c.name))
                  : quoted(c.name));
  }
  return names.join(QStringLiteral(", "));
}

// first is the position of "run" in the query's result. With two other columns selected ahead of
// the list, first is 2 and the time is read from value 4. The query must already stand on a row.
Record recordFromQuery(const QSqlQuery &query, int first) {
  QJsonArray row;
  for (qsizetype i = 0; i < kColumnCount; ++i) {
    row.append(fromSql(query.value(first + static_cast<int>(i)),
                       kColumns[static_cast<std::size_t>(i)].type));
  }
  return recordFromRow(row).value_or(Record{});
}

// The values must stand in the order of kColumns, one for each column, since append(), the
// listings and recordFromRow() go by position alone. An attempt of 0 means none, as attempts count
// from 1, and is stored as NULL, as is the attempt of a rework.
QJsonArray recordToRow(const Record &r) {
  return QJsonArray{textOrNull(r.run),
                    r.attempt == 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(r.attempt),
                    timeText(r.time),
                    r.station,
                    r.port,
                    textOrNull(r.cable),
                    textOrNull(r.serial),
                    textOrNull(r.operatorName),
                    textOrNull(r.host),
                    textOrNull(r.toolVersion),
                    textOrNull(r.file),
                    textOrNull(r.fileSha256),
                    textOrNull(r.deviceType),
                    textOrNull(r.outputCode),
                    static_cast<qint64>(r.fullScale),
                    r.turns ? QJsonValue(*r.turns) : QJsonValue(QJsonValue::Null),
                    textOrNull(r.before),
                    QLatin1String(resultText(r.result)),
                    textOrNull(r.detail),
                    r.seconds,
                    textOrNull(r.part),
                    r.revision ? QJsonValue(*r.revision) : QJsonValue(QJsonValue::Null),
                    textOrNull(r.serialSource),
                    textOrNull(r.reworkOfRun),
                    r.reworkOfAttempt == 0 ? QJsonValue(QJsonValue::Null)
                                           : QJsonValue(r.reworkOfAttempt),
                    textOrNull(r.label),
                    textOrNull(r.certificate)};
}

namespace {

// A value of the column's type, or null.
bool fitsColumn(const QJsonValue &v, const Column &c) {
  // A null fits every column, a required one included; NOT NULL is left for the database to
  // enforce.
  if (v.isNull()) {
    return true;
  }
  switch (c.type) {
  case Type::Text:
    return v.isString();
  case Type::Time:
    return v.isString() && timeFromText(v.toString()).isValid();
  case Type::Integer:
  case Type::BigInt: {
    const double d = v.toDouble();
    // JSON numbers are checked as doubles, which hold whole numbers exactly up to 2 to the power
    // of 53, hence the limit for BigInt. In an Integer column 2147483648 is one too many, and 3.5
    // fails the comparison with its whole part.
    const double limit = c.type == Type::Integer ? 2147483647.0 : 9007199254740992.0;
    return v.isDouble() && std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= limit;
  }
  case Type::Real:
    return v.isDouble() && std::isfinite(v.toDouble());
  }
  return false;
}

// A row of an older journal holds the first columns only; the others are empty.
QJsonArray padded(QJsonArray row) {
  // Rows of 20 to 26 values are filled up to 27 with nulls. Shorter and longer rows stay as they
  // are, so that rowProblem() refuses them for their size.
  if (row.size() >= kFirstRowSize && row.size() < kColumnCount) {
    while (row.size() < kColumnCount) {
      row.append(QJsonValue::Null);
    }
  }
  return row;
}

} // namespace

// An empty answer means that the row can be read. recordFromRow() relies on it before it takes a
// value by position, and only the first problem found is described.
QString rowProblem(const QJsonArray &given) {
  const QJsonArray row = padded(given);
  if (row.size() != kColumnCount) {
    return QStringLiteral("it holds %1 values where a record has %2")
        .arg(row.size())
        .arg(kColumnCount);
  }
  for (qsizetype i = 0; i < kColumnCount; ++i) {
    const Column &c = kColumns[static_cast<std::size_t>(i)];
    if (!fitsColumn(row[i], c)) {
      // QJsonDocument renders only arrays and objects, so the value is wrapped in an array and the
      // two brackets are cut off again: [3.5] gives 3.5. A long value is shortened to 40
      // characters.
      QString value =
          QString::fromUtf8(QJsonDocument(QJsonArray{row[i]}).toJson(QJsonDocument::Compact));
      value = value.mid(1, value.size() - 2);
      if (value.size() > 40) {
        value = value.left(40) + QStringLiteral("...");
      }
      static const std::array<const char *, 5> kinds{"a text", "a whole number", "a whole number",
                                                     "a number", "a time"};
      return QStringLiteral("its \"%1\" holds %2 where a record has %3")
          .arg(QLatin1String(c.name), value,
               QLatin1String(kinds[static_cast<std::size_t>(c.type)]));
    }
  }
  return {};
}

// The inverse of recordToRow(). Once the row has passed rowProblem(), every index below exists and
// holds null or its column's type; a null text reads as empty and a null number as 0.
std::optional<Record> recordFromRow(const QJsonArray &given) {
  if (!rowProblem(given).isEmpty()) {
    return std::nullopt;
  }
  const QJsonArray row = padded(given);
  Record r;
  r.run = row[0].toString();
  r.attempt = static_cast<int>(row[1].toInteger());
  r.time = timeFromText(row[2].toString());
  r.station = row[3].toString();
  r.port = row[4].toString();
  r.cable = row[5].toString();
  r.serial = row[6].toString();
  r.operatorName = row[7].toString();
  r.host = row[8].toString();
  r.toolVersion = row[9].toString();
  r.file = row[10].toString();
  r.fileSha256 = row[11].toString();
  r.deviceType = row[12].toString();
  r.outputCode = row[13].toString();
  r.fullScale = row[14].toInteger();
  // Turns and revision are set only from a value, since for them none and 0 are different things.
  if (!row[15].isNull()) {
    r.turns = static_cast<std::int32_t>(row[15].toInteger());
  }
  r.before = row[16].toString();
  // A result text of a later version reads as the nearest thing this one knows.
  r.result = resultFromText(row[17].toString()).value_or(AttemptResult::NoAnswer);
  r.detail = row[18].toString();
  r.seconds = row[19].toDouble();
  r.part = row[20].toString();
  if (!row[21].isNull()) {
    r.revision = static_cast<std::int32_t>(row[21].toInteger());
  }
  r.serialSource = row[22].toString();
  r.reworkOfRun = row[23].toString();
  r.reworkOfAttempt = static_cast<int>(row[24].toInteger());
  r.label = row[25].toString();
  r.certificate = row[26].toString();
  return r;
}

QJsonObject recordToJson(const Record &r) {
  const QJsonArray row = recordToRow(r);
  QJsonObject o;
  for (qsizetype i = 0; i < kColumnCount; ++i) {
    const Column &c = kColumns[static_cast<std::size_t>(i)];
    // The ordinary columns are always there, as null where the record is empty, so a script finds
    // the same keys in every record. Those of the unit's identity appear only with a value.
    if (!c.whenUsed || !row[i].isNull()) {
      o.insert(QLatin1String(c.name), row[i]);
    }
  }
  // Parsed, so that a script reads the configuration found before as the file's keys.
  if (const QJsonDocument before = QJsonDocument::fromJson(r.before.toUtf8()); before.isObject()) {
    // Replaces the text inserted under the same key above. A text that is not a JSON object stays
    // a string.
    o.insert(QLatin1String(kColumns[kBeforeColumn].name), before.object());
  }
  return o;
}

std::optional<QDateTime> parseSince(const QString &text) {
  const QString t = text.trimmed();
  // QDate would also take the date part of a date and time.
  if (const QDate date = QDate::fromString(t, QStringLiteral("yyyy-MM-dd"));
      date.isValid() && t.size() == 10) {
    return QDateTime(date, QTime(0, 0), Qt::UTC);
  }
  QString iso = t;
  // After a date of 10 characters, a blank at index 10 separates the time. It becomes the T of the
  // ISO form, so both ways of writing are accepted.
  if (iso.size() > 10 && iso[10] == QLatin1Char(' ')) {
    iso[10] = QLatin1Char('T');
  }
  QDateTime dt = QDateTime::fromString(iso, Qt::ISODateWithMs);
  if (!dt.isValid()) {
    return std::nullopt;
  }
  // setTimeSpec() relabels the time without moving it: 08:30 becomes 08:30 UTC, where toUTC()
  // alone would shift it by this computer's zone. A time with an offset skips this and is
  // converted below, 08:30+02:00 to 06:30 UTC.
  if (dt.timeSpec() == Qt::LocalTime) { // no offset given: the records are in UTC
    dt.setTimeSpec(Qt::UTC);
  }
  return dt.toUTC();
}

QString recordsToCsv(const std::vector<Record> &records) {
  const std::vector<QJsonArray> rows = rowsOf(records);
  const std::vector<qsizetype> listed = listedColumns(rows);
  QString out = header(listed).join(QLatin1Char(',')) + QStringLiteral("\r\n");
  for (const QJsonArray &row : rows) {
    QStringList cells;
    for (const qsizetype i : listed) {
      const Type type = kColumns[static_cast<std::size_t>(i)].type;
      // Neutralising comes before quoting, so that the apostrophe ends up inside the quotes as the
      // cell's first character: =A1,B1 becomes "'=A1,B1".
      const QString text = cellText(row[i], type);
      // Numbers are data, a negative one included; only text can smuggle a formula.
      cells << csvField(type == Type::Text ? neutralised(text) : text);
    }
    out += cells.join(QLatin1Char(',')) + QStringLiteral("\r\n");
  }
  return out;
}

QString recordsToText(const std::vector<Record> &records) {
  const std::vector<QJsonArray> data = rowsOf(records);
  const std::vector<qsizetype> listed = listedColumns(data);
  std::vector<QStringList> rows;
  rows.push_back(header(listed));
  for (const QJsonArray &record : data) {
    QStringList row = fields(record, listed);
    // A line per record, whatever the operator typed as a serial number.
    for (QString &f : row) {
      f.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    }
    rows.push_back(std::move(row));
  }
  const auto columns = static_cast<qsizetype>(listed.size());
  std::vector<qsizetype> width(static_cast<std::size_t>(columns), 0);
  // The header is one of the rows, so a column is at least as wide as its name. Under "attempt", 7
  // characters, the value 12 is padded to 9, which leaves a gap of two blanks after the widest
  // cell.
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

// Finds the latest attempt that verified this serial number; refused or failed attempts do not
// count. With neither verified nor error set, the number has not been verified yet, so a caller
// has to look at error before it concludes that.
SerialLookup RecordStore::lookUpSerial(const QString &serial) {
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  QSqlQuery query(db);
  query.setForwardOnly(true);
  const bool pg = target_.kind == RecordTarget::Kind::Postgres;
  const QString time = pg ? QStringLiteral("to_char(\"time\" AT TIME ZONE 'UTC', "
                                           "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')")
                          : QStringLiteral("\"time\"");
  SerialLookup found;
  const bool ok =
      query.prepare(QStringLiteral("SELECT \"run\", \"attempt\", %1, \"station\" FROM %2 WHERE "
                                   "\"serial\" = ? AND \"result\" = ? ORDER BY \"time\" DESC, id "
                                   "DESC LIMIT 1")
                        .arg(time, QLatin1String(kTable))) &&
      [&] {
        // Bound as a value, so a quote in a scanned text stays part of the serial number and does
        // not end the SQL string.
        query.addBindValue(serial);
        query.addBindValue(QLatin1String(resultText(AttemptResult::Verified)));
        return query.exec();
      }();
  if (!ok) {
    found.error = QStringLiteral("cannot look up serial %1 in the records at %2%3")
                      .arg(serial, target_.describe(), saidBy(target_.kind, query.lastError()));
    return found;
  }
  if (query.next()) {
    Verification v;
    v.run = query.value(0).toString();
    v.attempt = query.value(1).toInt();
    v.time = timeFromText(query.value(2).toString());
    v.station = query.value(3).toString();
    found.verified = v;
  }
  return found;
}

// Picks the same record as lookUpSerial(), but returns all of it. Nothing is returned both when no
// such record exists and when the query failed; error is written only in the second case, so the
// caller should pass it in empty.
std::optional<Record> RecordStore::verifiedRecord(const QString &serial, QString &error) {
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  QSqlQuery query(db);
  query.setForwardOnly(true);
  const bool pg = target_.kind == RecordTarget::Kind::Postgres;
  const bool ok =
      query.prepare(QStringLiteral("SELECT %1 FROM %2 WHERE \"serial\" = ? AND \"result\" = ? "
                                   "ORDER BY \"time\" DESC, id DESC LIMIT 1")
                        .arg(recordSelectList(pg), QLatin1String(kTable))) &&
      [&] {
        query.addBindValue(serial);
        query.addBindValue(QLatin1String(resultText(AttemptResult::Verified)));
        return query.exec();
      }();
  if (!ok) {
    error = QStringLiteral("cannot look up the serial number in the records at %1%2")
                .arg(target_.describe(), saidBy(target_.kind, query.lastError()));
    return std::nullopt;
  }
  if (!query.next()) {
    return std::nullopt;
  }
  return recordFromQuery(query);
}

// Hands out the number after the highest one given from this range so far, passing over those that
// a scan has already verified. The lock is held from before the read until the COMMIT, so two
// stations cannot read the same highest number. A number once allocated is not given again, even
// when its encoder was never verified.
Allocation RecordStore::allocateSerial(const SerialRange &range, const QString &run,
                                       const QString &station) {
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  const bool pg = target_.kind == RecordTarget::Kind::Postgres;
  QSqlQuery query(db);
  const QString table = QLatin1String(kSerialsTable);
  Allocation out;
  // The error text is built first, then a query of its own rolls back, which also frees the lock
  // for the other stations. When BEGIN itself failed there is nothing to roll back, and the result
  // is ignored.
  const auto fail = [&](const QSqlQuery &failed) {
    out.error = QStringLiteral("cannot allocate a serial number from %1 in the records at %2%3")
                    .arg(range.serial(range.first), target_.describe(),
                         saidBy(target_.kind, failed.lastError()));
    (void)QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
    return out;
  };
  // One allocation at a time on the database: the others wait for its commit, then see it.
  if (!query.exec(pg ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"))) {
    return fail(query);
  }
  // The key differs from that of the upgrade, so allocations wait for one another here, not for a
  // station that is preparing its tables.
  if (pg &&
      !query.exec(
          QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(QLatin1String(kSerialLock)))) {
    return fail(query);
  }
  // The server's notice that the table is there already is no news, every time.
  if (pg && !query.exec(QStringLiteral("SET LOCAL client_min_messages = warning"))) {
    return fail(query);
  }
  // Made on first use, not in upgradeLocked(), so this table exists only where serial numbers have
  // been allocated. The primary key is a second guard: inserting a number twice fails instead of
  // handing it out twice.
  if (!query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (\"serial\" TEXT NOT NULL PRIMARY "
                                 "KEY, \"prefix\" TEXT NOT NULL, \"width\" INTEGER NOT NULL, "
                                 "\"number\" BIGINT NOT NULL, \"run\" TEXT, \"station\" TEXT, "
                                 "\"time\" TEXT NOT NULL)")
                      .arg(table))) {
    return fail(query);
  }
  // A range is known by its prefix and its width together, so numbers of 4 and of 5 digits under
  // the same prefix are counted separately.
  query.prepare(QStringLiteral("SELECT MAX(\"number\") FROM %1 WHERE \"prefix\" = ? AND "
                               "\"width\" = ?")
                    .arg(table));
  query.addBindValue(range.prefix);
  query.addBindValue(range.width);
  if (!query.exec() || !query.next()) {
    return fail(query);
  }
  // With first at 100 and 104 as the highest given, the next is 105. Starting again with first at
  // 200 gives 200, and the numbers between are left out. An empty table starts at first.
  std::int64_t number = query.value(0).isNull()
                            ? range.first
                            : std::max<std::int64_t>(range.first, query.value(0).toLongLong() + 1);
  query.finish();
  // A serial number scanned and verified earlier is never handed out again.
  for (;; ++number) {
    // Tested in every round, since passing over verified numbers can also run off the end of the
    // range. Nothing has been inserted yet, so the ROLLBACK gives up only the lock and, where this
    // call made it, the table.
    if (number > range.last()) {
      (void)query.exec(QStringLiteral("ROLLBACK"));
      out.error = QStringLiteral("the serial numbers from %1 are used up: the next would need "
                                 "more than %2 digits")
                      .arg(range.serial(range.first))
                      .arg(range.width);
      return out;
    }
    // Only verified results block a number. If 105 was scanned and verified before, the loop goes
    // on to 106.
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE \"serial\" = ? AND \"result\" = ?")
                      .arg(QLatin1String(kTable)));
    query.addBindValue(range.serial(number));
    query.addBindValue(QLatin1String(resultText(AttemptResult::Verified)));
    if (!query.exec() || !query.next()) {
      return fail(query);
    }
    const bool taken = query.value(0).toInt() > 0;
    query.finish();
    if (!taken) {
      break;
    }
  }
  // The time goes in as text in both databases, as this table's column is TEXT even in PostgreSQL,
  // so no cast is needed here.
  query.prepare(QStringLiteral("INSERT INTO %1 (\"serial\", \"prefix\", \"width\", \"number\", "
                               "\"run\", \"station\", \"time\") VALUES (?, ?, ?, ?, ?, ?, ?)")
                    .arg(table));
  query.addBindValue(range.serial(number));
  query.addBindValue(range.prefix);
  query.addBindValue(range.width);
  query.addBindValue(static_cast<qlonglong>(number));
  query.addBindValue(run);
  query.addBindValue(station);
  query.addBindValue(timeText(QDateTime::currentDateTimeUtc()));
  if (!query.exec() || !query.exec(QStringLiteral("COMMIT"))) {
    return fail(query);
  }
  // Set only after the COMMIT, so a number reaches a station only once it is stored as given.
  // Every failure returns with error set and no serial.
  out.serial = range.serial(number);
  return out;
}

} // namespace ssi::production
