// ssi-cli end to end: the program run as a process against ssi-encoder-sim on a pseudo-terminal.
#include "support/cli_run.h"
#include "support/sim_process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/stat.h>

using namespace ssi::test;

namespace {

// Runs the built ssi-cli against a simulator set up with the device type and faults a test needs,
// and judges it by exit code, standard output, standard error and the frames in its --log file.
// The simulator has to be started first, as its device() is the port given to ssi-cli. Runs within
// a test share the simulator and the fixture's state folder, so a later run sees what an earlier
// one wrote and can restore its backup. Running keeps ssi-cli in the background for the test that
// sends signals in the middle of a write.
CliRun cli(const QStringList &args) { return runProgram(QStringLiteral(SSI_CLI_PATH), args); }

class Cli : public ::testing::Test {
protected:
  // Backups of every write go to the test's own folder; no settings file of the user's is read.
  Cli() {
    // ssi-cli inherits this process's environment, which is how both folders reach it.
    qputenv("XDG_STATE_HOME", dir_.filePath(QStringLiteral("state")).toUtf8());
    qputenv("XDG_CONFIG_HOME", dir_.filePath(QStringLiteral("config")).toUtf8());
  }
  ~Cli() override {
    qunsetenv("XDG_STATE_HOME");
    qunsetenv("XDG_CONFIG_HOME");
  }

  // Without content no file is made and the result is just a path in the test's folder, as needed
  // for logs, for output and for files meant to be missing.
  QString file(const QString &name, const QByteArray &content = {}) {
    const QString path = dir_.filePath(name);
    if (!content.isEmpty()) {
      QFile f(path);
      // EXPECT, since ASSERT can only be used in a function that returns void.
      EXPECT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(content);
    }
    return path;
  }
  // A file that is not there reads as empty; the loop that waits for "asked again" starts from a
  // log not yet written.
  static QByteArray read(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // Frames that change the encoder in a --log file ("s" and "a" requests).
  static int changingFrames(const QString &log) {
    int n = 0;
    for (const QString &line : log.split(QLatin1Char('\n'))) {
      const QStringList words = line.simplified().split(QLatin1Char(' '));
      // The second word is the direction and the third the first byte sent, so "-> 73 01 02 0D 0A"
      // counts, while answers ("<-") and remarks ("!!") do not. The size check keeps short lines
      // from being indexed past their end.
      if (words.size() > 2 && words[1] == QLatin1String("->") &&
          (words[2] == QLatin1String("73") || words[2] == QLatin1String("61"))) {
        ++n;
      }
    }
    return n;
  }

  QTemporaryDir dir_;
};

// 33554432 / 8192 = 4096 counts per turn. All three values differ from the gray, 67108864 and
// 16384 a multiturn26 simulator starts with, so a read shows whether the write took.
const QByteArray kMultiturn = R"({"device": "multiturn26", "output_code": "binary",
                                  "full_scale": 33554432, "turns": 8192})";
// 1000 is no power of 2, which binary allows and gray does not.
const QByteArray kSingleturn = R"({"device": "singleturn", "output_code": "binary",
                                   "full_scale": 1000})";

