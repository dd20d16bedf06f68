// Production records in SQLite and in a real PostgreSQL server started for the tests.
#include "postgres_server.h"
#include "production/records.h"
#include "support/cli_run.h"
#include "support/printers.h"

#include <QFile>
#include <QProcess>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <tuple>

#include <functional>
#include <memory>
#include <optional>

namespace ssi::production {
// Readable failures for rows.
inline void PrintTo(const Record &r, std::ostream *os) {
  *os << recordsToCsv({r}).section(QStringLiteral("\r\n"), 1, 1).toStdString();
}
} // namespace ssi::production

namespace ssi::test {
namespace {

using production::parseRecordTarget;
using production::Record;
using production::RecordStore;
using production::RecordTarget;

// Parses ISO text with milliseconds. A trailing Z gives a UTC time and an offset such as +02:00 is
// kept, but malformed text gives an invalid QDateTime and no test failure, so the literals passed
// in must be well formed.
QDateTime at(const char *iso) {
  return QDateTime::fromString(QLatin1String(iso), Qt::ISODateWithMs);
}

// Rows that carry every kind of value: absent serial and turns, quotes and SQL in the texts.
std::vector<Record> sampleRows() {
  // The fullest row, used by most checks as their base through sampleRows()[0]. Label and
  // certificate stay unset here, because the checks on those two columns start from a record that
  // has neither.
  Record a;
  a.run = QStringLiteral("5f0c3a52-7d1e-4b8e-9c41-2a6f1e0b9d73");
  a.attempt = 1;
  a.time = at("2026-12-15T08:00:01.250Z");
  a.station = QStringLiteral("A");
  a.port = QStringLiteral("/dev/ttyUSB0");
  a.cable = QStringLiteral("FTBRIONBA");
  a.serial = QStringLiteral("SN-0017");
  a.operatorName = QStringLiteral("jdoe");
  a.host = QStringLiteral("bench-3");
  a.toolVersion = QStringLiteral("1.4.0");
  a.file = QStringLiteral("enc.json");
  a.fileSha256 = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  a.before =
      QStringLiteral(R"({"device":"multiturn24","output_code":"binary","programmed":false})");
  a.deviceType = QStringLiteral("multiturn24");
  a.outputCode = QStringLiteral("gray");
  a.fullScale = 16777216;
  a.turns = 4096;
  a.result = production::AttemptResult::Verified;
  a.seconds = 0.41;

  // The copy keeps the run, so only the attempt number tells the three rows apart. Two rows with
  // the same run and attempt would be taken for a retry and stored once, which is why the attempts
  // run 1, 2, 3.
  Record b = a;
  b.attempt = 2;
  b.cable.clear(); // a port without a USB serial number
  b.before.clear();
  b.time = at("2026-12-15T08:00:09.000Z");
  // Pasted into an SQL statement, this text would end the string literal and drop the table. It
  // reads back unchanged only when the store passes values apart from the statement or escapes
  // them.
  b.station = QStringLiteral("B'); DROP TABLE ssi_records; --");
  b.serial.clear();
  b.deviceType = QStringLiteral("singleturn");
  b.outputCode = QStringLiteral("binary");
  // One below 2^32, so too large for a signed 32-bit integer. A column or conversion narrowed to
  // int would change it on the way back.
  b.fullScale = 4294967295LL;
  b.turns.reset();
  b.result = production::AttemptResult::VerifyFailed;
  b.detail = QStringLiteral("full scale: wrote 1000, read 999");
  b.seconds = 1.5;

  Record c = a;
  c.attempt = 3;
  // Exactly midnight UTC of the next day, so the row falls into another day than the first two and
  // lets the time filter and the hourly view be checked at a day boundary.
  c.time = at("2026-12-16T00:00:00.000Z");
  c.deviceType.clear(); // nothing answered
  c.result = production::AttemptResult::NoAnswer;
  c.seconds = 3;
  return {a, b, c};
}

// EXPECT is used because the ASSERT macros return without a value and do not compile in a function
// with a result. A failed open is therefore recorded but still returns null, and callers have to
// check the pointer before they use it.
std::unique_ptr<RecordStore> openStore(const RecordTarget &target) {
  QString error;
  auto store = RecordStore::open(target, error);
  EXPECT_NE(store, nullptr) << error.toStdString();
  return store;
}

// A failed listing is recorded as a test failure and then stands as an empty list, so the caller's
// own comparison still runs. Leaving out since lists the whole table.
std::vector<Record> listAll(RecordStore &store,
                            const std::optional<QDateTime> &since = std::nullopt) {
  QString error;
  auto rows = store.list(since, error);
  EXPECT_TRUE(rows.has_value()) << error.toStdString();
  return rows.value_or(std::vector<Record>{});
}

// What both back ends must do: every row is visible to another connection as soon as append
// returns, everything survives closing, and --since selects by time.
void checkRowsCommittedOneByOne(const RecordTarget &target) {
  const auto rows = sampleRows();
  {
    // Both connections are open before the first append, so a row can reach the reader only by
    // being committed, not by being picked up when the reader connects. The block closes both
    // before the table is opened again.
    auto writer = openStore(target);
    auto reader = openStore(target);
    ASSERT_TRUE(writer && reader);
    EXPECT_TRUE(listAll(*reader).empty());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      QString error;
      ASSERT_TRUE(writer->append(rows[i], error)) << error.toStdString();
      const auto seen = listAll(*reader);
      // After the append at index i the reader has to see i + 1 rows with the new one last: with i
      // = 1 that is two rows ending in the second sample. Rows held back in a batch until close
      // would fail here.
      ASSERT_EQ(seen.size(), i + 1);
      EXPECT_EQ(seen.back(), rows[i]);
    }
  }
  auto reopened = openStore(target);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(listAll(*reopened), rows);
  // The limit is inclusive. It equals the second row's time to the millisecond, so that row is
  // selected, while the first, about eight seconds earlier, is not.
  EXPECT_EQ(listAll(*reopened, at("2026-12-15T08:00:09.000Z")),
            (std::vector<Record>{rows[1], rows[2]}));
  // 01:00 at +02:00 is 23:00 UTC on the day before, so the row at midnight UTC is still after the
  // limit. Comparing the clock digits without the offset would leave it out.
  EXPECT_EQ(listAll(*reopened, at("2026-12-16T01:00:00+02:00")), (std::vector<Record>{rows[2]}));
  // A limit after the last row gives an empty list and no error; listAll would record a failure if
  // list returned nothing at all.
  EXPECT_TRUE(listAll(*reopened, at("2026-12-17T00:00:00Z")).empty());
}

// A retry of a row already there is success and adds nothing; rows without a run (as the first
// ssi-cli wrote them) are never taken for each other.
void checkRetryMakesNoSecondRow(const RecordTarget &target) {
  auto store = openStore(target);
  ASSERT_TRUE(store);
  const Record a = sampleRows()[0];
  // Same run as the first record but another attempt number, so it is a row of its own even though
  // every other field is equal.
  Record next = a;
  next.attempt = 2;
  Record noRun = a;
  noRun.run.clear();
  noRun.attempt = 0;
  // Six appends leave four rows. The second and third append of the first record add nothing, next
  // adds one, and both records without a run are kept although they are identical.
  for (const Record &r : {a, a, next, a, noRun, noRun}) {
    QString error;
    ASSERT_TRUE(store->append(r, error)) << error.toStdString();
  }
  // All four rows carry the same time, so the expected order also requires that equal times are
  // listed in the order of insertion and that a retry does not move its row.
  EXPECT_EQ(listAll(*store), (std::vector<Record>{a, next, noRun, noRun}));
}

// A label printed after its record: the record kept again with its label's result sets the
// column (also to another result later); a plain retry leaves it as it is.
void checkLabelResultKeptOnItsRecord(const RecordTarget &target) {
  auto store = openStore(target);
  ASSERT_TRUE(store);
  const Record a = sampleRows()[0];
  Record notPrinted = a;
  notPrinted.label = QStringLiteral("not printed");
  Record printed = a;
  printed.label = QStringLiteral("printed");
  // Each step pairs the record to append with the label the single row must show afterwards. The
  // third step appends the record without a label and still expects "not printed": an empty label
  // means nothing new, not a request to clear the column.
  const std::vector<std::pair<Record, QString>> steps{{a, QString()},
                                                      {notPrinted, notPrinted.label},
                                                      {a, notPrinted.label},
                                                      {printed, printed.label}};
  for (const auto &[kept, label] : steps) {
    QString error;
    ASSERT_TRUE(store->append(kept, error)) << error.toStdString();
    const auto rows = listAll(*store);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].label, label);
  }
  QString error;
  // The lookup by serial has to return the row with its latest label, so it is compared with
  // printed and not with the record first appended.
  const auto found = store->verifiedRecord(a.serial, error);
  ASSERT_TRUE(found) << error.toStdString();
  EXPECT_EQ(*found, printed);
  // An unknown serial gives no record and leaves the error empty. That is how a caller tells "not
  // found" from a failed query.
  EXPECT_FALSE(store->verifiedRecord(QStringLiteral("no such serial"), error));
  EXPECT_EQ(error, QString());
}

