// The line view's endpoints over real records: an SQLite file written by the records' own code,
// and a PostgreSQL server that notifies the view of each record and goes away.
#include "http_client.h"
#include "production/postgres_server.h"
#include "production/records.h"
#include "server/line_view.h"
#include "support/manual_clock.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QSqlDatabase>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace ssi::test {
namespace {

using production::AttemptResult;
using production::Record;
using production::RecordStore;
using production::RecordTarget;

// The fixed present of all tests. Expected minutes and days are counted from it: a record of 08:40
// is 230 minutes old. UTC keeps the day and the hours the same whatever the time zone of the
// machine.
const QDateTime kNow(QDate(2027, 1, 2), QTime(12, 30), Qt::UTC);
// Serves as a serial number that would run as script if a page took it for HTML. The endpoints
// must hand it back unchanged, as plain text.
constexpr const char *kHostile = "<img src=x onerror=alert(1)>";

Record record(const char *station, const char *serial, const char *hhmm, AttemptResult result,
              const char *detail = "") {
  // Goes on counting over all tests of the process, so records that share the one run below still
  // differ in their attempt. The actual numbers depend on which tests ran before; do not expect
  // particular ones.
  static int attempt = 0;
  Record r;
  r.run = QStringLiteral("6b1f0a56-3c1e-4f7e-9a55-000000000001");
  r.attempt = ++attempt;
  r.time = QDateTime(kNow.date(), QTime::fromString(QLatin1String(hhmm), QStringLiteral("HH:mm")),
                     Qt::UTC);
  r.station = QLatin1String(station);
  r.port = QStringLiteral("/dev/ttyUSB0");
  r.serial = QString::fromUtf8(serial);
  r.deviceType = QStringLiteral("multiturn24");
  r.outputCode = QStringLiteral("binary");
  r.fullScale = 1048576;
  r.turns = 256;
  // The two raw literals join into one JSON text. Its full_scale of 4096 differs from the 1048576
  // set above, so the history test can tell the configuration found from the one written.
  r.before = QStringLiteral(R"({"device":"multiturn24","output_code":"gray","full_scale":4096,)"
                            R"("turns":16,"programmed":false})");
  r.result = result;
  r.detail = QLatin1String(detail);
  r.seconds = 2.5;
  return r;
}

// The line's morning: station A works on, B went quiet at 08:40; S1 passed at its second
// attempt; one record of yesterday.
std::vector<Record> morning() {
  // Elements in braces are evaluated left to right, so the attempt numbers rise in the order
  // written here, and the failed attempt of S1 comes before its verified one.
  std::vector<Record> rows{
      record("B", "S3", "08:00", AttemptResult::Verified),
      record("B", "S4", "08:30", AttemptResult::WrongType, "singleturn found"),
      record("B", "=1+1", "08:40", AttemptResult::WrongType, "singleturn found"),
      record("A", "S1", "09:10", AttemptResult::VerifyFailed, "full_scale read 4096"),
      record("A", "S1", "09:20", AttemptResult::Verified),
      record("A", "S2", "10:05", AttemptResult::Verified),
      record("A", kHostile, "12:25", AttemptResult::Refused, "E3"),
  };
  Record yesterday = record("B", "S0", "23:00", AttemptResult::Verified);
  // Gives 2027-01-01 23:00: outside today's figures, but inside the range from 20:00 to midnight
  // that a test asks for. It is stored last though it is the oldest, so the order of storing is
  // not the order of time.
  yesterday.time = yesterday.time.addDays(-1);
  rows.push_back(yesterday);
  return rows;
}

// Stations as their runs said: A programming; B, silent by its records, stopped when its run
// ended; C still without a record; D not heard of since its heartbeat of 12:00; and an A of
// another computer heard of before this one.
std::vector<production::StationState> stationStates() {
  using W = production::StationState::What;
  const auto at = [](const char *hhmmss) {
    return QDateTime(kNow.date(), QTime::fromString(QLatin1String(hhmmss), QStringLiteral("HH:mm:ss")),
                     Qt::UTC);
  };
  const QString run = QStringLiteral("6b1f0a56-3c1e-4f7e-9a55-000000000001");
  // checkStationStates changes the entry at index 1, the A of bench-1, so keep the order. The two
  // times are since when the state holds and when the station was last heard. C, heard a minute
  // before kNow, keeps its state; D, heard 30 minutes before, counts as silent; B has been quiet
  // for longer, but stays stopped because it said so.
  return {
      {QStringLiteral("A"), QStringLiteral("old-bench"), run, W::Stopped, at("07:00:00"),
       at("07:00:00")},
      {QStringLiteral("A"), QStringLiteral("bench-1"), run, W::Programming, at("12:29:10"),
       at("12:29:30")},
      {QStringLiteral("B"), QStringLiteral("bench-2"), run, W::Stopped, at("08:45:00"),
       at("08:45:00")},
      {QStringLiteral("C"), QStringLiteral("bench-3"), run, W::WaitingRemoval, at("12:28:00"),
       at("12:29:00")},
      {QStringLiteral("D"), QStringLiteral("bench-4"), run, W::WaitingEncoder, at("11:00:00"),
       at("12:00:00")},
  };
}

// Opens a store of its own for each call, so the view can learn of the states only through the
// database. An ASSERT that fails here leaves only this helper, and the caller goes on.
void putStates(const RecordTarget &target, const std::vector<production::StationState> &states) {
  QString error;
  auto store = RecordStore::open(target, error);
  ASSERT_TRUE(store) << error.toStdString();
  ASSERT_TRUE(store->putStationStates(states, error)) << error.toStdString();
}

// The tiles say what each station said of itself; a new state reaches open pages at once and
// the next summary shows it.
void checkStationStates(const RecordTarget &target, quint16 port) {
  // The stream must have given its first status before anything is written, or the change could
  // come before the page is subscribed.
  EventReader page(port, "/api/events");
  ASSERT_TRUE(waitFor([&] { return page.got.contains("event: status"); }));
  // First as waiting: the row of a station is replaced, never added to.
  auto first = stationStates();
  first[1].what = production::StationState::What::WaitingEncoder;
  putStates(target, first);
  putStates(target, stationStates());
  ASSERT_TRUE(waitFor([&] { return page.got.contains("event: stations"); }));

  const QJsonArray tiles = get(port, "/api/summary").json()[QStringLiteral("stations")].toArray();
  // Keyed by station, so the checks below do not hang on the order of the tiles.
  std::map<QString, QJsonObject> by;
  for (const auto &t : tiles) {
    by[t.toObject()[QStringLiteral("station")].toString()] = t.toObject();
  }
  // Five states make four tiles: the two entries for A share one, which shows bench-1, heard at
  // 12:29:30, rather than old-bench, heard at 07:00. Fatal because by[...] below would quietly
  // insert an empty object for a station that is absent.
  ASSERT_EQ(by.size(), 4u);
  const auto state = [&](const char *s) { return by[QLatin1String(s)][QStringLiteral("state")]; };
  EXPECT_EQ(state("A"), QStringLiteral("programming"));
  EXPECT_EQ(by["A"][QStringLiteral("host")], QStringLiteral("bench-1"));
  EXPECT_EQ(by["A"][QStringLiteral("today")], 4); // its records still count
  EXPECT_EQ(state("B"), QStringLiteral("stopped"));
  EXPECT_EQ(state("C"), QStringLiteral("waiting_removal"));
  EXPECT_EQ(by["C"][QStringLiteral("today")], 0);
  // The key is left out altogether for a station without records, not sent empty.
  EXPECT_FALSE(by["C"].contains(QStringLiteral("last_result")));
  EXPECT_EQ(state("D"), QStringLiteral("silent"));
  // D last said it was waiting for an encoder, but that was heard at 12:00, and 12:30 less 12:00
  // gives the 30 minutes.
  EXPECT_EQ(by["D"][QStringLiteral("silent_minutes")], 30);

  // Forgets the earlier events, or the wait below would be satisfied at once by the "event:
  // stations" already read.
  page.got.clear();
  auto later = stationStates();
  later[1].what = production::StationState::What::WaitingRemoval;
  later[1].since = later[1].since.addSecs(25);
  // Only the row of A is written this time. The check after it takes the first tile, which relies
  // on A coming first.
  putStates(target, {later[1]});
  ASSERT_TRUE(waitFor([&] { return page.got.contains("event: stations"); }));
  const QJsonArray again = get(port, "/api/summary").json()[QStringLiteral("stations")].toArray();
  EXPECT_EQ(again[0].toObject()[QStringLiteral("state")], QStringLiteral("waiting_removal"));
}

class LineViewTest : public ::testing::Test {
protected:
  // Serves the records at target; the clock stands at kNow unless told otherwise.
  void serve(const RecordTarget &target, int pollMs = 0) {
    QString error;
    auto records = server::LineDatabase::open(target, error);
    ASSERT_TRUE(records) << error.toStdString();
    // An Access without a token is enough because the service listens on loopback only. Port 0
    // takes any free port, which port() tells.
    http_ = std::make_unique<server::HttpService>(server::Access());
    ASSERT_TRUE(http_->start({QHostAddress::LocalHost, 0}, error)) << error.toStdString();
    server::LineViewSettings settings;
    settings.now = [this] { return now_; };
    settings.pollMs = pollMs;
    view_ = std::make_unique<server::LineView>(std::move(records), *http_, settings);
  }
  // The store closes when this returns, so what the view shows of these rows it has read from the
  // database itself.
  void write(const RecordTarget &target, const std::vector<Record> &rows) {
    QString error;
    auto store = RecordStore::open(target, error);
    ASSERT_TRUE(store) << error.toStdString();
    for (const Record &r : rows) {
      ASSERT_TRUE(store->append(r, error)) << error.toStdString();
    }
  }
  [[nodiscard]] quint16 port() const { return http_->port(); }

