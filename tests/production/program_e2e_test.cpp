// ssi-cli program and records end to end: the program as a process on simulators that swap their
// encoders, as a line of cables would see them.
#include "postgres_server.h"
#include "support/cli_run.h"
#include "support/sim_process.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unistd.h>

namespace ssi::test {
namespace {

const QByteArray kFile =
    R"({"device": "multiturn24", "output_code": "binary", "full_scale": 1048576, "turns": 256})";

// Encoders that need aligning, each on its cable for 3 s (time enough also on a loaded machine
// under sanitizers), swapped for fresh ones with a gap long enough to be noticed with a 400 ms
// time-out (the pause and two silent polls).
QStringList swappingSim() {
  return {QStringLiteral("--unprogrammed"),
          QStringLiteral("--align-ms"),
          QStringLiteral("300"),
          QStringLiteral("--swap-every-ms"),
          QStringLiteral("3000"),
          QStringLiteral("--swap-gap-ms"),
          QStringLiteral("1500"),
          QStringLiteral("-v")};
}

class ProgramCommand : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(kFile);
  }
  QString file() const { return dir_.filePath(QStringLiteral("encoder.json")); }
  QString db() const { return dir_.filePath(QStringLiteral("records.sqlite")); }

  // ssi-cli records --json: one object a row, keyed by the column names.
  std::vector<QJsonObject> recordRows() {
    QProcess p;
    p.start(QStringLiteral(SSI_CLI_PATH), {QStringLiteral("records"), QStringLiteral("--record"),
                                           db(), QStringLiteral("--json")});
    EXPECT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    std::vector<QJsonObject> rows;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
      if (!line.isEmpty()) {
        rows.push_back(QJsonDocument::fromJson(line).object());
      }
    }
    return rows;
  }

  QTemporaryDir dir_;
};

TEST_F(ProgramCommand, ThreeStationsOnSwappingSimulatorsWithCountAndSerialNumbersFromAPipe) {
  std::vector<std::unique_ptr<SimProcess>> sims;
  QStringList args = {QStringLiteral("--timeout"),
                      QStringLiteral("400"),
                      QStringLiteral("program"),
                      file(),
                      QStringLiteral("--count"),
                      QStringLiteral("6"),
                      QStringLiteral("--ask-serial"),
                      QStringLiteral("--record"),
                      db()};
  for (int i = 0; i < 3; ++i) {
    sims.push_back(std::make_unique<SimProcess>(swappingSim()));
    ASSERT_TRUE(sims.back()->started());
    args << QStringLiteral("--port") << sims.back()->device();
  }
  QProcess cli;
  cli.start(QStringLiteral(SSI_CLI_PATH), args);
  ASSERT_TRUE(cli.waitForStarted());
  for (int i = 1; i <= 9; ++i) {
    cli.write(QStringLiteral("SN-%1\n").arg(i, 2, 10, QLatin1Char('0')).toUtf8());
  }
  cli.closeWriteChannel();
  ASSERT_TRUE(cli.waitForFinished(120000)) << cli.readAllStandardError().toStdString();
  const QString out = QString::fromUtf8(cli.readAllStandardOutput());
  const QString err = QString::fromUtf8(cli.readAllStandardError());
  ASSERT_EQ(cli.exitCode(), 0) << out.toStdString() << err.toStdString();

  int lines = 0;
  std::set<QString> printedSerials;
  for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    if (!line.startsWith(QLatin1String("station "))) {
      continue;
    }
    ++lines;
    const auto m =
        QRegularExpression(
            QStringLiteral(
                R"(^station ([ABC]), encoder (\d) \(serial (SN-\d\d)\): programmed and verified in \d+\.\d\d s$)"))
            .match(line);
    EXPECT_TRUE(m.hasMatch()) << line.toStdString();
    printedSerials.insert(m.captured(3));
  }
  EXPECT_EQ(lines, 6);
  EXPECT_EQ(printedSerials.size(), 6u); // every encoder had a serial number of its own
  EXPECT_TRUE(
      out.contains(QLatin1String("summary: 6 encoders: 6 programmed, 0 refused, 0 failed")));
  for (const char *station : {"A", "B", "C"}) {
    EXPECT_TRUE(err.contains(QStringLiteral("station %1: serial number of the next encoder?")
                                 .arg(QLatin1String(station))));
  }

  const auto rows = recordRows();
  ASSERT_EQ(rows.size(), 6u);
  std::set<QString> recordedSerials;
  std::map<QString, std::vector<QDateTime>> timesByStation;
  for (const QJsonObject &r : rows) {
    EXPECT_EQ(r[QLatin1String("result")].toString(), QLatin1String("verified"));
    EXPECT_EQ(r[QLatin1String("device")].toString(), QLatin1String("multiturn24"));
    recordedSerials.insert(r[QLatin1String("serial")].toString());
    timesByStation[r[QLatin1String("station")].toString()].push_back(
        QDateTime::fromString(r[QLatin1String("time")].toString(), Qt::ISODateWithMs));
  }
  EXPECT_EQ(recordedSerials, printedSerials);
  // Each encoder stays on its cable for 3 s: two rows of one station closer than that would be
  // one encoder programmed twice.
  for (const auto &[station, times] : timesByStation) {
    for (std::size_t i = 1; i < times.size(); ++i) {
      EXPECT_GE(times[i - 1].msecsTo(times[i]), 3000) << station.toStdString();
    }
  }
  // The simulators saw one alignment per encoder.
  QTest::qWait(300); // their logs reach us through the event loop
  int aligns = 0;
  for (const auto &sim : sims) {
    aligns +=
        static_cast<int>(sim->log().count(QRegularExpression(QStringLiteral(R"(in\s+61 0d 0a)"))));
  }
  EXPECT_EQ(aligns, 6);
}