// A table as the first ssi-cli made it, with its rows, is brought up to date on first use: the
// rows stay, their new columns empty, and new rows carry every column.
void checkUpgradeInPlace(const RecordTarget &target, bool pg,
                         const std::function<bool(const QString &)> &exec) {
  // The exec callback runs raw SQL on the caller's own connection, beside the store. It has to
  // return true for a statement that worked and, for a SELECT, only if a row came back; the
  // version check at the end depends on that. The pg flag picks the column types, since the two
  // databases name them differently.
  ASSERT_TRUE(exec(
      QStringLiteral("CREATE TABLE ssi_records (id %1 PRIMARY KEY, time %2 NOT NULL, station TEXT "
                     "NOT NULL, port TEXT NOT NULL, serial TEXT, device TEXT, output_code TEXT, "
                     "full_scale BIGINT, turns INTEGER, result TEXT NOT NULL, detail TEXT, "
                     "seconds %3 NOT NULL)")
          .arg(pg ? "BIGSERIAL" : "INTEGER", pg ? "TIMESTAMPTZ" : "TEXT",
               pg ? "DOUBLE PRECISION" : "REAL")));
  // The second row has NULL for serial and turns and the first for detail, so the upgrade is
  // checked with absent values as well as with filled ones.
  ASSERT_TRUE(exec(QStringLiteral(
      "INSERT INTO ssi_records (time, station, port, serial, device, output_code, full_scale, "
      "turns, result, detail, seconds) VALUES ('2026-12-01T07:00:00.000Z', 'A', '/dev/ttyUSB0', "
      "'OLD-1', 'multiturn24', 'gray', 16777216, 4096, 'verified', NULL, 0.5), "
      "('2026-12-01T07:00:05.000Z', 'B', '/dev/ttyUSB1', NULL, 'singleturn', 'binary', 8192, "
      "NULL, 'verify failed', 'full scale: wrote 8192, read 4096', 1.25)")));
  // The expected records are built from default-made ones. Fields the old table had no column for,
  // such as run and cable, keep their defaults, which is what an upgraded row has to read back as.
  Record old1;
  old1.time = at("2026-12-01T07:00:00.000Z");
  old1.station = QStringLiteral("A");
  old1.port = QStringLiteral("/dev/ttyUSB0");
  old1.serial = QStringLiteral("OLD-1");
  old1.deviceType = QStringLiteral("multiturn24");
  old1.outputCode = QStringLiteral("gray");
  old1.fullScale = 16777216;
  old1.turns = 4096;
  old1.result = production::AttemptResult::Verified;
  old1.seconds = 0.5;
  Record old2;
  old2.time = at("2026-12-01T07:00:05.000Z");
  old2.station = QStringLiteral("B");
  old2.port = QStringLiteral("/dev/ttyUSB1");
  old2.deviceType = QStringLiteral("singleturn");
  old2.outputCode = QStringLiteral("binary");
  old2.fullScale = 8192;
  old2.result = production::AttemptResult::VerifyFailed;
  old2.detail = QStringLiteral("full scale: wrote 8192, read 4096");
  old2.seconds = 1.25;

  const Record fresh = sampleRows()[0];
  {
    // Opening the store is what upgrades the table; nothing else here asks for it. The listing
    // right after shows that both old rows came through before anything new is written.
    auto store = openStore(target);
    ASSERT_TRUE(store);
    EXPECT_EQ(listAll(*store), (std::vector<Record>{old1, old2}));
    QString error;
    ASSERT_TRUE(store->append(fresh, error)) << error.toStdString();
    // The same record a second time: the upgraded table must recognise a retry just as a newly
    // made one does. The final list therefore holds fresh once.
    ASSERT_TRUE(store->append(fresh, error)) << error.toStdString();
  }
  // This open meets a table that is already upgraded and has to leave its rows as they are.
  auto reopened = openStore(target);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(listAll(*reopened), (std::vector<Record>{old1, old2, fresh}));
  // A SELECT that finds nothing still executes without error, so this relies on the callback
  // reporting false when no row comes back.
  EXPECT_TRUE(exec(QStringLiteral("SELECT version FROM ssi_schema WHERE version = 2")));
}

