// The line view in a real browser: records made by real ssi-cli program runs on a simulator into
// a real PostgreSQL, the real ssi-cli line-view serving them, and Debian's Chromium driven by
// playwright-core (installed by the web_npm test) checking the page.
#include "production/postgres_server.h"
#include "support/cli_run.h"
#include "support/sim_process.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace ssi::test {
namespace {

// A serial that is also markup: put into the page as HTML instead of text, the image would fail to
// load and its handler would run.
constexpr const char *kHostile = "<img src=x onerror=alert(1)>";

// Members are destroyed in reverse order, so the view process goes before the database it reads,
// and the temporary directory goes last.
class BrowserTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!PostgresServer::installed() || !QFile::exists(QStringLiteral("/usr/bin/chromium"))) {
      GTEST_SKIP() << "needs Debian's postgresql and chromium";
    }
    QString error;
    ASSERT_TRUE(server_.start(QStringLiteral("line"), error)) << error.toStdString();
    // Set in the test's own environment, so each process started later inherits it, node included.
    qputenv("PGPASSWORD", PostgresServer::kPassword);
    // Two parameter files for the one simulated singleturn encoder: the first matches it, the
    // second asks for a multiturn device and so makes a run fail.
    for (const auto &[name, text] :
         {std::pair{"st.json", R"({"device": "singleturn", "output_code": "binary", "full_scale": 1024})"},
          std::pair{"mt.json",
                    R"({"device": "multiturn24", "output_code": "binary", "full_scale": 1048576, "turns": 256})"}}) {
      // Leaving the loop body closes the file and flushes its text before a program run can read
      // it.
      QFile f(dir_.filePath(QLatin1String(name)));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(text);
    }
  }
  // GoogleTest calls this even when SetUp skipped or failed, hence the check that the view was
  // started at all.
  void TearDown() override {
    if (view_.state() != QProcess::NotRunning) {
      view_.terminate();
      view_.waitForFinished(5000);
    }
    qunsetenv("PGPASSWORD");
  }
  // The argument list is shared: the test runs it directly, and the browser script gets it as
  // JSON.
  QStringList program(const QString &file) const {
    return {QStringLiteral(SSI_CLI_PATH), QStringLiteral("program"), dir_.filePath(file),
            QStringLiteral("--port"), sim_.device(), QStringLiteral("--station"), QStringLiteral("A"),
            QStringLiteral("--count"), QStringLiteral("1"), QStringLiteral("--ask-serial"),
            QStringLiteral("--record"), server_.url(QStringLiteral("line"))};
  }
  CliRun run(const QStringList &command, const QByteArray &serial) {
    QProcess p;
    p.start(command.front(), command.mid(1));
    // The newline completes the answer to the serial prompt; closing the channel then gives end of
    // input, so a further prompt cannot wait forever.
    p.write(serial + '\n');
    p.closeWriteChannel();
    return finished(p);
  }

  QTemporaryDir dir_;
  PostgresServer server_;
  SimProcess sim_{{QStringLiteral("--type"), QStringLiteral("singleturn")}};
  QProcess view_;
};

TEST_F(BrowserTest, TilesYieldsHostileTextLiveRecordsAndTheBigScreen) {
  ASSERT_TRUE(sim_.started());
  const CliRun first = run(program(QStringLiteral("st.json")), "SN-1");
  ASSERT_EQ(first.code, 0) << show(first);
  const CliRun hostile = run(program(QStringLiteral("st.json")), kHostile);
  ASSERT_EQ(hostile.code, 0) << show(hostile);
  // The failed run must leave a record too: the count of 3 below is SN-1, the hostile serial and
  // SN-WT.
  const CliRun wrong = run(program(QStringLiteral("mt.json")), "SN-WT");
  ASSERT_EQ(wrong.code, 1) << show(wrong); // the simulator holds a singleturn encoder

  // The yield as SQL over the table says: every serial was tried once.
  QString error;
  QVariant units;
  QVariant firstPass;
  ASSERT_TRUE(server_.exec(QStringLiteral("line"),
                           QStringLiteral("SELECT COUNT(DISTINCT serial) FROM ssi_records"), error,
                           &units))
      << error.toStdString();
  ASSERT_TRUE(server_.exec(QStringLiteral("line"),
                           QStringLiteral("SELECT COUNT(*) FROM ssi_records WHERE result = "
                                          "'verified'"),
                           error, &firstPass))
      << error.toStdString();
  ASSERT_EQ(units.toInt(), 3);

  // Port 0 lets the system pick a free port, so the real address has to be read from the output.
  view_.start(QStringLiteral(SSI_CLI_PATH),
              {QStringLiteral("line-view"), QStringLiteral("--record"),
               server_.url(QStringLiteral("line")), QStringLiteral("--listen"),
               QStringLiteral("127.0.0.1:0")});
  QString said;
  // The closing slash matters: output may arrive in pieces, and without it a port cut short, such
  // as 40 of 40123, would already match.
  const QRegularExpression address(QStringLiteral("(http://127\\.0\\.0\\.1:\\d+/)"));
  // Each new piece of output renews the 10 s; silence or the end of the process leaves the loop.
  while (!address.match(said).hasMatch() && view_.waitForReadyRead(10000)) {
    said += QString::fromUtf8(view_.readAllStandardOutput());
  }
  const auto url = address.match(said);
  ASSERT_TRUE(url.hasMatch()) << said.toStdString()
                              << view_.readAllStandardError().toStdString();

  QProcess node;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LINE_URL"), url.captured(1));
  env.insert(QStringLiteral("SHOT_DIR"), QStringLiteral(SSI_SHOT_DIR));
  // A JSON array keeps the argument boundaries, so a path with spaces stays one argument.
  env.insert(QStringLiteral("ADD_RECORD"),
             QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(
                                                 program(QStringLiteral("st.json"))))
                                   .toJson(QJsonDocument::Compact)));
  env.insert(QStringLiteral("LIVE_SERIAL"), QStringLiteral("LIVE-1"));
  env.insert(QStringLiteral("HOSTILE_SERIAL"), QLatin1String(kHostile));
  // Both counts were taken before the view started, so they do not include LIVE-1.
  env.insert(QStringLiteral("UNITS"), units.toString());
  env.insert(QStringLiteral("FIRST_PASS"), firstPass.toString());
  node.setProcessEnvironment(env);
  node.setProcessChannelMode(QProcess::MergedChannels);
  node.start(QStringLiteral("node"), {QStringLiteral(SSI_WEB_TEST_DIR "/line_view.mjs")});
  ASSERT_TRUE(node.waitForFinished(120000));
  const QString out = QString::fromUtf8(node.readAll());
  EXPECT_EQ(node.exitCode(), 0) << out.toStdString();
  // Checked besides the exit code, so a script that stops early with code 0 still fails.
  EXPECT_TRUE(out.contains(QLatin1String("browser checks passed"))) << out.toStdString();
  std::cout << out.toStdString();
}

} // namespace
} // namespace ssi::test
