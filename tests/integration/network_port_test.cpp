// ssi-cli and the window reach ssi-encoder-sim through Debian's ser2net on the loopback address:
// rfc2217:// (Telnet with the COM-PORT-OPTION) and socket:// (raw TCP).
#include "client/client.h"
#include "platform/any_serial_port.h"
#include "platform/errors.h"
#include "platform/network_serial_port.h"
#include "protocol/builders.h"
#include "protocol/device_types.h"
#include "protocol/speed_table.h"
#include "support/cli_run.h"
#include "support/manual_clock.h"
#include "support/real_program.h"
#include "support/ser2net_process.h"
#include "support/sim_process.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

using namespace ssi;
using namespace ssi::test;

namespace {

CliRun cli(const QStringList &args) { return runProgram(QStringLiteral(SSI_CLI_PATH), args); }

// The parameter file the writes take: it differs from the simulator's configuration in every
// value.
QString parameterFile(const QTemporaryDir &dir) {
  const QString path = dir.filePath("enc.json");
  QFile file(path);
  if (file.open(QIODevice::WriteOnly)) {
    file.write(R"({"device": "multiturn24", "output_code": "binary", "full_scale": 65536,
                  "turns": 32})");
  }
  return path;
}

// Bytes waiting in the socket when the first request leaves (a 24-bit encoder's answer that a
// server kept from an earlier connection) answer nothing: the encoder's own answer is taken.
TEST(RawSocketServer, BytesWaitingAtConnectAreNotTakenForTheFirstAnswer) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  NetworkSerialPort port;
  port.setPortName(QStringLiteral("socket://127.0.0.1:%1").arg(server.serverPort()));
  port.open();
  ASSERT_TRUE(server.waitForNewConnection(2000));
  std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
  const auto send = [&peer](const Frame &f) {
    peer->write(reinterpret_cast<const char *>(f.data()), static_cast<qint64>(f.size));
    return peer->flush();
  };
  ASSERT_TRUE(send(buildGetByteResp(ParamDeviceType, DeviceMultiturn24)));

  ManualClock clock;
  client::Client client(port, clock);
  const auto type = client.deviceType();
  const Frame request = buildGetParameter(ParamDeviceType);
  ASSERT_TRUE(QTest::qWaitFor([&] { return peer->bytesAvailable() >= static_cast<qint64>(request.size); }, 2000));
  EXPECT_EQ(peer->readAll(),
            QByteArray(reinterpret_cast<const char *>(request.data()), static_cast<qsizetype>(request.size)));
  EXPECT_FALSE(type->isFinished()) << "the stale bytes were taken for the answer";
  ASSERT_TRUE(send(buildGetByteResp(ParamDeviceType, DeviceMultiturn26)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return type->isFinished(); }, 2000));
  ASSERT_TRUE(type->result().ok());
  EXPECT_EQ(type->result().value, DeviceMultiturn26);
}

// --wait=S on a server that takes the connection and never answers the line settings ends when
// it said, well before the port's own wait for an answer, and says where it got to.
TEST(SilentTelnetServer, WaitEndsWhenItSaid) {
  QTcpServer server; // the system takes the connection; nobody here ever answers it
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  QElapsedTimer clock;
  clock.start();
  const CliRun r =
      cli({"--port", QStringLiteral("rfc2217://127.0.0.1:%1").arg(server.serverPort()),
           "--wait=1", "identify"});
  const qint64 took = clock.elapsed();
  EXPECT_EQ(r.code, 3) << show(r);
  EXPECT_TRUE(r.err.contains("has not answered the line settings (RFC 2217) yet")) << show(r);
  EXPECT_TRUE(r.err.contains("(waited 1 s)")) << show(r);
  EXPECT_LT(took, 2900) << "the port's 3 s wait for the answers held the wait up";
}

// A serial server in the test: it agrees to Telnet's binary mode and the COM-PORT-OPTION, answers
// each line setting with the value asked for, except that a new speed is set to `setsSpeed`
// where one is given, and acknowledges an encoder's change of speed.
class ScriptedTelnetServer {
public:
  explicit ScriptedTelnetServer(std::optional<std::uint32_t> setsSpeed = std::nullopt)
      : setsSpeed_(setsSpeed) {
    listening = server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      peer_.reset(server_.nextPendingConnection());
      QObject::connect(peer_.get(), &QTcpSocket::readyRead, [this] { take(); });
      peer_->write(QByteArray("\xFF\xFD\x00\xFF\xFB\x00\xFF\xFD\x2C", 9));
    });
  }
  [[nodiscard]] QString url() const {
    return QStringLiteral("rfc2217://127.0.0.1:%1").arg(server_.serverPort());
  }
  bool listening = false;
  std::vector<std::uint32_t> speedsAsked;