TEST(SqliteRecords, FileAndTableMadeOnFirstUseRowsCommittedOneByOneAndKept) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("ssi-records.sqlite"));
  // Makes sure that the file found at the end was made by the store and not by the test's own
  // setup.
  ASSERT_FALSE(QFile::exists(path));
  QString error;
  const auto target = parseRecordTarget(path, error);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->kind, RecordTarget::Kind::Sqlite);
  checkRowsCommittedOneByOne(*target);
  EXPECT_TRUE(QFile::exists(path));
}

TEST(SqliteRecords, RetryOfARowAlreadyThereMakesNoSecondRow) {
  QTemporaryDir dir;
  // Only the path is filled in, so the SQLite tests that build their target by hand rely on a
  // default-made RecordTarget meaning a SQLite file.
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("records.sqlite"));
  checkRetryMakesNoSecondRow(target);
}

// The certificate's result comes after the label's: each sets its own column and leaves the
// other's as it was.
void checkCertificateResultKeptBesideTheLabel(const RecordTarget &target) {
  auto store = openStore(target);
  ASSERT_TRUE(store);
  const Record a = sampleRows()[0];
  Record labelled = a;
  labelled.label = QStringLiteral("printed");
  Record certified = labelled;
  certified.certificate = QStringLiteral("written");
  Record certifiedOnly = a;
  certifiedOnly.certificate = QStringLiteral("not written");
  // Each step holds the record to append, then the label and the certificate expected on the
  // single row. certifiedOnly has no label and must leave "printed" in place, and the last step
  // has no certificate and must leave "not written". An append that overwrote both columns would
  // fail at the fourth step, where the plain record comes again.
  const std::vector<std::tuple<Record, QString, QString>> steps{
      {a, QString(), QString()},
      {labelled, QStringLiteral("printed"), QString()},
      {certified, QStringLiteral("printed"), QStringLiteral("written")},
      {a, QStringLiteral("printed"), QStringLiteral("written")},
      {certifiedOnly, QStringLiteral("printed"), QStringLiteral("not written")},
      {labelled, QStringLiteral("printed"), QStringLiteral("not written")},
  };
  for (const auto &[kept, label, certificate] : steps) {
    QString error;
    ASSERT_TRUE(store->append(kept, error)) << error.toStdString();
    const auto rows = listAll(*store);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].label, label);
    EXPECT_EQ(rows[0].certificate, certificate);
  }
}

TEST(SqliteRecords, ACertificateResultIsKeptBesideTheLabel) {
  QTemporaryDir dir;
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("records.sqlite"));
  checkCertificateResultKeptBesideTheLabel(target);
}

TEST(SqliteRecords, ALabelResultIsKeptOnItsRecord) {
  QTemporaryDir dir;
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("records.sqlite"));
  checkLabelResultKeptOnItsRecord(target);
}

TEST(SqliteRecords, FileOfTheFirstSchemaIsUpgradedInPlaceRowsKept) {
  QTemporaryDir dir;
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("records.sqlite"));
  const QString name = QStringLiteral("first-schema");
  {
    // The handle lives in its own block because QSqlDatabase::removeDatabase, called after it,
    // wants no handle or query of that connection to be left; Qt warns and the connection stops
    // working otherwise.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(target.path);
    ASSERT_TRUE(db.open());
    checkUpgradeInPlace(target, false, [&db](const QString &sql) {
      // The query is local, so its statement is finished when the callback returns. A SELECT left
      // open would keep a read lock on the file while the store, on another connection, may need
      // to write.
      QSqlQuery q(db);
      const bool ok = q.exec(sql);
      EXPECT_TRUE(ok) << sql.toStdString() << ": " << q.lastError().text().toStdString();
      // Statements that return no rows count as done once they execute; a SELECT also needs a
      // first row.
      return ok && (!q.isSelect() || q.next());
    });
    db.close();
  }
  QSqlDatabase::removeDatabase(name);
}