// Starts program on one swapping simulator and returns once it printed `lines` station lines.
QStringList startAndWaitForLines(QProcess &cli, const SimProcess &sim, const QString &file,
                                 const QString &db, int lines) {
  cli.start(QStringLiteral(SSI_CLI_PATH),
            {QStringLiteral("--timeout"), QStringLiteral("400"), QStringLiteral("program"), file,
             QStringLiteral("--port"), sim.device(), QStringLiteral("--record"), db});
  QStringList printed;
  QByteArray buffer;
  while (printed.size() < lines && cli.waitForReadyRead(20000)) {
    buffer += cli.readAllStandardOutput();
    while (buffer.contains('\n')) {
      const auto nl = buffer.indexOf('\n');
      const QString line = QString::fromUtf8(buffer.left(nl));
      buffer.remove(0, nl + 1);
      if (line.startsWith(QLatin1String("station "))) {
        printed << line;
      }
    }
  }
  return printed;
}

TEST_F(ProgramCommand, KilledBetweenEncodersItLosesNoRecordItPrinted) {
  SimProcess sim(swappingSim());
  ASSERT_TRUE(sim.started());
  QProcess cli;
  const QStringList printed = startAndWaitForLines(cli, sim, file(), db(), 2);
  ASSERT_EQ(printed.size(), 2) << cli.readAllStandardError().toStdString();
  ::kill(static_cast<pid_t>(cli.processId()), SIGKILL); // no chance to tidy up
  ASSERT_TRUE(cli.waitForFinished(10000));

  const auto rows = recordRows();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0][QLatin1String("result")].toString(), QLatin1String("verified"));
  EXPECT_EQ(rows[1][QLatin1String("result")].toString(), QLatin1String("verified"));
}

