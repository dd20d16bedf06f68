// Production stations over in-memory cables on the manual clock, with the encoder model plugged in
// and out as an operator would; their records go to a sink the test answers, or through the store
// sink into an SQLite file.
#include "platform/qt_timer.h"
#include "production/certificate.h"
#include "production/production_run.h"
#include "production/records.h"
#include "production/station.h"
#include "production/station_states.h"
#include "protocol/frame.h"
#include "sim/encoder_model.h"
#include "support/fake_serial_port.h"
#include "support/file_size_limit.h"
#include "support/manual_clock.h"
#include "support/printers.h"
#include "support/store_sink.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <random>

namespace ssi::test {
namespace {

using production::AttemptResult;
using production::Kept;
using production::ProductionRun;
using production::Record;
using production::RecordStore;
using production::RecordTarget;
using production::RunEvent;
using production::RunResult;
using production::RunSettings;
using production::Station;
using production::StationSettings;

constexpr std::int64_t kWireMs = 2; // an answer's way back

// The file every test programs: differs from what a fresh encoder holds in every value.
Configuration multiturnFile() {
  // An encoder from the model's defaults holds gray code, 4096 turns and a full scale of 16777216
  // for this type, so a setting that was not stored shows up when it is read back.
  return Configuration{DeviceMultiturn24, OutputCode::Binary, 1048576, 256};
}

// One station's cable, and whichever encoder is plugged into it.
class Cable {
public:
  // The callback keeps `this`, so a cable must stay where it was built. Line holds its cables in a
  // deque, which does not move the existing ones when another is added at the end.
  Cable(ManualClock &clock, const QString &device) : clock_(clock) {
    port.setPortName(device);
    port.farEnd = [this](const Bytes &bytes) { fromProgram(bytes); };
  }

  // Replaces whatever is on the cable, also without an unplug() before it. The new generation
  // makes answers still on their way from the old encoder void: one due at 102 ms is dropped if
  // the swap comes at 101 ms.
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
    // The letter is the first byte of a request and the identifier the second. With the default of
    // -1 any identifier counts: sent('s') is 3 after one full programming, while sent('g',
    // ParamDeviceType) counts just the reads of the device type.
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
    // The hook comes before the check for an encoder, so a test can unplug it, silence it or give
    // it a fault in reaction to this very request. With nothing plugged in the bytes are lost, and
    // the station has to run into its time-out.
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
    // The answer is copied and arrives 2 ms later on the manual clock. The generation is compared
    // on arrival, not on sending, because the encoder can be swapped or taken off in between.
    clock_.schedule(clock_.now() + kWireMs, [this, out, g = generation_] {
      if (g == generation_) {
        port.inject(out);
        port.deliver();
      }
    });
  }
  // Answers that come later (the end of an alignment).
  void pollLater() {
    // A negative time means that nothing is pending. Each request that reaches an encoder comes
    // through here, so several polls can be scheduled for the same moment; one that yields no
    // bytes is ignored by send().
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

// Where the run's records go in most tests: each record is answered on the next loop pass with
// `answer`, or, when that is empty, held until the test answers it.
class FakeSink final : public production::RecordSink {
public:
  explicit FakeSink(ManualClock &clock) : clock_(clock) {}

  void keep(const Record &record, std::function<void(const Kept &)> done) override {
    handed.push_back(record);
    if (answer) {
      // Scheduled rather than called, so `done` does not run while the caller is still inside
      // keep(). The answer is copied now: changing `answer` afterwards affects later records, not
      // this one.
      clock_.schedule(clock_.now(), [done = std::move(done), kept = *answer] { done(kept); });
    } else {
      held.push_back(std::move(done));
    }
  }
  void settle(int timeoutMs, std::function<void(int)> done) override {
    // The time-out is kept for the tests to check. `waiting` is read when the callback runs, not
    // when settle() is called, and with holdSettle set the callback is stored until the test calls
    // it itself.
    settleTimeoutMs = timeoutMs;
    if (holdSettle) {
      heldSettle = std::move(done);
      return;
    }
    clock_.schedule(clock_.now(), [this, done = std::move(done)] { done(waiting); });
  }
  void stopping(int withinMs) override { stoppingWithinMs = withinMs; }
  void stationState(const production::StationState &state) override { states.push_back(state); }
  // Answers the oldest record still held.
  void answerNext(Kept kept) {
    ASSERT_FALSE(held.empty());
    // Taken out of the queue before it is called, since the callback may lead to another keep()
    // that adds to the same queue.
    auto done = std::move(held.front());
    held.pop_front();
    done(kept);
  }

  std::optional<Kept> answer = Kept{Kept::Where::Database, {}};
  std::vector<Record> handed;
  std::vector<production::StationState> states;
  std::deque<std::function<void(const Kept &)>> held;
  int waiting = 0; // what settle answers
  int settleTimeoutMs = -1;
  int stoppingWithinMs = -1;
  bool holdSettle = false; // settle never answers by itself
  std::function<void(int)> heldSettle;

private:
  ManualClock &clock_;
};

// An event cut down to what can be compared with ==, so that a test can hold the whole course of a
// run against one expected list.
struct Seen {
  RunEvent::Kind kind;
  QString station;
  int attempt;
  bool operator==(const Seen &) const = default;
};

// A production run on the manual clock.
class Line final : public production::RunReporter {
public:
  enum class Sink : std::uint8_t { Fake, SqliteStore };

  explicit Line(RunSettings settings = {}, Sink sink = Sink::Fake) : fake(clock) {
    // With SqliteStore the records go through a real store into a file in the line's own temporary
    // directory; otherwise `store` and `storeSink` stay null and the fake sink is used.
    if (sink == Sink::SqliteStore) {
      RecordTarget target;
      target.path = dir_.filePath(QStringLiteral("records.sqlite"));
      QString error;
      store = RecordStore::open(target, error);
      EXPECT_NE(store, nullptr) << error.toStdString();
      storeSink = std::make_unique<StoreSink>(*store, clock);
    }
    production::RunClock runClock;
    runClock.nowMs = [this] { return clock.now(); };
    // The time of day is 08:00 UTC on 15 December 2026 plus the manual clock, so the time in a
    // record can be computed exactly: an encoder found at 2 ms is recorded at 08:00:00.002.
    runClock.utcNow = [this] {
      return QDateTime(QDate(2026, 12, 15), QTime(8, 0), Qt::UTC).addMSecs(clock.now());
    };
    // The cast gives both branches of the choice the same type, the sink interface; the two sinks
    // have no other common type to meet in.
    run = std::make_unique<ProductionRun>(
        settings, storeSink ? static_cast<production::RecordSink &>(*storeSink) : fake, *this,
        runClock);
    run->onFinished = [this](RunResult r) { result = r; };
  }

  Cable &addStation(const QString &name, Configuration file = multiturnFile(),
                    bool askSerial = false) {
    // The port's number is taken before the cable is added and the cable's name after it, so the
    // first station gets /dev/ttyUSB0 and FT1, the second /dev/ttyUSB1 and FT2.
    cables.emplace_back(clock, QStringLiteral("/dev/ttyUSB%1").arg(cables.size()));
    Cable &cable = cables.back();
    cable.port.open();
    // A copy is taken here, so changes to stationBase, such as shorter time-outs, must be made
    // before the station is added.
    StationSettings s = stationBase;
    s.name = name;
    s.configuration = file;
    s.askSerial = askSerial;
    s.cable = QStringLiteral("FT%1").arg(cables.size());
    run->addStation(s, cable.port, clock);
    return cable;
  }

  // RunReporter
  void event(const RunEvent &e) override {
    events.push_back({e.kind, e.station, e.attempt});
    // The record and where it was kept are read from Recorded events alone. The record is copied,
    // so the tests can look at it after the event is over.
    if (e.kind == RunEvent::Kind::Recorded) {
      recorded.push_back(*e.record);
      keptAs.push_back(e.kept.where);
    }
  }
  void say(const QString &message) override { said.push_back(message); }
  void summary(const production::RunSummary &s) override { summaries.push_back(s); }

  [[nodiscard]] bool saidPart(const QString &part) const {
    return std::any_of(said.begin(), said.end(),
                       [&](const QString &m) { return m.contains(part); });
  }
  [[nodiscard]] int count(RunEvent::Kind kind) const {
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [kind](const Seen &e) { return e.kind == kind; }));
  }
  [[nodiscard]] std::vector<QString> results() const {
    std::vector<QString> r;
    for (const Record &rec : recorded) {
      r.push_back(QString::fromLatin1(production::resultText(rec.result)));
    }
    return r;
  }

