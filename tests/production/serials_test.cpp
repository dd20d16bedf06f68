// Serial numbers in the records: ranges, look-ups, and allocation that never hands out one number
// twice, also to stores allocating at once (SQLite, and a PostgreSQL server started for the test).
#include "postgres_server.h"
#include "production/records.h"
#include "production/serials.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace ssi::test {
namespace {

using production::AttemptResult;
using production::Record;
using production::RecordStore;
using production::RecordTarget;
using production::SerialRange;

// The digits at the very end become the counter and whatever precedes them the prefix:
// "EN-2027-000100" gives "EN-2027-", width 6 and first 100. serial() pads back to that width, and
// last() is the largest number the width holds, 999999 for six digits.
TEST(SerialRanges, TheNumberAtTheEndCountsUpKeepingItsWidth) {
  QString error;
  const auto r = production::parseSerialRange(QStringLiteral("EN-2027-000100"), error);
  ASSERT_TRUE(r) << error.toStdString();
  EXPECT_EQ(r->prefix, QLatin1String("EN-2027-"));
  EXPECT_EQ(r->width, 6);
  EXPECT_EQ(r->first, 100);
  EXPECT_EQ(r->serial(101), QLatin1String("EN-2027-000101"));
  EXPECT_EQ(r->last(), 999999);
  const auto digits = production::parseSerialRange(QStringLiteral("0042"), error);
  ASSERT_TRUE(digits);
  EXPECT_EQ(digits->serial(43), QLatin1String("0043"));
  // Text without digits at its end, no text, and nineteen digits are refused. The error is cleared
  // for each one, so that a message left over from the one before cannot satisfy the check on its
  // start.
  for (const char *bad : {"EN-2027-", "", "1234567890123456789"}) {
    error.clear();
    EXPECT_FALSE(production::parseSerialRange(QLatin1String(bad), error)) << bad;
    EXPECT_TRUE(error.startsWith(QLatin1String("--serial-from"))) << error.toStdString();
  }
}

// Only the serial, attempt, station and result vary; the rest is fixed, so a test can build the
// same record a second time and compare it whole with a row read back. Despite the name the result
// can be a failure.
Record verified(const QString &serial, int attempt, const QString &station,
                AttemptResult result = AttemptResult::Verified) {
  Record r;
  r.run = QStringLiteral("earlier-run");
  r.attempt = attempt;
  r.time = QDateTime(QDate(2027, 1, 2), QTime(9, 30), Qt::UTC);
  r.station = station;
  r.port = QStringLiteral("/dev/ttyUSB0");
  r.serial = serial;
  r.serialSource = QStringLiteral("scanned");
  r.part = QStringLiteral("EN-58");
  r.revision = 3;
  r.result = result;
  r.seconds = 1;
  return r;
}

// A failed open is reported here without ending the test, and the caller then gets null.
std::unique_ptr<RecordStore> open(const RecordTarget &target) {
  QString error;
  auto store = RecordStore::open(target, error);
  EXPECT_NE(store, nullptr) << error.toStdString();
  return store;
}

// Gives back the serial, or the error text when none was allocated, so a caller can compare either
// outcome with one string. `from` must be a start that parses, since the range is dereferenced as
// it comes.
QString allocate(RecordStore &store, const QString &from, const QString &station = "A") {
  QString error;
  const auto range = production::parseSerialRange(from, error);
  const production::Allocation a = store.allocateSerial(*range, QStringLiteral("run"), station);
  // Exactly one of the two may be filled: a serial together with an error, or neither of them,
  // fails here.
  EXPECT_TRUE(a.error.isEmpty() == !a.serial.isEmpty()) << a.error.toStdString();
  return a.serial.isEmpty() ? a.error : a.serial;
}

// What both back ends must do.
void checkAllocationAndLookUp(const RecordTarget &target) {
  // Two stores on one target, used in turn: a count kept inside one store would hand out 000100
  // twice, so the numbers taken have to be seen through the database.
  auto one = open(target);
  auto two = open(target);
  ASSERT_TRUE(one && two);
  const QString from = QStringLiteral("EN-2027-000100");
  EXPECT_EQ(allocate(*one, from), QLatin1String("EN-2027-000100"));
  EXPECT_EQ(allocate(*two, from), QLatin1String("EN-2027-000101"));
  // Scanned and verified elsewhere: skipped; scanned and failed: still free.
  QString error;
  ASSERT_TRUE(one->append(verified(QStringLiteral("EN-2027-000102"), 1, "B"), error));
  ASSERT_TRUE(one->append(
      verified(QStringLiteral("EN-2027-000103"), 2, "B", AttemptResult::VerifyFailed), error));
  // 000101 was the last number given. 000102 now has a verified row and is passed over, while
  // 000103 has just a failed one, so it goes out here and 000104 to the other store.
  EXPECT_EQ(allocate(*one, from), QLatin1String("EN-2027-000103"));
  EXPECT_EQ(allocate(*two, from), QLatin1String("EN-2027-000104"));
  // A later start is taken as it is; another width is another range.
  EXPECT_EQ(allocate(*one, QStringLiteral("EN-2027-000500")), QLatin1String("EN-2027-000500"));
  // Five digits instead of six: the prefix and the value 100 are the same as before, yet the
  // number is free, because the width is part of what tells ranges apart.
  EXPECT_EQ(allocate(*one, QStringLiteral("EN-2027-00100")), QLatin1String("EN-2027-00100"));
  // Two digits end at 99, so this range holds X-98 and X-99. The third request finds nothing left,
  // and allocate() returns the error text instead of a serial.
  EXPECT_EQ(allocate(*one, QStringLiteral("X-98")), QLatin1String("X-98"));
  EXPECT_EQ(allocate(*one, QStringLiteral("X-98")), QLatin1String("X-99"));
  EXPECT_TRUE(allocate(*one, QStringLiteral("X-98")).contains(QLatin1String("used up")));

  const production::SerialLookup found = two->lookUpSerial(QStringLiteral("EN-2027-000102"));
  EXPECT_TRUE(found.error.isEmpty()) << found.error.toStdString();
  ASSERT_TRUE(found.verified);
  EXPECT_EQ(found.verified->run, QLatin1String("earlier-run"));
  EXPECT_EQ(found.verified->attempt, 1);
  EXPECT_EQ(found.verified->station, QLatin1String("B"));
  EXPECT_EQ(found.verified->time, QDateTime(QDate(2027, 1, 2), QTime(9, 30), Qt::UTC));
  // In turn: a serial that failed, one allocated but without a verified record, a verified one in
  // other letter case, and text with a quote that would break a query built by pasting. Finding
  // nothing is not an error, so both fields stay empty.
  for (const char *free : {"EN-2027-000103", "EN-2027-000100", "en-2027-000102", "'; --"}) {
    const production::SerialLookup none = two->lookUpSerial(QLatin1String(free));
    EXPECT_TRUE(none.error.isEmpty()) << none.error.toStdString();
    EXPECT_FALSE(none.verified) << free;
  }
  // The identity columns go in and come back.
  const auto rows = two->list(std::nullopt, error);
  ASSERT_TRUE(rows) << error.toStdString();
  // The numbers allocated above add no rows of their own; the list holds just the two appended
  // records.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], verified(QStringLiteral("EN-2027-000102"), 1, "B"));
}

// Stores on threads of their own allocate at once: every number once, none skipped.
void checkAllocationAtOnce(const RecordTarget &target) {
  // Four stores take five numbers each, so twenty numbers from 100 on must come out as 000100 to
  // 000119.
  constexpr int kStations = 4;
  constexpr int kEach = 5;
  std::mutex mutex;
  std::vector<QString> serials;
  std::vector<QString> errors;
  std::vector<std::unique_ptr<QThread>> threads;
  for (int s = 0; s < kStations; ++s) {
    // Each thread opens its own store, because a Qt SQL connection may be used only in the thread
    // that made it. `s` is copied since the loop goes on changing it; the mutex and the vectors
    // are shared by reference.
    threads.emplace_back(QThread::create([&, s] {
      QString error;
      auto store = RecordStore::open(target, error);
      const auto range = production::parseSerialRange(QStringLiteral("EN-2027-000100"), error);
      for (int i = 0; store && i < kEach; ++i) {
        const production::Allocation a =
            store->allocateSerial(*range, QStringLiteral("run-%1").arg(s), QString::number(s));
        // Taken after the allocation, so the lock guards the vectors without putting the
        // allocations themselves in a queue.
        const std::lock_guard lock(mutex);
        (a.serial.isEmpty() ? errors : serials).push_back(a.serial.isEmpty() ? a.error : a.serial);
      }
      if (!store) {
        const std::lock_guard lock(mutex);
        errors.push_back(error);
      }
    }));
    threads.back()->start();
  }
  for (auto &t : threads) {
    ASSERT_TRUE(t->wait(60000));
  }
  EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
  // Twenty serials, all different, with 000100 the smallest and 000119 the largest leave no room
  // for a gap. Text order is number order here because the width is the same throughout.
  std::set<QString> distinct(serials.begin(), serials.end());
  EXPECT_EQ(serials.size(), static_cast<std::size_t>(kStations * kEach));
  EXPECT_EQ(distinct.size(), serials.size());
  EXPECT_EQ(*distinct.begin(), QLatin1String("EN-2027-000100"));
  EXPECT_EQ(*distinct.rbegin(), QLatin1String("EN-2027-000119"));
}

TEST(SqliteSerials, AllocatedOnceEachSkippingVerifiedOnesAndLookedUp) {
  QTemporaryDir dir;
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("records.sqlite"));
  checkAllocationAndLookUp(target);
}

