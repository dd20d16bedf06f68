// The record journal on real threads: against SQLite files and a real PostgreSQL server that the
// test stops and starts again, and against a server that accepts TCP and never answers. These
// wait on real threads and a real server with generous deadlines; the journal's own deadlines
// (prompt, settle, open) run on the manual clock.
#include "postgres_server.h"
#include "production/journal.h"
#include "support/manual_clock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <memory>
#include <optional>

namespace ssi::test {
namespace {

using production::Journal;
using production::JournalSettings;
using production::Kept;
using production::Record;
using production::RecordStore;
using production::RecordTarget;

// Real time, and only a bound: the waits end as soon as their condition holds, so a large value
// costs time only when a test fails.
constexpr int kDeadlineMs = 30000;

// Attempt n of one run, a second apart.
Record attempt(int n) {
  Record r;
  r.run = QStringLiteral("0d9e4a7c-1b52-4f0e-8a3d-6c2b9f1e7a40");
  r.attempt = n;
  // Attempt 1 is at 08:00:01 and attempt 2 at 08:00:02, so a listing by time follows the attempt
  // numbers.
  r.time = QDateTime::fromString(QStringLiteral("2026-12-15T08:00:00.000Z"), Qt::ISODateWithMs)
               .addSecs(n);
  // Station and port go round with n: attempt 1 is station B on /dev/ttyUSB1, attempt 3 is station
  // A on /dev/ttyUSB0. Neighbouring attempts thus look like the work of three stations.
  r.station = QStringLiteral("ABC").at(n % 3);
  r.port = QStringLiteral("/dev/ttyUSB%1").arg(n % 3);
  // Padded to three digits: attempt 2 is SN-002 and attempt 4 is SN-004, the serial numbers that
  // the trigger and the constraint further down refuse.
  r.serial = QStringLiteral("SN-%1").arg(n, 3, 10, QLatin1Char('0'));
  r.deviceType = QStringLiteral("multiturn24");
  r.outputCode = QStringLiteral("binary");
  r.fullScale = 1048576;
  r.turns = 256;
  r.result = production::AttemptResult::Verified;
  r.seconds = 0.5;
  return r;
}

// Both ends are included, and a range whose end lies before its start is empty.
std::vector<Record> attempts(int from, int to) {
  std::vector<Record> rows;
  for (int n = from; n <= to; ++n) {
    rows.push_back(attempt(n));
  }
  return rows;
}

// Reads through a store of its own, past any journal, so it shows what has really reached the
// database. Opening also creates a missing records file, which one test relies on. A failure is
// recorded and gives an empty list.
std::vector<Record> listed(const RecordTarget &target) {
  QString error;
  auto store = RecordStore::open(target, error);
  EXPECT_TRUE(store) << error.toStdString();
  if (!store) {
    return {};
  }
  auto rows = store->list(std::nullopt, error);
  EXPECT_TRUE(rows) << error.toStdString();
  return rows.value_or(std::vector<Record>{});
}

// Texts an earlier run, or damage, left as rows of a journal file.
void leaveRawInJournal(const QString &path, const QStringList &rows) {
  // SQLite creates a missing file but not its folder. The ASSERTs in this helper leave only the
  // helper: the calling test goes on, with the failure recorded.
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
  const QString name = QStringLiteral("earlier-raw");
  {
    // The database and the query live in an inner block because Qt wants no object using a
    // connection when removeDatabase is called. The other helpers that open a connection do the
    // same.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    // The journal under test opens this table afterwards as its own, so the name and columns have
    // to be those it uses. In a new file seq starts at 1, which lets a test foretell the number of
    // each row.
    ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS ssi_journal (seq INTEGER "
                                      "PRIMARY KEY AUTOINCREMENT, row TEXT NOT NULL)")));
    for (const QString &row : rows) {
      q.prepare(QStringLiteral("INSERT INTO ssi_journal (row) VALUES (?)"));
      // Bound as a value, so damaged text such as "{torn" reaches the table exactly as given.
      q.addBindValue(row);
      ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    }
    db.close();
  }
  QSqlDatabase::removeDatabase(name);
}

// The one place that turns a record into journal text, so the good rows left among damaged ones
// look just like those of an earlier run.
QString rowText(const Record &r) {
  return QString::fromUtf8(QJsonDocument(production::recordToRow(r)).toJson(QJsonDocument::Compact));
}

// Rows an earlier run left in a journal file, written as the journal writes them.
void leaveInJournal(const QString &path, const std::vector<Record> &rows) {
  QStringList texts;
  for (const Record &r : rows) {
    texts << rowText(r);
  }
  leaveRawInJournal(path, texts);
}

// Runs statements on an SQLite records file as another program would.
void onFile(const QString &path, const QStringList &statements) {
  // A connection of its own, so the statements run beside whatever the journal has open on the
  // same file.
  const QString name = QStringLiteral("administrator");
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    for (const QString &sql : statements) {
      ASSERT_TRUE(q.exec(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
    }
    db.close();
  }
  QSqlDatabase::removeDatabase(name);
}

// Drives a journal from the test's loop and collects what it answers.
class JournalUser {
public:
  JournalUser(JournalSettings settings) : journal(std::move(settings), clock) {}

  // Opens and waits for the answer; the error, empty when open.
  QString open() {
    std::optional<QString> answer;
    journal.open([&answer](const QString &error) { answer = error; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, kDeadlineMs));
    return answer.value_or(QStringLiteral("no answer"));
  }

  void keep(const Record &r) {
    journal.keep(r, [this](const Kept &k) { kept.push_back(k); });
  }
  // Keeps and waits for the answer.
  Kept keepAndWait(const Record &r) {
    // The count is taken before keeping, so that an earlier answer is not mistaken for this one.
    // Answers are not matched to records, so no keep() may still be unanswered when this is
    // called.
    const auto before = kept.size();
    keep(r);
    EXPECT_TRUE(QTest::qWaitFor([&] { return kept.size() > before; }, kDeadlineMs));
    return kept.size() > before ? kept.back() : Kept{};
  }
  int settle() {
    // The manual clock stands still during this wait, so the deadline handed to the journal does
    // not run out here; only the real deadline of the wait does. Without an answer the result is
    // -1, which no count of waiting records can equal.
    std::optional<int> waiting;
    journal.settle(kDeadlineMs, [&waiting](int n) { waiting = n; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return waiting.has_value(); }, kDeadlineMs));
    return waiting.value_or(-1);
  }

  // Declared before the journal that is built with it: members are made in this order and
  // destroyed in reverse, so the clock outlives the journal.
  ManualClock clock;
  Journal journal;
  std::vector<Kept> kept;
};

