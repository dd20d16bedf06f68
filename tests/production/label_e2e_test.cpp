// Labels end to end: ssi-cli program on simulators sending its labels to a printer that is a TCP
// listener in this test, a printer that is not there, ssi-cli label printing one again, lp as a
// stand-in program, and the PNG's DataMatrix read back by dmtxread.
#include "support/cli_run.h"
#include "support/sim_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace ssi::test {
namespace {

// A label printer on its raw port: every connection is one label, whole once the peer closes.
class FakePrinter {
public:
  // Listening without a port makes the system pick a free one, which url() reads back. Connections
  // and bytes arrive as signals, so nothing reaches labels unless this thread's event loop turns;
  // that is why commands that print go through runLooping().
  FakePrinter() {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      // Drains the queue, so the count of signals need not match the count of connections.
      while (QTcpSocket *s = server_.nextPendingConnection()) {
        // Both handlers below share this buffer, which has to outlive the loop pass that creates
        // it.
        auto data = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::readyRead, [s, data] { *data += s->readAll(); });
        // The closing of the connection is the sole end mark of a label. Bytes still unread are
        // taken first, then the buffer is stored, so labels is in order of closing, and a
        // connection that sent nothing counts as an empty label.
        QObject::connect(s, &QTcpSocket::disconnected, [this, s, data] {
          *data += s->readAll();
          labels.push_back(*data);
          // Deferred, because the socket is still emitting the signal this handler answers.
          s->deleteLater();
        });
      }
    });
  }
  [[nodiscard]] QString url() const {
    return QStringLiteral("tcp://127.0.0.1:%1").arg(server_.serverPort());
  }
  std::vector<QByteArray> labels;

private:
  // Declared after labels, so it is destroyed first together with the sockets it parents, and a
  // handler that runs at that point still finds labels alive.
  QTcpServer server_;
};

// Runs ssi-cli with the event loop turning, so the fake printer in this process takes its labels
// while the program runs.
CliRun runLooping(const QStringList &args,
                  const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment()) {
  QProcess p;
  p.setProcessEnvironment(env);
  QEventLoop loop;
  // Connected before start(), so a program that ends at once cannot finish unnoticed.
  QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
  p.start(QStringLiteral(SSI_CLI_PATH), args);
  // Either finished or this 60 second limit ends the loop; the process state afterwards tells
  // which of them it was.
  guard.start(60000);
  loop.exec();
  if (p.state() != QProcess::NotRunning) {
    p.kill();
    // Waits for the killed process to be gone before QProcess is destroyed on return.
    p.waitForFinished();
    return CliRun{-1, QString(), QStringLiteral("ssi-cli did not finish")};
  }
  // An exit code means nothing after a crash, so a crash becomes -1, which no test expects.
  CliRun r{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
           QString::fromUtf8(p.readAllStandardOutput()),
           QString::fromUtf8(p.readAllStandardError())};
  // Let the printer see the last connection's end.
  for (int i = 0; i < 20; ++i) {
    // At most 20 rounds capped at 10 ms each, so about 200 ms. The program can exit before this
    // process has handled the disconnect that completes a label; without these rounds labels could
    // be one short.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return r;
}

// Each test runs on its own fixture object, hence with its own temporary directory and no records
// from another test.
class Labels : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The part holds ^ and ~, which start ZPL commands, and _, which starts a ^FH escape. Sent raw
    // they would cut or alter the field, so this name shows whether the label escapes them.
    f.write(R"({"device": "singleturn", "output_code": "binary", "full_scale": 1024,
                "part": "ENC^58~_X", "revision": 7})");
  }
  QString file() const { return dir_.filePath(QStringLiteral("st.json")); }
  QString db() const { return dir_.filePath(QStringLiteral("records.sqlite")); }

  // Reads the records back through the program itself, one JSON object per output line. A line
  // that is not JSON becomes an empty object and still counts as a row. No printer takes part, so
  // the plain runProgram() is enough.
  std::vector<QJsonObject> recordRows() {
    const CliRun r = runProgram(
        QStringLiteral(SSI_CLI_PATH),
        {QStringLiteral("records"), QStringLiteral("--record"), db(), QStringLiteral("--json")});
    EXPECT_EQ(r.code, 0) << show(r);
    std::vector<QJsonObject> rows;
    for (const QString &line : r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
      rows.push_back(QJsonDocument::fromJson(line.toUtf8()).object());
    }
    return rows;
  }

  // Programs one encoder per port, all from the same file and into the same database; --count
  // follows from the ports. What is in more comes last on the command line.
  CliRun program(const QString &printer, const QStringList &ports, const QStringList &more = {}) {
    QStringList args = {QStringLiteral("--timeout"),       QStringLiteral("400"),
                        QStringLiteral("program"),         file(),
                        QStringLiteral("--count"),         QString::number(ports.size()),
                        QStringLiteral("--serial-from"),   QStringLiteral("EN-2027-000100"),
                        QStringLiteral("--record"),        db(),
                        QStringLiteral("--label-printer"), printer};
    for (const QString &p : ports) {
      args << QStringLiteral("--port") << p;
    }
    return runLooping(args + more);
  }

  QTemporaryDir dir_;
};