  QDateTime now_ = kNow;
  std::unique_ptr<server::HttpService> http_;
  // Declared after http_ and so destroyed before it: the view was built with a reference to the
  // service.
  std::unique_ptr<server::LineView> view_;
};

class SqliteLineView : public LineViewTest {
protected:
  void SetUp() override {
    target_.path = dir_.filePath(QStringLiteral("records.sqlite"));
    // The records must be written before serve, since the writing side creates the file; opening a
    // path without one is refused, as the test of LineRecords::open shows.
    write(target_, morning());
    serve(target_);
  }
  QTemporaryDir dir_;
  RecordTarget target_;
};

TEST_F(SqliteLineView, SummarisesTheDay) {
  const HttpAnswer a = get(port(), "/api/summary");
  ASSERT_EQ(a.status, 200) << a.body.toStdString();
  const QJsonObject s = a.json();

  const QJsonArray tiles = s[QStringLiteral("stations")].toArray();
  ASSERT_EQ(tiles.size(), 2);
  const QJsonObject tileA = tiles[0].toObject();
  const QJsonObject tileB = tiles[1].toObject();
  EXPECT_EQ(tileA[QStringLiteral("station")], QStringLiteral("A"));
  // No station has told its state here, so the tile is judged by the records alone. The last one
  // of A is of 12:25, five minutes before kNow; the last of B is of 08:40, which makes it silent
  // for 230 minutes.
  EXPECT_EQ(tileA[QStringLiteral("state")], QStringLiteral("recording"));
  EXPECT_EQ(tileA[QStringLiteral("last_result")], QStringLiteral("refused"));
  EXPECT_EQ(tileA[QStringLiteral("last_serial")], QLatin1String(kHostile));
  // S1 twice, S2 and the hostile serial make four attempts, of which the second of S1 and the one
  // of S2 were verified.
  EXPECT_EQ(tileA[QStringLiteral("today")], 4);
  EXPECT_EQ(tileA[QStringLiteral("today_verified")], 2);
  EXPECT_EQ(tileB[QStringLiteral("state")], QStringLiteral("silent"));
  EXPECT_EQ(tileB[QStringLiteral("silent_minutes")], 230);
  EXPECT_EQ(tileB[QStringLiteral("today")], 3); // yesterday's record is not today's
  EXPECT_EQ(tileB[QStringLiteral("today_verified")], 1);

  // Six units today: S1 passed at its second attempt, S2 and S3 at their first.
  const QJsonObject yields = s[QStringLiteral("yields")].toObject();
  // Units are serials, not attempts: today's seven attempts are of six serials because S1 was
  // tried twice. S1 counts in final but not in first_pass.
  EXPECT_EQ(yields[QStringLiteral("units")], 6);
  EXPECT_EQ(yields[QStringLiteral("first_pass")], 2);
  EXPECT_EQ(yields[QStringLiteral("final")], 3);

  std::map<QString, std::pair<int, int>> hours;
  for (const auto &h : s[QStringLiteral("hourly")].toArray()) {
    const QJsonObject o = h.toObject();
    hours[o[QStringLiteral("hour")].toString()] = {o[QStringLiteral("attempts")].toInt(),
                                                   o[QStringLiteral("verified")].toInt()};
  }
  // Each hour is named by its start in UTC, with its attempts and the verified ones among them.
  // From 08:00 there are S3, S4 and =1+1, of which only S3 passed, hence 3 and 1. The hour from
  // 11:00 had no attempt and is absent rather than zero.
  const std::map<QString, std::pair<int, int>> expected{
      {QStringLiteral("2027-01-02T08:00:00.000Z"), {3, 1}},
      {QStringLiteral("2027-01-02T09:00:00.000Z"), {2, 1}},
      {QStringLiteral("2027-01-02T10:00:00.000Z"), {1, 1}},
      {QStringLiteral("2027-01-02T12:00:00.000Z"), {1, 0}},
  };
  EXPECT_EQ(hours, expected);

  const QJsonArray failures = s[QStringLiteral("failures")].toArray();
  // Wrong type twice, verify failed once and refused once, the most frequent first. The failed
  // attempt of S1 counts although the unit passed later. The two with a count of one tie, so their
  // order is not checked.
  ASSERT_EQ(failures.size(), 3);
  EXPECT_EQ(failures[0].toObject()[QStringLiteral("result")], QStringLiteral("wrong type"));
  EXPECT_EQ(failures[0].toObject()[QStringLiteral("count")], 2);
  EXPECT_EQ(failures[1].toObject()[QStringLiteral("count")], 1);

  const QJsonArray latest = s[QStringLiteral("latest")].toArray();
  // Today's seven attempts, newest first: the one of 12:25 leads and the one of 08:00 ends the
  // list.
  ASSERT_EQ(latest.size(), 7);
  EXPECT_EQ(latest[0].toObject()[QStringLiteral("serial")], QLatin1String(kHostile));
  EXPECT_EQ(latest[6].toObject()[QStringLiteral("serial")], QStringLiteral("S3"));
}

TEST_F(SqliteLineView, ChosenRangeAndStrangeQueries) {
  // Yesterday evening alone: one unit, passed at once.
  const HttpAnswer evening =
      get(port(), "/api/summary?from=2027-01-01T20:00Z&to=2027-01-02T00:00:00%2B00:00");
  // The range takes in S0 of 23:00. In the query above, %2B stands for the plus of the zone
  // offset, since a bare plus in a query can be read as a space.
  ASSERT_EQ(evening.status, 200) << evening.body.toStdString();
  const QJsonObject y = evening.json()[QStringLiteral("yields")].toObject();
  EXPECT_EQ(y[QStringLiteral("units")], 1);
  EXPECT_EQ(y[QStringLiteral("first_pass")], 1);
  // What no date is, or no SQL should ever see, is refused or taken as text.
  for (const QByteArray &target :
       {QByteArray("/api/summary?from=yesterday"), QByteArray("/api/summary?to=2027-13-45"),
        QByteArray("/api/summary?from=%27%3B%20DROP%20TABLE%20ssi_records%3B--"),
        QByteArray("/api/history"), QByteArray("/api/history?serial=") + QByteArray(201, 'x')}) {
    // Besides what is no date, such as a month 13, this covers a history without a serial and one
    // with a serial of 201 characters.
    EXPECT_EQ(get(port(), target).status, 400) << target.toStdString();
  }
  // Decodes to ' OR '1'='1, which would make a condition true for every row if it were pasted into
  // the SQL. No attempts in the answer means that it was compared as a serial like any other.
  const HttpAnswer injected = get(port(), "/api/history?serial=%27%20OR%20%271%27%3D%271");
  ASSERT_EQ(injected.status, 200);
  EXPECT_TRUE(injected.json()[QStringLiteral("attempts")].toArray().isEmpty());
  // Today's seven records are still there after the DROP TABLE text above.
  EXPECT_EQ(get(port(), "/api/summary").json()[QStringLiteral("latest")].toArray().size(), 7);
}

TEST_F(SqliteLineView, HistoryOfAUnitWithItsConfigurations) {
  const HttpAnswer a = get(port(), "/api/history?serial=S1");
  ASSERT_EQ(a.status, 200);
  const QJsonArray attempts = a.json()[QStringLiteral("attempts")].toArray();
  ASSERT_EQ(attempts.size(), 2);
  // Oldest first, unlike the latest list of the summary: 09:10 failed, 09:20 verified.
  EXPECT_EQ(attempts[0].toObject()[QStringLiteral("result")], QStringLiteral("verify failed"));
  EXPECT_EQ(attempts[1].toObject()[QStringLiteral("result")], QStringLiteral("verified"));
  // The stored text of the earlier configuration arrives as a JSON object, not as a quoted string,
  // and keeps its 4096 beside the 1048576 of the attempt.
  EXPECT_EQ(attempts[1].toObject()[QStringLiteral("before")].toObject()[QStringLiteral("full_scale")],
            4096);
  EXPECT_EQ(attempts[1].toObject()[QStringLiteral("full_scale")], 1048576);
  // The hostile serial is data: found as it was read.
  const HttpAnswer hostile =
      get(port(), "/api/history?serial=" + QUrl::toPercentEncoding(QLatin1String(kHostile)));
  ASSERT_EQ(hostile.json()[QStringLiteral("attempts")].toArray().size(), 1);
}

TEST_F(SqliteLineView, ExportsWhatIsShownAsSafeCsv) {
  const HttpAnswer day = get(port(), "/api/export.csv");
  ASSERT_EQ(day.status, 200);
  EXPECT_TRUE(day.header("Content-Type").startsWith("text/csv"));
  // Trimming drops the newline at the end, which would otherwise make the split give one more,
  // empty line.
  const QList<QByteArray> lines = day.body.trimmed().split('\n');
  ASSERT_EQ(lines.size(), 8); // the header and today's seven, oldest first
  EXPECT_TRUE(lines[0].startsWith("run,attempt,time,station"));
  EXPECT_NE(lines[1].indexOf(",S3,"), -1);
  EXPECT_NE(day.body.indexOf(",'=1+1,"), -1); // no spreadsheet runs it
  const HttpAnswer unit = get(port(), "/api/export.csv?serial=S1");
  // The header and the two attempts of S1.
  EXPECT_EQ(unit.body.trimmed().split('\n').size(), 3);
}

TEST_F(SqliteLineView, NewRecordsReachOpenPagesWithoutRewritingTheFile) {
  // Taken before the first question is asked. If the file cannot be opened the result is empty,
  // which no SHA-256 equals, so the comparison below fails instead of passing by accident.
  const QByteArray before = [&] {
    QFile f(target_.path);
    return f.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256)
                                       : QByteArray();
  }();
  (void)get(port(), "/api/summary");
  (void)get(port(), "/api/history?serial=S1");
  (void)get(port(), "/api/export.csv");
  QFile f(target_.path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256), before);

  EventReader page(port(), "/api/events");
  EventReader other(port(), "/api/events");
  // Both pages must be subscribed before the record is written, so that one change is seen to
  // reach each of them.
  ASSERT_TRUE(waitFor([&] { return page.got.contains("event: status") && other.got.contains("event: status"); }));
  EXPECT_TRUE(page.got.contains(R"("reachable":true)"));
  write(target_, {record("A", "S9", "12:29", AttemptResult::Verified)});
  // The file's change is noticed (the poll behind it would be within a second as well).
  EXPECT_TRUE(waitFor([&] { return page.got.contains("S9") && other.got.contains("S9"); }));
  EXPECT_TRUE(page.got.contains("event: records"));
  // Figures asked afterwards include it: the cache went with the record.
  EXPECT_EQ(get(port(), "/api/summary").json()[QStringLiteral("latest")].toArray().size(), 8);
}