// The retry is short because tests that mend a database wait in real time for the next try,
// without moving the clock. The prompt of 1000 ms is the "1 s" in an expected message. The
// journal's path is not set: SQLite tests use the one journalPathFor gives, PostgreSQL tests set
// their own.
JournalSettings settingsFor(const RecordTarget &target) {
  JournalSettings s;
  s.target = target;
  s.retryMs = 100;
  s.promptMs = 1000;
  return s;
}

TEST(JournalPaths, BesideAnSqliteFileAndInTheStateFolderForEachPostgresDatabase) {
  QTemporaryDir state;
  const QByteArray saved = qgetenv("XDG_STATE_HOME");
  // The state folder is taken from the environment when a path is asked for, so this has to come
  // before the first call of journalPathFor.
  qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
  QString error;
  // Only the path is computed here, so neither the file nor the servers named need to exist.
  const auto sqlite = production::parseRecordTarget(QStringLiteral("/srv/line/r.sqlite"), error);
  const auto a = production::parseRecordTarget(QStringLiteral("postgresql://ssi@db/line"), error);
  const auto b = production::parseRecordTarget(QStringLiteral("postgresql://ssi@db2/line"), error);
  const auto a2 = production::parseRecordTarget(
      QStringLiteral("postgresql://ssi@db/line?sslmode=require"), error);
  ASSERT_TRUE(sqlite && a && b && a2);
  EXPECT_EQ(production::journalPathFor(*sqlite), QLatin1String("/srv/line/r.sqlite.ssi-journal"));
  const QString pathA = production::journalPathFor(*a);
  EXPECT_TRUE(pathA.startsWith(state.path() + QStringLiteral("/ssi-programmer/journals/")))
      << pathA.toStdString();
  EXPECT_TRUE(pathA.endsWith(QLatin1String(".ssi-journal")));
  // Only the host differs, db against db2, and that must be enough for a journal of its own;
  // otherwise records for one server could be forwarded to the other.
  EXPECT_NE(production::journalPathFor(*b), pathA);
  EXPECT_EQ(production::journalPathFor(*a2), pathA); // the same database, whatever the options
  qputenv("XDG_STATE_HOME", saved);
}

TEST(JournalSqlite, AnEarlierRunsRowsGoFirstEachOnceThenNewOnesReachTheDatabaseAtOnce) {
  QTemporaryDir dir;
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("records.sqlite"));
  const JournalSettings settings = settingsFor(target);
  // The earlier run was stopped after attempt 1 reached the database but before the journal
  // heard of it.
  {
    QString error;
    auto store = RecordStore::open(target, error);
    ASSERT_TRUE(store) << error.toStdString();
    // Written straight to the database. Together with the rows left below, attempt 1 is in both
    // places and attempts 2 and 3 only in the journal.
    ASSERT_TRUE(store->append(attempt(1), error));
  }
  leaveInJournal(production::journalPathFor(target), attempts(1, 3));

  JournalUser user(settings);
  ASSERT_EQ(user.open(), QString());
  // All three rows count as forwarded, also attempt 1, which the database had already. A row that
  // is there must be cleared from the journal, not refused as a duplicate.
  ASSERT_TRUE(QTest::qWaitFor([&] { return user.journal.forwarded() == 3; }, kDeadlineMs));
  const Kept k = user.keepAndWait(attempt(4));
  EXPECT_EQ(k.where, Kept::Where::Database) << k.error.toStdString();
  EXPECT_EQ(user.settle(), 0);
  // Four records from five arrivals: attempt 1 came twice and is listed once.
  EXPECT_EQ(listed(target), attempts(1, 4));
}

// The stations' states in the records file, "station=state" in order of station.
QStringList statesIn(const QString &path) {
  QStringList out;
  const QString name = QStringLiteral("states-reader");
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    EXPECT_TRUE(db.open());
    QSqlQuery q(db);
    // A query that fails gives an empty list and no test failure, so the caller can poll this
    // until the states have arrived.
    if (q.exec(QStringLiteral("SELECT station, host, state FROM ssi_stations ORDER BY station"))) {
      while (q.next()) {
        // The host stands between the two, as in "A@bench-1=waiting_removal".
        out << q.value(0).toString() + QLatin1Char('@') + q.value(1).toString() +
                   QLatin1Char('=') + q.value(2).toString();
      }
    }
    db.close();
  }
  QSqlDatabase::removeDatabase(name);
  return out;
}

TEST(JournalSqlite, StationStatesGoBesideTheRecordsEachStationsLatestWinsAndTheLastGoesAtExit) {
  using W = production::StationState::What;
  QTemporaryDir dir;
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("records.sqlite"));
  const QDateTime t0(QDate(2026, 12, 15), QTime(8, 0), Qt::UTC);
  // s is the offset in seconds from t0 and fills both times, so a larger s is a later state.
  const auto state = [&](const char *station, W what, int s) {
    return production::StationState{QLatin1String(station), QStringLiteral("bench-1"),
                                     QStringLiteral("run-1"), what, t0.addSecs(s), t0.addSecs(s)};
  };
  {
    // The inner block ends the journal's life before the last states are read.
    JournalUser user(settingsFor(target));
    ASSERT_EQ(user.open(), QString());
    EXPECT_EQ(user.keepAndWait(attempt(1)).where, Kept::Where::Database);
    // A passes through three states while B has one. Exactly two rows are expected, so a later
    // state has to replace the earlier one of its station and leave the other station alone.
    for (const auto &st : {state("A", W::WaitingEncoder, 0), state("B", W::WaitingEncoder, 0),
                           state("A", W::Programming, 1), state("A", W::WaitingRemoval, 2)}) {
      user.journal.stationState(st);
    }
    // stationState gives no answer to wait for, so the file is read again and again until it shows
    // the expected states.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return statesIn(target.path) ==
                 QStringList{QStringLiteral("A@bench-1=waiting_removal"),
                             QStringLiteral("B@bench-1=waiting_encoder")};
        },
        kDeadlineMs))
        << statesIn(target.path).join(QLatin1Char(' ')).toStdString();
    // The run ends; the journal goes straight after.
    user.journal.stationState(state("A", W::Stopped, 3));
    // Nothing waits after this line: the journal is destroyed next, so the two stopped states must
    // be written on its way out. Lost there, the stations would still show their earlier states.
    user.journal.stationState(state("B", W::Stopped, 3));
  }
  EXPECT_EQ(statesIn(target.path), (QStringList{QStringLiteral("A@bench-1=stopped"),
                                                 QStringLiteral("B@bench-1=stopped")}));
  // States are no results: the records hold the one attempt, the journal nothing.
  EXPECT_EQ(listed(target), attempts(1, 1));
  EXPECT_EQ(production::recordsWaitingIn(production::journalPathFor(target))->waiting, 0);
}