TEST(SqliteRecords, FileOfANewerSchemaIsRefused) {
  QTemporaryDir dir;
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("records.sqlite"));
  // The temporary store makes the file with its schema table and is destroyed at the end of this
  // statement, so the file is closed before its version is changed below.
  ASSERT_TRUE(openStore(target));
  const QString name = QStringLiteral("newer-schema");
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(target.path);
    ASSERT_TRUE(db.open());
    // The upgrade check looks for version 2, so 3 stands for a schema this code does not know. The
    // store must refuse it outright instead of reading or altering the table.
    ASSERT_TRUE(QSqlQuery(db).exec(QStringLiteral("UPDATE ssi_schema SET version = 3")));
    db.close();
  }
  QSqlDatabase::removeDatabase(name);
  QString error;
  EXPECT_EQ(RecordStore::open(target, error), nullptr);
  EXPECT_TRUE(error.contains(QLatin1String("newer ssi-cli"))) << error.toStdString();
}

TEST(SqliteRecords, UnusableFileIsReportedAtOpen) {
  QTemporaryDir dir;
  RecordTarget target;
  // SQLite creates a missing file but not a missing folder, so the open fails. The message has to
  // name the path so that the user can see which file was meant.
  target.path = dir.filePath(QStringLiteral("missing-folder/records.sqlite"));
  QString error;
  EXPECT_EQ(RecordStore::open(target, error), nullptr);
  EXPECT_TRUE(error.contains(target.path)) << error.toStdString();

  // A file that is not a database at all.
  target.path = dir.filePath(QStringLiteral("notes.sqlite"));
  QFile notes(target.path);
  ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
  // SQLite does not look at a file's header until the first statement needs it, so merely opening
  // this one succeeds. The test passes only if RecordStore::open goes on to use the database
  // before it returns.
  notes.write(QByteArray(4096, 'x'));
  notes.close();
  // Cleared so that the message of the first failure cannot satisfy the check for the second.
  error.clear();
  EXPECT_EQ(RecordStore::open(target, error), nullptr);
  EXPECT_FALSE(error.isEmpty());
}

// One URL and what parsing it must give. When errorPart is set, the other fields are only fillers
// and are not compared. A port of -1 means that the URL names none.
struct TargetCase {
  const char *text;
  const char *host;
  int port;
  const char *user;
  const char *database;
  const char *errorPart; // non-null: refused with this in the message
};

TEST(RecordTargets, PostgresFormsAndRefusals) {
  // Accepted forms cover percent-encoding (%2F makes the host a socket folder, %40 puts an @ into
  // the user), host, port and user given as query parameters, and IPv6 brackets, which are not
  // part of the host. The refusals cover passwords in the URL, bad ports and timeouts, parameters
  // that are not accepted, and other schemes.
  const TargetCase cases[] = {
      {"postgresql://ssi@db.line.local/line", "db.line.local", -1, "ssi", "line", nullptr},
      {"postgres://ssi@db:5433/line", "db", 5433, "ssi", "line", nullptr},
      {"postgresql://ssi@%2Fvar%2Frun%2Fpostgresql/line", "/var/run/postgresql", -1, "ssi", "line",
       nullptr},
      {"postgresql://ssi@/line?host=/tmp/pg%20sock&port=6000", "/tmp/pg sock", 6000, "ssi", "line",
       nullptr},
      {"postgresql://ssi@[::1]:5433/line", "::1", 5433, "ssi", "line", nullptr},
      {"postgresql://db/line?user=op%40line", "db", -1, "op@line", "line", nullptr},
      {"postgresql://ssi:hunter2@db/line", "", -1, "", "", "PGPASSWORD"},
      {"postgresql://ssi@db/line?password=hunter2", "", -1, "", "", "PGPASSWORD"},
      {"postgresql://ssi@db:99999/line", "", -1, "", "", "port"},
      {"postgresql://ssi@db:5x/line", "", -1, "", "", "port"},
      {"postgresql://ssi@db/line?sslpassword=hunter2", "", -1, "", "", "PGPASSWORD"},
      {"postgresql://ssi@db/line?colour=blue", "", -1, "", "", "colour"},
      {"postgresql://ssi@db/line?client_encoding=LATIN1", "", -1, "", "", "client_encoding"},
      {"postgresql://ssi@db/line?connect_timeout=0", "", -1, "", "", "connect_timeout"},
      {"postgresql://ssi@db/line?connect_timeout=soon", "", -1, "", "", "connect_timeout"},
      {"postgresql://ssi@db/line?application_name=a%3Bb", "", -1, "", "", "';'"},
      {"postgresql://ssi@[::1/line", "", -1, "", "", "]"},
      {"mysql://ssi@db/line", "", -1, "", "", "mysql://"},
      {"sqlite://line.sqlite", "", -1, "", "", "postgresql:// URL"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    QString error;
    const auto t = parseRecordTarget(QString::fromUtf8(c.text), error);
    if (c.errorPart != nullptr) {
      EXPECT_FALSE(t);
      EXPECT_TRUE(error.contains(QLatin1String(c.errorPart))) << error.toStdString();
      // Checked for every refused URL, since a message that quoted the URL in full would print the
      // password given in it.
      EXPECT_FALSE(error.contains(QLatin1String("hunter2")));
      continue;
    }
    ASSERT_TRUE(t) << error.toStdString();
    EXPECT_EQ(t->kind, RecordTarget::Kind::Postgres);
    EXPECT_EQ(t->host, QString::fromUtf8(c.host));
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->user, QString::fromUtf8(c.user));
    EXPECT_EQ(t->database, QString::fromUtf8(c.database));
  }
  QString error;
  // Empty text is refused too, and not taken for a SQLite path.
  EXPECT_FALSE(parseRecordTarget(QString(), error));
}