TEST_F(SqliteLineView, StationStatesOnTheTilesSeenAsTheFileChanges) {
  checkStationStates(target_, port());
}

TEST_F(SqliteLineView, ServesThePageWithItsOwnScriptsOnly) {
  const HttpAnswer page = get(port(), "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.indexOf("<script src=\"line.js\""), -1);
  // No inline script may be in the page: the policy checked below lets only scripts from the
  // server itself run, so one would be blocked by the browser.
  EXPECT_EQ(page.body.indexOf("<script>"), -1);
  EXPECT_EQ(page.body.indexOf("http"), -1); // nothing fetched from elsewhere
  EXPECT_NE(page.header("Content-Security-Policy").indexOf("script-src 'self'"), -1);
  EXPECT_EQ(get(port(), "/line.js").status, 200);
  EXPECT_EQ(get(port(), "/line.css").status, 200);
}

TEST(LineRecordsOpen, NeverMakesAFileWhereThereWasNone) {
  QTemporaryDir dir;
  RecordTarget target;
  target.path = dir.filePath(QStringLiteral("none.sqlite"));
  QString error;
  // SQLite by itself creates a missing file when it opens one for writing. Here the open must
  // fail, say so, and leave nothing behind.
  EXPECT_FALSE(server::LineRecords::open(target, error));
  EXPECT_NE(error.indexOf(QStringLiteral("no records")), -1) << error.toStdString();
  EXPECT_FALSE(QFile::exists(target.path));
}