TEST_F(ProgramCommand, CtrlCEndsTheRunWithItsSummary) {
  SimProcess sim(swappingSim());
  ASSERT_TRUE(sim.started());
  QProcess cli;
  ASSERT_EQ(startAndWaitForLines(cli, sim, file(), db(), 1).size(), 1);
  ::kill(static_cast<pid_t>(cli.processId()), SIGINT);
  ASSERT_TRUE(cli.waitForFinished(10000));
  EXPECT_EQ(cli.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(cli.exitCode(), 0);
  const QString out = QString::fromUtf8(cli.readAllStandardOutput());
  EXPECT_TRUE(
      out.startsWith(QLatin1String("summary: 1 encoder: 1 programmed, 0 refused, 0 failed\n")))
      << out.toStdString();
}

TEST_F(ProgramCommand, JsonGivesAnEventALineForEveryStepAndTheSummary) {
  SimProcess sim(swappingSim());
  ASSERT_TRUE(sim.started());
  QProcess cli;
  cli.start(QStringLiteral(SSI_CLI_PATH),
            {QStringLiteral("--timeout"), QStringLiteral("400"), QStringLiteral("program"), file(),
             QStringLiteral("--port"), sim.device(), QStringLiteral("--station"),
             QStringLiteral("bench 3"), QStringLiteral("--count"), QStringLiteral("2"),
             QStringLiteral("--json"), QStringLiteral("--record"), db()});
  ASSERT_TRUE(cli.waitForFinished(30000));
  const QString err = QString::fromUtf8(cli.readAllStandardError());
  const QByteArray out = cli.readAllStandardOutput();
  EXPECT_EQ(cli.exitCode(), 0) << err.toStdString() << out.toStdString();
  std::map<int, QStringList> byAttempt;
  QJsonObject summary;
  for (const QByteArray &line : out.split('\n')) {
    if (line.isEmpty()) {
      continue;
    }
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    ASSERT_FALSE(o.isEmpty()) << line.toStdString();
    EXPECT_TRUE(QDateTime::fromString(o.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs)
                    .isValid());
    const QString event = o.value(QStringLiteral("event")).toString();
    if (event == QLatin1String("summary")) {
      summary = o;
      continue;
    }
    EXPECT_EQ(o.value(QStringLiteral("station")).toString(), QLatin1String("bench 3"));
    byAttempt[o.value(QStringLiteral("attempt")).toInt()] << event;
  }
  const QStringList programmed = {QStringLiteral("found"), QStringLiteral("aligning"),
                                  QStringLiteral("written"), QStringLiteral("verified"),
                                  QStringLiteral("recorded")};
  const QStringList firstOne =
      programmed + QStringList{QStringLiteral("waiting_removal"), QStringLiteral("removed")};
  EXPECT_EQ(byAttempt[1], firstOne);
  EXPECT_EQ(byAttempt[2], programmed);
  EXPECT_EQ(summary.value(QStringLiteral("encoders")).toInt(), 2);
  EXPECT_EQ(summary.value(QStringLiteral("programmed")).toInt(), 2);
  EXPECT_EQ(summary.value(QStringLiteral("waiting")).toInt(-1), 0);
  // The operator is told each wait in words as well.
  EXPECT_TRUE(err.contains(QLatin1String("station bench 3: turn the shaft to align")));
  EXPECT_TRUE(err.contains(QLatin1String("station bench 3: remove the encoder")));
}

TEST_F(ProgramCommand, SerialNumbersAreWholeLinesOrRefusedAndAClosedInputIsNoSuccess) {
  SimProcess sim({QStringLiteral("--type"), QStringLiteral("singleturn")});
  ASSERT_TRUE(sim.started());
  const QString singleturn = dir_.filePath(QStringLiteral("st.json"));
  {
    QFile f(singleturn);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"device": "singleturn", "output_code": "binary", "full_scale": 1024})");
  }
  const auto program = [&](const QByteArray &input) {
    QProcess cli;
    cli.start(QStringLiteral(SSI_CLI_PATH),
              {QStringLiteral("program"), singleturn, QStringLiteral("--port"), sim.device(),
               QStringLiteral("--count"), QStringLiteral("1"), QStringLiteral("--ask-serial"),
               QStringLiteral("--record"), db()});
    cli.write(input);
    cli.closeWriteChannel();
    return finished(cli);
  };
  // A line far longer than one read of the input, then the real one.
  const CliRun r = program(QByteArray(3000, '7') + "\n SN-1 \r\n");
  EXPECT_EQ(r.code, 0) << show(r);
  EXPECT_TRUE(r.out.startsWith(QLatin1String("station A, encoder 1 (serial SN-1): programmed")))
      << show(r);
  EXPECT_EQ(r.err.count(QLatin1String("serial number refused: it is longer than 100 "
                                      "characters; scan it again")),
            1)
      << show(r);

  const CliRun none = program({});
  EXPECT_EQ(none.code, 1) << show(none);
  EXPECT_TRUE(none.err.contains(
      QLatin1String("standard input is closed: there are no serial numbers to program")))
      << show(none);
}

// A barcode scanner on a pseudo-terminal: the test writes to its master what the program reads
// from its device.
class PtyScanner {
public:
  PtyScanner() : master_(::posix_openpt(O_RDWR | O_NOCTTY)) {
    // Not inherited by the program: its own copy would keep the scanner plugged in.
    if (master_ >= 0 && ::fcntl(master_, F_SETFD, FD_CLOEXEC) == 0 && ::grantpt(master_) == 0 &&
        ::unlockpt(master_) == 0) {
      device_ = QString::fromLocal8Bit(::ptsname(master_));
    }
  }
  ~PtyScanner() { unplug(); }
  PtyScanner(const PtyScanner &) = delete;
  PtyScanner &operator=(const PtyScanner &) = delete;
  [[nodiscard]] const QString &device() const { return device_; }
  bool scan(const QByteArray &bytes) const {
    return ::write(master_, bytes.constData(), static_cast<std::size_t>(bytes.size())) ==
           bytes.size();
  }
  void unplug() {
    if (master_ >= 0) {
      ::close(master_);
      master_ = -1;
    }
  }

private:
  int master_;
  QString device_;
};