TEST(RecordTargets, LibpqParametersArePassedOnQuotedWithATenSecondConnectTimeoutByDefault) {
  QString error;
  auto t = parseRecordTarget(QStringLiteral("postgresql://ssi@db/line"), error);
  ASSERT_TRUE(t) << error.toStdString();
  EXPECT_EQ(t->connectTimeoutSeconds, 10);
  // The timeout is passed on although the URL has none.
  EXPECT_EQ(t->connectOptions(), QLatin1String("connect_timeout=10"));

  t = parseRecordTarget(QStringLiteral("postgresql://ssi@db/line?sslmode=verify-full&connect_"
                                       "timeout=3&application_name=line%202%20'A'%5C&"
                                       "sslrootcert=/etc/ssl/line%20ca.pem"),
                        error);
  ASSERT_TRUE(t) << error.toStdString();
  EXPECT_EQ(t->connectTimeoutSeconds, 3);
  // The timeout comes first and the others follow in the order of the URL, each in single quotes
  // with quotes and backslashes escaped by a backslash. Qt splits these options at semicolons,
  // which is why a semicolon inside a value is refused in the cases above.
  EXPECT_EQ(
      t->connectOptions(),
      QLatin1String(R"(connect_timeout=3;sslmode='verify-full';)"
                    R"(application_name='line 2 \'A\'\\';sslrootcert='/etc/ssl/line ca.pem')"));
  // The description leaves the query parameters out.
  EXPECT_EQ(t->describe(), QLatin1String("postgresql://ssi@db/line"));
}

TEST(RecordOutput, CsvNamesEveryColumnQuotesWhatNeedsItAndTextKeepsOneLineARecord) {
  auto rows = sampleRows();
  rows.resize(2);
  // A quote and a comma in one cell: the whole cell must be quoted and the inner quotes doubled,
  // giving "SN ""7"", box 2" in the file.
  rows[0].serial = QStringLiteral("SN \"7\", box 2");
  rows[1].detail =
      QStringLiteral("output code: wrote gray, read binary\nturns: wrote 4096, read 1");
  const QString run = rows[0].run;
  const QString sha = rows[0].fileSha256;
  // The exact text fixes the column order, the CRLF after each record, times in UTC with
  // milliseconds, seconds with three decimals (0.41 becomes 0.410) and empty cells for absent
  // values. The line feed inside the second detail stays as it is, within quotes. Label and
  // certificate are not among the columns.
  EXPECT_EQ(production::recordsToCsv(rows),
            QStringLiteral("run,attempt,time,station,port,cable,serial,operator,host,tool_version,"
                           "file,file_sha256,device,output_code,full_scale,turns,before,result,"
                           "detail,seconds\r\n") +
                run +
                QStringLiteral(",1,2026-12-15T08:00:01.250Z,A,/dev/ttyUSB0,FTBRIONBA,\"SN "
                               "\"\"7\"\", box 2\",jdoe,bench-3,1.4.0,enc.json,") +
                sha +
                QStringLiteral(",multiturn24,gray,16777216,4096,\"{\"\"device\"\":"
                               "\"\"multiturn24\"\",\"\"output_code\"\":\"\"binary\"\",\"\""
                               "programmed\"\":false}\",verified,,0.410\r\n") +
                run +
                QStringLiteral(",2,2026-12-15T08:00:09.000Z,B'); DROP TABLE ssi_records; "
                               "--,/dev/ttyUSB0,,,jdoe,bench-3,1.4.0,enc.json,") +
                sha +
                QStringLiteral(",singleturn,binary,4294967295,,,verify failed,\"output code: "
                               "wrote gray, read binary\nturns: wrote 4096, read 1\",1.500\r\n"));
  const QString text = production::recordsToText(rows);
  // Two records give three line ends in all, so the line feed inside the second detail must not
  // appear as a fourth; the next check shows that a space takes its place.
  EXPECT_EQ(text.count(QLatin1Char('\n')), 3);
  EXPECT_TRUE(text.contains(QLatin1String("read binary turns: wrote 4096")));
}

// The CSV's cells (quotes removed) of one record.
QStringList csvCells(const Record &r) {
  // Takes what lies between the header's CRLF and the next one. A cell that itself held CRLF would
  // be cut short here, so records given to this function must not contain that pair; a lone
  // carriage return does no harm.
  const QString line = production::recordsToCsv({r}).section(QStringLiteral("\r\n"), 1, 1);
  QStringList cells;
  QString cell;
  bool inQuotes = false;
  for (qsizetype i = 0; i < line.size(); ++i) {
    const QChar c = line[i];
    // Within quotes a doubled quote stands for one character, so "" adds a single quote and the
    // extra step skips its partner. This has to be tested before the branch below, which would
    // otherwise take the first of the pair for the end of the cell.
    if (inQuotes && c == QLatin1Char('"') && i + 1 < line.size() && line[i + 1] == c) {
      cell += c;
      ++i;
    } else if (c == QLatin1Char('"')) {
      inQuotes = !inQuotes;
    } else if (c == QLatin1Char(',') && !inQuotes) {
      cells << cell;
      cell.clear();
    } else {
      cell += c;
    }
  }
  // The last cell has no comma after it, so the loop never adds it. An empty last cell still
  // counts as a cell.
  return cells << cell;
}

TEST(RecordOutput, CsvTextThatASpreadsheetWouldRunGetsAQuoteFirstNumbersStayNumbers) {
  struct Case {
    const char *serial;
    // The prefix goes only before texts that begin with =, +, -, @, a tab or a carriage return.
    // The same characters further in, as in SN=5, change nothing, nor does a leading space, and a
    // text that already begins with a quote does not get another.
    const char *cell;
  } const cases[] = {
      {"=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"},
      {"+41 SN", "'+41 SN"},
      {"-5", "'-5"}, // text that looks like a number is still text
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tSN", "'\tSN"},
      {"\rSN", "'\rSN"},
      {"SN=5", "SN=5"},
      {" =SN", " =SN"},
      {"'SN", "'SN"},
  };
  Record r = sampleRows()[0];
  r.fullScale = -5; // never written by a station, but a number in a numeric column is data
  r.turns = -1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.serial);
    r.serial = QString::fromUtf8(c.serial);
    // The same text goes into two columns, to show that the rule holds for text columns in general
    // and not for the serial alone.
    r.detail = r.serial;
    r.operatorName = QStringLiteral("=1+1");
    const QStringList cells = csvCells(r);
    // Has to stop the test when it fails, because the fixed positions below would otherwise read
    // past the end of the list. The positions follow the order of the CSV header, counted from 0.
    ASSERT_EQ(cells.size(), 20);
    EXPECT_EQ(cells[6], QString::fromUtf8(c.cell));  // serial
    EXPECT_EQ(cells[18], QString::fromUtf8(c.cell)); // detail
    EXPECT_EQ(cells[7], QLatin1String("'=1+1"));     // operator
    EXPECT_EQ(cells[14], QLatin1String("-5"));
    EXPECT_EQ(cells[15], QLatin1String("-1"));
  }
}