TEST(JournalSqlite, ADatabaseLockedLongerThanThePromptLeavesTheResultInTheJournalUntilItIsFree) {
  QTemporaryDir dir;
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("records.sqlite"));
  JournalUser user(settingsFor(target));
  ASSERT_EQ(user.open(), QString());

  // Another program holds the records file: the forwarder waits on its lock, the loop never.
  const QString name = QStringLiteral("lock-holder");
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(target.path);
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    // The exclusive transaction keeps other connections from writing to the file until the COMMIT
    // below.
    ASSERT_TRUE(q.exec(QStringLiteral("BEGIN EXCLUSIVE")));
    // keep() without a wait, because keepAndWait does not move the clock and the prompt would
    // never come.
    user.keep(attempt(1));
    // Virtual time passes while the test's loop turns: the answer comes at the prompt.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          // Each turn adds 100 ms of virtual time, so the prompt of 1000 ms is reached on the
          // tenth turn, however long the turns really take.
          user.clock.advance(100);
          return !user.kept.empty();
        },
        kDeadlineMs));
    EXPECT_EQ(user.kept[0].where, Kept::Where::Journal);
    EXPECT_TRUE(user.kept[0].error.contains(QLatin1String("did not answer within 1 s")))
        << user.kept[0].error.toStdString();
    // Frees the file. The record is not kept again: the copy in the journal has to reach the
    // database by itself.
    ASSERT_TRUE(q.exec(QStringLiteral("COMMIT")));
    db.close();
  }
  QSqlDatabase::removeDatabase(name);
  ASSERT_TRUE(QTest::qWaitFor([&] { return user.journal.forwarded() == 1; }, kDeadlineMs));
  EXPECT_EQ(user.settle(), 0);
  EXPECT_EQ(listed(target), attempts(1, 1));
}

TEST(JournalSqlite, AJournalThatCannotBeWrittenKeepsNothingAndSaysSo) {
  RecordTarget target;
  target.path = QStringLiteral("/dev/null/records.sqlite"); // no folder can be made under a file
  JournalUser user(settingsFor(target));
  const QString error = user.open();
  // The error must speak of the journal, since the journal and the records file would both lie in
  // the folder that cannot be made.
  EXPECT_TRUE(error.contains(QLatin1String("journal"))) << error.toStdString();
  // A failed open must not leave the caller without an answer: keep() still calls back, and says
  // the record is nowhere.
  const Kept k = user.keepAndWait(attempt(1));
  EXPECT_EQ(k.where, Kept::Where::Nowhere);
  EXPECT_FALSE(k.error.isEmpty());
}

TEST(JournalSqlite, TwentyRunsStartingTogetherOnOneRecordsFileAllStart) {
  QTemporaryDir dir;
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("records.sqlite"));
  constexpr int kRuns = 20;
  // Held by pointer, so that a growing vector never moves a user away from the clock its journal
  // was built with.
  std::vector<std::unique_ptr<JournalUser>> users;
  // Sized in full before any callback can write into it. Each slot stays empty until its run has
  // answered, so the wait below can tell "no answer yet" from "opened without error".
  std::vector<std::optional<QString>> answers(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    users.push_back(std::make_unique<JournalUser>(settingsFor(target)));
  }
  for (int i = 0; i < kRuns; ++i) {
    // The opens are asked for in a loop of their own, after all users exist, so that they compete
    // for the same files as closely as possible.
    users[static_cast<std::size_t>(i)]->journal.open(
        [&answers, i](const QString &error) { answers[static_cast<std::size_t>(i)] = error; });
  }
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return std::all_of(answers.begin(), answers.end(), [](auto &a) { return a; }); },
      kDeadlineMs));
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(answers[static_cast<std::size_t>(i)].value_or(QString()), QString()) << i;
  }
}

// One way to spoil the records table while a journal is using it, with the statements that put it
// right again.
struct Damage {
  const char *what;
  QStringList damage;
  QStringList mend;
  const char *named; // what the refusal must name
};

TEST(JournalRefusal, ATableThatIsNotOursAnyMoreIsNamedAndItsRecordsWaitUntilItIsMended) {
  // A column added again goes to the end of the table, so the records must be written by column
  // name and not by position. The unique index is checked as well, because without it the same run
  // and attempt could be stored twice.
  const std::vector<Damage> cases{
      {"a dropped column",
       {QStringLiteral("ALTER TABLE ssi_records DROP COLUMN serial")},
       {QStringLiteral("ALTER TABLE ssi_records ADD COLUMN serial TEXT")},
       "lacks the column \"serial\""},
      {"a dropped unique index",
       {QStringLiteral("DROP INDEX ssi_records_run_attempt")},
       {QStringLiteral("CREATE UNIQUE INDEX ssi_records_run_attempt ON ssi_records (run, "
                       "attempt)")},
       "lacks the unique index on (run, attempt)"},
      {"a renamed table",
       {QStringLiteral("ALTER TABLE ssi_records RENAME TO old_records")},
       {QStringLiteral("ALTER TABLE old_records RENAME TO ssi_records")},
       "its table ssi_records is gone"},
  };
  for (const Damage &c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir dir;
    RecordTarget target;
    target.path = dir.filePath(QStringLiteral("records.sqlite"));
    JournalUser user(settingsFor(target));
    ASSERT_EQ(user.open(), QString());
    // Done after the open has succeeded, so a check made only on opening would not find it.
    onFile(target.path, c.damage);
    for (const Record &r : attempts(1, 3)) {
      // The clock does not move here, so this answer cannot be the prompt running out: the refusal
      // itself has to be reported, with its reason.
      const Kept k = user.keepAndWait(r);
      EXPECT_EQ(k.where, Kept::Where::Journal);
      EXPECT_EQ(k.why, Kept::Why::Refused) << k.error.toStdString();
      EXPECT_TRUE(k.error.contains(QLatin1String("refuses records"))) << k.error.toStdString();
      EXPECT_TRUE(k.error.contains(QLatin1String(c.named))) << k.error.toStdString();
      // This is Qt's wording for bound values that do not fit the statement, which would not tell
      // anyone what is wrong with the table.
      EXPECT_FALSE(k.error.contains(QLatin1String("Parameter count"))) << k.error.toStdString();
    }
    EXPECT_EQ(user.journal.setAside(), 0); // the rows are fine: the table is not
    onFile(target.path, c.mend);
    // Nothing is kept between the mending and this wait; the three waiting records must go by
    // themselves at a later try.
    ASSERT_TRUE(QTest::qWaitFor([&] { return user.journal.forwarded() == 3; }, kDeadlineMs));
    EXPECT_EQ(user.settle(), 0);
    EXPECT_EQ(listed(target), attempts(1, 3));
  }
}