  ManualClock clock;
  StationSettings stationBase; // what each station added gets, before its name and file
  std::deque<Cable> cables;    // outlive the stations that use their ports
  FakeSink fake;
  std::unique_ptr<RecordStore> store;
  std::unique_ptr<StoreSink> storeSink;
  // Declared after the clock, the cables and the sinks it refers to. Members are destroyed in
  // reverse order, so the run and its stations go first.
  std::unique_ptr<ProductionRun> run;
  std::vector<Seen> events;
  std::vector<Record> recorded; // as the reporter was told, in order
  std::vector<Kept::Where> keptAs;
  std::vector<QString> said;
  std::vector<production::RunSummary> summaries;
  std::optional<RunResult> result;

private:
  QTemporaryDir dir_;
};

// The second argument of defaultConfig() makes the difference that matters to a station: an
// encoder that is not yet programmed is aligned before it is written, a programmed one is written
// straight away.
sim::EncoderConfig fresh(std::int32_t type = DeviceMultiturn24) {
  return sim::defaultConfig(type, false);
}
sim::EncoderConfig programmed(std::int32_t type = DeviceMultiturn24) {
  return sim::defaultConfig(type, true);
}

TEST(Station, NewEncoderIsAlignedWrittenVerifiedAndRecordedOnceUntilUnplugged) {
  // checkConfiguration() returns a problem if there is one. Checked first, so that a bad file is
  // not mistaken for a station that fails to program.
  ASSERT_FALSE(checkConfiguration(multiturnFile()));
  RunSettings settings;
  settings.facts.run = QStringLiteral("run-1");
  settings.facts.operatorName = QStringLiteral("ana");
  settings.facts.file = QStringLiteral("enc.json");
  Line line(settings);
  Cable &a = line.addStation(QStringLiteral("A"));
  sim::EncoderConfig first = fresh();
  first.alignMs = 3000;
  a.plug(first);
  line.run->start();
  line.clock.advance(10000);

  using K = RunEvent::Kind;
  const QString A = QStringLiteral("A");
  EXPECT_EQ(line.events, (std::vector<Seen>{{K::Found, A, 1},
                                            {K::Aligning, A, 1},
                                            {K::Written, A, 1},
                                            {K::Verified, A, 1},
                                            {K::Recorded, A, 1},
                                            {K::WaitingRemoval, A, 1}}));
  EXPECT_TRUE(a.encoder->aligned());
  EXPECT_EQ(a.encoder->config().outputCode, 2);
  EXPECT_EQ(a.encoder->config().turns, 256);
  EXPECT_EQ(a.encoder->config().fullScale, 1048576u);
  EXPECT_EQ(a.sent('a'), 1);
  // One set request for each of the three settings: output code, turns and full scale. The counts
  // below build on this, with 3 for each encoder programmed.
  EXPECT_EQ(a.sent('s'), 3);

  // Still plugged in: polled, never programmed again.
  line.clock.advance(60000);
  EXPECT_EQ(line.recorded.size(), 1u);
  EXPECT_EQ(a.sent('s'), 3);
  EXPECT_EQ(a.sent('a'), 1);

  a.unplug();
  // Long enough without an encoder for the station to notice the removal. The next one is already
  // programmed, so the set requests rise from 3 to 6 while the count of alignments stays at 1.
  line.clock.advance(5000);
  a.plug(programmed());
  line.clock.advance(5000);
  ASSERT_EQ(line.recorded.size(), 2u);
  EXPECT_EQ(line.count(K::Removed), 1);
  EXPECT_EQ(line.count(K::Aligning), 1); // a programmed encoder is not aligned
  EXPECT_EQ(a.sent('a'), 1);
  EXPECT_EQ(a.sent('s'), 6);
  EXPECT_LT(line.recorded[1].seconds, 1.0);

  Record want;
  want.run = QStringLiteral("run-1");
  want.attempt = 1;
  // The record carries the moment the encoder was found, not the end of the attempt. The first
  // request goes out at 0 ms and its answer needs 2 ms, so that is the offset.
  want.time = QDateTime(QDate(2026, 12, 15), QTime(8, 0), Qt::UTC).addMSecs(kWireMs); // found
  want.station = QStringLiteral("A");
  want.port = QStringLiteral("/dev/ttyUSB0");
  want.cable = QStringLiteral("FT1");
  want.operatorName = QStringLiteral("ana");
  want.file = QStringLiteral("enc.json");
  want.deviceType = QStringLiteral("multiturn24");
  want.outputCode = QStringLiteral("binary");
  want.fullScale = 1048576;
  want.turns = 256;
  want.before = QStringLiteral(R"({"device":"multiturn24","full_scale":16777216,)"
                               R"("output_code":"gray","programmed":false,"turns":4096})");
  want.result = AttemptResult::Verified;
  // Copied from the actual record because the exact duration is not fixed here. Its range is
  // checked below: 3 s of alignment plus less than 0.1 s for the reads and writes.
  want.seconds = line.recorded[0].seconds;
  EXPECT_EQ(line.recorded[0], want);
  EXPECT_EQ(line.fake.handed, line.recorded); // what was told is what was kept
  EXPECT_GT(line.recorded[0].seconds, 3.0);
  EXPECT_LT(line.recorded[0].seconds, 3.1);
  EXPECT_EQ(line.recorded[1].attempt, 2);
  EXPECT_TRUE(line.recorded[1].before.contains(QLatin1String(R"("programmed":true)")));

  line.run->requestStop();
  // The end of a run passes through the sink's settle(), whose answer is scheduled on the clock.
  // One more step lets it run; the result and the summary follow from it.
  line.clock.advance(1);
  EXPECT_EQ(line.result, RunResult::AllVerified);
  ASSERT_EQ(line.summaries.size(), 1u);
  EXPECT_EQ(line.summaries[0].all.programmed, 2);
  EXPECT_EQ(line.fake.settleTimeoutMs, 1000); // stopped by Ctrl+C: the end waits briefly
}

// Each case ends the first attempt in another way and then waits another 30 s with the cable as it
// is. No second record and no further set request may appear, and the failure makes the whole run
// count as not all verified.
TEST(Station, EachFailureIsRecordedWithItsReasonAndTheEncoderIsLeftAlone) {
  struct Case {
    const char *name;
    std::function<void(Cable &)> setUp;
    const char *result;
    const char *detail;        // the start of the recorded detail
    int sets;                  // set requests written
    std::int64_t endsBeforeMs; // the attempt is recorded by then
  };
  const std::vector<Case> cases = {
      {"wrong type", [](Cable &c) { c.plug(programmed(DeviceSingleturn)); }, "wrong type",
       "the encoder is singleturn, the file is for multiturn24", 0, 100},
      {"refused write",
       [](Cable &c) {
         c.plug(programmed());
         // The fault is switched on when the write of the full scale arrives. Set from the start
         // it would already refuse the read of that value, which is the next case. The full scale
         // is written last, so all three set requests have gone out.
         c.onRequest = [&c](const Bytes &b) {
           if (b[0] == 's' && b[1] == ParamFullScale) {
             c.encoder->config().faultId = ParamFullScale;
             c.encoder->config().faultStatus = 5;
           }
         };
       },
       "refused", "writing the full scale: device error 5: ", 3, 100},
      {"refuses to be read",
       [](Cable &c) {
         // Here the fault is there from the start, so the attempt ends while reading what the
         // encoder holds, and no set request is written.
         auto cfg = programmed();
         cfg.faultId = ParamFullScale;
         cfg.faultStatus = 5;
         c.plug(cfg);
       },
       "refused", "reading what the encoder holds: device error 5: ", 0, 100},
      {"verify failure",
       [](Cable &c) {
         // With noStore the encoder answers the writes but keeps its old values. The failure shows
         // only when they are read back, and the detail lists all three settings with what was
         // written and what was read.
         auto cfg = programmed();
         cfg.noStore = true;
         c.plug(cfg);
       },
       "verify failed",
       "output code: wrote binary, read gray; turns: wrote 256, read 4096; full scale: wrote "
       "1048576, read ",
       3, 100},
      {"unplugged half-way",
       [](Cable &c) {
         c.plug(programmed());
         // The hook runs before the encoder sees the request, so the write of the turns gets no
         // answer. That makes two set requests, output code and turns, and the record comes after
         // the time-out for an answer.
         c.onRequest = [&c](const Bytes &b) {
           if (b[0] == 's' && b[1] == ParamNumOfTurns) {
             c.unplug();
           }
         };
       },
       "no answer", "writing the turns: no answer within the time-out", 2, 1200},
      {"taken off during its alignment",
       [](Cable &c) {
         c.plug(fresh());
         // Taken off as the alignment is requested: the station has to conclude from missing
         // answers that the encoder is gone, long before the 60 s allowed for an alignment have
         // passed.
         c.onRequest = [&c](const Bytes &b) {
           if (b[0] == 'a') {
             c.unplug();
           }
         };
       },
       "no answer", "the encoder stopped answering during its alignment", 0, 2200},
      {"alignment that never ends",
       [](Cable &c) {
         auto cfg = fresh();
         // 1000 s, far beyond the 60 s limit, while the encoder goes on answering. The attempt
         // therefore ends through the limit on the alignment and not through a lost answer.
         cfg.alignMs = 1'000'000;
         c.plug(cfg);
       },
       "no answer", "the alignment did not end within 60 s", 0, 61000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    Cable &cable = line.addStation(QStringLiteral("A"));
    c.setUp(cable);
    line.run->start();
    line.clock.advance(c.endsBeforeMs);

    ASSERT_EQ(line.recorded.size(), 1u);
    EXPECT_EQ(line.results()[0], QLatin1String(c.result));
    EXPECT_TRUE(line.recorded[0].detail.startsWith(QLatin1String(c.detail)))
        << line.recorded[0].detail.toStdString();
    EXPECT_EQ(line.count(RunEvent::Kind::Failed), 1);
    EXPECT_EQ(cable.sent('s'), c.sets);

    // Whatever is left on the cable is not tried again.
    line.clock.advance(30000);
    EXPECT_EQ(line.recorded.size(), 1u);
    EXPECT_EQ(cable.sent('s'), c.sets);

    line.run->requestStop();
    line.clock.advance(1);
    EXPECT_EQ(line.result, RunResult::NotAllVerified);
  }
}

// A station that only polled the device type took an encoder swapped within one poll for the one
// it had just programmed.
TEST(Station, AnEncoderSwappedForAnotherIsNoticedWhateverTheGap) {
  struct Case {
    const char *name;
    std::int64_t gapMs;
    sim::EncoderConfig next;
  };
  sim::EncoderConfig otherConfiguration = programmed();
  // The output code already equals the file's, so a comparison of that value alone would not tell
  // this encoder from the one just programmed; the turns or the full scale must be looked at too.
  otherConfiguration.outputCode = 2; // the file's code, other turns and full scale
  const std::vector<Case> cases = {
      {"unprogrammed, no gap", 0, fresh()},
      {"unprogrammed, 300 ms gap", 300, fresh()},
      {"programmed otherwise, no gap", 0, otherConfiguration},
      {"programmed otherwise, 300 ms gap", 300, otherConfiguration},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    Cable &a = line.addStation(QStringLiteral("A"));
    auto first = fresh();
    first.alignMs = 500;
    a.plug(first);
    line.run->start();
    line.clock.advance(3000);
    ASSERT_EQ(line.recorded.size(), 1u);
    // With a gap of 0 the new encoder is on before the clock moves, so the station sees no empty
    // cable. One encoder before the loop and three swaps give 4 verified records, 3 removals and 4
    // x 3 = 12 set requests.
    for (int swap = 0; swap < 3; ++swap) {
      a.unplug();
      line.clock.advance(c.gapMs);
      auto next = c.next;
      next.alignMs = 500;
      a.plug(next);
      line.clock.advance(3000);
    }
    EXPECT_EQ(line.results(), (std::vector<QString>(4, QStringLiteral("verified"))));
    EXPECT_EQ(line.count(RunEvent::Kind::Removed), 3);
    EXPECT_EQ(a.sent('s'), 12);
  }
}

TEST(Station, PulledCableIsRecordedAndTheEncoderStillOnItIsNotProgrammedAgain) {
  Line line;
  Cable &a = line.addStation(QStringLiteral("A"));
  a.plug(programmed());
  a.onRequest = [&](const Bytes &b) {
    if (b[0] == 's' && b[1] == ParamNumOfTurns) {
      // The cable is pulled 1 ms after the request and the answer needs 2 ms, so the write is
      // still open when the port goes. The record then says "link lost" rather than "no answer".
      line.clock.schedule(line.clock.now() + 1, [&] { a.port.pullCable(); });
    }
  };
  line.run->start();
  line.clock.advance(3000);
  EXPECT_EQ(line.results(), std::vector<QString>{QStringLiteral("link lost")});
  EXPECT_TRUE(line.saidPart(QStringLiteral("station A: the port /dev/ttyUSB0 was lost")));
  EXPECT_TRUE(line.saidPart(QStringLiteral("station A: the port /dev/ttyUSB0 is open again")));

  // The port is back with the same encoder on it: left alone until it goes.
  a.onRequest = nullptr;
  // The output code and the turns were requested before the loss, hence two set requests. After
  // the port is open again the count must stay at 2, although the encoder was left half written.
  line.clock.advance(20000);
  EXPECT_EQ(line.recorded.size(), 1u);
  EXPECT_EQ(a.sent('s'), 2);

  // Taking the encoder off is what frees the station for another attempt. After 3 s with nothing
  // on the cable, the one plugged in next is programmed and verified.
  a.unplug();
  line.clock.advance(3000);
  a.plug(programmed());
  line.clock.advance(3000);
  EXPECT_EQ(line.results(),
            (std::vector<QString>{QStringLiteral("link lost"), QStringLiteral("verified")}));
}

TEST(Station, OneLostAnswerDoesNotMakeAConnectedEncoderLookNew) {
  Line line;
  Cable &a = line.addStation(QStringLiteral("A"));
  a.plug(programmed());
  line.run->start();
  line.clock.advance(2000);
  ASSERT_EQ(line.recorded.size(), 1u);
  // One poll goes unanswered, then the encoder answers again.
  int toLose = 1;
  a.onRequest = [&](const Bytes &b) {
    if (b[0] == 'g' && b[1] == ParamDeviceType) {
      a.encoder->config().silent = toLose-- > 0;
    }
  };
  line.clock.advance(20000);
  EXPECT_EQ(line.recorded.size(), 1u);
  EXPECT_EQ(a.sent('s'), 3);
}

// Fresh encoders all hold the same, so after a failed attempt the one put in its place looked like
// the encoder left on the cable, and an alignment only asked the device type.
TEST(Station, AfterAFailedAttemptTheNextEncoderIsAttemptedThoughItHoldsTheSame) {
  struct Case {
    const char *name;
    std::function<void(Line &, Cable &)> setUp; // until the first attempt has failed or is failing
    std::int64_t gapMs;                           // -1: the same encoder stays
    sim::EncoderConfig next;
    const char *firstDetail;
  };
  auto endless = fresh();
  endless.alignMs = 1'000'000;
  auto quick = fresh();
  quick.alignMs = 500;
  // Makes the set-up of a case: an encoder whose alignment does not end in time, and a wait. After
  // 61000 ms the 60 s limit has ended the attempt; after 300 ms the alignment is still under way.
  const auto plugAndWait = [endless](std::int64_t ms) {
    return [endless, ms](Line &line, Cable &c) {
      c.plug(endless);
      line.run->start();
      line.clock.advance(ms);
    };
  };
  const std::vector<Case> cases = {
      {"alignment that timed out, then a swap with a 100 ms gap", plugAndWait(61000), 100, quick,
       "the alignment did not end within 60 s"},
      {"swapped during its alignment with a 100 ms gap", plugAndWait(300), 100, quick,
       "the encoder stopped answering during its alignment"},
      {"swapped during its alignment for one that holds something else, no gap",
       [endless](Line &line, Cable &c) {
         c.plug(endless);
         line.run->start();
         line.clock.advance(300);
         // Between two polls, so that no answer is lost.
         c.onRequest = [&line, &c, swapped = false](const Bytes &b) mutable {
           // The swap is set for 3 ms after a request, while the answer to it arrives after 2 ms.
           // Nothing is lost that way, and the station can notice the change only by what the new
           // encoder answers. The flag keeps it to one swap.
           if (!swapped && b[0] == 'g' && b[1] == ParamProgrammed) {
             swapped = true;
             line.clock.schedule(line.clock.now() + kWireMs + 1, [&c] { c.plug(programmed()); });
           }
         };
       },
       -1, {}, "another encoder answered during the alignment"},
      {"one answer lost while writing; the encoder stays",
       [](Line &line, Cable &c) {
         c.plug(programmed());
         c.onRequest = [&c](const Bytes &b) {
           // Silent for the first set request alone; the requests after it find the encoder
           // answering again. The attempt fails on the output code, and the encoder left on the
           // cable is then tried a second time.
           c.encoder->config().silent = b[0] == 's' && c.sent('s') == 1;
         };
         line.run->start();
         line.clock.advance(1500);
       },
       -1, {}, "writing the output code: no answer"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    Cable &a = line.addStation(QStringLiteral("A"));
    c.setUp(line, a);
    // A gap of -1 leaves on the cable whatever the set-up put there, so the second attempt has to
    // come without anyone touching it.
    if (c.gapMs >= 0) {
      a.unplug();
      line.clock.advance(c.gapMs);
      a.plug(c.next);
    }
    line.clock.advance(3000);
    EXPECT_EQ(line.results(),
              (std::vector<QString>{QStringLiteral("no answer"), QStringLiteral("verified")}));
    // The second record is read below. A case with another number of records has already failed
    // above, and the remaining cases still run.
    if (line.recorded.size() != 2) {
      continue;
    }
    EXPECT_TRUE(line.recorded[0].detail.startsWith(QLatin1String(c.firstDetail)))
        << line.recorded[0].detail.toStdString();
    EXPECT_EQ(line.recorded[1].attempt, 2);
  }
}

// A failed attempt's record showed zeros and "not programmed" for the values it never read.
TEST(Station, ARecordHoldsOnlyTheValuesThatWereReadBeforeAndNamesTheOthers) {
  struct Case {
    const char *name;
    std::int32_t lostId;  // the get of this identifier is never answered ...
    std::int32_t faultId; // ... or refused
    const char *before;
  };
  // The values are read in the order output code, turns, full scale, programmed, and the first
  // failure ends the reading. A lost full scale therefore also leaves "programmed" unread, and a
  // refused output code leaves all four.
  const std::vector<Case> cases = {
      {"no answer to the full scale", ParamFullScale, -1,
       R"({"device":"multiturn24","not_read":["full_scale","programmed"],"output_code":"binary",)"
       R"("turns":4096})"},
      {"the output code refused", -1, ParamOutputMode,
       R"({"device":"multiturn24","not_read":["output_code","turns","full_scale","programmed"]})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through the SQLite store, so that the list of unread values is also checked after it
    // has been written to a row and turned into JSON again.
    Line line({}, Line::Sink::SqliteStore);
    Cable &a = line.addStation(QStringLiteral("A"));
    auto cfg = programmed();
    cfg.outputCode = 2;
    cfg.faultId = c.faultId;
    cfg.faultStatus = 5;
    a.plug(cfg);
    a.onRequest = [&a, &c](const Bytes &b) {
      // A lostId of -1 matches no request, since the identifier is an unsigned byte. The encoder
      // then answers throughout, and the case depends on its fault alone.
      a.encoder->config().silent = b[0] == 'g' && b[1] == c.lostId;
    };
    line.run->start();
    line.clock.advance(2000);
    ASSERT_EQ(line.recorded.size(), 1u);
    EXPECT_EQ(line.recorded[0].before, QLatin1String(c.before));
    QString error;
    const auto rows = line.store->list(std::nullopt, error);
    ASSERT_TRUE(rows && rows->size() == 1) << error.toStdString();
    const QJsonObject before =
        production::recordToJson(rows->front()).value(QLatin1String("before")).toObject();
    // A value that was not read has to be absent. A zero or false in its place would look like
    // something the encoder had reported.
    EXPECT_FALSE(before.contains(QLatin1String("full_scale")));
    EXPECT_FALSE(before.contains(QLatin1String("programmed")));
    EXPECT_TRUE(before.value(QLatin1String("not_read"))
                    .toArray()
                    .contains(QJsonValue(QStringLiteral("programmed"))));
  }
}

// Four stations, encoders swapped every 250-500 ms and now and then one left on longer: fresh
// ones that all hold the same, alignments cut short or running out of time, one that never
// answers. Every encoder that stays a second is attempted, and each attempt recorded once.
TEST(ProductionRunTest, QuickSwapsOnFourStationsAttemptEveryEncoderThatStaysASecond) {
  Line line;
  // Shorter than the defaults, so that attempts can fail within the short stays below: 300 ms for
  // an answer and 1500 ms for an alignment.
  line.stationBase.answerTimeoutMs = 300;
  line.stationBase.alignTimeoutMs = 1500;
  struct Stay {
    std::int64_t from;
    std::int64_t until;
    bool answers;
    bool alignsInTime;
  };
  constexpr std::int64_t kSwapsForMs = 60000;
  constexpr int kStations = 4;
  std::vector<std::vector<Stay>> stays(kStations);
  // The seed is fixed and the sequence of mt19937 is laid down by the standard. between() takes a
  // remainder instead of a library distribution, whose results differ between implementations, so
  // each run gets the same stays.
  std::mt19937 rng(7);
  const auto between = [&rng](std::int64_t lo, std::int64_t hi) {
    // Both ends are included: between(250, 500) adds a remainder of 0 to 250 to 250.
    return lo + static_cast<std::int64_t>(rng() % static_cast<std::uint32_t>(hi - lo + 1));
  };
  for (int i = 0; i < kStations; ++i) {
    Cable &cable = line.addStation(QString(QChar(u'A' + i)));
    std::int64_t t = 0;
    for (int n = 0; t < kSwapsForMs; ++n) {
      // Four short stays of 250 to 500 ms, then a longer one of 1000 to 2500 ms, over and over. An
      // alignment takes 600 ms, so the short ones are cut off during it.
      const bool longer = n % 5 == 4;
      Stay stay{t, t + (longer ? between(1000, 2500) : between(250, 500)), true, true};
      sim::EncoderConfig cfg = fresh();
      cfg.alignMs = 600;
      // The fifth encoder of station B is a long stay that does not answer at all. No attempt may
      // start for it, since the station cannot tell it from an empty cable.
      if (i == 1 && n == 4) {
        stay.answers = false;
        cfg.silent = true;
      }
      if (i == 2 && longer) {
        stay.alignsInTime = false; // its alignment runs out of time while it is still on
        cfg.alignMs = 1'000'000;
      }
      // All swaps are put on the clock before the run starts. The configuration is copied into the
      // callback, because `cfg` ends with this pass of the loop, while the cable lives on in
      // `line`.
      line.clock.schedule(stay.from, [&cable, cfg] { cable.plug(cfg); });
      line.clock.schedule(stay.until, [&cable] { cable.unplug(); });
      stays[static_cast<std::size_t>(i)].push_back(stay);
      t = stay.until + between(80, 200);
    }
  }
  line.run->start();
  line.clock.advance(kSwapsForMs + 5000);
  line.run->requestStop();
  line.clock.advance(1);

  // Each attempt once, numbered without a gap, and only while an encoder was on.
  const QDateTime start(QDate(2026, 12, 15), QTime(8, 0), Qt::UTC);
  EXPECT_EQ(line.fake.handed, line.recorded);
  // A record for each encoder found: an attempt neither vanishes nor is recorded twice, even when
  // its encoder is pulled half-way.
  EXPECT_EQ(static_cast<int>(line.recorded.size()), line.count(RunEvent::Kind::Found));
  std::vector<int> attempts;
  int verified = 0;
  int staysOfASecond = 0;
  for (const Record &r : line.recorded) {
    attempts.push_back(r.attempt);
    verified += r.result == AttemptResult::Verified ? 1 : 0;
  }
  // Attempts on four stations overlap and so finish out of order. Once sorted, the numbers must be
  // exactly 1, 2, 3 and so on, which rules out both a gap and a duplicate.
  std::sort(attempts.begin(), attempts.end());
  for (std::size_t k = 0; k < attempts.size(); ++k) {
    ASSERT_EQ(attempts[k], static_cast<int>(k) + 1);
  }
  for (int i = 0; i < kStations; ++i) {
    const QString name(QChar(u'A' + i));
    std::size_t ofStation = 0;
    for (const Stay &stay : stays[static_cast<std::size_t>(i)]) {
      int tried = 0;
      int wasVerified = 0;
      for (const Record &r : line.recorded) {
        // The record's time is when the encoder was found, so as milliseconds into the run it
        // tells which stay the attempt belongs to. Stays on one station are at least 80 ms apart,
        // so a record cannot fall into two of them.
        const std::int64_t at = start.msecsTo(r.time);
        if (r.station == name && at >= stay.from && at <= stay.until) {
          ++tried;
          wasVerified += r.result == AttemptResult::Verified ? 1 : 0;
        }
      }
      ofStation += static_cast<std::size_t>(tried);
      SCOPED_TRACE(QStringLiteral("station %1, the encoder on from %2 ms to %3 ms")
                       .arg(name)
                       .arg(stay.from)
                       .arg(stay.until)
                       .toStdString());
      // An encoder may be attempted again after a failure, but once verified it must not be
      // programmed a second time during the same stay.
      EXPECT_LE(wasVerified, 1);
      if (!stay.answers) {
        EXPECT_EQ(tried, 0);
      } else if (stay.until - stay.from >= 1000) {
        ++staysOfASecond;
        EXPECT_GE(tried, 1);
        // From 1500 ms on there is time to find the encoder, align it for 600 ms and write it, so
        // it has to be verified. Between 1000 and 1500 ms an attempt is enough.
        if (stay.alignsInTime && stay.until - stay.from >= 1500) {
          EXPECT_EQ(wasVerified, 1);
        }
      }
    }
    // The attempts matched to stays must add up to all records of the station. A record that began
    // in a gap would be in the total but in none of the stays.
    EXPECT_EQ(ofStation, static_cast<std::size_t>(std::count_if(
                             line.recorded.begin(), line.recorded.end(),
                             [&name](const Record &r) { return r.station == name; })))
        << "a record of station " << name.toStdString() << " began with no encoder on";
  }
  // Guards the test itself: with few long stays the checks inside the loop would pass without
  // having tested much.
  EXPECT_GE(staysOfASecond, 40);

  // The summary says what the records say.
  ASSERT_EQ(line.summaries.size(), 1u);
  const auto &s = line.summaries[0];
  EXPECT_EQ(s.encoders, static_cast<int>(line.recorded.size()));
  EXPECT_EQ(s.all.programmed, verified);
  // An attempt lands in exactly one of the three counts, both over the whole run and, below, for
  // each station.
  EXPECT_EQ(s.all.programmed + s.all.refused + s.all.failed, s.encoders);
  ASSERT_EQ(s.stations.size(), static_cast<std::size_t>(kStations));
  for (const auto &t : s.stations) {
    const auto mine = std::count_if(line.recorded.begin(), line.recorded.end(),
                                    [&t](const Record &r) { return r.station == t.station; });
    EXPECT_EQ(t.programmed + t.refused + t.failed, static_cast<int>(mine)) << t.station.toStdString();
  }
}

TEST(ProductionRunTest, StationsShareTheLoopTheSerialNumbersAndTheCount) {
  // The run ends by itself after three encoders. The 10000 is the wait in milliseconds that
  // reaches the sink's settle() at the end.
  Line line(RunSettings{3, {}, 10000});
  Cable &a = line.addStation(QStringLiteral("A"), multiturnFile(), true);
  Cable &b = line.addStation(QStringLiteral("B"), multiturnFile(), true);
  a.plug(programmed());
  b.plug(programmed());
  line.run->start();
  // One prompt at a time, each naming its station; an empty line asks again.
  EXPECT_EQ(line.said, (std::vector<QString>{
                           QStringLiteral("station A: serial number of the next encoder?")}));
  // Blanks and a tab count as an empty line: no number is taken, and the prompt for station A is
  // said again. The carriage return after SN-1 below is cut off in the same way.
  line.run->lineArrived("  \t");
  EXPECT_EQ(line.said.size(), 2u);
  line.run->lineArrived("SN-1\r");
  EXPECT_EQ(line.said.back(), QStringLiteral("station B: serial number of the next encoder?"));
  // The request for the device type goes out as soon as the station has its number. B has none yet
  // and leaves its cable alone, although an encoder is already plugged in.
  EXPECT_EQ(a.sent('g', ParamDeviceType), 1); // A waits for its encoder only now
  EXPECT_EQ(b.sent('g', ParamDeviceType), 0);
  line.run->lineArrived("SN-2");
  line.clock.advance(2000);
  ASSERT_EQ(line.recorded.size(), 2u);

  // A's next encoder; its serial number was typed ahead.
  line.run->lineArrived("SN-3");
  a.unplug();
  line.clock.advance(3000);
  a.plug(programmed());
  EXPECT_FALSE(line.result);
  line.clock.advance(3000);

  // The third attempt was the last: B stopped waiting, A finished, the summary followed.
  ASSERT_EQ(line.result, RunResult::AllVerified);
  std::vector<std::pair<QString, QString>> who;
  for (const Record &r : line.recorded) {
    who.emplace_back(r.station, r.serial);
  }
  EXPECT_EQ(who, (std::vector<std::pair<QString, QString>>{
                     {QStringLiteral("A"), QStringLiteral("SN-1")},
                     {QStringLiteral("B"), QStringLiteral("SN-2")},
                     {QStringLiteral("A"), QStringLiteral("SN-3")}}));
  ASSERT_EQ(line.summaries.size(), 1u);
  const auto &s = line.summaries[0];
  EXPECT_EQ(s.encoders, 3);
  EXPECT_EQ(s.all.programmed, 3);
  ASSERT_EQ(s.stations.size(), 2u);
  EXPECT_EQ(s.stations[0].programmed, 2);
  EXPECT_EQ(s.stations[1].programmed, 1);
  EXPECT_EQ(s.stations[1].port, QLatin1String("/dev/ttyUSB1"));
  EXPECT_EQ(line.fake.settleTimeoutMs, 10000); // the count reached: results get their full wait
}

TEST(ProductionRunTest, ASerialNumberIsKeptAsScannedOrRefusedAndAskedAgain) {
  struct Case {
    const char *name;
    QByteArray line;
    const char *serial;  // kept
    const char *refused; // or the reason
  };
  // Null in both last columns means that the line is kept just as it is. The limit counts
  // characters, not bytes: 99 letters and an é are 100 characters in 101 bytes. Some literals are
  // split because a hex escape would otherwise swallow the digits or letters after it, and the NUL
  // case gives its length of 4 since the text would end at the NUL.
  const std::vector<Case> cases = {
      {"CR LF and blanks around", " SN 7/\xc3\xa9=1 \r", "SN 7/\xc3\xa9=1", nullptr},
      {"100 characters", QByteArray(99, 'x') + "\xc3\xa9", nullptr, nullptr},
      {"101 characters", QByteArray(101, 'x'), nullptr, "it is longer than 100 characters"},
      {"a thousand bytes", QByteArray(1000, '7'), nullptr, "it is longer than 100 characters"},
      {"a control character inside", "SN\x1b[2J7", nullptr, "it holds control characters"},
      {"a NUL", QByteArray("SN\0007", 4), nullptr, "it holds control characters"},
      {"not UTF-8", "SN-\xff\xfe", nullptr, "it is not valid UTF-8"},
      {"right-to-left override", "SN\xe2\x80\xae" "7-8", nullptr,
       "it holds marks that turn the text's direction"},
      {"right-to-left isolate", "\xe2\x81\xa7" "SN7\xe2\x81\xa9", nullptr,
       "it holds marks that turn the text's direction"},
      {"right-to-left mark", "SN7\xe2\x80\x8f", nullptr,
       "it holds marks that turn the text's direction"},
      {"Arabic letter mark", "SN\xd8\x9c" "7", nullptr,
       "it holds marks that turn the text's direction"},
      {"Hebrew letters are kept", "SN-\xd7\x90\xd7\x91", "SN-\xd7\x90\xd7\x91", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const production::SerialLine s = production::serialFromLine(c.line);
    if (c.refused != nullptr) {
      EXPECT_TRUE(s.serial.isEmpty());
      EXPECT_EQ(s.refused, QLatin1String(c.refused));
    } else {
      EXPECT_TRUE(s.refused.isEmpty()) << s.refused.toStdString();
      // Where no serial is given, the expected one is the line itself, read as UTF-8.
      const QString want =
          c.serial != nullptr ? QString::fromUtf8(c.serial) : QString::fromUtf8(c.line);
      EXPECT_EQ(s.serial, want);
    }
  }

  // At a station: the refused line is said, the encoder waits, the next line is asked for.
  Line line;
  Cable &a = line.addStation(QStringLiteral("A"), multiturnFile(), true);
  a.plug(programmed());
  line.run->start();
  line.run->lineArrived("SN\x07"
                        "8");
  EXPECT_EQ(line.said, (std::vector<QString>{
                           QStringLiteral("station A: serial number of the next encoder?"),
                           QStringLiteral("serial number refused: it holds control characters; "
                                          "scan it again"),
                           QStringLiteral("station A: serial number of the next encoder?")}));
  line.clock.advance(2000);
  // No read request at all, though an encoder has been plugged in for 2 s: a refused line leaves
  // the station without a number, and without one it does not touch the encoder.
  EXPECT_EQ(a.sent('g'), 0);
  line.run->lineArrived("=SN-8");
  line.clock.advance(2000);
  ASSERT_EQ(line.recorded.size(), 1u);
  EXPECT_EQ(line.recorded[0].serial, QLatin1String("=SN-8"));
}

TEST(ProductionRunTest, EndOfInputStopsStationsThatNeedASerialNumber) {
  Line line;
  Cable &a = line.addStation(QStringLiteral("A"), multiturnFile(), true);
  a.plug(programmed());
  line.run->start();
  line.run->lineArrived("SN-1");
  // Closed after station A has its number but before its encoder is done. That encoder is finished
  // first; once it is taken off, the station would need another number, and the run ends without a
  // stop request.
  line.run->inputClosed();
  EXPECT_FALSE(line.result); // the encoder that has its number is still programmed
  line.clock.advance(2000);
  a.unplug();
  line.clock.advance(5000);
  ASSERT_EQ(line.result, RunResult::AllVerified);
  EXPECT_EQ(line.recorded.size(), 1u);
  EXPECT_TRUE(line.saidPart(QStringLiteral("standard input is closed: no more serial numbers")));
}

TEST(ProductionRunTest, InputClosedBeforeAnySerialNumberIsNoSuccess) {
  Line line;
  Cable &a = line.addStation(QStringLiteral("A"), multiturnFile(), true);
  a.plug(programmed());
  // The input ends even before the start, so no station can get a number. The run ends with
  // nothing programmed, which counts as a failure here, and the encoder on the cable is not even
  // read.
  line.run->inputClosed();
  line.run->start();
  line.clock.advance(1);
  ASSERT_EQ(line.result, RunResult::NotAllVerified);
  EXPECT_TRUE(line.saidPart(QStringLiteral("standard input is closed: there are no serial "
                                           "numbers to program")));
  EXPECT_EQ(a.sent('g'), 0);
}

TEST(ProductionRunTest, CtrlCLetsAWriteFinishButEndsEveryWaitAtOnce) {
  struct Case {
    const char *name;
    int presses;
    bool whileWriting; // else while aligning
    std::size_t records;
    int sets;
    std::optional<RunResult> result;
  };
  // A aligns for 3 s, then writes; B waits for an encoder throughout.
  const std::vector<Case> cases = {
      {"once while aligning", 1, false, 0, 0, RunResult::NotAllVerified},
      {"once while writing", 1, true, 1, 3, RunResult::AllVerified},
      {"twice while writing", 2, true, 0, 1, RunResult::NotAllVerified},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    Cable &a = line.addStation(QStringLiteral("A"));
    Cable &b = line.addStation(QStringLiteral("B"));
    sim::EncoderConfig cfg = fresh();
    cfg.alignMs = 3000;
    a.plug(cfg);
    line.run->start();
    line.clock.advance(1000);
    ASSERT_EQ(line.count(RunEvent::Kind::Aligning), 1);
    // Steps by 1 ms to stop exactly when the first set request has gone out. The bound of 10 s
    // keeps a run that does not write from looping for ever; the check after it then fails.
    while (c.whileWriting && a.sent('s') == 0 && line.clock.now() < 10000) {
      line.clock.advance(1);
    }
    ASSERT_EQ(a.sent('s'), c.whileWriting ? 1 : 0);
    for (int i = 0; i < c.presses; ++i) {
      line.run->requestStop();
    }
    line.clock.advance(1); // no wait lasts beyond this pass of the loop
    // Where no record is expected, the result must be there after this single step. In the other
    // case the attempt goes on, and the result is looked at after 5 s.
    if (c.records == 0) {
      EXPECT_EQ(line.result, c.result);
    }
    line.clock.advance(5000);
    EXPECT_EQ(line.result, c.result);
    EXPECT_EQ(line.recorded.size(), c.records);
    EXPECT_EQ(a.sent('s'), c.sets);
    EXPECT_EQ(b.sent('s'), 0);
    EXPECT_EQ(line.summaries.size(), 1u);
  }
}

TEST(ProductionRunTest, ALineIsToldOnlyOnceItsRecordIsDurableAndTheSummarySaysWhatWaits) {
  Line line;
  line.fake.answer.reset(); // the test answers each record itself
  Cable &a = line.addStation(QStringLiteral("A"));
  a.plug(programmed());
  line.run->start();
  line.clock.advance(2000);
  ASSERT_EQ(line.fake.handed.size(), 1u);
  EXPECT_TRUE(line.recorded.empty()); // handed over, not yet durable: nothing told
  // The operator is not asked to take the encoder off either, as long as the sink has not answered
  // for its record.
  EXPECT_EQ(line.count(RunEvent::Kind::WaitingRemoval), 0);
  line.fake.answerNext(Kept{Kept::Where::Journal, QStringLiteral("the database is away")});
  ASSERT_EQ(line.recorded.size(), 1u);
  EXPECT_EQ(line.keptAs, std::vector<Kept::Where>{Kept::Where::Journal});
  EXPECT_TRUE(line.saidPart(QStringLiteral("the database is away")));

  // The station goes on meanwhile.
  a.unplug();
  line.clock.advance(3000);
  a.plug(programmed());
  line.clock.advance(2000);
  line.fake.answerNext(Kept{Kept::Where::Database, {}});
  // Both encoders were verified, but settle() reports one record that is still waiting. The
  // summary passes the number on, and the run is not a full success.
  line.fake.waiting = 1;
  line.run->requestStop();
  line.clock.advance(1);
  ASSERT_EQ(line.summaries.size(), 1u);
  EXPECT_EQ(line.summaries[0].waiting, 1);
  EXPECT_EQ(line.summaries[0].all.programmed, 2);
  EXPECT_EQ(line.result, RunResult::NotAllVerified); // one result never reached the database
}

TEST(ProductionRunTest, AllForwardedBeforeTheEndIsASuccess) {
  Line line;
  // The record gets no further than the journal at first. That alone does not spoil the result:
  // what counts is the number settle() gives at the end, and `waiting` is 0 here.
  line.fake.answer = Kept{Kept::Where::Journal, QStringLiteral("away")};
  Cable &a = line.addStation(QStringLiteral("A"));
  a.plug(programmed());
  line.run->start();
  line.clock.advance(2000);
  line.run->requestStop();
  line.clock.advance(1);
  EXPECT_EQ(line.keptAs, std::vector<Kept::Where>{Kept::Where::Journal});
  EXPECT_EQ(line.result, RunResult::AllVerified); // settle found nothing waiting
}

TEST(ProductionRunTest, CtrlCWhileTheLastResultsAreForwardedEndsTheRunAtOnce) {
  Line line;
  line.fake.answer = Kept{Kept::Where::Journal, QStringLiteral("away")};
  line.fake.holdSettle = true;
  Cable &a = line.addStation(QStringLiteral("A"));
  a.plug(programmed());
  line.run->start();
  line.clock.advance(2000);
  line.run->requestStop();
  line.clock.advance(1000);
  ASSERT_TRUE(line.fake.heldSettle); // forwarding what it can
  EXPECT_FALSE(line.result);
  // The second stop does not wait for settle(): the summary is there without the clock moving. The
  // record known to be in the journal is counted as waiting, since nothing has said that it was
  // forwarded.
  line.run->requestStop();
  ASSERT_EQ(line.summaries.size(), 1u);
  EXPECT_EQ(line.summaries[0].waiting, 1);
  EXPECT_EQ(line.result, RunResult::NotAllVerified);
  // The sink's late callback finds the run ended. It must not produce a second summary.
  line.fake.heldSettle(0); // too late: the run has ended
  EXPECT_EQ(line.summaries.size(), 1u);
}

TEST(ProductionRunTest, AStopEndsASecondAfterCtrlCHoweverLateTheDatabaseAnswers) {
  Line line;
  line.fake.answer.reset();
  Cable &a = line.addStation(QStringLiteral("A"));
  a.plug(programmed());
  line.run->start();
  line.clock.advance(2000);
  ASSERT_EQ(line.fake.handed.size(), 1u);
  line.run->requestStop();
  EXPECT_EQ(line.fake.stoppingWithinMs, 1000); // the sink answers within the second
  // 700 ms of the second pass before the sink answers for the last record, so settle() may be
  // given 300 ms at most.
  line.clock.advance(700);
  line.fake.answerNext(Kept{Kept::Where::Journal, QStringLiteral("not yet"), Kept::Why::NotYet});
  line.clock.advance(1);
  // What is left of the second, not another one.
  EXPECT_GE(line.fake.settleTimeoutMs, 0);
  EXPECT_LE(line.fake.settleTimeoutMs, 300);
}

TEST(ProductionRunTest, ARecordKeptNowhereStopsTheRun) {
  Line line;
  line.fake.answer.reset();
  Cable &a = line.addStation(QStringLiteral("A"));
  Cable &b = line.addStation(QStringLiteral("B"));
  a.plug(programmed());
  line.run->start();
  line.clock.advance(2000);
  // With the record in neither the database nor a journal, going on would lose results. The run
  // stops by itself, and station B, which gets its encoder just afterwards, must not program it.
  line.fake.answerNext(Kept{Kept::Where::Nowhere, QStringLiteral("cannot record the result")});
  line.clock.advance(1);
  b.plug(programmed());
  line.clock.advance(3000);
  ASSERT_EQ(line.result, RunResult::NotAllVerified);
  EXPECT_EQ(line.keptAs, std::vector<Kept::Where>{Kept::Where::Nowhere});
  EXPECT_TRUE(line.saidPart(QStringLiteral("stopping: results can no longer be recorded")));
  EXPECT_EQ(b.sent('s'), 0);
}

TEST(StoreSinkTest, RecordsReachTheFileAndARefusedOneStopsTheRun) {
  Line line({}, Line::Sink::SqliteStore);
  Cable &a = line.addStation(QStringLiteral("A"));
  a.plug(programmed());
  line.run->start();
  line.clock.advance(2000);
  QString error;
  const auto rows = line.store->list(std::nullopt, error);
  ASSERT_TRUE(rows) << error.toStdString();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(line.keptAs, std::vector<Kept::Where>{Kept::Where::Database});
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
  // The append for the second encoder fails and is reported as kept nowhere, and that ends the run
  // without a stop request.
  ASSERT_EQ(line.result, RunResult::NotAllVerified);
  EXPECT_EQ(line.keptAs, (std::vector<Kept::Where>{Kept::Where::Database, Kept::Where::Nowhere}));
  EXPECT_TRUE(line.saidPart(QStringLiteral("cannot record the result")));
}

// Without named ports the stations come and go with their cables (program_command.cpp).
TEST(ProductionRunTest, StationsThatComeAndGoWithTheirCables) {
  RunSettings watching;
  watching.cablesComeAndGo = true;
  {
    Line line(watching);
    line.run->start();
    line.clock.advance(1);
    EXPECT_FALSE(line.result) << "no cable yet is no reason to end";
    line.run->requestStop();
    line.clock.advance(1);
    // Ended by a stop with no encoder at all, the run still counts as a success, because no
    // attempt has failed.
    ASSERT_EQ(line.result, RunResult::AllVerified);
    ASSERT_EQ(line.summaries.size(), 1u);
    EXPECT_EQ(line.summaries[0].encoders, 0);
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
  // 2 s of the 3 s alignment may still be left, and the writes after it. endStation() during an
  // attempt lets it come to its record and only then stops the station, which can still be asked
  // for its phase.
  line.clock.advance(5000);
  EXPECT_EQ(station.phase(), Station::Phase::Stopped);
  EXPECT_EQ(line.results(), (std::vector<QString>{QStringLiteral("verified")}));
  EXPECT_FALSE(line.result) << "the run waits for the next cable";

  // The same cable back: a station under the same name, one line in the summary.
  Cable &b = line.addStation(QStringLiteral("A"));
  b.plug(programmed());
  line.clock.advance(2000);
  EXPECT_EQ(line.results().size(), 2u);
  line.run->requestStop();
  line.clock.advance(1);
  ASSERT_EQ(line.result, RunResult::AllVerified);
  ASSERT_EQ(line.summaries.size(), 1u);
  ASSERT_EQ(line.summaries[0].stations.size(), 1u);
  EXPECT_EQ(line.summaries[0].stations[0].programmed, 2);
}

// Serial numbers against the records: a scanned one verified before waits for another (or is a
// rework), and allocated ones count up, a number whose encoder failed going to the next encoder.
TEST(SerialNumbers, AScannedSerialVerifiedBeforeIsRefusedBeforeAnythingIsWritten) {
  for (const bool rework : {false, true}) {
    SCOPED_TRACE(rework ? "with --rework" : "without --rework");
    RunSettings settings;
    settings.rework = rework;
    settings.facts.run = QStringLiteral("run-1");
    // Uses the SQLite store, because the check for an earlier verified attempt needs the records
    // of this run to be there to look in.
    Line line(settings, Line::Sink::SqliteStore);
    Cable &a = line.addStation(QStringLiteral("A"), multiturnFile(), true);
    a.plug(programmed());
    line.run->start();
    line.run->lineArrived("SN-1");
    line.clock.advance(2000);
    ASSERT_EQ(line.recorded.size(), 1u);
    EXPECT_EQ(line.recorded[0].serialSource, QLatin1String("scanned"));
    a.unplug();
    line.clock.advance(2000);
    a.plug(programmed());
    // Taken while the second encoder is already on but has no number yet. Any write made for the
    // repeated serial would raise the count above this.
    const int setsBefore = a.sent('s');
    line.said.clear();
    line.run->lineArrived("SN-1");
    line.clock.advance(2000);
    if (!rework) {
      EXPECT_EQ(line.recorded.size(), 1u);
      EXPECT_EQ(a.sent('s'), setsBefore); // nothing written to the next encoder
      EXPECT_EQ(line.said, (std::vector<QString>{
                               QStringLiteral("serial SN-1 was verified on 2026-12-15 at station "
                                              "A; scan another, or --rework to program it again"),
                               QStringLiteral("station A: serial number of the next encoder?")}));
      line.run->lineArrived("SN-2");
      line.clock.advance(2000);
      ASSERT_EQ(line.recorded.size(), 2u);
      EXPECT_EQ(line.recorded[1].serial, QLatin1String("SN-2"));
      EXPECT_TRUE(line.recorded[1].reworkOfRun.isEmpty());
    } else {
      ASSERT_EQ(line.recorded.size(), 2u);
      EXPECT_EQ(line.recorded[1].serial, QLatin1String("SN-1"));
      EXPECT_EQ(line.recorded[1].result, AttemptResult::Verified);
      // A rework names the attempt it repeats, run and number, so that the two records can be
      // joined: here attempt 1 of run-1.
      EXPECT_EQ(line.recorded[1].reworkOfRun, QLatin1String("run-1"));
      EXPECT_EQ(line.recorded[1].reworkOfAttempt, 1);
    }
    // What the station was told is what the records hold.
    QString error;
    const auto rows = line.store->list(std::nullopt, error);
    ASSERT_TRUE(rows) << error.toStdString();
    EXPECT_EQ(*rows, line.recorded);
  }
}

TEST(SerialNumbers, TheSameSerialScannedForTwoStationsAtOnceGoesToOneOnly) {
  Line line({}, Line::Sink::SqliteStore);
  Cable &a = line.addStation(QStringLiteral("A"), multiturnFile(), true);
  Cable &b = line.addStation(QStringLiteral("B"), multiturnFile(), true);
  a.plug(programmed());
  b.plug(programmed());
  line.run->start();
  // The first line answers A's prompt and the second B's. A has no record yet at this point, so
  // the refusal must come from what the run itself has under way and not from the records.
  line.run->lineArrived("SN-7");
  line.run->lineArrived("SN-7");
  line.clock.advance(2000);
  EXPECT_TRUE(line.saidPart(QStringLiteral("serial SN-7 is being programmed at station A")));
  ASSERT_EQ(line.recorded.size(), 1u);
  EXPECT_EQ(line.recorded[0].station, QLatin1String("A"));
  EXPECT_EQ(b.sent('s'), 0);
}

TEST(SerialNumbers, AllocatedNumbersCountUpAndOneWhoseEncoderFailedGoesToTheNextEncoder) {
  RunSettings settings;
  QString error;
  // Numbers come from this range instead of typed lines: the test passes no line at all, although
  // the station is set to need a serial.
  settings.serialFrom = production::parseSerialRange(QStringLiteral("EN-2027-000098"), error);
  Line line(settings, Line::Sink::SqliteStore);
  Cable &a = line.addStation(QStringLiteral("A"), multiturnFile(), true);
  a.plug(programmed(DeviceSingleturn)); // the wrong type: fails
  line.run->start();
  line.clock.advance(2000);
  a.unplug();
  line.clock.advance(2000);
  a.plug(programmed());
  line.clock.advance(2000);
  a.unplug();
  line.clock.advance(2000);
  a.plug(programmed());
  line.clock.advance(2000);
  ASSERT_EQ(line.recorded.size(), 3u);
  EXPECT_EQ(line.results(), (std::vector<QString>{QStringLiteral("wrong type"),
                                                  QStringLiteral("verified"),
                                                  QStringLiteral("verified")}));
  std::vector<QString> serials;
  for (const Record &r : line.recorded) {
    serials.push_back(r.serial);
    EXPECT_EQ(r.serialSource, QLatin1String("allocated"));
  }
  // 000098 went to the encoder of the wrong type, which failed, so the next one gets it too. Once
  // it is verified there, the count moves on to 000099.
  EXPECT_EQ(serials, (std::vector<QString>{QStringLiteral("EN-2027-000098"),
                                           QStringLiteral("EN-2027-000098"),
                                           QStringLiteral("EN-2027-000099")}));
}

} // namespace
} // namespace ssi::test

namespace ssi::test {
namespace {

// A station's states as its run tells the records: each change once, every state again on the
// heartbeat with its time of change kept, and stopped for all at the end.
TEST(StationStatesTest, ChangesAtOnceHeartbeatsKeepTheirSinceAndTheEndStopsEveryone) {
  using W = production::StationState::What;
  RunSettings settings;
  settings.facts.run = QStringLiteral("run-7");
  Line line(settings);
  // The states go to the same fake sink as the records. The last setting is the heartbeat, 30000
  // ms, on the manual clock.
  production::StationStates states(
      *line.run, line.fake, line.clock,
      production::StationStates::Settings{
          QStringLiteral("run-7"), QStringLiteral("bench-1"),
          [&line] { return QDateTime(QDate(2026, 12, 15), QTime(8, 0), Qt::UTC).addMSecs(line.clock.now()); },
          30000});
  // A second listener beside Line itself, which was handed to the run when it was made; both are
  // told of the same events.
  line.run->addReporter(states);
  Cable &a = line.addStation(QStringLiteral("A"));
  line.addStation(QStringLiteral("B"));
  line.run->start();
  states.start();
  line.clock.advance(1000);
  a.plug(programmed());
  line.clock.advance(3000);
  a.unplug();
  line.clock.advance(5000);

  // What was sent for A, in order, and when each began (ms into the run).
  const auto of = [&](const char *station) {
    // Pairs each state with the time it began, in ms since the run's 08:00. `heard` is when the
    // state was sent, so it cannot lie before `since`.
    std::vector<std::pair<W, qint64>> out;
    for (const auto &st : line.fake.states) {
      if (st.station == QLatin1String(station)) {
        out.emplace_back(st.what, QDateTime(QDate(2026, 12, 15), QTime(8, 0), Qt::UTC).msecsTo(st.since));
        EXPECT_EQ(st.host, QStringLiteral("bench-1"));
        EXPECT_EQ(st.run, QStringLiteral("run-7"));
        EXPECT_GE(st.heard, st.since);
      }
    }
    return out;
  };
  const auto a1 = of("A");
  ASSERT_EQ(a1.size(), 4u);
  EXPECT_EQ(a1[0], std::make_pair(W::WaitingEncoder, qint64{0}));
  EXPECT_EQ(a1[1].first, W::Programming);
  EXPECT_EQ(a1[2].first, W::WaitingRemoval);
  EXPECT_EQ(a1[3].first, W::WaitingEncoder); // removed: waiting for the next one
  EXPECT_LT(a1[1].second, a1[2].second);
  EXPECT_LT(a1[2].second, a1[3].second);
  EXPECT_EQ(of("B").size(), 1u); // nothing happened there: said once

  // The heartbeat: both again, heard now, since as it was.
  line.fake.states.clear();
  // 1000, 3000 and 5000 ms have gone by since the start, so this step ends exactly at 30000 ms,
  // when the first heartbeat is due.
  line.clock.advance(30000 - 9000);
  ASSERT_EQ(line.fake.states.size(), 2u);
  // A repeated state keeps the time it began: for A the moment its encoder was taken off, for B 0
  // ms. Only `heard` moves on to 30000.
  EXPECT_EQ(of("A")[0], a1[3]);
  for (const auto &st : line.fake.states) {
    EXPECT_EQ(QDateTime(QDate(2026, 12, 15), QTime(8, 0), Qt::UTC).msecsTo(st.heard), 30000);
  }
  EXPECT_EQ(of("B")[0], std::make_pair(W::WaitingEncoder, qint64{0}));

  line.fake.states.clear();
  line.run->requestStop();
  line.clock.advance(1);
  ASSERT_TRUE(line.result.has_value());
  ASSERT_EQ(line.fake.states.size(), 2u);
  for (const auto &st : line.fake.states) {
    EXPECT_EQ(st.what, W::Stopped) << st.station.toStdString();
  }
  // Nothing more once the run has ended.
  line.fake.states.clear();
  // Two heartbeat periods, in which a timer left running would have sent the states again.
  line.clock.advance(60000);
  EXPECT_TRUE(line.fake.states.empty());
}

// The certificate is the attempt's last step: its result is kept on the record, a full disk
// said and kept as "not written", and the station goes on to the next encoder either way.
TEST(ProductionRunTest, EachVerifiedEncoderGetsACertificateAndOneNotWrittenIsRecordedSo) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString key = dir.filePath(QStringLiteral("line.key"));
  QString error;
  ASSERT_TRUE(production::makeSigningKeyPair(key, error)) << error.toStdString();
  QtTimerFactory timers; // the writer's time-out: real, and far off
  production::CertificateWriter writer({dir.path(), QStringLiteral(SSI_CLI_PATH)},
                                       production::SigningKey::load(key, error), timers);
  // The run ends after two encoders. The writer is declared before the line, so it outlives the
  // run that holds a pointer to it.
  RunSettings settings{2, {}, 10000};
  settings.certificates = &writer;
  Line line(settings);
  Cable &a = line.addStation(QStringLiteral("A"), multiturnFile(), true);
  // The page is drawn by a child process: the loop turns until the record comes back.
  const auto untilHanded = [&line](std::size_t n) {
    QElapsedTimer waited;
    waited.start();
    // The child process runs in real time while the stations use the manual clock. Each pass
    // handles Qt's events for up to 20 ms and then runs what is due on the manual clock without
    // moving it. After 30 s it gives up, and the checks that follow fail.
    while (line.fake.handed.size() < n && waited.elapsed() < 30000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      line.clock.runDue();
    }
    line.clock.advance(1);
  };

  a.plug(programmed());
  line.run->start();
  line.run->lineArrived("SN-1");
  line.clock.advance(2000);
  // Each verified encoder hands its record over twice: first without a certificate, then again
  // with the certificate's result. One encoder gives 2 records and both give 4.
  untilHanded(2);
  ASSERT_EQ(line.fake.handed.size(), 2u);
  EXPECT_EQ(line.fake.handed[0].certificate, QString()) << "the record comes first";
  EXPECT_EQ(line.fake.handed[1].certificate, QStringLiteral("written"));
  Record expected = line.fake.handed[0];
  expected.certificate = QStringLiteral("written");
  EXPECT_EQ(line.fake.handed[1], expected) << "the same record, its certificate's result set";
  EXPECT_TRUE(QFile::exists(dir.filePath(production::certificateFileName(expected))));

  // Typed while the first encoder is still on, so the number is ready when the next one is plugged
  // in.
  line.run->lineArrived("SN-2");
  a.unplug();
  line.clock.advance(3000);
  {
    // A file size limit of zero stands in for a full disk. It lasts for this block, until the
    // fourth record has come back or the wait has run out.
    const FileSizeLimit full(0);
    ASSERT_TRUE(full.ok());
    a.plug(programmed());
    line.clock.advance(3000);
    untilHanded(4);
  }
  ASSERT_EQ(line.fake.handed.size(), 4u);
  EXPECT_EQ(line.fake.handed[3].serial, QStringLiteral("SN-2"));
  EXPECT_EQ(line.fake.handed[3].certificate, QStringLiteral("not written"));
  EXPECT_TRUE(line.saidPart(QStringLiteral("station A: the certificate of SN-2 was not written: "
                                           "cannot write ")))
      << line.said.back().toStdString();
  // A failed attempt to write must not leave a file under the certificate's name, where it could
  // be taken for a finished one.
  EXPECT_FALSE(QFile::exists(dir.filePath(production::certificateFileName(line.fake.handed[3]))));
  line.clock.advance(1000);
  EXPECT_EQ(line.result, RunResult::AllVerified) << "the encoders were verified all the same";
}

} // namespace
} // namespace ssi::test