TEST_F(Cli, ReadAndSaveGiveTheParameterFileKeys) {
  SimProcess sim({"--type", "multiturn26", "--no-wire-timing"});
  ASSERT_TRUE(sim.started());
  const CliRun text = cli({"--port", sim.device(), "read"});
  ASSERT_EQ(text.code, 0) << show(text);
  EXPECT_EQ(text.out, "device: multiturn26 (Multiturn SSI 26-bit)\noutput_code: gray\n"
                      "full_scale: 67108864\nturns: 16384\ncounts_per_turn: 4096\n"
                      "programmed: yes\n");

  const CliRun json = cli({"--json", "--port", sim.device(), "read"});
  ASSERT_EQ(json.code, 0) << show(json);
  QJsonObject o = QJsonDocument::fromJson(json.out.toUtf8()).object();
  // take() also removes the key: the saved file has no schema, and the rest of the object is
  // compared with it below.
  EXPECT_EQ(o.take("schema"), 1);
  EXPECT_EQ(o.value("device").toString(), "multiturn26");
  EXPECT_EQ(o.value("full_scale").toInteger(), 67108864);
  EXPECT_EQ(o.value("turns").toInteger(), 16384);
  EXPECT_EQ(o.value("counts_per_turn").toDouble(), 4096);
  EXPECT_TRUE(o.value("programmed").toBool());

  const QString saved = file("saved.json");
  const CliRun save = cli({"--port", sim.device(), "save", saved});
  ASSERT_EQ(save.code, 0) << show(save);
  EXPECT_EQ(QJsonDocument::fromJson(read(saved)).object(), o);

  // What read --json printed is accepted by write.
  const CliRun back = cli({"--port", sim.device(), "write", file("read.json", json.out.toUtf8())});
  // The text written back still holds the schema key, so write has to accept it.
  EXPECT_EQ(back.code, 0) << show(back);
}

TEST_F(Cli, WriteVerifiesWhatTheEncoderHolds) {
  SimProcess sim({"--type", "multiturn26", "--no-wire-timing"});
  ASSERT_TRUE(sim.started());
  const QString log = file("frames.log");
  const CliRun w =
      cli({"--port", sim.device(), "--log", log, "write", file("mt.json", kMultiturn)});
  ASSERT_EQ(w.code, 0) << show(w);
  EXPECT_EQ(w.out, "written and verified\n");
  const QString frames = QString::fromUtf8(read(log));
  EXPECT_TRUE(frames.contains("-> 73 01 02 0D 0A  set output code = 2")) << frames.toStdString();
  // The turns, high byte first: 8192 is hex 20 00. The full scale below is 33554432, hex 02 00 00
  // 00.
  EXPECT_TRUE(frames.contains("-> 73 02 20 00 0D 0A")) << frames.toStdString();
  EXPECT_TRUE(frames.contains("-> 73 03 02 00 00 00 0D 0A")) << frames.toStdString();
  // Output code, turns and full scale, one set for each; this encoder is already programmed, so no
  // alignment is added.
  EXPECT_EQ(changingFrames(frames), 3);

  // A new process has to ask the encoder, so this shows what it holds and not what the write
  // remembered.
  const CliRun r = cli({"--port", sim.device(), "read"});
  EXPECT_TRUE(r.out.contains("output_code: binary\nfull_scale: 33554432\nturns: 8192\n"))
      << show(r);
}

// A tenth of the answers lost on the wire: the reads ask again, so nearly every read gets through;
// without retries about half would not.
TEST_F(Cli, ReadsGetThroughWhenATenthOfTheAnswersAreLost) {
  SimProcess sim(
      {"--type", "multiturn26", "--no-wire-timing", "--drop-share", "0.1", "--seed", "37"});
  ASSERT_TRUE(sim.started());
  // Gives how many of 20 runs succeeded. Exit 4, no answer, is the one failure allowed; any other
  // code is an error in itself.
  const auto reads = [&sim](const char *retries) {
    int done = 0;
    for (int i = 0; i < 20; ++i) {
      const CliRun r =
          cli({"--port", sim.device(), "--timeout", "100", "--retries", retries, "read"});
      EXPECT_TRUE(r.code == 0 || r.code == 4) << show(r);
      done += r.code == 0 ? 1 : 0;
    }
    return done;
  };
  // With two retries a request fails only if three answers in a row are lost, about 0.1 x 0.1 x
  // 0.1 = 0.001, so 19 of 20 leaves room for bad luck.
  EXPECT_GE(reads("2"), 19);
  EXPECT_LT(reads("0"), 19) << "the lost answers are not lost often enough to show anything";

  // Each asking again is in the log, and the set is never sent twice.
  const QString log = file("drops.log");
  // A single write may happen to lose no answer, so up to ten are tried, ending at the first whose
  // log shows a retry.
  for (int i = 0; i < 10 && !read(log).contains("asked again"); ++i) {
    const CliRun w = cli({"--port", sim.device(), "--timeout", "100", "--log", log, "write",
                          file("mt.json", kMultiturn)});
    // A full write has three sets, so a repeated one would make four. A run that gives up early
    // has fewer.
    EXPECT_LE(changingFrames(QString::fromUtf8(read(log))), 3) << show(w);
  }
  // The command line gives no --retries, so "1 of 2" also pins the default.
  EXPECT_TRUE(read(log).contains("!! no answer within 100 ms: asked again (1 of 2)"))
      << read(log).toStdString();
}