TEST(JournalRows, RowsThatAreNoRecordAreSetAsideNamingWhyAndTheOthersGoOn) {
  QTemporaryDir dir;
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("records.sqlite"));
  const QString path = production::journalPathFor(target);
  QJsonArray wrongAttempt = production::recordToRow(attempt(3));
  // The indexes are positions in the row that recordToRow makes: 0 is the run, 1 the attempt, 2
  // the time and 14 the full scale. A change in the order of columns has to be followed here.
  wrongAttempt[1] = QStringLiteral("three");
  QJsonArray wrongTime = production::recordToRow(attempt(4));
  wrongTime[2] = 5;
  QJsonArray fractionalScale = production::recordToRow(attempt(5));
  // A number, but not a whole one, so a check of the JSON type alone would let it through.
  fractionalScale[14] = 0.5;
  QJsonArray noRun = production::recordToRow(attempt(6));
  noRun[0] = QJsonValue::Null;
  const auto text = [](const QJsonArray &a) {
    return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
  };
  // These become rows 1 to 8. Rows 1 and 8 are good and the six between them are not, so attempt 2
  // arrives only if the forwarder gets past all six.
  leaveRawInJournal(path, {rowText(attempt(1)), QStringLiteral("{torn"),
                           QStringLiteral("[1, 2]"), text(wrongAttempt), text(wrongTime),
                           text(fractionalScale), text(noRun), rowText(attempt(2))});
  {
    JournalUser user(settingsFor(target));
    ASSERT_EQ(user.open(), QString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return user.journal.forwarded() == 2; }, kDeadlineMs));
    EXPECT_EQ(user.journal.setAside(), 6);
  }
  EXPECT_EQ(listed(target), attempts(1, 2)); // nothing forwarded as junk

  QString error;
  // Read after the journal is gone, so the marks and reasons must be stored in the file. The two
  // forwarded rows have left it, which makes six entries.
  const auto entries = production::journalEntries(path, error);
  ASSERT_TRUE(entries) << error.toStdString();
  ASSERT_EQ(entries->size(), 6u);
  const std::vector<const char *> reasons{"not a list of values", "holds 2 values",
                                          "\"attempt\" holds \"three\"", "\"time\" holds 5",
                                          "\"full_scale\" holds 0.5", "names no run"};
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    const production::JournalEntry &e = (*entries)[i];
    EXPECT_TRUE(e.setAside) << i;
    EXPECT_FALSE(e.record) << i;
    // The first bad row is row 2, so entry 0 has number 2 and entry 5 has number 7. Rows keep
    // their numbers when row 1 leaves the journal.
    EXPECT_EQ(e.number, static_cast<qint64>(i + 2));
    EXPECT_TRUE(e.reason.contains(QLatin1String(reasons[i]))) << e.reason.toStdString();
    EXPECT_TRUE(e.reason.contains(QStringLiteral("row %1").arg(i + 2))) << e.reason.toStdString();
  }
}

TEST(JournalSqlite, TwoRunsOnOneRecordsFileEachCountOnlyItsOwnWaitingRecords) {
  QTemporaryDir dir;
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("records.sqlite"));
  JournalUser first(settingsFor(target));
  JournalUser second(settingsFor(target));
  ASSERT_EQ(first.open(), QString());
  ASSERT_EQ(second.open(), QString());
  // With the table away nothing can be forwarded, so the counts stay still while they are
  // compared.
  onFile(target.path, {QStringLiteral("ALTER TABLE ssi_records RENAME TO away")});
  // Copied rather than referenced here and below, since the second loop gives its records another
  // run. With that run the same attempt numbers are different records.
  for (Record r : attempts(1, 2)) {
    EXPECT_EQ(first.keepAndWait(r).where, Kept::Where::Journal);
  }
  for (Record r : attempts(1, 3)) {
    r.run = QStringLiteral("7b1f2c4e-9a0d-4e6b-8c3f-5d2a1e0f9b86");
    EXPECT_EQ(second.keepAndWait(r).where, Kept::Where::Journal);
  }
  // The journal file they share holds five records by now, yet each run answers with its own, 2
  // and 3.
  EXPECT_EQ(first.settle(), 2);
  EXPECT_EQ(second.settle(), 3);
}