// Reads the program's standard error until it holds `text`.
bool waitForError(QProcess &cli, QByteArray &err, const QByteArray &text) {
  while (!err.contains(text)) {
    if (!cli.waitForReadyRead(20000)) {
      return false;
    }
    err += cli.readAllStandardError();
  }
  return true;
}

TEST_F(ProgramCommand, AStationWithAScannerReadsItAndTheOthersStandardInput) {
  SimProcess simA({QStringLiteral("--type"), QStringLiteral("singleturn")});
  SimProcess simB({QStringLiteral("--type"), QStringLiteral("singleturn")});
  ASSERT_TRUE(simA.started() && simB.started());
  const QString singleturn = dir_.filePath(QStringLiteral("st.json"));
  {
    QFile f(singleturn);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"device": "singleturn", "output_code": "binary", "full_scale": 1024})");
  }
  PtyScanner scanner;
  ASSERT_FALSE(scanner.device().isEmpty());
  QProcess cli;
  cli.setReadChannel(QProcess::StandardError);
  cli.start(QStringLiteral(SSI_CLI_PATH),
            {QStringLiteral("program"), singleturn, QStringLiteral("--port"), simA.device(),
             QStringLiteral("--port"), simB.device(), QStringLiteral("--scanner"),
             QStringLiteral("A=") + scanner.device(), QStringLiteral("--ask-serial"),
             QStringLiteral("--count"), QStringLiteral("2"), QStringLiteral("--record"), db()});
  ASSERT_TRUE(cli.waitForStarted());
  // Standard input first: a station that read it would take this one.
  cli.write("SN-STDIN-1\n");
  QByteArray err;
  ASSERT_TRUE(waitForError(cli, err, "station A: serial number of the next encoder?"))
      << err.data();
  ASSERT_TRUE(scanner.scan("SN-PTY-1\r\n"));
  ASSERT_TRUE(cli.waitForFinished(60000));
  const QString out = QString::fromUtf8(cli.readAllStandardOutput());
  err += cli.readAllStandardError();
  ASSERT_EQ(cli.exitCode(), 0) << out.toStdString() << err.toStdString();
  std::map<QString, QString> serialOf;
  for (const QJsonObject &r : recordRows()) {
    serialOf[r[QLatin1String("station")].toString()] = r[QLatin1String("serial")].toString();
  }
  EXPECT_EQ(serialOf,
            (std::map<QString, QString>{{QStringLiteral("A"), QStringLiteral("SN-PTY-1")},
                                        {QStringLiteral("B"), QStringLiteral("SN-STDIN-1")}}));

  // A scanner lost while its station waits: said, and that station takes no more encoders.
  PtyScanner lost;
  QProcess again;
  again.setReadChannel(QProcess::StandardError);
  again.start(QStringLiteral(SSI_CLI_PATH),
              {QStringLiteral("program"), singleturn, QStringLiteral("--port"), simA.device(),
               QStringLiteral("--scanner"), QStringLiteral("A=") + lost.device(),
               QStringLiteral("--record"), db()});
  QByteArray againErr;
  ASSERT_TRUE(waitForError(again, againErr, "station A: serial number of the next encoder?"))
      << againErr.data();
  lost.unplug();
  ASSERT_TRUE(again.waitForFinished(60000)) << againErr.data();
  againErr += again.readAllStandardError();
  EXPECT_EQ(again.exitCode(), 1) << againErr.data();
  EXPECT_TRUE(againErr.contains("station A: scanner " + lost.device().toUtf8() + " lost"))
      << againErr.data();
  EXPECT_TRUE(
      againErr.contains("station A: its scanner is closed: there are no serial numbers to program"))
      << againErr.data();
}

TEST_F(ProgramCommand, ADeviceNamedTwiceIsOneStation) {
  SimProcess sim({QStringLiteral("--type"), QStringLiteral("multiturn24")});
  ASSERT_TRUE(sim.started());
  const QString link = dir_.filePath(QStringLiteral("cable"));
  ASSERT_TRUE(QFile::link(sim.device(), link));
  const CliRun r = runProgram(QStringLiteral(SSI_CLI_PATH),
                              {QStringLiteral("program"), file(), QStringLiteral("--port"), link,
                               QStringLiteral("--port"), sim.device(), QStringLiteral("--count"),
                               QStringLiteral("1"), QStringLiteral("--record"), db()});
  EXPECT_EQ(r.code, 0) << show(r);
  EXPECT_TRUE(r.err.contains(
      QStringLiteral("%1 is the same device as %2: one station").arg(sim.device(), link)))
      << show(r);
  EXPECT_TRUE(r.err.contains(QLatin1String("on 1 station(s)"))) << show(r);
  EXPECT_FALSE(r.out.contains(QLatin1String("station B"))) << show(r);
}