TEST_F(Cli, VerifyCatchesAnEncoderThatDoesNotStore) {
  SimProcess sim({"--type", "singleturn", "--no-wire-timing", "--fault-no-store"});
  ASSERT_TRUE(sim.started());
  const QString path = file("st.json", kSingleturn);
  const CliRun w = cli({"--port", sim.device(), "write", path});
  // The values read back, gray and 4096, are those from before the write, so the exit code has to
  // tell a write that did not take from one that did.
  EXPECT_EQ(w.code, 1) << show(w);
  EXPECT_TRUE(w.out.contains("output_code: wrote binary, read back gray")) << show(w);
  EXPECT_TRUE(w.out.contains("full_scale: wrote 1000, read back 4096")) << show(w);
  EXPECT_TRUE(w.err.contains("differs")) << show(w);

  const CliRun json = cli({"--json", "--port", sim.device(), "write", path});
  const QJsonObject o = QJsonDocument::fromJson(json.out.toUtf8()).object();
  // The default is true so that a missing key fails the check instead of passing as false.
  EXPECT_FALSE(o.value("verified").toBool(true));
  EXPECT_EQ(o.value("differences").toObject().value("full_scale").toObject().value("read"), 4096);

  // The same encoder still stores nothing, yet the exit code is 0: without the read back there is
  // nothing to notice it by.
  const CliRun unverified = cli({"--port", sim.device(), "write", path, "--no-verify"});
  EXPECT_EQ(unverified.code, 0) << show(unverified);
  EXPECT_EQ(unverified.out, "written (not verified)\n");
}

TEST_F(Cli, UnprogrammedMultiturnIsAlignedFirstOrRefused) {
  SimProcess sim({"--no-wire-timing", "--unprogrammed", "--align-ms", "300"});
  ASSERT_TRUE(sim.started());
  const QString path = file("mt24.json", R"({"device": "multiturn24", "output_code": "gray",
                                            "full_scale": 65536, "turns": 32})");
  const QString log = file("refused.log");
  // The refusal has to come after asking whether the encoder is programmed but before anything is
  // sent that changes it.
  const CliRun refused = cli({"--port", sim.device(), "--log", log, "write", path, "--no-align"});
  EXPECT_EQ(refused.code, 2) << show(refused);
  EXPECT_TRUE(refused.err.contains("--no-align")) << show(refused);
  EXPECT_EQ(changingFrames(QString::fromUtf8(read(log))), 0);

  // The refused run left the encoder unprogrammed, so this one has to align it first.
  const CliRun w = cli({"--port", sim.device(), "--log", log, "write", path});
  EXPECT_EQ(w.code, 0) << show(w);
  EXPECT_TRUE(w.err.contains("aligning")) << show(w);
  EXPECT_TRUE(w.err.contains("alignment done")) << show(w);
  const QString frames = QString::fromUtf8(read(log));
  // The align request (61) has to go out ahead of the first set, that of the output code (73 01).
  EXPECT_LT(frames.indexOf("-> 61 0D 0A"), frames.indexOf("-> 73 01")) << frames.toStdString();
}

