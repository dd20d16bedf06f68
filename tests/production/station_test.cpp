// Production stations over in-memory cables on the manual clock, with the encoder model plugged in
// and out as an operator would, and their records in an SQLite file.
#include "production/production_run.h"
#include "production/records.h"
#include "production/station.h"
#include "protocol/frame.h"
#include "sim/encoder_model.h"
#include "support/fake_serial_port.h"
#include "support/manual_clock.h"
#include "support/printers.h"

#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>

namespace ssi::test {
namespace {

using production::ProductionRun;
using production::Record;
using production::RecordStore;
using production::RecordTarget;
using production::RunResult;
using production::RunSettings;
using production::Station;
using production::StationSettings;

constexpr std::int64_t kWireMs = 2; // an answer's way back

// The file every test programs: differs from what a fresh encoder holds in every value.
Configuration multiturnFile() {
  return Configuration{DeviceMultiturn24, OutputCode::Binary, 1048576, 256};
}

// One station's cable, and whichever encoder is plugged into it.
class Cable {
public:
  Cable(ManualClock &clock, const QString &device) : clock_(clock) {
    port.setPortName(device);
    port.farEnd = [this](const Bytes &bytes) { fromProgram(bytes); };
  }

  void plug(sim::EncoderConfig config) {
    ++generation_;
    encoder.emplace(config);
  }
  void unplug() {
    ++generation_;
    encoder.reset();
  }
  // Requests the station wrote with this command letter (and identifier, for 's').
  [[nodiscard]] int sent(std::uint8_t letter, int id = -1) const {
    int n = 0;
    for (const Bytes &w : port.writes) {
      n += !w.empty() && w[0] == letter && (id < 0 || (w.size() > 1 && w[1] == id)) ? 1 : 0;
    }
    return n;
  }

  FakeSerialPort port;
  std::optional<sim::EncoderModel> encoder;
  // Runs on each request as it leaves the program, before the encoder sees it.
  std::function<void(const Bytes &)> onRequest;

private:
  void fromProgram(const Bytes &bytes) {
    if (onRequest) {
      onRequest(bytes);
    }
    if (!encoder) {
      return;
    }
    std::vector<std::uint8_t> out;
    encoder->receive(bytes.data(), bytes.size(), clock_.now(), out);
    send(out);
    pollLater();
  }
  void send(const std::vector<std::uint8_t> &out) {
    if (out.empty()) {
      return;
    }
    clock_.schedule(clock_.now() + kWireMs, [this, out, g = generation_] {
      if (g == generation_) {
        port.inject(out);
        port.deliver();
      }
    });
  }
  // Answers that come later (the end of an alignment).
  void pollLater() {
    const std::int64_t due = encoder->nextDueMs();
    if (due < 0) {
      return;
    }
    clock_.schedule(due, [this, g = generation_] {
      if (g != generation_ || !encoder) {
        return;
      }
      std::vector<std::uint8_t> out;
      encoder->poll(clock_.now(), out);
      send(out);
    });
  }

  ManualClock &clock_;
  int generation_ = 0;
};

// A production run on the manual clock with its records in a temporary SQLite file.
class Line {
public:
  explicit Line(RunSettings settings = {}) {
    RecordTarget target;
    target.path = dir_.filePath(QStringLiteral("records.sqlite"));
    QString error;
    store = RecordStore::open(target, error);
    EXPECT_NE(store, nullptr) << error.toStdString();
    production::RunIo io;
    io.out = [this](const QString &line) {
      out.push_back(line);
      if (line.startsWith(QLatin1String("station "))) {
        QString error; // the table may be gone on purpose
        rowsWhenPrinted.push_back(
            store->list(std::nullopt, error).value_or(std::vector<Record>{}).size());
      }
    };
    io.err = [this](const QString &message) { err.push_back(message); };
    io.nowMs = [this] { return clock.now(); };
    io.utcNow = [this] {
      return QDateTime(QDate(2026, 12, 15), QTime(8, 0), Qt::UTC).addMSecs(clock.now());
    };
    run = std::make_unique<ProductionRun>(settings, *store, io);
    run->onFinished = [this](RunResult r) { result = r; };
  }