private:
  void take() {
    in_ += peer_->readAll();
    for (;;) {
      if (in_.startsWith("\xFF\xFA")) {
        const qsizetype end = in_.indexOf("\xFF\xF0");
        if (end < 0) {
          return;
        }
        QByteArray value = in_.mid(4, end - 4);
        const auto command = static_cast<std::uint8_t>(in_[3]);
        in_.remove(0, end + 2);
        if (command == 1 && value.size() == 4) {
          std::uint32_t bps = 0;
          for (const char c : value) {
            bps = (bps << 8) | static_cast<std::uint8_t>(c);
          }
          speedsAsked.push_back(bps);
          if (setsSpeed_ && speedsAsked.size() > 1) {
            const std::uint32_t set = *setsSpeed_;
            value.clear();
            for (const int shift : {24, 16, 8, 0}) {
              value += static_cast<char>((set >> shift) & 0xFF);
            }
          }
        }
        if (command != 5) {
          peer_->write(QByteArray("\xFF\xFA\x2C", 3) + static_cast<char>(command + 100) + value +
                       QByteArray("\xFF\xF0", 2));
        }
      } else if (in_.startsWith('\xFF')) {
        if (in_.size() < 3) {
          return;
        }
        in_.remove(0, 3); // the client's own offers and answers
      } else if (const qsizetype end = in_.indexOf("\r\n"); end >= 0) {
        if (in_.startsWith("s\x04")) {
          peer_->write(QByteArray("S\x04\x00\r\n", 5)); // the encoder takes the new speed
        }
        in_.remove(0, end + 2);
      } else {
        return;
      }
    }
  }

  std::optional<std::uint32_t> setsSpeed_;
  QTcpServer server_;
  std::unique_ptr<QTcpSocket> peer_;
  QByteArray in_;
};

// A change of speed over RFC 2217 is done once the server has set its device's line to the new
// speed; a server that sets another one ends the link, saying what it set.
TEST(ScriptedTelnetServer, SpeedChangeWaitsForTheServersLineAndChecksIt) {
  for (const std::optional<std::uint32_t> sets : {std::optional<std::uint32_t>{},
                                                  std::optional<std::uint32_t>{1200}}) {
    SCOPED_TRACE(sets ? "a server that sets 1200 bit/s" : "a server that sets the speed asked for");
    ScriptedTelnetServer server(sets);
    ASSERT_TRUE(server.listening);
    NetworkSerialPort port;
    port.setOpenWithoutWaiting(true); // the server answers from this thread's loop
    port.setPortName(server.url());
    ASSERT_TRUE(QTest::qWaitFor(
        [&port] {
          try {
            port.open();
            return true;
          } catch (const PortError &) {
            return false;
          }
        },
        2000));
    ManualClock clock;
    client::Client client(port, clock);
    const auto change = client.changeSpeed(kSpeedTable[4]); // 19200
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          clock.advance(1);
          return change->isFinished();
        },
        5000));
    EXPECT_EQ(server.speedsAsked, (std::vector<std::uint32_t>{9600, 19200}));
    if (!sets) {
      EXPECT_TRUE(change->result().ok()) << change->result().detail;
      EXPECT_TRUE(port.isOpen());
    } else {
      EXPECT_EQ(change->result().status, client::Status::LinkLost);
      EXPECT_EQ(client::outcomeText(change->result(), server.url().toStdString()),
                "the serial server at " + server.url().mid(10).toStdString() +
                    ": the server runs the line at 1200 bit/s instead of 19200");
      EXPECT_FALSE(port.isOpen());
    }
  }
}

// A simulated encoder on a pseudo-terminal with ser2net in front of it.
class BehindSer2net : public ::testing::Test {
protected:
  void SetUp() override {
    if (Ser2netProcess::program().isEmpty()) {
      GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net): network ports untested";
    }
    sim = std::make_unique<SimProcess>(
        QStringList{"--type", "multiturn24", "--position", "12345", "-v"});
    ASSERT_TRUE(sim->started());
    server = std::make_unique<Ser2netProcess>(sim->device());
    ASSERT_TRUE(server->started()) << server->log().toStdString();
  }

  std::string logs() {
    return (QStringLiteral("ser2net:\n") + server->log() + QStringLiteral("\nsimulator:\n") +
            sim->log())
        .toStdString();
  }

  QTemporaryDir dir;
  std::unique_ptr<SimProcess> sim;
  std::unique_ptr<Ser2netProcess> server;
};