// The events of program --json of one name.
std::vector<QJsonObject> eventsNamed(const QString &out, const char *name) {
  // A line that is not a JSON object has no event name and is dropped without a failure.
  std::vector<QJsonObject> events;
  for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
    if (o[QLatin1String("event")].toString() == QLatin1String(name)) {
      events.push_back(o);
    }
  }
  return events;
}

// Builds the id that the label carries under the serial number: run "abc" with attempt 2 gives
// "abc/2".
QString recordId(const QJsonObject &row) {
  return QStringLiteral("%1/%2")
      .arg(row[QLatin1String("run")].toString())
      .arg(row[QLatin1String("attempt")].toInt());
}

// What one ZPL field holds between ^FD and ^FS, the ^FH escapes undone.
QByteArray fieldsOf(const QByteArray &zpl) {
  QByteArray all;
  // A raw ^ or ~ inside the data keeps the field from matching, so it goes missing from the
  // result. Line breaks are allowed, which the two-line code field needs.
  const QRegularExpression fd(QStringLiteral(R"(\^FD([^^~]*)\^FS)"));
  for (const auto &m : fd.globalMatch(QString::fromLatin1(zpl))) {
    // Latin-1 maps each byte to one character and back, so bytes above 127 pass through unchanged.
    QByteArray f = m.captured(1).toLatin1();
    QByteArray plain;
    for (qsizetype i = 0; i < f.size(); ++i) {
      // Needs two characters after the underscore. In "EN_5e58" the digits 5e become ^, giving
      // "EN^58".
      if (f[i] == '_' && i + 2 < f.size()) {
        plain += static_cast<char>(f.mid(i + 1, 2).toInt(nullptr, 16));
        // Moves to the second digit; the loop's own step then passes it.
        i += 2;
      } else {
        plain += f[i];
      }
    }
    // The bar closes each field, so a test can match a whole one as "|text|"; the first has no bar
    // before it.
    all += plain + '|';
  }
  return all;
}