TEST_F(ProgramCommand, NothingIsSentWhenTheRecordsOrTheFileCannotBeUsed) {
  SimProcess sim({QStringLiteral("-v")});
  ASSERT_TRUE(sim.started());
  struct Case {
    const char *what;
    QStringList args;
    int code;
    const char *message;
  };
  const QString badFile = dir_.filePath(QStringLiteral("bad.json"));
  {
    QFile f(badFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"device": "singleturn", "output_code": "gray", "full_scale": 1000})");
  }
  const std::vector<Case> cases = {
      {"records unreachable",
       {file(), QStringLiteral("--record"), dir_.filePath(QStringLiteral("no/such/dir/r.sqlite"))},
       3,
       "cannot open the journal"}, // the journal beside the records file is opened first
      {"password on the command line",
       {file(), QStringLiteral("--record"),
        QStringLiteral("postgresql://op:secret@localhost/line")},
       2,
       "PGPASSWORD"},
      {"refused file", {badFile}, 2, "full_scale"},
      {"a port that cannot be opened",
       {file(), QStringLiteral("--port"), dir_.filePath(QStringLiteral("no-such-tty")),
        QStringLiteral("--record"), db()},
       3,
       "no-such-tty"},
      {"no file", {}, 2, "parameter file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    QProcess cli;
    cli.start(QStringLiteral(SSI_CLI_PATH),
              QStringList{QStringLiteral("program"), QStringLiteral("--port"), sim.device()} +
                  c.args);
    ASSERT_TRUE(cli.waitForFinished(10000));
    const QString err = QString::fromUtf8(cli.readAllStandardError());
    EXPECT_EQ(cli.exitCode(), c.code) << err.toStdString();
    EXPECT_TRUE(err.contains(QLatin1String(c.message))) << err.toStdString();
    EXPECT_FALSE(err.contains(QLatin1String("secret")));
    EXPECT_FALSE(QFile::exists(db())); // a run that cannot start leaves no records behind
  }
  QTest::qWait(300);
  EXPECT_FALSE(sim.log().contains(QLatin1String(" in "))) << sim.log().toStdString();
  // The log does show requests when there are some.
  QProcess identify;
  identify.start(QStringLiteral(SSI_CLI_PATH),
                 {QStringLiteral("--port"), sim.device(), QStringLiteral("identify")});
  ASSERT_TRUE(identify.waitForFinished(10000));
  QTest::qWait(300);
  EXPECT_TRUE(sim.log().contains(QLatin1String(" in "))) << sim.log().toStdString();
}

