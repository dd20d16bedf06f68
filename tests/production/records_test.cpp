// Production records in SQLite and in a real PostgreSQL server started for the tests.
#include "postgres_server.h"
#include "production/records.h"
#include "support/printers.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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

QDateTime at(const char *iso) {
  return QDateTime::fromString(QLatin1String(iso), Qt::ISODateWithMs);
}

// Rows that carry every kind of value: absent serial and turns, quotes and SQL in the texts.
std::vector<Record> sampleRows() {
  Record a;
  a.time = at("2026-12-15T08:00:01.250Z");
  a.station = QStringLiteral("A");
  a.port = QStringLiteral("/dev/ttyUSB0");
  a.serial = QStringLiteral("SN-0017");
  a.deviceType = QStringLiteral("multiturn24");
  a.outputCode = QStringLiteral("gray");
  a.fullScale = 16777216;
  a.turns = 4096;
  a.result = production::AttemptResult::Verified;
  a.seconds = 0.41;

  Record b = a;
  b.time = at("2026-12-15T08:00:09.000Z");
  b.station = QStringLiteral("B'); DROP TABLE ssi_records; --");
  b.serial.clear();
  b.deviceType = QStringLiteral("singleturn");
  b.outputCode = QStringLiteral("binary");
  b.fullScale = 4294967295LL;
  b.turns.reset();
  b.result = production::AttemptResult::VerifyFailed;
  b.detail = QStringLiteral("full scale: wrote 1000, read 999");
  b.seconds = 1.5;

  Record c = a;
  c.time = at("2026-12-16T00:00:00.000Z");
  c.deviceType.clear(); // nothing answered
  c.result = production::AttemptResult::NoAnswer;
  c.seconds = 3;
  return {a, b, c};
}

std::unique_ptr<RecordStore> openStore(const RecordTarget &target) {
  QString error;
  auto store = RecordStore::open(target, error);
  EXPECT_NE(store, nullptr) << error.toStdString();
  return store;
}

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
    auto writer = openStore(target);
    auto reader = openStore(target);
    ASSERT_TRUE(writer && reader);
    EXPECT_TRUE(listAll(*reader).empty());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      QString error;
      ASSERT_TRUE(writer->append(rows[i], error)) << error.toStdString();
      const auto seen = listAll(*reader);
      ASSERT_EQ(seen.size(), i + 1);
      EXPECT_EQ(seen.back(), rows[i]);
    }
  }
  auto reopened = openStore(target);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(listAll(*reopened), rows);
  EXPECT_EQ(listAll(*reopened, at("2026-12-15T08:00:09.000Z")),
            (std::vector<Record>{rows[1], rows[2]}));
  EXPECT_EQ(listAll(*reopened, at("2026-12-16T01:00:00+02:00")), (std::vector<Record>{rows[2]}));
  EXPECT_TRUE(listAll(*reopened, at("2026-12-17T00:00:00Z")).empty());
}

TEST(SqliteRecords, FileAndTableMadeOnFirstUseRowsCommittedOneByOneAndKept) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("ssi-records.sqlite"));
  ASSERT_FALSE(QFile::exists(path));
  QString error;
  const auto target = parseRecordTarget(path, error);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->kind, RecordTarget::Kind::Sqlite);
  checkRowsCommittedOneByOne(*target);
  EXPECT_TRUE(QFile::exists(path));
}

TEST(SqliteRecords, UnusableFileIsReportedAtOpen) {
  QTemporaryDir dir;
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("missing-folder/records.sqlite"));
  QString error;
  EXPECT_EQ(RecordStore::open(target, error), nullptr);
  EXPECT_TRUE(error.contains(target.path)) << error.toStdString();

  // A file that is not a database at all.
  target.path = dir.filePath(QStringLiteral("notes.sqlite"));
  QFile notes(target.path);
  ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
  notes.write(QByteArray(4096, 'x'));
  notes.close();
  error.clear();
  EXPECT_EQ(RecordStore::open(target, error), nullptr);
  EXPECT_FALSE(error.isEmpty());
}

struct TargetCase {
  const char *text;
  const char *host;
  int port;
  const char *user;
  const char *database;
  const char *errorPart; // non-null: refused with this in the message
};