TEST_F(Cli, NothingThatCanBeCheckedFirstIsFoundOutAfterSending) {
  SimProcess sim({"--type", "singleturn", "--no-wire-timing"});
  ASSERT_TRUE(sim.started());
  // A file for another device type: the encoder is asked, never changed.
  const QString log = file("wrong.log");
  const CliRun wrong =
      cli({"--port", sim.device(), "--log", log, "write", file("mt.json", kMultiturn)});
  // Exit 2, as for a bad file: the mismatch is found from the encoder's type alone, and the
  // message gives that type in words.
  EXPECT_EQ(wrong.code, 2) << show(wrong);
  EXPECT_TRUE(wrong.err.contains("Multiturn SSI 26-bit")) << show(wrong);
  EXPECT_EQ(changingFrames(QString::fromUtf8(read(log))), 0);

  // Bad files and bad command lines end before the port is opened: a missing port is not even
  // looked at (exit 2, not 3).
  const QString missing = QStringLiteral("/dev/ssi-no-such-port");
  // A FIFO with no writer would block a reader for ever; cli() gives up on a run that hangs.
  const QString fifo = file("fifo.json");
  // file() was given no content, so the path is still free; mkfifo fails on a name that exists.
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  // The arguments after --port, and a piece of the message each must give.
  const struct {
    QStringList args;
    const char *says;
  } cases[] = {
      {{"write", file("bad.json", R"({"device": "singleturn", "output_code": "gray",
                                      "full_scale": 1000})")},
       "power of 2"},
      {{"write", file("turns.json", R"({"device": "singleturn", "output_code": "binary",
                                       "full_scale": 1000, "turns": 4})")},
       "turns"},
      {{"write", file("nofile.json") + ".missing"}, "nofile"},
      {{"write", fifo}, "is not a regular file"},
      {{"write", dir_.path()}, "is not a regular file"},
      {{"write", file("twice.json", R"({"device": "singleturn", "device": "singleturn",
                                       "output_code": "binary", "full_scale": 1000})")},
       "Key \"device\" is given more than once"},
      {{"write"}, "FILE"},
      {{"frobnicate"}, "unknown command"},
      {{"--baud", "12345", "read"}, "--baud"},
      {{"--speed", "read"}, "unknown option"},
      {{"position", "--count", "3"}, "--follow"},
      {{"speed", "14400"}, "115200"},
      {{"align", "--wait", "0"}, "--wait"},
      {{}, "no command"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const CliRun r = cli(QStringList{"--port", missing} + c.args);
    EXPECT_EQ(r.code, 2) << show(r);
    EXPECT_TRUE(r.err.contains(c.says)) << show(r);
    // Complaints go to standard error, so whoever reads the output gets nothing to mistake for a
    // result.
    EXPECT_TRUE(r.out.isEmpty()) << show(r);
  }
}

TEST_F(Cli, EncoderRefusalsAndSilence) {
  {
    // Id 3 is the full scale, as in the set "73 03", so the output code is not refused and the
    // error has to name the step that was.
    SimProcess sim(
        {"--type", "singleturn", "--no-wire-timing", "--fault-id", "3", "--fault-status", "5"});
    ASSERT_TRUE(sim.started());
    // The encoder will not tell its full scale either, so there is no backup to keep.
    const CliRun w =
        cli({"--port", sim.device(), "write", "--no-backup", file("st.json", kSingleturn)});
    EXPECT_EQ(w.code, 1) << show(w);
    EXPECT_TRUE(w.err.contains("writing the full scale: device error 5: Wrong Parameter Value"))
        << show(w);
  }
  {
    SimProcess sim({"--silent"});
    ASSERT_TRUE(sim.started());
    const CliRun r = cli({"--port", sim.device(), "--timeout", "200", "identify"});
    // Silence is exit 4, while an encoder that answers with an error is exit 1.
    EXPECT_EQ(r.code, 4) << show(r);
    EXPECT_TRUE(r.err.contains("reading the device type: no answer within the time-out"))
        << show(r);
  }
}

TEST_F(Cli, PortProblems) {
  const CliRun missing = cli({"--port", "/dev/ssi-no-such-port", "identify"});
  EXPECT_EQ(missing.code, 3) << show(missing);
  EXPECT_TRUE(missing.err.contains("Port /dev/ssi-no-such-port not found (ssi-cli ports lists "
                                   "the serial ports; --wait waits for the port to appear)"))
      << show(missing);

  // No cable on this machine: the message says how to name a port.
  const CliRun none = cli({"identify"});
  EXPECT_EQ(none.code, 3) << show(none);
  EXPECT_TRUE(none.err.contains("--port")) << show(none);

  // The link vanishes while following the position.
  SimProcess sim({"--no-wire-timing", "--exit-after-ms", "400"});
  ASSERT_TRUE(sim.started());
  // Without --count the readings go on until the simulator exits after 400 ms, so the loss falls
  // in the middle of following.
  const CliRun lost = cli({"--port", sim.device(), "position", "--follow", "--period", "20"});
  // A link lost on the way has the same exit code as a port not found.
  EXPECT_EQ(lost.code, 3) << show(lost);
  EXPECT_TRUE(lost.err.contains("the link to " + sim.device() + " was lost (cable pulled?)"))
      << show(lost);
}

TEST_F(Cli, PositionOnceAndFollowing) {
  SimProcess sim({"--no-wire-timing", "--rpm", "600", "--position", "1000"});
  ASSERT_TRUE(sim.started());
  const CliRun once = cli({"--port", sim.device(), "position"});
  ASSERT_EQ(once.code, 0) << show(once);
  bool number = false;
  // Only whether it parses matters: the output has to be one bare number, with no label or second
  // line.
  once.out.trimmed().toUInt(&number);
  EXPECT_TRUE(number) << show(once);

  // At 600 rpm the shaft makes 10 turns a second, 0.4 of a turn in 40 ms, so neighbouring readings
  // differ.
  const CliRun follow =
      cli({"--port", sim.device(), "position", "--follow", "--period", "40", "--count", "5"});
  ASSERT_EQ(follow.code, 0) << show(follow);
  const QStringList lines = follow.out.trimmed().split('\n');
  ASSERT_EQ(lines.size(), 5) << show(follow);
  QSet<QString> positions;
  for (qsizetype n = 0; n < lines.size(); ++n) {
    // A line is the time in milliseconds and the position, with one space between.
    const QStringList f = lines[n].split(' ');
    ASSERT_EQ(f.size(), 2) << lines[n].toStdString();
    // On the period's grid from the first request: a late wake-up delays one reading, and none
    // comes before its time.
    EXPECT_GE(f[0].toLongLong(), 40 * n) << "a reading every period";
    if (n == 0) {
      // Times count from the first reading, so the fourth line, n = 3, cannot be earlier than 120.
      EXPECT_EQ(f[0].toLongLong(), 0);
    }
    positions.insert(f[1]);
  }
  EXPECT_GT(positions.size(), 1) << "the shaft turns at 600 rpm";

  // Ctrl+C ends the readings with whole lines and exit 0.
  QProcess p;
  // Started by hand because runProgram() returns after the run has ended, and this one ends only
  // when signalled.
  p.start(QStringLiteral(SSI_CLI_PATH), {"--port", sim.device(), "position", "--follow"});
  QByteArray out;
  // Output may arrive in pieces that stop in mid-line, so newlines are counted, not reads.
  while (out.count('\n') < 3 && p.waitForReadyRead(5000)) {
    out += p.readAllStandardOutput();
  }
  ASSERT_GE(out.count('\n'), 3);
  ::kill(static_cast<pid_t>(p.processId()), SIGINT);
  ASSERT_TRUE(p.waitForFinished(5000));
  // A normal exit shows that the signal was handled; left to its default, SIGINT would have killed
  // the process.
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 0);
  out += p.readAllStandardOutput();
  EXPECT_TRUE(out.endsWith('\n'));

  // 5 ms is below the shortest period allowed, and the message has to name that limit.
  const CliRun tooFast = cli({"--port", sim.device(), "position", "--follow", "--period", "5"});
  EXPECT_EQ(tooFast.code, 2) << show(tooFast);
  EXPECT_TRUE(tooFast.err.contains("14 ms")) << show(tooFast);
}