TEST(JournalSqlite, AFileThatCannotGrowIsAnErrorNeverAFalseSuccess) {
  QTemporaryDir dir;
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("records.sqlite"));
  std::vector<Kept> kept;
  {
    JournalUser user(settingsFor(target));
    ASSERT_EQ(user.open(), QString());
    // Files of this process stop growing at 32 KiB, as on a full disk.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
    // the write fail with an error, as it would on a full disk.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered, so the process may raise it again without special rights.
    small.rlim_cur = 32 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // 200 is only an upper bound. The loop ends at the first record that is kept nowhere, and a
    // check below makes sure that there was one.
    for (const Record &r : attempts(1, 200)) {
      kept.push_back(user.keepAndWait(r));
      if (kept.back().where == Kept::Where::Nowhere) {
        break;
      }
    }
    // The limit holds for the whole process, so it is lifted before the checks and before the
    // journal settles, which needs to write again.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previous);
    ASSERT_EQ(kept.back().where, Kept::Where::Nowhere) << "the files never filled up";
    EXPECT_GT(kept.size(), 1u) << "not even one record was kept";
    EXPECT_TRUE(kept.back().error.contains(QLatin1String("cannot write the journal")))
        << kept.back().error.toStdString();
    // The refused record does not count as waiting, because the caller was told that it is not
    // kept.
    EXPECT_EQ(user.settle(), 0);
  }
  // Every record said kept is in the records, the last one aside.
  auto rows = listed(target);
  // Sorted by attempt, so that the order of the listing plays no part in the comparison.
  std::sort(rows.begin(), rows.end(), [](auto &a, auto &b) { return a.attempt < b.attempt; });
  // The last answer was the refusal: with 12 answers, attempts 1 to 11 must be there and attempt
  // 12 must not.
  EXPECT_EQ(rows, attempts(1, static_cast<int>(kept.size()) - 1));
}


// Listens but never sends a byte, so a client gets its TCP connection and then waits for a reply
// to its first message. This differs from a closed port, which would refuse at once.
class SilentServer {
public:
  // Without a port given the system picks a free one; target() asks for it when it builds the
  // address.
  SilentServer() { EXPECT_TRUE(server_.listen(QHostAddress::LocalHost)); }
  [[nodiscard]] RecordTarget target(int connectTimeout) const {
    QString error;
    auto t = production::parseRecordTarget(
        QStringLiteral("postgresql://ssi@127.0.0.1:%1/line?connect_timeout=%2")
            .arg(server_.serverPort())
            .arg(connectTimeout),
        error);
    EXPECT_TRUE(t) << error.toStdString();
    return t.value_or(RecordTarget{});
  }

private:
  QTcpServer server_;
};

TEST(JournalStall, ASilentServerIsGivenUpAtTheConnectTimeoutWithoutHoldingTheLoop) {
  QTemporaryDir dir;
  SilentServer silent;
  // libpq gives up after 2 seconds of real time, whatever the manual clock says.
  JournalSettings settings = settingsFor(silent.target(2));
  // Set by hand, because for a PostgreSQL target the default lies in the user's state folder,
  // which a test should not touch.
  settings.path = dir.filePath(QStringLiteral("line.ssi-journal"));
  settings.openTimeoutMs = 60000; // libpq's own time-out answers here
  JournalUser user(settings);
  std::optional<QString> answer;
  user.journal.open([&answer](const QString &error) { answer = error; });
  // The loop goes on meanwhile: a timer of the test still fires.
  bool ticked = false;
  QTimer::singleShot(100, [&ticked] { ticked = true; });
  // The 2 seconds of the connect time-out and 5 more for a slow machine. The manual clock is never
  // moved, so the journal's own open deadline cannot be what answers.
  ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 2000 + 5000));
  EXPECT_TRUE(ticked);
  EXPECT_TRUE(answer->contains(QLatin1String("cannot open the records at postgresql://"
                                             "ssi@127.0.0.1")))
      << answer->toStdString();
  // Our sentence comes with libpq's reason, so the reader can tell a silent server from one that
  // refused.
  EXPECT_TRUE(answer->contains(QLatin1String("timeout"))) << answer->toStdString();
}

TEST(JournalStall, OpenGivesUpAtItsOwnDeadlineAndTheJournalGoesAtOnceThoughTheForwarderIsStuck) {
  QTemporaryDir dir;
  SilentServer silent;
  JournalSettings settings = settingsFor(silent.target(3600));
  settings.path = dir.filePath(QStringLiteral("line.ssi-journal"));
  settings.openTimeoutMs = 10000;
  settings.exitWaitMs = 200;
  // Held by pointer, so that the moment of destruction can be chosen and timed.
  auto user = std::make_unique<JournalUser>(settings);
  std::optional<QString> answer;
  user->journal.open([&answer](const QString &error) { answer = error; });
  QTest::qWait(300); // the forwarder is now inside libpq's connect
  // No virtual time has passed yet, so an answer now would mean the connect had failed early and
  // the forwarder was not stuck at all.
  EXPECT_FALSE(answer);
  user->clock.advance(10000);
  // Checked without turning the loop: advancing the clock has to run the expired deadline by
  // itself.
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->contains(QLatin1String("no answer within 10 s"))) << answer->toStdString();
  // libpq would wait an hour: the journal must not.
  QElapsedTimer gone;
  gone.start();
  user.reset();
  // Far more than the 200 ms of exitWaitMs, to allow for a slow machine, and far less than the
  // hour of the connect time-out.
  EXPECT_LT(gone.elapsed(), 10000);
}

TEST(JournalStall, AStoppedRunHearsWithinItsDeadlineAndTheJournalGoesWithoutWaitingOnTheServer) {
  QTemporaryDir dir;
  SilentServer silent;
  JournalSettings settings = settingsFor(silent.target(3600));
  settings.path = dir.filePath(QStringLiteral("line.ssi-journal"));
  // Longer than the 1000 ms given to stopping() below, so the time of the answer shows which of
  // the two deadlines applied.
  settings.promptMs = 5000;
  auto user = std::make_unique<JournalUser>(settings);
  user->journal.open([](const QString &) {});
  QTest::qWait(100); // the forwarder is now inside libpq's connect
  // Kept while the open is still unanswered: the record has to be written to the journal without
  // the database.
  user->keep(attempt(1));
  user->journal.stopping(1000);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        user->clock.advance(100);
        return !user->kept.empty();
      },
      kDeadlineMs));
  // The steps are 100 ms, so the deadline of 1000 falls on the tenth; 1100 leaves room for one
  // step more and is still far from 5000.
  EXPECT_LE(user->clock.now(), 1100); // the stop's deadline, not the prompt's
  EXPECT_EQ(user->kept[0].where, Kept::Where::Journal);
  // The server has neither refused the record nor been found unreachable, so the reason is only
  // that there was no answer yet.
  EXPECT_EQ(user->kept[0].why, Kept::Why::NotYet);
  // Committed before it was told: it stays in the journal for the next run.
  user.reset();
  EXPECT_EQ(production::recordsWaitingIn(settings.path).value_or(production::JournalCount{}).waiting,
            1);
}