TEST(RecordTargets, PostgresFormsAndRefusals) {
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
      {"postgresql://ssi@db/line?sslmode=disable", "", -1, "", "", "sslmode"},
      {"postgresql://ssi@[::1/line", "", -1, "", "", "]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    QString error;
    const auto t = parseRecordTarget(QString::fromUtf8(c.text), error);
    if (c.errorPart != nullptr) {
      EXPECT_FALSE(t);
      EXPECT_TRUE(error.contains(QLatin1String(c.errorPart))) << error.toStdString();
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
  EXPECT_FALSE(parseRecordTarget(QString(), error));
}

TEST(RecordOutput, CsvQuotesWhatNeedsItAndTextKeepsOneLineARecord) {
  auto rows = sampleRows();
  rows.resize(2);
  rows[0].serial = QStringLiteral("SN \"7\", box 2");
  rows[1].detail =
      QStringLiteral("output code: wrote gray, read binary\nturns: wrote 4096, read 1");
  EXPECT_EQ(
      production::recordsToCsv(rows),
      QStringLiteral("time,station,port,serial,device,output_code,full_scale,turns,result,seconds,"
                     "detail\r\n"
                     "2026-12-15T08:00:01.250Z,A,/dev/ttyUSB0,\"SN \"\"7\"\", box "
                     "2\",multiturn24,gray,16777216,4096,verified,0.410,\r\n"
                     "2026-12-15T08:00:09.000Z,B'); DROP TABLE ssi_records; "
                     "--,/dev/ttyUSB0,,singleturn,binary,4294967295,,verify failed,1.500,"
                     "\"output code: wrote gray, read binary\nturns: wrote 4096, read 1\"\r\n"));
  const QString text = production::recordsToText(rows);
  EXPECT_EQ(text.count(QLatin1Char('\n')), 3);
  EXPECT_TRUE(text.contains(QLatin1String("read binary turns: wrote 4096")));
}

TEST(RecordOutput, SinceTakesADateOrATimeInUtcUnlessAnOffsetIsGiven) {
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
      EXPECT_EQ(t->toString(Qt::ISODateWithMs), QLatin1String(c.utc));
    }
  }
}

// One server for the PostgreSQL tests: starting a cluster takes seconds.
class PostgresRecords : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!PostgresServer::installed()) {
      return;
    }
    server_ = std::make_unique<PostgresServer>();
    if (!server_->start(QStringLiteral("line"), startError_)) {
      server_.reset();
    }
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (!PostgresServer::installed()) {
      GTEST_SKIP() << "PostgreSQL 15 server binaries absent (Debian package postgresql)";
    }
    ASSERT_TRUE(server_) << "the PostgreSQL server did not start: " << startError_.toStdString();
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
  static void restore(const char *name, const QByteArray &value) {
    if (value.isNull()) {
      qunsetenv(name);
    } else {
      qputenv(name, value);
    }
  }

  [[nodiscard]] RecordTarget target(const QString &database = QStringLiteral("line")) const {
    QString error;
    auto t = parseRecordTarget(server_->url(database), error);
    EXPECT_TRUE(t) << error.toStdString();
    return t.value_or(RecordTarget{});
  }

  static inline std::unique_ptr<PostgresServer> server_;
  static inline QString startError_;
  QTemporaryDir dir_;
  QByteArray savedPassword_;
  QByteArray savedPassFile_;
};

TEST_F(PostgresRecords, TableMadeOnFirstUseRowsCommittedOneByOneAndKept) {
  qputenv("PGPASSWORD", PostgresServer::kPassword);
  checkRowsCommittedOneByOne(target());
}

TEST_F(PostgresRecords, PasswordComesFromThePasswordFile) {
  const QString passFile = dir_.filePath(QStringLiteral("pgpass"));
  QFile f(passFile);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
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

  const QByteArray wrong = "wrong-pass-3141";
  qputenv("PGPASSWORD", wrong);
  error.clear();
  EXPECT_EQ(RecordStore::open(target(), error), nullptr);
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(error.contains(QString::fromLatin1(wrong))) << error.toStdString();

  qputenv("PGPASSWORD", PostgresServer::kPassword);
  error.clear();
  EXPECT_EQ(RecordStore::open(target(QStringLiteral("no_such_db")), error), nullptr);
  EXPECT_TRUE(error.contains(QLatin1String("no_such_db"))) << error.toStdString();

  // No server on this socket folder.
  RecordTarget nowhere = target();
  nowhere.host = dir_.path();
  error.clear();
  EXPECT_EQ(RecordStore::open(nowhere, error), nullptr);
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(error.contains(QLatin1String(PostgresServer::kPassword)));
}

} // namespace
} // namespace ssi::test