TEST_F(Cli, Align) {
  {
    SimProcess sim({"--no-wire-timing", "--unprogrammed", "--align-ms", "300"});
    ASSERT_TRUE(sim.started());
    const CliRun r = cli({"--port", sim.device(), "align"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(r.out, "aligned\n");
    // Aligning does not program the encoder: it still reports itself as not programmed afterwards.
    const CliRun again = cli({"--port", sim.device(), "identify"});
    EXPECT_TRUE(again.out.contains("programmed: no")) << show(again);
  }
  {
    // Alignment takes 5 s here and --wait allows 1 s, so the wait runs out first.
    SimProcess sim({"--no-wire-timing", "--unprogrammed", "--align-ms", "5000"});
    ASSERT_TRUE(sim.started());
    const CliRun r = cli({"--port", sim.device(), "align", "--wait", "1"});
    EXPECT_EQ(r.code, 4) << show(r);
    EXPECT_TRUE(r.err.contains("aligning: no answer within the time-out")) << show(r);
  }
  {
    SimProcess sim({"--no-wire-timing", "--type", "singleturn"});
    ASSERT_TRUE(sim.started());
    const CliRun r = cli({"--port", sim.device(), "align"});
    // A singleturn encoder has nothing to align: refused with exit 2, like other requests that do
    // not fit the device.
    EXPECT_EQ(r.code, 2) << show(r);
  }
}

TEST_F(Cli, SpeedIsNegotiated) {
  // Verbose, because the simulator's log is searched below for its change of speed.
  SimProcess sim({"-v"});
  ASSERT_TRUE(sim.started());
  const CliRun r = cli({"--json", "--port", sim.device(), "speed", "115200"});
  ASSERT_EQ(r.code, 0) << show(r);
  EXPECT_EQ(QJsonDocument::fromJson(r.out.toUtf8()).object().value("speed").toInt(), 115200);
  // The encoder stays at the new speed after the first run ends, so the next has to open the port
  // at 115200.
  const CliRun fast = cli({"--port", sim.device(), "--baud", "115200", "identify"});
  EXPECT_EQ(fast.code, 0) << show(fast);
  // A pseudo-terminal passes bytes at any speed setting; the simulator tells its own switch.
  EXPECT_TRUE(QTest::qWaitFor([&] { return sim.log().contains("link now at 115200 bit/s"); }, 3000))
      << sim.log().toStdString();
}

// The line's commands run in ssi-cli-line, beside ssi-cli; without it they say where it was
// looked for, and nothing else is the matter.
TEST_F(Cli, TheLineCommandsAreRunBySsiCliLine) {
  // The records file does not exist, and the complaint about it shows that ssi-cli-line was found
  // and run.
  const CliRun found = cli({"records", "--record", file("none.sqlite")});
  EXPECT_EQ(found.code, 3) << show(found);
  EXPECT_TRUE(found.err.contains("no records at")) << show(found);

  // This folder is searched too, so with the package installed the failure below cannot be brought
  // about.
  if (QFileInfo::exists(QStringLiteral(SSI_LINE_PROGRAM_DIR "/ssi-cli-line"))) {
    GTEST_SKIP() << "the package's ssi-cli-line is installed: a lone ssi-cli would find it";
  }
  const QString lone = file("bin/ssi-cli");
  // Copying does not make the folder, so it has to be there first. The copy keeps the permissions
  // and can be run.
  ASSERT_TRUE(QDir().mkpath(dir_.filePath("bin")));
  ASSERT_TRUE(QFile::copy(QStringLiteral(SSI_CLI_PATH), lone));
  const CliRun missing = runProgram(lone, {"records"});
  EXPECT_EQ(missing.code, 3) << show(missing);
  // The whole message: both places searched, in order, the program's own folder first.
  EXPECT_EQ(missing.err, "ssi-cli: records is run by ssi-cli-line: not found in " +
                             dir_.filePath("bin") + ", " SSI_LINE_PROGRAM_DIR "\n")
      << show(missing);
  // The lone copy still runs its own commands; --help answers without a device behind /dev/null.
  const CliRun own = runProgram(lone, {"--port", "/dev/null", "identify", "--help"});
  EXPECT_EQ(own.code, 0) << show(own);
}

TEST_F(Cli, HelpListsCommandsAndExitCodes) {
  const CliRun r = cli({"--help"});
  EXPECT_EQ(r.code, 0);
  // Pieces of the help text. The last one spans a line break, so wrapping that sentence elsewhere
  // fails the test.
  for (const char *word : {"identify", "read", "save FILE", "write FILE [--no-verify] [--no-align]",
                           "position [--follow] [--period MS] [--count N]", "align [--wait S]",
                           "speed BPS", "diff FILE", "restore [FILE] [--no-align]", "Exit status:",
                           "4   no answer within the time-out", "130 stopped by Ctrl+C",
                           // The ranges a parameter file must keep to.
                           "singleturn: full_scale 2 to 4096\n",
                           "multiturn24: full_scale 2 to 16777216, turns 1 to 4096\n",
                           "multiturn26: full_scale 2 to 67108864, turns 1 to 16384\n",
                           "at most 4096 times the\n  turns"}) {
    EXPECT_TRUE(r.out.contains(word)) << word;
  }
}

} // namespace

namespace {

// ssi-cli running in the background, its standard error read as it comes.
class Running {
public:
  explicit Running(const QStringList &args) {
    // waitForReadyRead() watches the current read channel, by default standard output; waitFor()
    // needs it to wake on standard error.
    p_.setReadChannel(QProcess::StandardError);
    p_.start(QStringLiteral(SSI_CLI_PATH), args);
  }
  // A failed ASSERT leaves the test early with ssi-cli still running, so it is killed and waited
  // for here.
  ~Running() {
    if (p_.state() != QProcess::NotRunning) {
      p_.kill();
      p_.waitForFinished();
    }
  }
  Running(const Running &) = delete;
  Running &operator=(const Running &) = delete;

  // Reads standard error until `text` appears at `from` or later; its index, or -1.
  qsizetype waitFor(const QString &text, qsizetype from = 0) {
    // Looks through what was already read before waiting: one read can bring several messages, and
    // the text may have come along with an earlier one.
    while (!err_.mid(from).contains(text.toUtf8())) {
      // 10 s for each piece of output, not in all. It also fails once the process has ended, so a
      // missing text does not hang the test.
      if (!p_.waitForReadyRead(10000)) {
        return -1;
      }
      err_ += p_.readAllStandardError();
    }
    // Counted in bytes from the start of all output, so it can be passed as `from` to look for
    // something later.
    return err_.indexOf(text.toUtf8(), from);
  }
  void signal(int number) { ::kill(static_cast<pid_t>(p_.processId()), number); }
  CliRun finish() {
    CliRun r;
    if (!p_.waitForFinished(30000)) {
      r.err = QStringLiteral("ssi-cli did not finish");
      return r;
    }
    // -1 if a signal killed the process, to tell that from ssi-cli ending by itself with 130.
    r.code = p_.exitStatus() == QProcess::NormalExit ? p_.exitCode() : -1;
    r.out = QString::fromUtf8(p_.readAllStandardOutput());
    // What waitFor() took out of the process comes first, so the text is complete and in order.
    r.err = QString::fromUtf8(err_ + p_.readAllStandardError());
    return r;
  }

private:
  QProcess p_;
  QByteArray err_;
};

// 4194304 / 1024 = 4096 counts per turn, and 4194304 is 2 to the 22nd, as gray needs. All three
// values differ from kMultiturn, so old and new can be told apart in the messages.
const QByteArray kMultiturnGray = R"({"device": "multiturn26", "output_code": "gray",
                                      "full_scale": 4194304, "turns": 1024})";

} // namespace