TEST(RecordOutput, JsonHasEveryColumnWithTheConfigurationFoundBeforeAsAnObject) {
  Record r = sampleRows()[1];
  QJsonObject o = production::recordToJson(r);
  // Absent values stay in the object as null, so the number of keys is 20 even for this record
  // without cable, serial, turns and earlier configuration.
  EXPECT_EQ(o.keys().size(), 20);
  EXPECT_EQ(o.value(QLatin1String("attempt")).toInt(), 2);
  EXPECT_TRUE(o.value(QLatin1String("turns")).isNull());
  EXPECT_TRUE(o.value(QLatin1String("cable")).isNull());
  EXPECT_TRUE(o.value(QLatin1String("before")).isNull());
  // Read with toInteger because the value does not fit an int, for which toInt would return its
  // default of 0.
  EXPECT_EQ(o.value(QLatin1String("full_scale")).toInteger(), 4294967295LL);
  EXPECT_EQ(o.value(QLatin1String("operator")).toString(), QLatin1String("jdoe"));
  r = sampleRows()[0];
  o = production::recordToJson(r);
  EXPECT_EQ(o.value(QLatin1String("before")).toObject().value(QLatin1String("device")),
            QLatin1String("multiturn24"));
  // A record turned into a database row and back must be equal to the first, so a field forgotten
  // in either direction shows up here, without a database.
  EXPECT_EQ(production::recordFromRow(production::recordToRow(r)), r);
}