// A real PostgreSQL server, stopped and started again by the test.
class JournalPostgres : public ::testing::Test {
protected:
  void SetUp() override {
    // Without the server programs the tests are skipped rather than failed, and their bodies do
    // not run.
    if (!PostgresServer::installed()) {
      GTEST_SKIP() << "PostgreSQL 15 server binaries absent (Debian package postgresql)";
    }
    QString error;
    ASSERT_TRUE(server_.start(QStringLiteral("line"), error)) << error.toStdString();
    savedPassword_ = qgetenv("PGPASSWORD");
    // libpq takes the password from this variable. The old value is read first, so that TearDown
    // can put it back.
    qputenv("PGPASSWORD", PostgresServer::kPassword);
    ASSERT_TRUE(production::parseRecordTarget(server_.url(QStringLiteral("line")), error));
    target_ = *production::parseRecordTarget(server_.url(QStringLiteral("line")), error);
  }
  void TearDown() override {
    // A null array means that the variable was not set at all, which is not the same as set but
    // empty; it is removed again in that case.
    if (savedPassword_.isNull()) {
      qunsetenv("PGPASSWORD");
    } else {
      qputenv("PGPASSWORD", savedPassword_);
    }
  }

  PostgresServer server_;
  QTemporaryDir dir_;
  RecordTarget target_;
  QByteArray savedPassword_;
};

TEST_F(JournalPostgres, ResultsKeptWhileTheServerIsStoppedAreForwardedInOrderOnceEachWhenItIsBack) {
  JournalSettings settings = settingsFor(target_);
  // In the test's own folder, so rows left by another run cannot be counted here.
  settings.path = dir_.filePath(QStringLiteral("line.ssi-journal"));
  JournalUser user(settings);
  ASSERT_EQ(user.open(), QString());
  for (const Record &r : attempts(1, 5)) {
    const Kept k = user.keepAndWait(r);
    EXPECT_EQ(k.where, Kept::Where::Database) << k.error.toStdString();
  }

  server_.stop();
  // Three stations' results, handed over without waiting for each other.
  for (const Record &r : attempts(6, 20)) {
    user.keep(r);
  }
  // The five answers from before the stop are in this count, so fifteen more have to come.
  ASSERT_TRUE(QTest::qWaitFor([&] { return user.kept.size() == 20; }, kDeadlineMs));
  // Index 5 is the first answer after the stop.
  for (std::size_t i = 5; i < 20; ++i) {
    EXPECT_EQ(user.kept[i].where, Kept::Where::Journal) << i;
    EXPECT_FALSE(user.kept[i].error.isEmpty());
  }
  EXPECT_EQ(user.journal.forwarded(), 5);

  QString error;
  ASSERT_TRUE(server_.restart(error)) << error.toStdString();
  // forwarded() also counts the five that went straight through, so the fifteen waiting bring it
  // to 20.
  ASSERT_TRUE(QTest::qWaitFor([&] { return user.journal.forwarded() == 20; }, kDeadlineMs));
  const Kept k = user.keepAndWait(attempt(21));
  EXPECT_EQ(k.where, Kept::Where::Database) << k.error.toStdString();
  EXPECT_EQ(user.settle(), 0);
  EXPECT_EQ(listed(target_), attempts(1, 21));
  // Inserted in the order they were kept, not only listed by time.
  QVariant order;
  // The listing is ordered by time, which follows the attempts anyway and would hide a wrong order
  // of insertion. The id grows with each insert and shows it.
  ASSERT_TRUE(server_.exec(QStringLiteral("line"),
                           QStringLiteral("SELECT string_agg(attempt::text, ',' ORDER BY id) "
                                          "FROM ssi_records"),
                           error, &order))
      << error.toStdString();
  QStringList expected;
  for (int n = 1; n <= 21; ++n) {
    expected << QString::number(n);
  }
  EXPECT_EQ(order.toString(), expected.join(QLatin1Char(',')));
}

TEST_F(JournalPostgres, SettleSaysHowManyStillWaitWhileTheServerIsAway) {
  JournalSettings settings = settingsFor(target_);
  settings.path = dir_.filePath(QStringLiteral("line.ssi-journal"));
  {
    JournalUser user(settings);
    ASSERT_EQ(user.open(), QString());
    server_.stop();
    for (const Record &r : attempts(1, 3)) {
      EXPECT_EQ(user.keepAndWait(r).where, Kept::Where::Journal);
    }
    // The second encoder's record kept again with its label's result: still three encoders.
    Record labelled = attempt(2);
    labelled.label = QStringLiteral("printed");
    EXPECT_EQ(user.keepAndWait(labelled).where, Kept::Where::Journal);
    // Four rows wait, but two of them are the same run and attempt, so settle() counts three
    // records.
    EXPECT_EQ(user.settle(), 3);
  }
  // The next run finds them and forwards them first.
  QString error;
  ASSERT_TRUE(server_.restart(error)) << error.toStdString();
  JournalUser next(settings);
  ASSERT_EQ(next.open(), QString());
  // forwarded() counts rows, so both versions of attempt 2 are in the 4.
  ASSERT_TRUE(QTest::qWaitFor([&] { return next.journal.forwarded() == 4; }, kDeadlineMs));
  EXPECT_EQ(next.settle(), 0);
  std::vector<Record> expected = attempts(1, 3);
  // The earlier version was sent first and the later one has to update it. Taken as a duplicate to
  // be skipped, it would lose the label.
  expected[1].label = QStringLiteral("printed"); // the later row of the two
  EXPECT_EQ(listed(target_), expected);
}