TEST_F(Cli, CtrlCDuringAWriteLetsItFinishUnlessGivenTwice) {
  // Answers that take 100 ms leave time for a signal to arrive between two frames.
  SimProcess sim({"--type", "multiturn26", "--no-wire-timing", "--latency-ms", "100"});
  ASSERT_TRUE(sim.started());

  // Once, right after the first set went out: all three values written and verified.
  Running once({"--port", sim.device(), "write", file("mt.json", kMultiturn)});
  ASSERT_GE(once.waitFor("backup of the encoder's configuration"), 0);
  once.signal(SIGINT);
  const CliRun finished = once.finish();
  EXPECT_EQ(finished.code, 0) << show(finished);
  EXPECT_EQ(finished.out, "written and verified\n");
  EXPECT_TRUE(finished.err.contains("finishing the write; Ctrl+C again to stop at once"))
      << show(finished);
  const CliRun r = cli({"--port", sim.device(), "read"});
  EXPECT_TRUE(r.out.contains("output_code: binary\nfull_scale: 33554432\nturns: 8192\n"))
      << show(r);

  // Twice, the second after the output code was acknowledged: stopped at once, and the last
  // lines say what went out and how to undo it.
  Running twice(
      {"--port", sim.device(), "--log", "/dev/stderr", "write", file("gray.json", kMultiturnGray)});
  // The log goes to standard error, so frames and messages come in one stream and signals can be
  // timed by either. Searching from this point skips the answers to the reads made before the
  // backup.
  const qsizetype backupAt = twice.waitFor("backup of the encoder's configuration");
  ASSERT_GE(backupAt, 0);
  // SIGTERM counts as the first request to stop, just as Ctrl+C does.
  twice.signal(SIGTERM);
  ASSERT_GE(twice.waitFor("finishing the write", backupAt), 0);
  ASSERT_GE(twice.waitFor(" <- ", backupAt), 0) << "the output code's acknowledgement";
  // The output code is acknowledged and the answer for the turns is still to come, so this stops
  // the write between the two.
  twice.signal(SIGINT);
  const CliRun stopped = twice.finish();
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(stopped.code, 130) << show(stopped);
  EXPECT_TRUE(stopped.err.contains("writing the turns: stopped by Ctrl+C\n")) << show(stopped);
  // The turns were sent but not acknowledged, so either the old 8192 or the new 1024 may hold. The
  // full scale was not sent and is still 33554432.
  EXPECT_TRUE(stopped.err.contains(
      "ssi-cli: the write ended before its verify; acknowledged: output_code gray\n"
      "ssi-cli: the encoder may now hold: output_code gray, turns 8192 or 1024, "
      "full_scale 33554432\n"))
      << show(stopped);
  EXPECT_TRUE(stopped.err.contains(
      QRegularExpression("ssi-cli: to put back what it held before: ssi-cli restore "
                         ".*/ssi-programmer/backups/[^/]*-multiturn26\\.json\n$")))
      << show(stopped);

  // restore puts back exactly the configuration the backup holds.
  const CliRun restored = cli({"--port", sim.device(), "restore"});
  // Given no file, restore takes the newest backup kept by a write. That is the one from the
  // stopped run, holding kMultiturn; the first write's backup holds the simulator's starting
  // values, so a wrong choice would show in the read below.
  EXPECT_EQ(restored.code, 0) << show(restored);
  EXPECT_EQ(restored.out, "written and verified\n");
  const CliRun after = cli({"--port", sim.device(), "read"});
  EXPECT_TRUE(after.out.contains("output_code: binary\nfull_scale: 33554432\nturns: 8192\n"))
      << show(after);

  // diff of a file equal to the encoder: exit 0, and no set in the log.
  const QString log = file("diff.log");
  const CliRun same =
      cli({"--port", sim.device(), "--log", log, "diff", file("same.json", kMultiturn)});
  EXPECT_EQ(same.code, 0) << show(same);
  // diff may ask the encoder for its values but sends nothing that changes them.
  EXPECT_EQ(changingFrames(QString::fromUtf8(read(log))), 0);
}