TEST(SqliteSerials, FourStoresAllocatingAtOnceNeverGetTheSameNumber) {
  QTemporaryDir dir;
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("records.sqlite"));
  ASSERT_TRUE(open(target)); // the table made before the threads race
  checkAllocationAtOnce(target);
}

TEST(SqliteSerials, ATableWithoutTheIdentityColumnsGetsThemAndKeepsItsRows) {
  QTemporaryDir dir;
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("records.sqlite"));
  Record old = verified(QStringLiteral("SN-1"), 1, "A");
  {
    auto store = open(target);
    QString error;
    ASSERT_TRUE(store->append(old, error)) << error.toStdString();
  }
  {
    // As an ssi-cli before the identity columns left it: the same schema version.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"));
    db.setDatabaseName(target.path);
    ASSERT_TRUE(db.open());
    for (const char *c :
         {"part", "revision", "serial_source", "rework_of_run", "rework_of_attempt"}) {
      ASSERT_TRUE(QSqlQuery(db).exec(
          QStringLiteral("ALTER TABLE ssi_records DROP COLUMN %1").arg(QLatin1String(c))));
    }
    db.close();
  }
  // The connection can be removed only when no QSqlDatabase copy of it is left, hence the block
  // around `db`; otherwise Qt warns that it is still in use.
  QSqlDatabase::removeDatabase(QStringLiteral("old"));
  auto store = open(target);
  ASSERT_TRUE(store);
  QString error;
  Record fresh = verified(QStringLiteral("SN-2"), 2, "A");
  ASSERT_TRUE(store->append(fresh, error)) << error.toStdString();
  // Opening the store puts the dropped columns back, but not what they held. The old row therefore
  // returns without part, revision and serial source, while the fresh one has them.
  old.part.clear();
  old.revision.reset();
  old.serialSource.clear();
  EXPECT_EQ(store->list(std::nullopt, error).value_or(std::vector<Record>{}),
            (std::vector<Record>{old, fresh}));
  EXPECT_TRUE(store->tableProblem().isEmpty());
}