class PostgresLineView : public LineViewTest {
protected:
  // Does not call serve, as each test picks its own poll interval. A skip or a failed ASSERT here
  // keeps the test body from running, but TearDown still runs.
  void SetUp() override {
    if (!PostgresServer::installed()) {
      GTEST_SKIP() << "PostgreSQL 15 server binaries absent (Debian package postgresql)";
    }
    QString error;
    ASSERT_TRUE(server_.start(QStringLiteral("line"), error)) << error.toStdString();
    // libpq reads the password from this variable, so it must be set before write opens the first
    // connection. It holds for the whole process, which is why TearDown removes it.
    qputenv("PGPASSWORD", PostgresServer::kPassword);
    const auto target = production::parseRecordTarget(server_.url(QStringLiteral("line")), error);
    ASSERT_TRUE(target) << error.toStdString();
    target_ = *target;
    write(target_, morning());
  }
  void TearDown() override { qunsetenv("PGPASSWORD"); }
  PostgresServer server_;
  RecordTarget target_;
};

TEST_F(PostgresLineView, SameFiguresAndNotifiedRecords) {
  // No poll within the test: only the forwarder's notification can bring the record.
  serve(target_, 600000);
  // The same rows as in the SQLite tests, so the same figures must come out of the other database.
  const QJsonObject s = get(port(), "/api/summary").json();
  const QJsonObject yields = s[QStringLiteral("yields")].toObject();
  EXPECT_EQ(yields[QStringLiteral("units")], 6);
  EXPECT_EQ(yields[QStringLiteral("first_pass")], 2);
  EXPECT_EQ(yields[QStringLiteral("final")], 3);
  EXPECT_EQ(s[QStringLiteral("hourly")].toArray().size(), 4);
  const QJsonArray tiles = s[QStringLiteral("stations")].toArray();
  ASSERT_EQ(tiles.size(), 2);
  EXPECT_EQ(tiles[1].toObject()[QStringLiteral("silent_minutes")], 230);

  EventReader page(port(), "/api/events");
  ASSERT_TRUE(waitFor([&] { return page.got.contains("event: status"); }));
  write(target_, {record("A", "S9", "12:29", AttemptResult::Verified)});
  EXPECT_TRUE(waitFor([&] { return page.got.contains("S9"); }));
}