// A file that names its part: a draft is refused before any port opens, a released one goes on
// every record with the file's hash, each encoder getting an allocated serial number.
TEST_F(ProgramCommand, ADraftIsRefusedAndAReleasedFileNamesItsPartOnEveryRecord) {
  SimProcess sim({QStringLiteral("-v")});
  ASSERT_TRUE(sim.started());
  const QByteArray part = R"(, "part": "EN-58 M/24", "revision": 4, "released": )";
  const auto withPart = [&](const char *released) {
    QFile f(file());
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(kFile.chopped(1) + part + released + "}");
  };
  withPart("false");
  QProcess draft;
  draft.start(QStringLiteral(SSI_CLI_PATH),
              {QStringLiteral("program"), file(), QStringLiteral("--port"), sim.device(),
               QStringLiteral("--record"), db()});
  ASSERT_TRUE(draft.waitForFinished(10000));
  const QString err = QString::fromUtf8(draft.readAllStandardError());
  EXPECT_EQ(draft.exitCode(), 2) << err.toStdString();
  EXPECT_TRUE(err.contains(QLatin1String("is a draft"))) << err.toStdString();
  EXPECT_TRUE(err.contains(QLatin1String("--allow-draft"))) << err.toStdString();
  EXPECT_FALSE(QFile::exists(db()));
  QTest::qWait(300);
  EXPECT_FALSE(sim.log().contains(QLatin1String(" in "))) << sim.log().toStdString();

  for (const char *released : {"true", "false"}) {
    SCOPED_TRACE(released);
    withPart(released);
    QProcess cli;
    QStringList args{QStringLiteral("program"), file(), QStringLiteral("--port"), sim.device(),
                     QStringLiteral("--count"), QStringLiteral("1"), QStringLiteral("--record"),
                     db(), QStringLiteral("--serial-from"), QStringLiteral("EN-2027-000099")};
    if (QByteArray(released) == "false") {
      args << QStringLiteral("--allow-draft");
    }
    cli.start(QStringLiteral(SSI_CLI_PATH), args);
    ASSERT_TRUE(cli.waitForFinished(60000));
    EXPECT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
  }
  QFile f(file());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QString sha = QString::fromLatin1(QCryptographicHash::hash(f.readAll(),
                                                                   QCryptographicHash::Sha256)
                                              .toHex());
  const auto rows = recordRows();
  ASSERT_EQ(rows.size(), 2u);
  QStringList serials;
  for (const QJsonObject &r : rows) {
    EXPECT_EQ(r.value(QLatin1String("result")).toString(), QLatin1String("verified"));
    EXPECT_EQ(r.value(QLatin1String("part")).toString(), QLatin1String("EN-58 M/24"));
    EXPECT_EQ(r.value(QLatin1String("revision")).toInt(), 4);
    EXPECT_EQ(r.value(QLatin1String("serial_source")).toString(), QLatin1String("allocated"));
    serials << r.value(QLatin1String("serial")).toString();
  }
  EXPECT_EQ(rows[1].value(QLatin1String("file_sha256")).toString(), sha);
  // The second run starts after the first one's number, keeping the width.
  EXPECT_EQ(serials, (QStringList{QStringLiteral("EN-2027-000099"),
                                  QStringLiteral("EN-2027-000100")}));
}

// A line of three stations whose records go to a real PostgreSQL server that the test stops,
// freezes and brings back in the middle of the run.
class ProgramOnPostgres : public ProgramCommand {
protected:
  void SetUp() override {
    ProgramCommand::SetUp();
    if (!PostgresServer::installed()) {
      GTEST_SKIP() << "PostgreSQL 15 server binaries absent (Debian package postgresql)";
    }
    QString error;
    ASSERT_TRUE(server_.start(QStringLiteral("line"), error)) << error.toStdString();
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert(QStringLiteral("PGPASSWORD"), QString::fromLatin1(PostgresServer::kPassword));
    // The journal of a PostgreSQL target lives in the state folder: the test's own.
    env_.insert(QStringLiteral("XDG_STATE_HOME"), dir_.filePath(QStringLiteral("state")));
  }

  QString url() const { return server_.url(QStringLiteral("line")); }

  // The run's attempts in the database, in order, one entry a row.
  QStringList attemptsInDatabase(const QString &run) {
    QString error;
    QVariant listed;
    EXPECT_TRUE(
        server_.exec(QStringLiteral("line"),
                     QStringLiteral("SELECT string_agg(attempt::text, ',' ORDER BY attempt) "
                                    "FROM ssi_records WHERE run = '%1'")
                         .arg(run),
                     error, &listed))
        << error.toStdString();
    return listed.toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
  }

  PostgresServer server_;
  QProcessEnvironment env_;
};

// ssi-cli program --json on three unprogrammed simulators, followed event by event. Once a
// station's result is recorded its simulator swaps in a fresh encoder at once (no gap): the
// station tells it by its programmed flag, so the run goes as fast as the stations do.
class Line {
public:
  Line(const QStringList &programArgs, const QProcessEnvironment &env) {
    QStringList args =
        QStringList{QStringLiteral("--timeout"), QStringLiteral("400"), QStringLiteral("program")} +
        programArgs + QStringList{QStringLiteral("--json")};
    for (int i = 0; i < 3; ++i) {
      sims_.push_back(std::make_unique<SimProcess>(QStringList{
          QStringLiteral("--unprogrammed"), QStringLiteral("--align-ms"), QStringLiteral("50")}));
      if (!sims_.back()->started()) {
        return;
      }
      args << QStringLiteral("--port") << sims_.back()->device();
    }
    cli.setProcessEnvironment(env);
    cli.start(QStringLiteral(SSI_CLI_PATH), args);
  }
  ~Line() {
    if (cli.state() != QProcess::NotRunning) {
      cli.kill();
      cli.waitForFinished(10000);
    }
  }
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;