class PostgresSerials : public SharedPostgres {
protected:
  void SetUp() override {
    SharedPostgres::SetUp();
    if (!ready()) {
      return;
    }
    // The PostgreSQL client library reads the password from this variable. It is set after the
    // base set-up and taken away again in TearDown(), so it does not reach later tests.
    qputenv("PGPASSWORD", PostgresServer::kPassword);
  }
  void TearDown() override { qunsetenv("PGPASSWORD"); }

  // Makes a database for the calling test, so the numbers and rows of one test cannot shift what
  // another expects. When the address does not parse, the failure is reported and a default target
  // returned.
  static RecordTarget target(const QString &database) {
    QString error;
    EXPECT_TRUE(server_->createDatabase(database, error)) << error.toStdString();
    auto t = production::parseRecordTarget(server_->url(database), error);
    EXPECT_TRUE(t) << error.toStdString();
    return t.value_or(RecordTarget{});
  }
};

TEST_F(PostgresSerials, AllocatedOnceEachSkippingVerifiedOnesAndLookedUp) {
  checkAllocationAndLookUp(target(QStringLiteral("serials")));
}

TEST_F(PostgresSerials, FourStoresAllocatingAtOnceNeverGetTheSameNumber) {
  const RecordTarget t = target(QStringLiteral("serials_at_once"));
  // No table yet: the first allocations also race to make it.
  checkAllocationAtOnce(t);
}

} // namespace
} // namespace ssi::test