TEST_F(BehindSer2net, CliReadsWritesWithVerifyAndFollowsOverRfc2217) {
  const QString url = server->rfc2217Url();
  const CliRun before = cli({"--json", "--port", url, "read"});
  ASSERT_EQ(before.code, 0) << show(before) << logs();
  EXPECT_EQ(QJsonDocument::fromJson(before.out.toUtf8()).object().value("device").toString(),
            "multiturn24")
      << show(before);

  const QString path = parameterFile(dir);
  // The write's backup goes to the test's own folder.
  qputenv("XDG_STATE_HOME", dir.filePath("state").toUtf8());
  const CliRun write = cli({"--port", url, "write", path});
  qunsetenv("XDG_STATE_HOME");
  ASSERT_EQ(write.code, 0) << show(write) << logs();
  const CliRun after = cli({"--json", "--port", url, "read"});
  ASSERT_EQ(after.code, 0) << show(after);
  const QJsonObject written = QJsonDocument::fromJson(after.out.toUtf8()).object();
  EXPECT_EQ(written.value("output_code").toString(), "binary") << show(after);
  EXPECT_EQ(written.value("full_scale").toInt(), 65536) << show(after);
  EXPECT_EQ(written.value("turns").toInt(), 32) << show(after);

  const CliRun follow =
      cli({"--port", url, "position", "--follow", "--period", "50", "--count", "5"});
  ASSERT_EQ(follow.code, 0) << show(follow) << logs();
  const QStringList lines = follow.out.trimmed().split('\n');
  ASSERT_EQ(lines.size(), 5) << show(follow);
  for (const QString &line : lines) {
    EXPECT_EQ(line.section(' ', 1), "12345") << show(follow);
  }
}

// The server going away while readings run is a lost link: exit 3, said in plain words.
TEST_F(BehindSer2net, CliLosesTheLinkWhenTheServerStops) {
  QProcess p;
  p.start(QStringLiteral(SSI_CLI_PATH),
          {"--port", server->rfc2217Url(), "position", "--follow", "--period", "50"});
  QByteArray out;
  while (out.count('\n') < 2 && p.waitForReadyRead(5000)) {
    out += p.readAllStandardOutput();
  }
  ASSERT_GE(out.count('\n'), 2) << logs();
  server->stop();
  CliRun lost = finished(p);
  lost.out.prepend(QString::fromUtf8(out));
  EXPECT_EQ(lost.code, 3) << show(lost);
  const QString where = server->rfc2217Url().mid(QStringLiteral("rfc2217://").size());
  EXPECT_TRUE(lost.err.contains(
      QStringLiteral("the serial server at %1 closed the connection").arg(where)))
      << show(lost);
  EXPECT_FALSE(lost.err.contains("cable pulled")) << show(lost);
}

// Raw TCP carries the requests, but cannot be told a speed: the change is refused before any
// frame is sent, and the encoder goes on at 9600 bit/s.
TEST_F(BehindSer2net, SocketReadsAndWritesButRefusesASpeedChange) {
  const QString url = server->socketUrl();
  const QString log = dir.filePath("speed.log");
  const CliRun speed = cli({"--port", url, "--log", log, "speed", "115200"});
  EXPECT_EQ(speed.code, 2) << show(speed);
  EXPECT_TRUE(speed.err.contains("cannot be told a line speed")) << show(speed);
  QFile frames(log);
  ASSERT_TRUE(frames.open(QIODevice::ReadOnly));
  EXPECT_EQ(frames.readAll(), QByteArray()) << "nothing was sent";

  const CliRun read = cli({"--port", url, "read"});
  ASSERT_EQ(read.code, 0) << show(read) << logs();
  EXPECT_TRUE(read.out.contains("device: multiturn24")) << show(read);

  qputenv("XDG_STATE_HOME", dir.filePath("state").toUtf8());
  const CliRun write = cli({"--port", url, "write", parameterFile(dir)});
  qunsetenv("XDG_STATE_HOME");
  ASSERT_EQ(write.code, 0) << show(write) << logs();
  EXPECT_EQ(write.out, "written and verified\n") << show(write);
  const CliRun after = cli({"--port", url, "read"});
  EXPECT_TRUE(after.out.contains("output_code: binary\nfull_scale: 65536\nturns: 32\n"))
      << show(after);
}