TEST_F(PostgresLineView, StationStatesOnTheTilesNotifiedAsTheyChange) {
  serve(target_, 600000); // only the notification can tell the page
  checkStationStates(target_, port());
}

TEST_F(PostgresLineView, ALostDatabaseIsSaidAndFoundAgain) {
  serve(target_, 300);
  EventReader page(port(), "/api/events");
  ASSERT_TRUE(waitFor([&] { return page.got.contains("event: status"); }));
  server_.stop();
  EXPECT_TRUE(waitFor([&] { return page.got.contains(R"("reachable":false)"); }));
  const HttpAnswer down = get(port(), "/api/summary");
  EXPECT_EQ(down.status, 503);
  // The moment comes from the view's clock, which stands at kNow, so it can be compared exactly.
  EXPECT_EQ(down.json()[QStringLiteral("unreachable_since")].toString(), QStringLiteral("2027-01-02T12:30:00.000Z"));
  QString error;
  ASSERT_TRUE(server_.restart(error)) << error.toStdString();
  // The stream keeps all it has received, including the "reachable":true of the first status. Only
  // one that stands after the last false proves that the database was found again. The wait is 15
  // seconds instead of the usual 5, to leave time for reconnecting.
  EXPECT_TRUE(waitFor([&] { return page.got.contains(R"("reachable":true})") &&
                               page.got.lastIndexOf(R"("reachable":true})") >
                                   page.got.lastIndexOf(R"("reachable":false)"); },
                      15000));
  EXPECT_EQ(get(port(), "/api/summary").status, 200);
  // New records come again.
  write(target_, {record("B", "S10", "12:29", AttemptResult::Verified)});
  EXPECT_TRUE(waitFor([&] { return page.got.contains("S10"); }));
}