TEST(RecordOutput, SinceTakesADateOrATimeInUtcUnlessAnOffsetIsGiven) {
  // A date alone means midnight, and a time without an offset is read as UTC and not as local
  // time, so the result does not depend on the machine's time zone.
  struct Case {
    const char *text;
    const char *utc; // nullptr: refused
  } const cases[] = {
      {"2026-12-15", "2026-12-15T00:00:00.000Z"},
      {"2026-12-15T10:30", "2026-12-15T10:30:00.000Z"},
      {"2026-12-15 10:30:05", "2026-12-15T10:30:05.000Z"},
      {"2026-12-15T10:30:00+02:00", "2026-12-15T08:30:00.000Z"},
      {"yesterday", nullptr},
      {"2026-13-01", nullptr},
      {"", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = production::parseSince(QString::fromUtf8(c.text));
    if (c.utc == nullptr) {
      EXPECT_FALSE(t);
    } else {
      ASSERT_TRUE(t);
      // The text ends in Z only for a time held in UTC. 10:30 at +02:00 has to come back converted
      // to 08:30, not merely as the same instant with its offset.
      EXPECT_EQ(t->toString(Qt::ISODateWithMs), QLatin1String(c.utc));
    }
  }
}

// One server for the PostgreSQL tests: starting a cluster takes seconds.
// Each row of a query on its own connection, its values joined by |.
QStringList rowsOf(const RecordTarget &target, const QString &sql) {
  // The connection name is fixed, so it must be released before the next call; the inner block
  // destroys the query and the handle before removeDatabase does that.
  QStringList out;
  const QString name = QStringLiteral("views-reader");
  {
    const bool pg = target.kind == RecordTarget::Kind::Postgres;
    QSqlDatabase db = QSqlDatabase::addDatabase(pg ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE"), name);
    // For PostgreSQL this is the database's name, for SQLite the path of its file. The SQLite
    // driver makes no use of the host, user and port set below.
    db.setDatabaseName(pg ? target.database : target.path);
    db.setHostName(target.host);
    db.setUserName(target.user);
    db.setPort(target.port);
    EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
    QSqlQuery q(db);
    EXPECT_TRUE(q.exec(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
    while (q.next()) {
      QStringList values;
      for (int i = 0; i < q.record().count(); ++i) {
        // A NULL turns into an empty string and shows as nothing between two bars, as in "no
        // answer||1".
        values << q.value(i).toString();
      }
      out << values.join(QLatin1Char('|'));
    }
    db.close();
  }
  QSqlDatabase::removeDatabase(name);
  return out;
}

// The dashboards' views over the sample rows and SN-0018, which failed once and then passed:
// per hour and station, per unit from its first attempt, and failures by cause.
void checkDashboardViews(const RecordTarget &target, const std::function<bool()> &makeViews) {
  auto rows = sampleRows();
  // The run is copied along with the rest, so the attempts have to be new numbers; with 1 again,
  // the store would take this record for a retry of the first.
  Record retried = rows[0];
  retried.serial = QStringLiteral("SN-0018");
  retried.attempt = 4;
  retried.time = at("2026-12-15T08:30:00.000Z");
  retried.result = production::AttemptResult::VerifyFailed;
  retried.detail = QStringLiteral("turns: wrote 256, read 4096");
  Record passed = retried;
  passed.attempt = 5;
  passed.time = at("2026-12-15T09:05:00.000Z");
  passed.result = production::AttemptResult::Verified;
  // Copied from the failed attempt, so the cause has to be removed for a record that passed.
  passed.detail.clear();
  rows.push_back(retried);
  rows.push_back(passed);
  {
    // The store is closed at the end of this block, before the views are made over the rows it
    // wrote.
    auto store = openStore(target);
    ASSERT_TRUE(store);
    for (const Record &r : rows) {
      QString error;
      ASSERT_TRUE(store->append(r, error)) << error.toStdString();
    }
  }
  ASSERT_TRUE(makeViews());
  ASSERT_TRUE(makeViews()); // made again, the same
  const bool pg = target.kind == RecordTarget::Kind::Postgres;
  // Brings both databases to the same text, such as T08 after the date. PostgreSQL would otherwise
  // print the hour in the session's time zone, so it is converted to UTC first; in SQLite the
  // first 13 characters of the text are enough.
  const QString hour = pg ? QStringLiteral("to_char(hour AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24')")
                          : QStringLiteral("substr(hour, 1, 13)");
  const QString odd = rows[1].station;
  // Station A has two attempts in the hour from 08:00, the verified first sample and the failed
  // SN-0018, hence 2|1|1. The retry at 09:05 counts in the next hour, and the attempt nothing
  // answered counts as failed.
  EXPECT_EQ(rowsOf(target, QStringLiteral("SELECT %1, station, attempts, verified, failed FROM "
                                          "ssi_results_hourly ORDER BY 1, station")
                               .arg(hour)),
            (QStringList{QStringLiteral("2026-12-15T08|A|2|1|1"),
                         QStringLiteral("2026-12-15T08|%1|1|0|1").arg(odd),
                         QStringLiteral("2026-12-15T09|A|1|1|0"),
                         QStringLiteral("2026-12-16T00|A|1|0|1")}));
  // SN-0017 passed at first and got no answer the next day, so its first pass is 1 and its final
  // pass 0; SN-0018 is the reverse. The row without a serial is a unit of its own, shown as a
  // dash, which sorts before the letters.
  EXPECT_EQ(rowsOf(target, QStringLiteral("SELECT COALESCE(serial, '-'), first_station, "
                                          "first_result, first_pass, attempts, final_pass FROM "
                                          "ssi_first_pass ORDER BY 1")),
            (QStringList{QStringLiteral("-|%1|verify failed|0|1|0").arg(odd),
                         QStringLiteral("SN-0017|A|verified|1|2|0"),
                         QStringLiteral("SN-0018|A|verify failed|0|2|1")}));
  // Only attempts that did not pass appear, grouped by hour, station, result and detail. The
  // attempt nothing answered has no detail, hence the empty field.
  EXPECT_EQ(rowsOf(target, QStringLiteral("SELECT %1, station, result, detail, failures FROM "
                                          "ssi_failures ORDER BY 1, station")
                               .arg(hour)),
            (QStringList{QStringLiteral("2026-12-15T08|A|verify failed|turns: wrote 256, read 4096|1"),
                         QStringLiteral("2026-12-15T08|%1|verify failed|full scale: wrote 1000, read 999|1").arg(odd),
                         QStringLiteral("2026-12-16T00|A|no answer||1")}));
}

TEST(SqliteRecords, DashboardViewsMadeByTheCommandOnDemandAndAgain) {
  QTemporaryDir dir;
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("records.sqlite"));
  // Here the views are made by the built command-line program in a process of its own.
  // checkDashboardViews calls this twice, so the second run meets the views of the first and has
  // to succeed as well.
  checkDashboardViews(target, [&] {
    QProcess p;
    p.start(QStringLiteral(SSI_CLI_PATH),
            {QStringLiteral("records"), QStringLiteral("--create-views"), QStringLiteral("--record"),
             target.path});
    const CliRun r = finished(p);
    EXPECT_EQ(r.code, 0) << show(r);
    return r.code == 0;
  });
}

// Clears the password sources that libpq reads from the environment before each test, so a test
// connects only with what it sets up itself, and puts the old values back afterwards. The server
// is shared between the tests; the folder is new for each one.
class PostgresRecords : public SharedPostgres {
protected:
  void SetUp() override {
    SharedPostgres::SetUp();
    if (!ready()) {
      return;
    }
    savedPassword_ = qgetenv("PGPASSWORD");
    savedPassFile_ = qgetenv("PGPASSFILE");
    // No password file of the user running the tests may take part.
    qputenv("PGPASSFILE", dir_.filePath(QStringLiteral("none")).toLocal8Bit());
    qunsetenv("PGPASSWORD");
  }
  void TearDown() override {
    restore("PGPASSWORD", savedPassword_);
    restore("PGPASSFILE", savedPassFile_);
  }
  // qgetenv gives a null array for a variable that was not set. Such a variable is removed again,
  // since setting it to an empty text would not be the same state.
  static void restore(const char *name, const QByteArray &value) {
    if (value.isNull()) {
      qunsetenv(name);
    } else {
      qputenv(name, value);
    }
  }

  // The URL has to come without a password, because parseRecordTarget refuses one that has it; the
  // tests supply it through PGPASSWORD or a password file. If parsing fails, the failure is
  // recorded and a default target is returned.
  [[nodiscard]] RecordTarget target(const QString &database = QStringLiteral("line")) const {
    QString error;
    auto t = parseRecordTarget(server_->url(database), error);
    EXPECT_TRUE(t) << error.toStdString();
    return t.value_or(RecordTarget{});
  }

  // Tests that compare the whole table use a database of their own, since rows written by another
  // test on the shared server would change the result.
  [[nodiscard]] static bool createDatabase(const QString &name) {
    QString error;
    const bool ok = server_->createDatabase(name, error);
    EXPECT_TRUE(ok) << error.toStdString();
    return ok;
  }

  // Holds the password file of the test that needs one. It also serves as a place where nothing
  // exists: SetUp points PGPASSFILE at a missing file in it, and another test uses it as a socket
  // folder without a server.
  QTemporaryDir dir_;
  QByteArray savedPassword_;
  QByteArray savedPassFile_;
};

TEST_F(PostgresRecords, TableMadeOnFirstUseRowsCommittedOneByOneAndKept) {
  qputenv("PGPASSWORD", PostgresServer::kPassword);
  // Uses the default database, and the check begins by expecting an empty table. Another test that
  // appends rows should therefore not do so in "line".
  checkRowsCommittedOneByOne(target());
}

TEST_F(PostgresRecords, RetryOfARowAlreadyThereMakesNoSecondRow) {
  qputenv("PGPASSWORD", PostgresServer::kPassword);
  ASSERT_TRUE(createDatabase(QStringLiteral("retry")));
  checkRetryMakesNoSecondRow(target(QStringLiteral("retry")));
}

TEST_F(PostgresRecords, ALabelResultIsKeptOnItsRecord) {
  qputenv("PGPASSWORD", PostgresServer::kPassword);
  ASSERT_TRUE(createDatabase(QStringLiteral("label")));
  checkLabelResultKeptOnItsRecord(target(QStringLiteral("label")));
}

TEST_F(PostgresRecords, ACertificateResultIsKeptBesideTheLabel) {
  qputenv("PGPASSWORD", PostgresServer::kPassword);
  ASSERT_TRUE(createDatabase(QStringLiteral("certificate")));
  checkCertificateResultKeptBesideTheLabel(target(QStringLiteral("certificate")));
}

TEST_F(PostgresRecords, TableOfTheFirstSchemaIsUpgradedInPlaceRowsKept) {
  qputenv("PGPASSWORD", PostgresServer::kPassword);
  ASSERT_TRUE(createDatabase(QStringLiteral("first_schema")));
  // The database named here must be the one in the target, or the old table would be made where
  // the store does not look. Only a SELECT has to deliver a first value; CREATE and INSERT have
  // none to give.
  checkUpgradeInPlace(target(QStringLiteral("first_schema")), true, [](const QString &sql) {
    QString error;
    QVariant first;
    const bool ok = server_->exec(QStringLiteral("first_schema"), sql, error, &first);
    EXPECT_TRUE(ok) << sql.toStdString() << ": " << error.toStdString();
    return ok && (!sql.startsWith(QLatin1String("SELECT")) || first.isValid());
  });
}

TEST_F(PostgresRecords, LibpqParametersOfTheUrlReachTheServer) {
  qputenv("PGPASSWORD", PostgresServer::kPassword);
  QString error;
  const auto t = parseRecordTarget(
      server_->url(QStringLiteral("line")) +
          QStringLiteral("?application_name=station%20'7'&sslmode=disable&connect_timeout=5"),
      error);
  ASSERT_TRUE(t) << error.toStdString();
  // The store has to stay open until the query below has run, because pg_stat_activity lists only
  // connections that exist at that moment.
  auto store = openStore(*t);
  ASSERT_TRUE(store);
  QVariant count;
  // The view covers the connections to all databases of the server, so it can be asked from
  // "postgres". In SQL a quote inside a literal is doubled, so the text compared is station '7',
  // and the count of 1 means that the store holds a single connection.
  ASSERT_TRUE(server_->exec(QStringLiteral("postgres"),
                            QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE "
                                           "application_name = 'station ''7'''"),
                            error, &count))
      << error.toStdString();
  EXPECT_EQ(count.toInt(), 1);
}

TEST_F(PostgresRecords, PasswordComesFromThePasswordFile) {
  const QString passFile = dir_.filePath(QStringLiteral("pgpass"));
  QFile f(passFile);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // The fields are host, port, database, user and password, with * matching anything. SetUp
  // removed PGPASSWORD, which libpq would prefer to the file, so a successful open shows that the
  // file was read.
  f.write(QByteArray("*:*:*:") + PostgresServer::kUser + ':' + PostgresServer::kPassword + '\n');
  f.close();
  ASSERT_TRUE(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner)); // libpq insists
  qputenv("PGPASSFILE", passFile.toLocal8Bit());
  QString error;
  EXPECT_NE(RecordStore::open(target(), error), nullptr) << error.toStdString();
}

TEST_F(PostgresRecords, UnreachableOrRefusedDatabaseIsReportedAtOpenWithoutThePassword) {
  QString error;
  // No password anywhere.
  EXPECT_EQ(RecordStore::open(target(), error), nullptr);
  EXPECT_TRUE(error.contains(QLatin1String("cannot open the records"))) << error.toStdString();

  // A distinctive text, so that finding it in the message can only mean that the password was
  // printed.
  const QByteArray wrong = "wrong-pass-3141";
  qputenv("PGPASSWORD", wrong);
  error.clear();
  EXPECT_EQ(RecordStore::open(target(), error), nullptr);
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(error.contains(QString::fromLatin1(wrong))) << error.toStdString();

  // With the right password the login succeeds, and the missing database is the only cause left
  // for the failure.
  qputenv("PGPASSWORD", PostgresServer::kPassword);
  error.clear();
  EXPECT_EQ(RecordStore::open(target(QStringLiteral("no_such_db")), error), nullptr);
  EXPECT_TRUE(error.contains(QLatin1String("no_such_db"))) << error.toStdString();

  // No server on this socket folder.
  RecordTarget nowhere = target();
  // libpq takes a host that begins with a slash as the folder of a Unix socket. Nothing listens in
  // this one, so the connection fails while user, port and database stay as they were.
  nowhere.host = dir_.path();
  error.clear();
  EXPECT_EQ(RecordStore::open(nowhere, error), nullptr);
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(error.contains(QLatin1String(PostgresServer::kPassword)));
}

TEST_F(PostgresRecords, DashboardViewsMadeOnDemandAndReplaced) {
  qputenv("PGPASSWORD", PostgresServer::kPassword);
  ASSERT_TRUE(createDatabase(QStringLiteral("views")));
  const RecordTarget t = target(QStringLiteral("views"));
  // Makes the views through the library, with a new store for each of the two calls. The error
  // text covers both steps, since createViews runs only if the open succeeded.
  checkDashboardViews(t, [&] {
    QString error;
    auto store = RecordStore::open(t, error);
    const bool ok = store && store->createViews(error);
    EXPECT_TRUE(ok) << error.toStdString();
    return ok;
  });
}

} // namespace
} // namespace ssi::test