TEST_F(JournalPostgres, ARefusingServerIsToldFromAnAbsentOneInOurWordsFirst) {
  JournalSettings settings = settingsFor(target_);
  settings.path = dir_.filePath(QStringLiteral("line.ssi-journal"));
  JournalUser user(settings);
  ASSERT_EQ(user.open(), QString());
  EXPECT_EQ(user.keepAndWait(attempt(1)).where, Kept::Where::Database);
  QString error;
  const auto onServer = [&](const char *sql) {
    ASSERT_TRUE(server_.exec(QStringLiteral("line"), QLatin1String(sql), error))
        << error.toStdString();
  };

  onServer("ALTER TABLE ssi_records DROP COLUMN serial");
  Kept k = user.keepAndWait(attempt(2));
  EXPECT_EQ(k.where, Kept::Where::Journal);
  EXPECT_EQ(k.why, Kept::Why::Refused) << k.error.toStdString();
  EXPECT_TRUE(k.error.contains(QLatin1String("lacks the column \"serial\""))) << k.error.toStdString();
  onServer("ALTER TABLE ssi_records ADD COLUMN serial TEXT");
  // One record from before the change and the one that was waiting.
  ASSERT_TRUE(QTest::qWaitFor([&] { return user.journal.forwarded() == 2; }, kDeadlineMs));

  // One row refused: set aside, the others go on.
  onServer("ALTER TABLE ssi_records ADD CONSTRAINT not_sn_004 CHECK (serial <> 'SN-004')");
  // The rows there already must satisfy the new constraint or the server would not add it. Attempt
  // 1 lost its serial number with the dropped column and now holds NULL, which a CHECK lets pass,
  // and attempt 2 has SN-002.
  EXPECT_EQ(user.keepAndWait(attempt(3)).where, Kept::Where::Database);
  k = user.keepAndWait(attempt(4));
  EXPECT_EQ(k.why, Kept::Why::SetAside) << k.error.toStdString();
  EXPECT_TRUE(k.error.contains(QLatin1String("refused the record of run"))) << k.error.toStdString();
  EXPECT_TRUE(k.error.contains(QLatin1String("attempt 4 (PostgreSQL said: ")))
      << k.error.toStdString();
  // Attempt 4 must not block the queue: the next record reaches the database while the refused one
  // stays aside.
  EXPECT_EQ(user.keepAndWait(attempt(5)).where, Kept::Where::Database);

  // The driver's words never come alone.
  RecordTarget missing = target_;
  // The server and the login stay good and only the database name is wrong, so the advice can be
  // exact. This has to come before the server is stopped below.
  missing.database = QStringLiteral("no_such_db");
  error.clear();
  EXPECT_FALSE(RecordStore::open(missing, error));
  EXPECT_TRUE(error.contains(QLatin1String("the server has no database no_such_db: create it")))
      << error.toStdString();
  // The advice has to stand before the server's own words in the message.
  EXPECT_LT(error.indexOf(QLatin1String("create it")),
            error.indexOf(QLatin1String("(PostgreSQL said: ")))
      << error.toStdString();

  server_.stop();
  k = user.keepAndWait(attempt(6));
  EXPECT_EQ(k.where, Kept::Where::Journal);
  EXPECT_EQ(k.why, Kept::Why::Unreachable) << k.error.toStdString();
  EXPECT_TRUE(k.error.contains(QLatin1String("not reachable"))) << k.error.toStdString();
  EXPECT_FALSE(k.error.startsWith(QLatin1String("QPSQL"))) << k.error.toStdString();
  EXPECT_EQ(user.settle(), 2); // the one set aside and the one waiting for the server
}

struct CliResult {
  // Stays -1 until a program has run, so an unused result does not look like success.
  int exitCode = -1;
  QString out;
  QString err;
};

// Runs the real program and blocks until it ends. Tests that used a journal on the same file let
// it go first, so the program is alone with the rows.
CliResult cli(const QStringList &args, const QProcessEnvironment &env) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(SSI_CLI_PATH), args);
  EXPECT_TRUE(p.waitForFinished(kDeadlineMs));
  return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
          QString::fromUtf8(p.readAllStandardError())};
}

int rowsInJournal(const QString &path) {
  const QString name = QStringLiteral("journal-count");
  // -1 means that the journal could not be read or has no table, which has to stay apart from a
  // journal with 0 rows.
  int rows = -1;
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    if (db.open()) {
      QSqlQuery q(db);
      if (q.exec(QStringLiteral("SELECT COUNT(*) FROM ssi_journal")) && q.next()) {
        rows = q.value(0).toInt();
      }
      db.close();
    }
  }
  QSqlDatabase::removeDatabase(name);
  return rows;
}

TEST(RecordsForward, MovesWhatAnEarlierRunLeftSaysHowManyAndListsEveryColumnAsJsonLines) {
  QTemporaryDir dir;
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("records.sqlite"));
  const auto env = QProcessEnvironment::systemEnvironment();
  const QStringList forward = {QStringLiteral("records"), QStringLiteral("--record"), target.path,
                               QStringLiteral("--forward")};

  CliResult r = cli(forward, env); // no journal: nothing waits, and nothing is made
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, QLatin1String("0 records forwarded, 0 records still waiting\n"));
  EXPECT_FALSE(QFile::exists(target.path));

  // Listing opens the store and so creates the file; the next step then differs from the first
  // only in the rows left in the journal.
  EXPECT_TRUE(listed(target).empty()); // the records file, empty
  leaveInJournal(production::journalPathFor(target), attempts(1, 3));
  r = cli({QStringLiteral("records"), QStringLiteral("--record"), target.path}, env);
  EXPECT_EQ(r.exitCode, 0);
  // A plain listing only reports the waiting records and leaves them where they are. The note goes
  // to the error output, so what a program reads from standard output holds nothing but records.
  EXPECT_TRUE(r.err.contains(QLatin1String("3 records more wait in the journal ") +
                             production::journalPathFor(target)))
      << r.err.toStdString();
  r = cli(forward, env);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, QLatin1String("3 records forwarded, 0 records still waiting\n"));
  EXPECT_EQ(rowsInJournal(production::journalPathFor(target)), 0);

  // The command's --json and the global one print the same lines.
  for (const QStringList &args : {QStringList{QStringLiteral("records"), QStringLiteral("--record"),
                                              target.path, QStringLiteral("--json")},
                                  QStringList{QStringLiteral("--json"), QStringLiteral("records"),
                                              QStringLiteral("--record"), target.path}}) {
    SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
    r = cli(args, env);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3);
    for (int i = 0; i < 3; ++i) {
      QJsonObject o = QJsonDocument::fromJson(lines[i].toUtf8()).object();
      // Taken out as well as checked, because recordToJson does not put the schema number in and
      // the comparison below covers the whole object.
      EXPECT_EQ(o.take(QStringLiteral("schema")), 1);
      EXPECT_EQ(o, production::recordToJson(attempt(i + 1)));
    }
  }
}