  // Follows the events until `until` holds for one of them; false when the run ended first or
  // nothing came for a long while.
  bool follow(const std::function<bool(const QJsonObject &)> &until) {
    QElapsedTimer idle;
    idle.start();
    for (;;) {
      while (cli.canReadLine()) {
        const QJsonObject event = QJsonDocument::fromJson(cli.readLine()).object();
        events.push_back(event);
        idle.restart();
        const QString kind = event.value(QLatin1String("event")).toString();
        if (kind == QLatin1String("recorded")) {
          recorded.push_back(event);
          const auto station = event.value(QLatin1String("station")).toString();
          sims_.at(static_cast<std::size_t>(station.at(0).unicode() - u'A'))->swapEncoder();
        } else if (kind == QLatin1String("summary")) {
          summary = event;
        }
        if (until(event)) {
          return true;
        }
      }
      if (cli.state() == QProcess::NotRunning || idle.elapsed() > 30000) {
        return false;
      }
      cli.waitForReadyRead(1000);
    }
  }
  // Follows until n more results are recorded with kept = `where`.
  bool recordedMore(int n, const char *where) {
    int seen = 0;
    return follow([&](const QJsonObject &e) {
      return e.value(QLatin1String("event")).toString() == QLatin1String("recorded") &&
             e.value(QLatin1String("kept")).toString() == QLatin1String(where) && ++seen == n;
    });
  }
  // Follows to the end of the run.
  bool finish() {
    follow([](const QJsonObject &) { return false; });
    return (cli.state() == QProcess::NotRunning || cli.waitForFinished(30000)) &&
           cli.exitStatus() == QProcess::NormalExit;
  }
  [[nodiscard]] bool started() const { return sims_.size() == 3 && sims_.back()->started(); }
  [[nodiscard]] QString run() const {
    return events.empty() ? QString() : events.front().value(QLatin1String("run")).toString();
  }
  [[nodiscard]] std::set<int> recordedAttempts() const {
    std::set<int> attempts;
    for (const QJsonObject &e : recorded) {
      attempts.insert(e.value(QLatin1String("attempt")).toInt());
    }
    return attempts;
  }
  // The stations whose results were recorded from the `from`th recorded event on.
  [[nodiscard]] std::set<QString> stationsRecordedSince(std::size_t from) const {
    std::set<QString> stations;
    for (auto i = from; i < recorded.size(); ++i) {
      stations.insert(recorded[i].value(QLatin1String("station")).toString());
    }
    return stations;
  }
  [[nodiscard]] std::string errors() { return cli.readAllStandardError().toStdString(); }

  QProcess cli;
  std::vector<QJsonObject> events;
  std::vector<QJsonObject> recorded;
  QJsonObject summary;

private:
  std::vector<std::unique_ptr<SimProcess>> sims_;
};

std::string dump(const std::vector<QJsonObject> &events) {
  std::string text;
  for (const QJsonObject &e : events) {
    text += QJsonDocument(e).toJson(QJsonDocument::Compact).toStdString() + "\n";
  }
  return text;
}

QStringList numbers(int from, int to) {
  QStringList list;
  for (int n = from; n <= to; ++n) {
    list << QString::number(n);
  }
  return list;
}

TEST_F(ProgramOnPostgres, AServerStoppedAndRestartedMidRunGetsEveryAttemptOnceAndTheLineGoesOn) {
  constexpr int kCount = 21;
  Line line({file(), QStringLiteral("--count"), QString::number(kCount), QStringLiteral("--record"),
             url()},
            env_);
  ASSERT_TRUE(line.started());
  ASSERT_TRUE(line.recordedMore(6, "database")) << line.errors();

  server_.stop();
  const auto beforeAway = line.recorded.size();
  // The stations go on: results wait in the journal, each line says so.
  ASSERT_TRUE(line.recordedMore(4, "journal")) << line.errors();
  EXPECT_GE(line.stationsRecordedSince(beforeAway).size(), 2u);
  QString error;
  ASSERT_TRUE(server_.restart(error)) << error.toStdString();

  ASSERT_TRUE(line.finish());
  const std::string err = line.errors();
  EXPECT_EQ(line.cli.exitCode(), 0) << err;
  EXPECT_EQ(line.summary.value(QLatin1String("encoders")).toInt(), kCount) << err;
  EXPECT_EQ(line.summary.value(QLatin1String("programmed")).toInt(), kCount);
  EXPECT_EQ(line.summary.value(QLatin1String("waiting")).toInt(-1), 0);
  ASSERT_EQ(line.recorded.size(), static_cast<std::size_t>(kCount));
  for (const QJsonObject &e : line.recorded) {
    EXPECT_EQ(e.value(QLatin1String("result")).toString(), QLatin1String("verified"));
    EXPECT_EQ(e.value(QLatin1String("run")).toString(), line.run());
  }
  // Every attempt of the run exactly once: no gap, no duplicate.
  EXPECT_EQ(attemptsInDatabase(line.run()), numbers(1, kCount));
}