// A production line whose cables hang on one bench computer: one ser2net serves both, and one
// program runs a station on each.
TEST(OneSer2netForTwoCables, ProgramRunsAStationOnEachOverRfc2217) {
  if (Ser2netProcess::program().isEmpty()) {
    GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net): network ports untested";
  }
  SimProcess first(QStringList{"--type", "multiturn24", "-v"});
  SimProcess second(QStringList{"--type", "multiturn24", "-v"});
  ASSERT_TRUE(first.started() && second.started());
  Ser2netProcess server(QStringList{first.device(), second.device()});
  ASSERT_TRUE(server.started()) << server.log().toStdString();
  QTemporaryDir dir;
  const QString records = dir.filePath("records.sqlite");
  const QStringList urls = {server.rfc2217Url(0), server.rfc2217Url(1)};
  // Each encoder stays on its cable: two attempts are one on each station.
  const CliRun r = cli({"program", parameterFile(dir), "--port", urls[0], "--port", urls[1],
                        "--count", "2", "--record", records});
  ASSERT_EQ(r.code, 0) << show(r) << server.log().toStdString();
  EXPECT_TRUE(r.out.contains(QStringLiteral("  station A (%1): 1 programmed, 0 refused, 0 failed\n"
                                            "  station B (%2): 1 programmed, 0 refused, 0 failed")
                                 .arg(urls[0], urls[1])))
      << show(r);

  const CliRun rows = cli({"records", "--record", records, "--json"});
  ASSERT_EQ(rows.code, 0) << show(rows);
  QStringList recorded;
  for (const QString &line : rows.out.split('\n', Qt::SkipEmptyParts)) {
    const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
    recorded << o["station"].toString() + " " + o["port"].toString() + " " + o["result"].toString();
  }
  recorded.sort();
  EXPECT_EQ(recorded, (QStringList{"A " + urls[0] + " verified", "B " + urls[1] + " verified"}))
      << show(rows);
}

// A port told to open without waiting (a production station's) sets up the Telnet session in the
// background: the first open() returns at once, a later one finds the line set to its speed.
TEST_F(BehindSer2net, OpeningWithoutWaitingNegotiatesTheLineInTheBackground) {
  AnySerialPort port(networkPortInProcess);
  port.setOpenWithoutWaiting(true);
  port.setPortName(server->rfc2217Url());
  port.setSpeed(br19200);
  EXPECT_THROW(port.open(), PortError);
  ASSERT_TRUE(QTest::qWaitFor(
      [&port] {
        try {
          port.open();
          return true;
        } catch (const PortError &) {
          return false;
        }
      },
      5000))
      << logs();
  EXPECT_TRUE(port.isOpen());
  EXPECT_EQ(lineSpeedOf(sim->device()), 19200) << logs();
  port.close();
}

// The window connects through --port rfc2217://..., reads, and changes the link speed: ser2net
// sets the pseudo-terminal to the new speed and the encoder's answers keep coming.
TEST_F(BehindSer2net, WindowConnectsReadsAndChangesTheSpeed) {
  RealProgram program(server->rfc2217Url());
  TForm1 &f = *program.form;
  f.Button_Open->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return readChainDone(f); }, 5000)) << logs();
  ASSERT_TRUE(program.dialogs.shown.empty()) << program.dialogs.texts().join('|').toStdString();
  EXPECT_EQ(lineSpeedOf(sim->device()), 9600);

  ASSERT_TRUE(chooseSpeed(program, QStringLiteral("115200")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.Baud->text() == "Connected at 115200 bps"; }, 5000))
      << logs();
  ASSERT_TRUE(QTest::qWaitFor([&] { return lineSpeedOf(sim->device()) == 115200; }, 5000))
      << logs();

  f.Edit5->clear();
  f.Button3->click(); // Refresh
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.Edit5->text() == "12345"; }, 5000)) << logs();
  EXPECT_TRUE(program.dialogs.shown.empty()) << program.dialogs.texts().join('|').toStdString();
}

TEST_F(BehindSer2net, WindowTakesTheServerStoppingForALostLink) {
  RealProgram program(server->rfc2217Url());
  TForm1 &f = *program.form;
  f.Button_Open->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return readChainDone(f); }, 5000)) << logs();
  server->stop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !program.dialogs.shown.empty(); }, 5000));
  EXPECT_TRUE(program.dialogs.shown[0].text.startsWith("Connection to the encoder lost"))
      << program.dialogs.texts().join('|').toStdString();
  EXPECT_FALSE(program.port.isOpen());
  EXPECT_EQ(f.Button_Open->text(), "Connect");
  EXPECT_EQ(f.Baud->text(), "Not Connected");
}

} // namespace