// A PostgreSQL host that takes the connection and never says a word (packets dropped on the
// way): the page and the event streams are served on, and figures are refused in time.
TEST(SilentDatabase, TheViewServesOnWhileAQuestionIsStuck) {
  // Only the Qt driver is needed here, not a PostgreSQL server: the listening socket below takes
  // its place.
  if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
    GTEST_SKIP() << "the Qt SQL driver QPSQL is not installed";
  }
  QTcpServer silent; // listens, and never reads or writes what it accepts
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  QString error;
  const auto target = production::parseRecordTarget(
      QStringLiteral("postgresql://ssi@127.0.0.1:%1/line?connect_timeout=5")
          .arg(silent.serverPort()),
      error);
  ASSERT_TRUE(target) << error.toStdString();
  // Opened with false, unlike in serve, and must succeed although nothing has answered from the
  // other end.
  auto records = server::LineDatabase::open(*target, error, false);
  ASSERT_TRUE(records) << error.toStdString();
  server::HttpService http{server::Access()};
  ASSERT_TRUE(http.start({QHostAddress::LocalHost, 0}, error)) << error.toStdString();
  // Drives the view's own timers, so its deadline passes only when the test advances this clock.
  // The connect_timeout of 5 seconds runs in real time all the same. Declared before the view,
  // which is given a pointer to it, and so outlives it.
  ManualClock clock;
  server::LineViewSettings settings;
  settings.now = [] { return kNow; };
  settings.pollMs = 600000;
  settings.timers = &clock;
  server::LineView view(std::move(records), http, settings);

  // Two pages ask for the same figures while the first question, the connection itself, hangs:
  // they wait on one question, each with its own deadline.
  EventReader figures(http.port(), "/api/summary");
  EventReader more(http.port(), "/api/summary");
  EventReader page(http.port(), "/api/events");
  // The status arrives while the first question hangs, so the wait for the database does not hold
  // up the event loop that serves the pages.
  ASSERT_TRUE(waitFor([&] { return page.got.contains("event: status"); }));
  const HttpAnswer index = get(http.port(), "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(get(http.port(), "/line.js").status, 200);
  // Still without an answer, however long the steps above took, because the clock has not moved.
  EXPECT_TRUE(figures.got.isEmpty());
  EXPECT_FALSE(page.got.contains(R"("reachable":false)")) << "the stuck question ended early";

  clock.advance(settings.answerMs);
  // An answer counts once its head has ended and the first brace of the JSON body is there.
  const auto answered = [](const EventReader &r) { return r.got.contains("\r\n\r\n{"); };
  ASSERT_TRUE(waitFor([&] { return answered(figures) && answered(more); }));
  for (const QByteArray &got : {figures.got, more.got}) {
    EXPECT_TRUE(got.startsWith("HTTP/1.1 503")) << got.toStdString();
    EXPECT_TRUE(got.contains(R"({"error":"records database does not answer")"))
        << got.toStdString();
  }
  // Nothing more queues behind the stuck question meanwhile: told at once.
  const HttpAnswer unit = get(http.port(), "/api/history?serial=S1");
  EXPECT_EQ(unit.status, 503);
  EXPECT_EQ(unit.json()[QStringLiteral("error")],
            QStringLiteral("records database does not answer"));
  EXPECT_FALSE(page.got.contains(R"("reachable":false)")) << "the stuck question ended early";

  // When the connection gives up, it is a lost database as any other.
  ASSERT_TRUE(waitFor([&] { return page.got.contains(R"("reachable":false)"); }, 20000));
  const HttpAnswer down = get(http.port(), "/api/history?serial=S1");
  EXPECT_EQ(down.status, 503);
  // The text has changed from "does not answer" to "not reachable": the connection attempt has now
  // failed, where before it was only pending. The 20 seconds above leave ample room for the
  // connect_timeout of 5.
  EXPECT_EQ(down.json()[QStringLiteral("error")], QStringLiteral("records database not reachable"));
}

} // namespace
} // namespace ssi::test