TEST_F(ProgramOnPostgres, AFrozenServerHoldsNoStationCtrlCEndsTheRunAndForwardLaterSendsEachOnce) {
  Line line({file(), QStringLiteral("--record"), url()}, env_);
  ASSERT_TRUE(line.started());
  ASSERT_TRUE(line.recordedMore(3, "database")) << line.errors();

  QString error;
  ASSERT_TRUE(server_.freeze(error)) << error.toStdString();
  const auto beforeFreeze = line.recorded.size();
  // Results go on being recorded, each kept locally once the database does not answer.
  ASSERT_TRUE(line.recordedMore(4, "journal")) << line.errors();
  EXPECT_GE(line.stationsRecordedSince(beforeFreeze).size(), 2u);
  QElapsedTimer stopping;
  stopping.start();
  ::kill(static_cast<pid_t>(line.cli.processId()), SIGINT);
  ASSERT_TRUE(line.finish());
  // A few seconds: the write under way, a brief last wait for the results, the journal let go of
  // its stuck forwarder. The wait of a run that reached its count (10 s) would be far longer.
  EXPECT_LT(stopping.elapsed(), 8000);
  const std::string err = line.errors();
  // Results still wait for the database: not every result reached it.
  EXPECT_EQ(line.cli.exitCode(), 1) << err;
  const int waiting = line.summary.value(QLatin1String("waiting")).toInt(-1);
  EXPECT_GE(waiting, 4) << err;
  server_.thaw();

  QProcess forward;
  forward.setProcessEnvironment(env_);
  forward.start(
      QStringLiteral(SSI_CLI_PATH),
      {QStringLiteral("records"), QStringLiteral("--record"), url(), QStringLiteral("--forward")});
  ASSERT_TRUE(forward.waitForFinished(30000));
  EXPECT_EQ(forward.exitCode(), 0) << forward.readAllStandardError().toStdString();
  EXPECT_EQ(QString::fromUtf8(forward.readAllStandardOutput()),
            QStringLiteral("%1 records forwarded, 0 records still waiting\n").arg(waiting));

  // Each recorded attempt is in the database once; those stopped before writing are in neither.
  const std::set<int> recorded = line.recordedAttempts();
  ASSERT_EQ(recorded.size(), line.recorded.size());
  QStringList expected;
  for (const int n : recorded) {
    expected << QString::number(n);
  }
  EXPECT_EQ(attemptsInDatabase(line.run()), expected);
}

// Two runs at once on one database, each with three stations, allocating from one range: every
// verified encoder has a serial number of its own.
TEST_F(ProgramOnPostgres, TwoRunsAtOnceAllocatingFromOneRangeNeverHandOutTheSameSerial) {
  constexpr int kCount = 10;
  const QStringList args{file(), QStringLiteral("--count"), QString::number(kCount),
                         QStringLiteral("--record"), url(), QStringLiteral("--serial-from"),
                         QStringLiteral("EN-2027-000100")};
  Line first(args, env_);
  Line second(args, env_);
  ASSERT_TRUE(first.started() && second.started());
  // Followed in turns, so that both lines keep going at once.
  const auto recorded = [](const QJsonObject &e) {
    return e.value(QLatin1String("event")).toString() == QLatin1String("recorded");
  };
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(first.follow(recorded)) << first.errors() << dump(first.events);
    ASSERT_TRUE(second.follow(recorded)) << second.errors() << dump(second.events);
  }
  ASSERT_TRUE(first.finish() && second.finish());
  EXPECT_EQ(first.cli.exitCode(), 0) << first.errors();
  EXPECT_EQ(second.cli.exitCode(), 0) << second.errors();
  QString error;
  QVariant verified;
  ASSERT_TRUE(server_.exec(QStringLiteral("line"),
                           QStringLiteral("SELECT COUNT(DISTINCT serial) || '/' || COUNT(*) FROM "
                                          "ssi_records WHERE result = 'verified' AND "
                                          "serial_source = 'allocated'"),
                           error, &verified))
      << error.toStdString();
  EXPECT_EQ(verified.toString(), QStringLiteral("%1/%1").arg(2 * kCount));
}

} // namespace
} // namespace ssi::test