TEST(RecordsForward, ADatabaseOutOfReachExits3AndTheJournalKeepsItsRecords) {
  QTemporaryDir dir;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("XDG_STATE_HOME"), dir.filePath(QStringLiteral("state")));
  const QByteArray saved = qgetenv("XDG_STATE_HOME");
  // The path of the journal depends on the state folder. The test computes it in this process and
  // the program in its own, so both need the same value or the rows would be left where the
  // program does not look.
  qputenv("XDG_STATE_HOME", dir.filePath(QStringLiteral("state")).toLocal8Bit());
  // A socket folder with no server in it.
  const QString url = QStringLiteral("postgresql://ssi@%1/line")
                          .arg(QString::fromLatin1(QUrl::toPercentEncoding(dir.path())));
  QString error;
  // The folder stands where a host name would, with its slashes percent-encoded so that they do
  // not end the host part. libpq takes a host that begins with a slash for a folder of sockets,
  // and finds none there.
  const auto target = production::parseRecordTarget(url, error);
  ASSERT_TRUE(target) << error.toStdString();
  const QString journal = production::journalPathFor(*target);
  leaveInJournal(journal, attempts(1, 2));
  qputenv("XDG_STATE_HOME", saved);

  const CliResult r =
      cli({QStringLiteral("records"), QStringLiteral("--record"), url, QStringLiteral("--forward")},
          env);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_TRUE(r.err.contains(QLatin1String("cannot open the records at ") + url))
      << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(journal)) << r.err.toStdString();
  // Rows may leave the journal only once the database has them, so a failed forward must leave
  // both.
  EXPECT_EQ(rowsInJournal(journal), 2);
}

TEST(RecordsJournal, ARecordTheDatabaseRefusesIsSetAsideListedAndForwardedAgainOnceMended) {
  QTemporaryDir dir;
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("records.sqlite"));
  const QString path = production::journalPathFor(target);
  {
    JournalUser user(settingsFor(target));
    ASSERT_EQ(user.open(), QString());
    // The trigger aborts the insert of attempt 2 alone, so the table itself is in order and the
    // refusal concerns one row. Refusals of the whole table leave setAside() at 0 instead.
    onFile(target.path, {QStringLiteral("CREATE TRIGGER blocked BEFORE INSERT ON ssi_records WHEN "
                                        "NEW.serial = 'SN-002' BEGIN SELECT RAISE(ABORT, 'serial "
                                        "SN-002 is blocked'); END")});
    std::vector<Kept> kept;
    for (const Record &r : attempts(1, 3)) {
      kept.push_back(user.keepAndWait(r));
    }
    EXPECT_EQ(kept[0].where, Kept::Where::Database);
    EXPECT_EQ(kept[1].where, Kept::Where::Journal);
    EXPECT_EQ(kept[1].why, Kept::Why::SetAside);
    EXPECT_TRUE(kept[1].error.contains(QLatin1String("attempt 2"))) << kept[1].error.toStdString();
    EXPECT_TRUE(kept[1].error.contains(QLatin1String("SN-002 is blocked")))
        << kept[1].error.toStdString();
    // The record after the refused one still goes straight to the database.
    EXPECT_EQ(kept[2].where, Kept::Where::Database) << kept[2].error.toStdString();
    EXPECT_EQ(user.settle(), 1); // set aside is still waiting
  }
  const auto env = QProcessEnvironment::systemEnvironment();
  const QStringList journal{QStringLiteral("records"), QStringLiteral("--record"), target.path,
                            QStringLiteral("--journal")};
  CliResult r = cli({QStringLiteral("records"), QStringLiteral("--record"), target.path}, env);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.err.contains(QLatin1String("1 of them set aside"))) << r.err.toStdString();
  r = cli(journal, env);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  // Attempts 1 and 3 have been forwarded and are no longer in the journal, so one line remains.
  ASSERT_EQ(lines.size(), 1) << r.out.toStdString();
  EXPECT_TRUE(lines[0].contains(QLatin1String("attempt 2"))) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].contains(QLatin1String("set aside"))) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].contains(QLatin1String("SN-002 is blocked"))) << lines[0].toStdString();

  // Still refused: set aside again, and the exit says something waits.
  r = cli(journal + QStringList{QStringLiteral("--retry")}, env);
  EXPECT_EQ(r.exitCode, 3) << r.err.toStdString();
  EXPECT_EQ(r.out, QLatin1String("0 records forwarded, 1 record still waiting\n"));
  onFile(target.path, {QStringLiteral("DROP TRIGGER blocked")});
  r = cli(journal + QStringList{QStringLiteral("--retry")}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, QLatin1String("1 record forwarded, 0 records still waiting\n"));
  auto rows = listed(target);
  // Attempt 2 was inserted last, after attempt 3. Sorting leaves only the question whether all
  // three are there, once each.
  std::sort(rows.begin(), rows.end(), [](auto &a, auto &b) { return a.attempt < b.attempt; });
  EXPECT_EQ(rows, attempts(1, 3));
}

TEST(RecordsList, AColumnDroppedFromTheTableIsListedEmptyNeverAsItsName) {
  QTemporaryDir dir;
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("records.sqlite"));
  {
    QString error;
    auto store = RecordStore::open(target, error);
    ASSERT_TRUE(store) << error.toStdString();
    ASSERT_TRUE(store->append(attempt(1), error)) << error.toStdString();
  }
  // SQLite reads a quoted name that matches no column as a text value. A query that still asked
  // for "serial" could therefore return the word serial for each record instead of failing.
  onFile(target.path, {QStringLiteral("ALTER TABLE ssi_records DROP COLUMN serial")});
  const CliResult r = cli({QStringLiteral("records"), QStringLiteral("--record"), target.path,
                           QStringLiteral("--json")},
                          QProcessEnvironment::systemEnvironment());
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  // One record gives one line, so the whole output can be parsed as a single document.
  const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8()).object();
  EXPECT_EQ(o.value(QStringLiteral("station")).toString(), attempt(1).station);
  // A key that is absent would be undefined, not null, so this also checks that the column is
  // still listed.
  EXPECT_TRUE(o.value(QStringLiteral("serial")).isNull()) << r.out.toStdString();
  EXPECT_TRUE(r.err.contains(QLatin1String("lacks the column(s) serial"))) << r.err.toStdString();
}

} // namespace
} // namespace ssi::test