TEST_F(Labels, OneLabelPerVerifiedEncoderOfARunAndNoneForAFailedOne) {
  SimProcess good({QStringLiteral("--type"), QStringLiteral("singleturn")});
  // Takes the sets and keeps the old values: its read-back fails.
  SimProcess bad(
      {QStringLiteral("--type"), QStringLiteral("singleturn"), QStringLiteral("--fault-no-store")});
  ASSERT_TRUE(good.started() && bad.started());
  FakePrinter printer;
  const CliRun r =
      program(printer.url(), {good.device(), bad.device()}, {QStringLiteral("--json")});
  EXPECT_EQ(r.code, 1) << show(r); // one encoder failed

  const auto rows = recordRows();
  ASSERT_EQ(rows.size(), 2u);
  // Points into rows, which must not change while it is used. It stays null if no row is verified,
  // hence the check before it is read.
  const QJsonObject *verified = nullptr;
  for (const QJsonObject &row : rows) {
    if (row[QLatin1String("result")].toString() == QLatin1String("verified")) {
      verified = &row;
      EXPECT_EQ(row[QLatin1String("label")].toString(), QLatin1String("printed"));
    } else {
      EXPECT_EQ(row[QLatin1String("label")].toString(), QString()) << "a failed encoder gets none";
    }
  }
  ASSERT_NE(verified, nullptr) << show(r);
  // Two encoders but one connection: the failed one sent nothing at all.
  ASSERT_EQ(printer.labels.size(), 1u) << show(r);
  const QByteArray &zpl = printer.labels[0];
  EXPECT_TRUE(zpl.startsWith("^XA") && zpl.trimmed().endsWith("^XZ")) << zpl.toStdString();
  EXPECT_EQ(zpl.count("^XA"), 1);
  const QByteArray serial = (*verified)[QLatin1String("serial")].toString().toUtf8();
  const QByteArray fields = fieldsOf(zpl);
  // The part's ^ ~ _ went in as escapes: every field was found whole by the pattern.
  EXPECT_TRUE(fields.contains("|Part ENC^58~_X  Rev 7|")) << fields.toStdString();
  EXPECT_TRUE(fields.startsWith(serial + '|')) << fields.toStdString();
  // Bars on both sides make this one whole field: serial number, line break, record id.
  EXPECT_TRUE(fields.contains('|' + serial + '\n' + recordId(*verified).toUtf8() + '|'))
      << fields.toStdString();
  // ^BX is ZPL's DataMatrix command. Its presence is all that is checked here; decoding is left to
  // the PNG test.
  EXPECT_TRUE(zpl.contains("^BXN,")) << zpl.toStdString();

  // Its JSON Lines say the label too, once, for the verified encoder alone.
  const auto labelled = eventsNamed(r.out, "labelled");
  ASSERT_EQ(labelled.size(), 1u) << show(r);
  EXPECT_EQ(labelled[0][QLatin1String("serial")].toString().toUtf8(), serial);
  EXPECT_EQ(labelled[0][QLatin1String("result")].toString(), QLatin1String("printed"));
  // Ties the event to the same attempt as the record row.
  EXPECT_EQ(labelled[0][QLatin1String("attempt")].toInt(),
            (*verified)[QLatin1String("attempt")].toInt());
}

TEST_F(Labels, AMissingPrinterIsRecordedAndSaidAndLabelPrintsItAgain) {
  SimProcess sim({QStringLiteral("--type"), QStringLiteral("singleturn")});
  ASSERT_TRUE(sim.started());
  // A port nobody listens on.
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  // Read before close(), since a server that is not listening reports port 0.
  const QString nowhere = QStringLiteral("tcp://127.0.0.1:%1").arg(closed.serverPort());
  closed.close();

  const CliRun r = program(nowhere, {sim.device()}, {QStringLiteral("--json")});
  EXPECT_EQ(r.code, 0) << show(r); // the encoder is verified and recorded all the same
  const auto labelled = eventsNamed(r.out, "labelled");
  ASSERT_EQ(labelled.size(), 1u) << show(r);
  EXPECT_EQ(labelled[0][QLatin1String("result")].toString(), QLatin1String("not printed"));
  EXPECT_FALSE(labelled[0][QLatin1String("detail")].toString().isEmpty()) << show(r);
  EXPECT_TRUE(r.err.contains(
      QStringLiteral("station A: the label of EN-2027-000100 was not printed: %1: ").arg(nowhere)))
      << show(r);
  EXPECT_TRUE(r.err.contains(QLatin1String("print it again with: ssi-cli label EN-2027-000100")))
      << show(r);
  auto rows = recordRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][QLatin1String("label")].toString(), QLatin1String("not printed"));
  // Kept from before the reprint, to show below that the new label carries the id of the first
  // record.
  const QString id = recordId(rows[0]);

  FakePrinter printer;
  const CliRun again = runLooping({QStringLiteral("label"), QStringLiteral("EN-2027-000100"),
                                   QStringLiteral("--record"), db(),
                                   QStringLiteral("--label-printer"), printer.url()});
  EXPECT_EQ(again.code, 0) << show(again);
  ASSERT_EQ(printer.labels.size(), 1u) << show(again);
  EXPECT_TRUE(fieldsOf(printer.labels[0]).contains("EN-2027-000100\n" + id.toUtf8()));
  rows = recordRows();
  ASSERT_EQ(rows.size(), 1u) << "printed again, still one record";
  EXPECT_EQ(rows[0][QLatin1String("label")].toString(), QLatin1String("printed"));

  // Still not there: said, exit 3, and the record says so again.
  const CliRun missing =
      runLooping({QStringLiteral("label"), QStringLiteral("EN-2027-000100"),
                  QStringLiteral("--record"), db(), QStringLiteral("--label-printer"), nowhere});
  EXPECT_EQ(missing.code, 3) << show(missing);
  EXPECT_TRUE(missing.err.contains(
      QStringLiteral("the label of EN-2027-000100 was not printed: %1: ").arg(nowhere)))
      << show(missing);
  // The earlier "printed" is overwritten: the record holds the outcome of the latest try.
  EXPECT_EQ(recordRows()[0][QLatin1String("label")].toString(), QLatin1String("not printed"));

  // A serial number nobody verified, with a control character: refused, shown escaped.
  const CliRun unknown =
      runProgram(QStringLiteral(SSI_CLI_PATH),
                 {QStringLiteral("label"), QStringLiteral("EN\x01X"), QStringLiteral("--record"),
                  db(), QStringLiteral("--png"), dir_.filePath(QStringLiteral("x.png"))});
  EXPECT_EQ(unknown.code, 2) << show(unknown);
  // The doubled backslash expects the four visible characters \x01; the raw control byte would not
  // match.
  EXPECT_TRUE(unknown.err.contains(QLatin1String("serial EN\\x01X was never verified")))
      << show(unknown);
  EXPECT_FALSE(QFile::exists(dir_.filePath(QStringLiteral("x.png"))));
}