  Cable &addStation(const QString &name, Configuration file = multiturnFile(),
                    bool askSerial = false) {
    cables.emplace_back(clock, QStringLiteral("/dev/ttyUSB%1").arg(cables.size()));
    Cable &cable = cables.back();
    cable.port.open();
    StationSettings s;
    s.name = name;
    s.configuration = file;
    s.askSerial = askSerial;
    run->addStation(s, cable.port, clock);
    return cable;
  }

  [[nodiscard]] std::vector<Record> records() const {
    QString error;
    auto rows = store->list(std::nullopt, error);
    EXPECT_TRUE(rows) << error.toStdString();
    return rows.value_or(std::vector<Record>{});
  }
  [[nodiscard]] std::vector<QString> stationLines() const {
    std::vector<QString> lines;
    for (const QString &l : out) {
      if (l.startsWith(QLatin1String("station "))) {
        lines.push_back(l);
      }
    }
    return lines;
  }
  [[nodiscard]] bool said(const QString &part) const {
    return std::any_of(err.begin(), err.end(), [&](const QString &m) { return m.contains(part); });
  }

  ManualClock clock;
  std::deque<Cable> cables; // outlive the stations that use their ports
  std::unique_ptr<RecordStore> store;
  std::unique_ptr<ProductionRun> run;
  std::vector<QString> out;
  std::vector<QString> err;
  std::vector<std::size_t> rowsWhenPrinted;
  std::optional<RunResult> result;

private:
  QTemporaryDir dir_;
};

sim::EncoderConfig fresh(std::int32_t type = DeviceMultiturn24) {
  return sim::defaultConfig(type, false);
}
sim::EncoderConfig programmed(std::int32_t type = DeviceMultiturn24) {
  return sim::defaultConfig(type, true);
}

TEST(Station, NewEncoderIsAlignedWrittenVerifiedAndRecordedOnceUntilUnplugged) {
  ASSERT_FALSE(checkConfiguration(multiturnFile()));
  Line line;
  Cable &a = line.addStation(QStringLiteral("A"));
  sim::EncoderConfig first = fresh();
  first.alignMs = 3000;
  a.plug(first);
  line.run->start();
  line.clock.advance(10000);

  ASSERT_EQ(line.stationLines().size(), 1u);
  const QString verified = line.stationLines()[0];
  EXPECT_TRUE(QRegularExpression(
                  QStringLiteral("^station A, encoder 1: programmed and verified in 3\\.\\d\\d s$"))
                  .match(verified)
                  .hasMatch())
      << verified.toStdString();
  EXPECT_TRUE(
      line.said(QStringLiteral("station A, encoder 1: not programmed yet: turn its shaft")));
  EXPECT_TRUE(a.encoder->aligned());
  EXPECT_EQ(a.encoder->config().outputCode, 2);
  EXPECT_EQ(a.encoder->config().turns, 256);
  EXPECT_EQ(a.encoder->config().fullScale, 1048576u);
  EXPECT_EQ(a.sent('a'), 1);
  EXPECT_EQ(a.sent('s'), 3);

  // Still plugged in: polled, never programmed again.
  line.clock.advance(60000);
  EXPECT_EQ(line.stationLines().size(), 1u);
  EXPECT_EQ(a.sent('s'), 3);
  EXPECT_EQ(a.sent('a'), 1);

  a.unplug();
  line.clock.advance(5000);
  a.plug(programmed());
  line.clock.advance(5000);
  ASSERT_EQ(line.stationLines().size(), 2u);
  EXPECT_TRUE(line.stationLines()[1].startsWith(
      QLatin1String("station A, encoder 2: programmed and verified in 0.")));
  EXPECT_EQ(a.sent('a'), 1); // a programmed encoder is not aligned
  EXPECT_EQ(a.sent('s'), 6);

  const auto rows = line.records();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(line.rowsWhenPrinted, (std::vector<std::size_t>{1, 2})); // committed, then printed
  Record want;
  want.time = QDateTime(QDate(2026, 12, 15), QTime(8, 0), Qt::UTC).addMSecs(kWireMs); // found
  want.station = QStringLiteral("A");
  want.port = QStringLiteral("/dev/ttyUSB0");
  want.deviceType = QStringLiteral("multiturn24");
  want.outputCode = QStringLiteral("binary");
  want.fullScale = 1048576;
  want.turns = 256;
  want.result = QStringLiteral("verified");
  want.seconds = rows[0].seconds;
  EXPECT_EQ(rows[0], want);
  EXPECT_GT(rows[0].seconds, 3.0);
  EXPECT_LT(rows[0].seconds, 3.1);
  EXPECT_EQ(rows[1].result, QLatin1String("verified"));

  line.run->requestStop();
  EXPECT_EQ(line.result, RunResult::AllVerified);
  EXPECT_EQ(line.out.back(), QStringLiteral("  station A (/dev/ttyUSB0): 2 programmed, 0 "
                                            "refused, 0 failed"));
}

TEST(Station, EachFailureIsRecordedWithItsReasonAndTheEncoderIsLeftAlone) {
  struct Case {
    const char *name;
    std::function<void(Cable &)> setUp;
    const char *result;
    const char *detail; // the start of the recorded detail
    int sets;           // set requests written
  };
  const std::vector<Case> cases = {
      {"wrong type", [](Cable &c) { c.plug(programmed(DeviceSingleturn)); }, "wrong type",
       "the encoder is singleturn, the file is for multiturn24", 0},
      {"refused write",
       [](Cable &c) {
         auto cfg = programmed();
         cfg.faultId = ParamFullScale;
         cfg.faultStatus = 5;
         c.plug(cfg);
       },
       "refused", "writing the full scale: device error 5: ", 3},
      {"verify failure",
       [](Cable &c) {
         auto cfg = programmed();
         cfg.noStore = true;
         c.plug(cfg);
       },
       "verify failed",
       "output code: wrote binary, read gray; turns: wrote 256, read 4096; full scale: wrote "
       "1048576, read ",
       3},
      {"unplugged half-way",
       [](Cable &c) {
         c.plug(programmed());
         c.onRequest = [&c](const Bytes &b) {
           if (b[0] == 's' && b[1] == ParamNumOfTurns) {
             c.unplug();
           }
         };
       },
       "no answer", "writing the turns: no answer within the time-out", 2},
      {"misaligned",
       [](Cable &c) {
         c.plug(fresh());
         c.onRequest = [&c](const Bytes &b) {
           if (b[0] == 'a') {
             c.encoder->config().silent = true; // the alignment never ends
           }
         };
       },
       "no answer", "the alignment did not end within 60 s", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    Cable &cable = line.addStation(QStringLiteral("A"));
    c.setUp(cable);
    line.run->start();
    line.clock.advance(70000);

    const auto rows = line.records();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, QLatin1String(c.result));
    EXPECT_TRUE(rows[0].detail.startsWith(QLatin1String(c.detail))) << rows[0].detail.toStdString();
    ASSERT_EQ(line.stationLines().size(), 1u);
    EXPECT_TRUE(line.stationLines()[0].startsWith(
        QStringLiteral("station A, encoder 1: %1: %2").arg(c.result, c.detail)))
        << line.stationLines()[0].toStdString();
    EXPECT_EQ(cable.sent('s'), c.sets);

    // The failed encoder stays on the cable: it is not tried again.
    line.clock.advance(30000);
    EXPECT_EQ(line.records().size(), 1u);
    EXPECT_EQ(cable.sent('s'), c.sets);

    line.run->requestStop();
    EXPECT_EQ(line.result, RunResult::NotAllVerified);
  }
}

TEST(Station, PulledCableIsRecordedAndTheEncoderStillOnItIsNotProgrammedAgain) {
  Line line;
  Cable &a = line.addStation(QStringLiteral("A"));
  a.plug(programmed());
  a.onRequest = [&](const Bytes &b) {
    if (b[0] == 's' && b[1] == ParamNumOfTurns) {
      line.clock.schedule(line.clock.now() + 1, [&] { a.port.pullCable(); });
    }
  };
  line.run->start();
  line.clock.advance(3000);
  ASSERT_EQ(line.records().size(), 1u);
  EXPECT_EQ(line.records()[0].result, QLatin1String("link lost"));
  EXPECT_TRUE(line.said(QStringLiteral("station A: the port /dev/ttyUSB0 was lost")));
  EXPECT_TRUE(line.said(QStringLiteral("station A: the port /dev/ttyUSB0 is open again")));

  // The port is back with the same encoder on it: left alone until it goes.
  a.onRequest = nullptr;
  line.clock.advance(20000);
  EXPECT_EQ(line.records().size(), 1u);
  EXPECT_EQ(a.sent('s'), 2);

  a.unplug();
  line.clock.advance(3000);
  a.plug(programmed());
  line.clock.advance(3000);
  ASSERT_EQ(line.records().size(), 2u);
  EXPECT_EQ(line.records()[1].result, QLatin1String("verified"));
}

TEST(Station, OneLostAnswerDoesNotMakeAConnectedEncoderLookNew) {
  Line line;
  Cable &a = line.addStation(QStringLiteral("A"));
  a.plug(programmed());
  line.run->start();
  line.clock.advance(2000);
  ASSERT_EQ(line.records().size(), 1u);
  // One poll goes unanswered, then the encoder answers again.
  int toLose = 1;
  a.onRequest = [&](const Bytes &b) {
    if (b[0] == 'g' && b[1] == ParamDeviceType) {
      a.encoder->config().silent = toLose-- > 0;
    }
  };
  line.clock.advance(20000);
  EXPECT_EQ(line.records().size(), 1u);
  EXPECT_EQ(a.sent('s'), 3);
}

TEST(ProductionRunTest, StationsShareTheLoopTheSerialNumbersAndTheCount) {
  Line line(RunSettings{3, false});
  Cable &a = line.addStation(QStringLiteral("A"), multiturnFile(), true);
  Cable &b = line.addStation(QStringLiteral("B"), multiturnFile(), true);
  a.plug(programmed());
  b.plug(programmed());
  line.run->start();
  // One prompt at a time, each naming its station; an empty line asks again.
  EXPECT_EQ(line.err, (std::vector<QString>{
                          QStringLiteral("station A: serial number of the next encoder?")}));
  line.run->lineArrived(QStringLiteral("  \t"));
  EXPECT_EQ(line.err.size(), 2u);
  line.run->lineArrived(QStringLiteral("SN-1\r"));
  EXPECT_EQ(line.err.back(), QStringLiteral("station B: serial number of the next encoder?"));
  EXPECT_EQ(a.sent('g', ParamDeviceType), 1); // A waits for its encoder only now
  EXPECT_EQ(b.sent('g', ParamDeviceType), 0);
  line.run->lineArrived(QStringLiteral("SN-2"));
  line.clock.advance(2000);
  ASSERT_EQ(line.records().size(), 2u);

  // A's next encoder; its serial number was typed ahead.
  line.run->lineArrived(QStringLiteral("SN-3"));
  a.unplug();
  line.clock.advance(3000);
  a.plug(programmed());
  EXPECT_FALSE(line.result);
  line.clock.advance(3000);

  // The third attempt was the last: B stopped waiting, A finished, the summary followed.
  ASSERT_EQ(line.result, RunResult::AllVerified);
  const auto rows = line.records();
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::pair<QString, QString>> who;
  for (const Record &r : rows) {
    who.emplace_back(r.station, r.serial);
  }
  EXPECT_EQ(who, (std::vector<std::pair<QString, QString>>{
                     {QStringLiteral("A"), QStringLiteral("SN-1")},
                     {QStringLiteral("B"), QStringLiteral("SN-2")},
                     {QStringLiteral("A"), QStringLiteral("SN-3")}}));
  EXPECT_TRUE(line.stationLines()[2].startsWith(
      QLatin1String("station A, encoder 3 (serial SN-3): programmed and verified in")));
  const std::vector<QString> summary(line.out.end() - 3, line.out.end());
  EXPECT_EQ(summary,
            (std::vector<QString>{
                QStringLiteral("summary: 3 encoders: 3 programmed, 0 refused, 0 failed"),
                QStringLiteral("  station A (/dev/ttyUSB0): 2 programmed, 0 refused, 0 failed"),
                QStringLiteral("  station B (/dev/ttyUSB1): 1 programmed, 0 refused, 0 failed")}));
}

TEST(ProductionRunTest, EndOfInputStopsStationsThatNeedASerialNumber) {
  Line line;
  Cable &a = line.addStation(QStringLiteral("A"), multiturnFile(), true);
  a.plug(programmed());
  line.run->start();
  line.run->lineArrived(QStringLiteral("SN-1"));
  line.run->inputClosed();
  EXPECT_FALSE(line.result); // the encoder that has its number is still programmed
  line.clock.advance(2000);
  a.unplug();
  line.clock.advance(5000);
  ASSERT_EQ(line.result, RunResult::AllVerified);
  EXPECT_EQ(line.records().size(), 1u);
  EXPECT_TRUE(line.said(QStringLiteral("standard input is closed")));
}

TEST(ProductionRunTest, CtrlCLetsTheEncoderUnderWayFinishAndASecondEndsAtOnce) {
  for (const int presses : {1, 2}) {
    SCOPED_TRACE(presses);
    Line line;
    Cable &a = line.addStation(QStringLiteral("A"));
    Cable &b = line.addStation(QStringLiteral("B"));
    sim::EncoderConfig cfg = fresh();
    cfg.alignMs = 3000;
    a.plug(cfg);
    line.run->start();
    line.clock.advance(1000); // A is aligning, B waits for an encoder
    for (int i = 0; i < presses; ++i) {
      line.run->requestStop();
    }
    line.clock.advance(5000);
    ASSERT_TRUE(line.result);
    EXPECT_EQ(b.sent('s'), 0);
    if (presses == 1) {
      EXPECT_EQ(*line.result, RunResult::AllVerified);
      EXPECT_EQ(line.records().size(), 1u);
      EXPECT_EQ(a.sent('s'), 3);
    } else {
      EXPECT_EQ(*line.result, RunResult::NotAllVerified);
      EXPECT_TRUE(line.records().empty());
      EXPECT_EQ(a.sent('s'), 0);
      EXPECT_TRUE(line.said(QStringLiteral("station A: stopped in the middle of an encoder")));
    }
    EXPECT_TRUE(line.out.back().startsWith(QLatin1String("  station B")));
  }
}

TEST(ProductionRunTest, ARecordThatCannotBeWrittenStopsTheRun) {
  Line line;
  Cable &a = line.addStation(QStringLiteral("A"));
  a.plug(programmed());
  line.run->start();
  line.clock.advance(2000);
  ASSERT_EQ(line.records().size(), 1u);
  {
    // Someone removes the table under the run's feet.
    QSqlDatabase db =
        QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("vandal"));
    db.setDatabaseName(line.store->target().path);
    ASSERT_TRUE(db.open());
    QSqlQuery(db).exec(QStringLiteral("DROP TABLE ssi_records"));
    db.close();
  }
  QSqlDatabase::removeDatabase(QStringLiteral("vandal"));
  a.unplug();
  line.clock.advance(3000);
  a.plug(programmed());
  line.clock.advance(3000);
  ASSERT_EQ(line.result, RunResult::NotAllVerified);
  EXPECT_TRUE(line.said(QStringLiteral("cannot record the result")));
  EXPECT_TRUE(line.said(QStringLiteral("stopping: results can no longer be recorded")));
  EXPECT_EQ(line.stationLines().size(), 2u); // the encoder's own result is still shown
}

// Without named ports the stations come and go with their cables (program_command.cpp).
TEST(ProductionRunTest, StationsThatComeAndGoWithTheirCables) {
  const RunSettings watching{std::nullopt, false, true};
  {
    Line line(watching);
    line.run->start();
    EXPECT_FALSE(line.result) << "no cable yet is no reason to end";
    line.run->requestStop();
    ASSERT_EQ(line.result, RunResult::AllVerified);
    EXPECT_EQ(line.out.front(), QStringLiteral("summary: 0 encoders: 0 programmed, 0 refused, 0 "
                                               "failed"));
  }
  Line line(watching);
  line.run->start();
  Cable &a = line.addStation(QStringLiteral("A")); // starts at once
  sim::EncoderConfig cfg = fresh();
  cfg.alignMs = 3000;
  a.plug(cfg);
  line.clock.advance(2000); // the poll sent before the plug timed out; the next found it
  Station &station = *line.run->stations().front();
  ASSERT_EQ(station.phase(), Station::Phase::Attempt);
  // The cable left the list while its port still works: the encoder under way is finished.
  line.run->endStation(station);
  line.clock.advance(5000);
  EXPECT_EQ(station.phase(), Station::Phase::Stopped);
  ASSERT_EQ(line.records().size(), 1u);
  EXPECT_EQ(line.records()[0].result, QLatin1String("verified"));
  EXPECT_FALSE(line.result) << "the run waits for the next cable";

  Cable &b = line.addStation(QStringLiteral("B"));
  b.plug(programmed());
  line.clock.advance(2000);
  EXPECT_EQ(line.records().size(), 2u);
  line.run->requestStop();
  ASSERT_EQ(line.result, RunResult::AllVerified);
}

} // namespace
} // namespace ssi::test