TEST_F(Labels, ACupsQueueGetsTheLabelFromLpAsOneArgumentAndThePngDecodes) {
  SimProcess sim({QStringLiteral("--type"), QStringLiteral("singleturn")});
  ASSERT_TRUE(sim.started());
  FakePrinter printer;
  // The label command needs a verified record, so one is made first with a working printer.
  ASSERT_EQ(program(printer.url(), {sim.device()}).code, 0);
  const QString id = recordId(recordRows().at(0));

  // lp stands in as a script on PATH that keeps its arguments and what it was given.
  const QString bin = dir_.filePath(QStringLiteral("bin"));
  ASSERT_TRUE(QDir().mkpath(bin));
  {
    // The inner block closes the file, so the script is written out in full before anything runs
    // it.
    QFile lp(bin + QStringLiteral("/lp"));
    ASSERT_TRUE(lp.open(QIODevice::WriteOnly));
    // The quoted "$@" prints one argument per line with its boundaries kept, and cat stores
    // standard input. Both files land beside the script, wherever it is started from.
    lp.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
             "cat > \"$(dirname \"$0\")/job\"\n");
    lp.setPermissions(lp.permissions() | QFileDevice::ExeOwner);
  }
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
  const CliRun r = runLooping({QStringLiteral("label"), QStringLiteral("EN-2027-000100"),
                               QStringLiteral("--record"), db(), QStringLiteral("--label-printer"),
                               QStringLiteral("cups:zebra;touch${IFS}pwned")},
                              env);
  EXPECT_EQ(r.code, 0) << show(r);
  QFile args(bin + QStringLiteral("/args"));
  ASSERT_TRUE(args.open(QIODevice::ReadOnly)) << show(r);
  // The queue name arrives as a single argument. A shell would have split it at the semicolon and
  // run touch, leaving the file looked for next.
  EXPECT_EQ(args.readAll(), "-d\nzebra;touch${IFS}pwned\n-o\nraw\n");
  EXPECT_FALSE(QFile::exists(QStringLiteral("pwned")));
  QFile job(bin + QStringLiteral("/job"));
  ASSERT_TRUE(job.open(QIODevice::ReadOnly));
  EXPECT_TRUE(fieldsOf(job.readAll()).contains("EN-2027-000100\n" + id.toUtf8()));

  const QString dmtxread = QStandardPaths::findExecutable(QStringLiteral("dmtxread"));
  // Skips just the decoding; the lp checks above have already run.
  if (dmtxread.isEmpty()) {
    GTEST_SKIP() << "dmtxread (Debian's dmtx-utils) is not installed";
  }
  const QString png = dir_.filePath(QStringLiteral("label.png"));
  const CliRun drawn =
      runProgram(QStringLiteral(SSI_CLI_PATH),
                 {QStringLiteral("label"), QStringLiteral("--png"), png,
                  QStringLiteral("EN-2027-000100"), QStringLiteral("--record"), db()});
  EXPECT_EQ(drawn.code, 0) << show(drawn);
  const CliRun read = runProgram(dmtxread, {png});
  EXPECT_EQ(read.code, 0) << show(read);
  // An exact match: serial number, line break and record id, with nothing after them.
  EXPECT_EQ(read.out, QStringLiteral("EN-2027-000100\n") + id);
}

} // namespace
} // namespace ssi::test
