// The procedures over the encoder model on a fake port and the manual clock.
#include "procedures/follow.h"
#include "procedures/presence.h"
#include "procedures/write.h"
#include "protocol/frame.h"
#include "sim/encoder_model.h"
#include "support/fake_serial_port.h"
#include "support/manual_clock.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

using namespace ssi;
using namespace ssi::procedures;
using ssi::test::Bytes;
using K = Event::Kind;

namespace {

// One client on a fake port whose far end is the encoder model; answers come 5 ms later.
struct Bench {
  // Members are destroyed in reverse order, so the client goes before the port and the clock it
  // was built on. The far end and the scheduled answers capture this, so a Bench has to stay where
  // it was constructed.
  test::ManualClock clock;
  test::FakeSerialPort port;
  sim::EncoderModel model;
  std::optional<client::Client> client;
  std::vector<Event> events;
  // Read when a request is written: while false the request is dropped before the model sees it,
  // though the port still records it and sent() counts it. An answer already scheduled still
  // arrives, and run() polls the model either way.
  bool plugged = true;

  explicit Bench(sim::EncoderConfig cfg) : model(cfg) {
    port.open();
    // The client is an optional so that it can be built here, after the port has been opened.
    client.emplace(port, clock);
    port.farEnd = [this](const Bytes &written) {
      if (!plugged) {
        return;
      }
      std::vector<std::uint8_t> out;
      model.receive(written.data(), written.size(), clock.now(), out);
      answerLater(out);
    };
  }
  void answerLater(const std::vector<std::uint8_t> &out) {
    if (!out.empty()) {
      // The answer is captured by copy, because the caller's vector is a local that is gone when
      // the clock runs this.
      clock.schedule(clock.now() + 5, [this, out] { port.inject(out); });
    }
  }
  // Runs the loop for ms of virtual time, the model's own late answers (an alignment's end)
  // included.
  void run(std::int64_t ms) {
    // Time moves in whole 5 ms steps, so a duration that is no multiple of 5 is rounded up: run(7)
    // takes two steps and advances 10 ms. An answer scheduled in one step falls due in runDue of
    // the next, after that step's deliver.
    for (std::int64_t t = 0; t < ms; t += 5) {
      clock.advance(5);
      std::vector<std::uint8_t> out;
      model.poll(clock.now(), out);
      answerLater(out);
      port.deliver();
      clock.runDue();
    }
  }
  // The listener appends to this bench's events, so the bench must outlive the procedure it is
  // given to; the tests declare the bench first for that reason.
  Listener listener() {
    return [this](const Event &e) { events.push_back(e); };
  }
  // Strips the events to their kinds, so that a whole sequence can be compared at once, order and
  // repeats included.
  [[nodiscard]] std::vector<K> kinds() const {
    std::vector<K> k;
    for (const Event &e : events) {
      k.push_back(e.kind);
    }
    return k;
  }
  // Counts requests by their first byte, which is the letter of the frame. It counts what was
  // written, answered or not, so a repeated request shows up as a second one.
  [[nodiscard]] int sent(char letter) const {
    return static_cast<int>(
        std::count_if(port.writes.begin(), port.writes.end(), [&](const Bytes &b) {
          return !b.empty() && b[0] == static_cast<std::uint8_t>(letter);
        }));
  }
};

Configuration multiturnFile() {
  return Configuration{DeviceMultiturn24, OutputCode::Binary, 1048576, 256};
}

// The result stays empty until the procedure finishes. A second finish would overwrite the first
// result, so the tests check calls as well, to prove that the end was told exactly once.
template <class T> struct Caught {
  std::optional<Result<T>> result;
  int calls = 0;
};

// Registers by reference, so the Caught must still exist whenever the procedure can finish. It has
// to be called before start() or stop(), since a stop can deliver the result at once.
void catchInto(auto &procedure, auto &caught) {
  procedure.onFinished([&caught](const auto &r) {
    caught.result.emplace(r);
    ++caught.calls;
  });
}

// A Write on its own bench, with a backup keeper that stores in memory. The bench is declared
// before the procedure, so the procedure is destroyed while its client and clock still exist.
struct WriteRun {
  Bench bench;
  std::vector<client::Reading> backedUp;
  // Left empty, the keeper succeeds; with a text, it refuses with that text. The keeper looks at
  // it when it is called, so a test may set it after construction and before start().
  QString backupError;
  std::vector<std::size_t> preparedAfter; // frames written when the keeper was told to get ready
  std::unique_ptr<Write> write;
  Caught<WriteDone> got;

  WriteRun(sim::EncoderConfig cfg, Configuration file) : bench(cfg) {
    WriteSettings s;
    s.file = file;
    s.alignment.timeoutMs = 10000;
    // The alignment's elapsed time comes from the manual clock, so the ms of its events are
    // virtual milliseconds and do not depend on how fast the test runs.
    s.alignment.nowMs = [this] { return bench.clock.now(); };
    s.prepareBackup = [this] { preparedAfter.push_back(bench.port.writes.size()); };
    // The reading is recorded before the outcome is chosen, so backedUp has an entry even when the
    // keeper refuses. The Backup it returns holds either a path or an error, not both.
    s.keepBackup = [this](const client::Reading &r) {
      backedUp.push_back(r);
      return backupError.isEmpty() ? Backup{QStringLiteral("/backups/1.json"), {}}
                                   : Backup{{}, backupError};
    };
    write = std::make_unique<Write>(*bench.client, bench.clock, std::move(s));
    write->listen(bench.listener());
    catchInto(*write, got);
  }
  // The default of 10000 ms of virtual time leaves room for the alignments simulated here, 2000 ms
  // at most, with the requests around them.
  void start(std::int64_t ms = 10000) {
    write->start();
    bench.run(ms);
  }
};

TEST(WriteProcedure, AnUnprogrammedMultiturnIsBackedUpAlignedWrittenAndVerifiedInThatOrder) {
  sim::EncoderConfig cfg = sim::defaultConfig(DeviceMultiturn24, false);
  cfg.alignMs = 2000;
  WriteRun w(cfg, multiturnFile());
  w.start();

  ASSERT_EQ(w.got.calls, 1);
  ASSERT_TRUE(w.got.result->ok());
  const WriteDone &done = w.got.result->value();
  EXPECT_TRUE(done.verified);
  EXPECT_TRUE(done.aligned);
  EXPECT_EQ(done.backup, "/backups/1.json");
  EXPECT_EQ(w.bench.kinds(), (std::vector<K>{K::Identified, K::Read, K::BackupKept, K::Aligning,
                                             K::Aligned, K::Written, K::Verified}));
  // The backup holds what the encoder held before anything was sent to change it.
  ASSERT_EQ(w.backedUp.size(), 1u);
  // The model was built from a copy of cfg, so cfg still has the values from before the write and
  // can be compared with the backup.
  EXPECT_EQ(w.backedUp[0].configuration.fullScale, cfg.fullScale);
  // Index 4 is the Aligned event in the sequence checked above. The model needs alignMs, 2000 ms,
  // to finish, so an earlier time would mean that the end was announced before the encoder
  // answered.
  EXPECT_GE(w.bench.events[4].ms, 2000);
  EXPECT_TRUE(w.bench.model.aligned());
  EXPECT_EQ(w.bench.model.config().fullScale, 1048576u);
  EXPECT_EQ(w.bench.sent('a'), 1);
  // One set each for the output code, the turns and the full scale.
  EXPECT_EQ(w.bench.sent('s'), 3);
}

// No value is asked twice: the backup's read takes the device type and the programmed flag from
// identify, and the read-back asks the values set, and the programmed flag only when identify
// found it unset (the write, or the alignment before it, programs the encoder).
TEST(WriteProcedure, AsksEachValueOnceBeforeTheSetsAndReadsBackWhatTheWriteChanged) {
  using Frame = std::pair<char, std::int32_t>; // letter and value id
  struct Case {
    const char *name;
    bool programmed;
    Configuration file;
    std::vector<Frame> before; // up to the first set
    std::vector<Frame> after;  // the sets and the read-back
  };
  // The first two gets are identify's and the last three the backup's. A singleturn encoder has
  // the same list without the turns.
  const std::vector<Frame> identifyAndBackup{{'g', ParamDeviceType},
                                             {'g', ParamProgrammed},
                                             {'g', ParamOutputMode},
                                             {'g', ParamNumOfTurns},
                                             {'g', ParamFullScale}};
  const std::vector<Frame> multiturnSets{
      {'s', ParamOutputMode}, {'s', ParamNumOfTurns}, {'s', ParamFullScale}};
  // No turns in the file means that the turns are neither asked, set nor read back.
  const Configuration singleturn{DeviceSingleturn, OutputCode::Binary, 2048, std::nullopt};
  const std::vector<Frame> singleturnBefore{{'g', ParamDeviceType},
                                            {'g', ParamProgrammed},
                                            {'g', ParamOutputMode},
                                            {'g', ParamFullScale}};
  // Takes the first list by value, so that the shared lists stay unchanged for the other cases.
  auto cat = [](std::vector<Frame> a, const std::vector<Frame> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The programmed flag is read back just in the two unprogrammed cases, and the align request
  // appears just for the unprogrammed multiturn, between the backup and the first set.
  const std::vector<Case> cases{
      {"programmed multiturn", true, multiturnFile(), identifyAndBackup,
       cat(multiturnSets, {{'g', ParamOutputMode}, {'g', ParamNumOfTurns}, {'g', ParamFullScale}})},
      {"unprogrammed multiturn, aligned after its backup", false, multiturnFile(),
       cat(identifyAndBackup, {{'a', 0}}),
       cat(multiturnSets, {{'g', ParamOutputMode},
                           {'g', ParamNumOfTurns},
                           {'g', ParamFullScale},
                           {'g', ParamProgrammed}})},
      {"programmed singleturn",
       true,
       singleturn,
       singleturnBefore,
       {{'s', ParamOutputMode},
        {'s', ParamFullScale},
        {'g', ParamOutputMode},
        {'g', ParamFullScale}}},
      {"unprogrammed singleturn, programmed by the write",
       false,
       singleturn,
       singleturnBefore,
       {{'s', ParamOutputMode},
        {'s', ParamFullScale},
        {'g', ParamOutputMode},
        {'g', ParamFullScale},
        {'g', ParamProgrammed}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::EncoderConfig cfg = sim::defaultConfig(c.file.deviceType, c.programmed);
    cfg.alignMs = 500;
    WriteRun w(cfg, c.file);
    w.start();
    ASSERT_TRUE(w.got.result && w.got.result->ok());
    EXPECT_TRUE(w.got.result->value().verified);

    // The full exchange, in order: for the unprogrammed multiturn that is 5 gets, 1 align request,
    // 3 sets and 4 gets, 13 frames. A repeated or additional request makes the lists differ.
    const std::vector<Frame> want = cat(c.before, c.after);
    std::vector<Frame> sent;
    for (const Bytes &b : w.bench.port.writes) {
      // Guards the reads of b[0] and b[1] below.
      ASSERT_GE(b.size(), 2u);
      // An align request carries no value id.
      sent.emplace_back(static_cast<char>(b[0]), b[0] == 'a' ? 0 : b[1]);
    }
    EXPECT_EQ(sent, want);

    // The keeper got ready once, with the backup's first get on the wire.
    EXPECT_EQ(w.preparedAfter, std::vector<std::size_t>{3});
    // What identify read is in the backup as if asked again.
    ASSERT_EQ(w.backedUp.size(), 1u);
    const client::Reading &kept = w.backedUp[0];
    EXPECT_EQ(kept.configuration.deviceType, c.file.deviceType);
    EXPECT_EQ(kept.programmed, c.programmed ? 1 : 0);
    EXPECT_EQ(kept.configuration.fullScale, cfg.fullScale);
    EXPECT_EQ(kept.outputCodeOnWire, cfg.outputCode);
    EXPECT_EQ(kept.configuration.turns.has_value(), c.file.turns.has_value());
  }
}

// In the first case identify finds another device type, so the procedure ends before a backup is
// taken. In the second the encoder fits but the keeper refuses, which has to end it before an
// align request or a set.
TEST(WriteProcedure, NothingIsSetWhenTheEncoderIsNotTheFilesOrNoBackupCanBeKept) {
  {
    WriteRun w(sim::defaultConfig(DeviceSingleturn), multiturnFile());
    w.start();
    ASSERT_TRUE(w.got.result && !w.got.result->ok());
    const Failure &f = w.got.result->failure();
    EXPECT_EQ(f.outcome, Outcome::BadInput);
    // The failure carries the type that was found, not the one the file asks for.
    EXPECT_EQ(f.deviceType, DeviceSingleturn);
    EXPECT_TRUE(w.backedUp.empty());
  }
  {
    WriteRun w(sim::defaultConfig(DeviceMultiturn24), multiturnFile());
    w.backupError = QStringLiteral("the disk is full");
    w.start();
    ASSERT_TRUE(w.got.result && !w.got.result->ok());
    const Failure &f = w.got.result->failure();
    EXPECT_EQ(f.outcome, Outcome::NoBackup);
    EXPECT_EQ(f.detail, "the disk is full");
    // The keeper refused, not the encoder, so the failure names no request.
    EXPECT_FALSE(f.request);
    EXPECT_EQ(w.bench.sent('s'), 0);
    EXPECT_EQ(w.bench.sent('a'), 0);
  }
}

TEST(WriteProcedure, AnEarlyEndSaysWhatWasAcknowledgedAndWhatWasHeldBefore) {
  sim::EncoderConfig cfg = sim::defaultConfig(DeviceMultiturn24);
  cfg.faultId = ParamNumOfTurns; // refuses the turns, the second set
  cfg.faultStatus = 5;
  // The read before the write asks the turns too: the fault is armed once it has been read.
  WriteRun w(cfg, multiturnFile());
  // -1 matches no value id, so nothing is refused for now. This changes the model's own
  // configuration; the local cfg keeps the values the encoder started with, which the checks below
  // use.
  w.bench.model.config().faultId = -1;
  // BackupKept comes after the last get of the backup and before the first set, so a fault armed
  // here can hit the set of the turns but not the read. This listener is added to the bench's own.
  w.write->listen([&w](const Event &e) {
    if (e.kind == K::BackupKept) {
      w.bench.model.config().faultId = ParamNumOfTurns;
    }
  });
  w.start();

  ASSERT_TRUE(w.got.result && !w.got.result->ok());
  const Failure &f = w.got.result->failure();
  EXPECT_EQ(f.outcome, Outcome::DeviceError);
  EXPECT_EQ(f.doing, "writing the turns");
  ASSERT_TRUE(f.earlyEnd);
  const EarlyEnd &e = *f.earlyEnd;
  // The sets go out as output code, turns, full scale. With the second refused, only the output
  // code counts as acknowledged.
  EXPECT_EQ(e.acknowledged, (std::vector<client::Value>{client::Value::OutputCode}));
  EXPECT_FALSE(e.inFlight) << "a refused set was not taken";
  EXPECT_TRUE(e.beforeRead);
  // All three values are listed, acknowledged or not, in the order of the sets: index 1 is the
  // turns and index 2 the full scale, each with what the encoder held before the write.
  ASSERT_EQ(e.values.size(), 3u);
  EXPECT_EQ(e.values[1].value, client::Value::Turns);
  EXPECT_EQ(e.values[1].wanted, 256);
  EXPECT_EQ(e.values[1].encoder, cfg.turns);
  EXPECT_EQ(e.values[2].encoder, cfg.fullScale);
}

TEST(WriteProcedure, ValuesThatDoNotStickAreADifferenceAfterEverySetWasAcknowledged) {
  sim::EncoderConfig cfg = sim::defaultConfig(DeviceMultiturn24);
  // The model acknowledges the sets without keeping the values, so only the read-back can tell
  // that the write had no effect.
  cfg.noStore = true;
  WriteRun w(cfg, multiturnFile());
  w.start();
  ASSERT_TRUE(w.got.result && !w.got.result->ok());
  const Failure &f = w.got.result->failure();
  EXPECT_EQ(f.outcome, Outcome::Differs);
  EXPECT_FALSE(f.differences.empty());
  // An early end describes a write that broke off between its sets. Here each set was
  // acknowledged, so the differences carry the finding and Written is the last event, with no
  // Verified after it.
  EXPECT_FALSE(f.earlyEnd);
  EXPECT_EQ(w.bench.kinds().back(), K::Written);
}

TEST(WriteProcedure, AStopBeforeTheFirstSetEndsItAndOneDuringTheWriteLetsItFinish) {
  {
    WriteRun w(sim::defaultConfig(DeviceMultiturn24), multiturnFile());
    w.write->start();
    // The loop has not run since start(), so no answer has arrived yet. The result is delivered
    // inside stop() itself: calls is already 1 before the clock moves.
    EXPECT_EQ(w.write->stop(), Write::Stopping::NothingWritten);
    ASSERT_EQ(w.got.calls, 1);
    EXPECT_EQ(w.got.result->failure().outcome, Outcome::Aborted);
    // Running on shows that an answer to the request already sent neither revives the procedure
    // nor finishes it a second time.
    w.bench.run(5000);
    EXPECT_EQ(w.bench.sent('s'), 0);
    EXPECT_EQ(w.got.calls, 1);
  }
  {
    WriteRun w(sim::defaultConfig(DeviceMultiturn24), multiturnFile());
    w.write->listen([&w](const Event &e) {
      if (e.kind == K::BackupKept) {
        // The stop is put on the clock instead of being made inside the listener, so the procedure
        // first returns from telling the event and goes on to its sets. One millisecond later
        // falls due in a following 5 ms step, when the write is under way.
        w.bench.clock.schedule(w.bench.clock.now() + 1,
                               [&w] { EXPECT_EQ(w.write->stop(), Write::Stopping::Finishing); });
      }
    });
    w.start();
    ASSERT_TRUE(w.got.result && w.got.result->ok());
    EXPECT_TRUE(w.got.result->value().verified);
  }
}

// The alignment with presence probes, as a station runs it.
struct ProbedAlign {
  Bench bench;
  std::unique_ptr<procedures::Align> align;
  Caught<Alignment> got;

  explicit ProbedAlign(sim::EncoderConfig cfg) : bench(cfg) {
    AlignSettings s;
    // Far longer than the cases run, 3500 ms at most, so the alignment's own time-out cannot be
    // what ends them; either the late answer or the silent probes must.
    s.timeoutMs = 60000;
    // Built by hand from cfg instead of being read, so the align request is not preceded by a
    // read. It must describe the encoder as it stands before the alignment, with programmed 0 for
    // an unprogrammed one.
    client::Reading before;
    before.configuration = Configuration{cfg.deviceType, OutputCode::Gray, cfg.fullScale,
                                         static_cast<std::uint32_t>(cfg.turns)};
    before.outputCodeOnWire = cfg.outputCode;
    before.programmed = cfg.programmed ? 1 : 0;
    s.probes = Probes{before, 50, 50};
    align = std::make_unique<procedures::Align>(*bench.client, bench.clock, s);
    catchInto(*align, got);
  }
};

TEST(AlignProcedure, ProbesCatchTheLateAnswerAndAnEncoderTakenOff) {
  {
    sim::EncoderConfig cfg = sim::defaultConfig(DeviceMultiturn24, false);
    cfg.alignMs = 1000;
    ProbedAlign a(cfg);
    a.align->start();
    a.bench.run(3000);
    ASSERT_EQ(a.got.calls, 1);
    EXPECT_TRUE(a.got.result->ok());
    EXPECT_EQ(a.bench.sent('a'), 1) << "the align request is never sent twice";
    EXPECT_GT(a.bench.sent('g'), 5) << "probed while aligning";
  }
  {
    sim::EncoderConfig cfg = sim::defaultConfig(DeviceMultiturn24, false);
    // The alignment has to outlast the 500 + 3000 ms run below. Unplugging blocks requests only,
    // while run() still polls the model, so a shorter alignment could deliver its late answer
    // after the encoder was taken off.
    cfg.alignMs = 5000;
    ProbedAlign a(cfg);
    a.align->start();
    a.bench.run(500);
    a.bench.plugged = false;
    a.bench.run(3000);
    ASSERT_EQ(a.got.calls, 1);
    ASSERT_FALSE(a.got.result->ok());
    EXPECT_EQ(a.got.result->failure().outcome, Outcome::NoAnswer);
    // The flag marks the silence as an encoder that went away while it was being probed.
    EXPECT_TRUE(a.got.result->failure().gone);
    EXPECT_EQ(a.bench.sent('a'), 1);
  }
}

// The rest of a read after a presence poll asked the type, and a read that fails: what it was given
// up to where it ended, so that its driver never shows a value nobody read.
TEST(ReadProcedure, AReadAfterTheTypeAsksTheRestAndAFailedOneSaysHowFarItGot) {
  using Frame = std::pair<char, std::int32_t>; // letter and value id
  struct Case {
    const char *name;
    bool afterType;
    std::int32_t faultId; // refused
    bool plugged;
    std::optional<Outcome> outcome; // none: read
    client::ReadStep ended;
    std::vector<Frame> frames;
  };
  const std::vector<Case> cases = {
      {"the rest after the type",
       true,
       -1,
       true,
       std::nullopt,
       client::ReadStep::Done,
       {{'g', ParamOutputMode},
        {'g', ParamNumOfTurns},
        {'g', ParamFullScale},
        {'g', ParamProgrammed}}},
      {"the full scale refused",
       true,
       ParamFullScale,
       true,
       Outcome::DeviceError,
       client::ReadStep::FullScale,
       {{'g', ParamOutputMode}, {'g', ParamNumOfTurns}, {'g', ParamFullScale}}},
      {"a whole read of nothing",
       false,
       -1,
       false,
       Outcome::NoAnswer,
       client::ReadStep::DeviceType,
       {{'g', ParamDeviceType}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::EncoderConfig cfg = sim::defaultConfig(DeviceMultiturn24, false);
    cfg.faultId = c.faultId;
    cfg.faultStatus = 5;
    Bench bench(cfg);
    bench.plugged = c.plugged;
    // The two constructors are chosen at run time, so the procedure is built in place inside an
    // optional.
    std::optional<Read> read;
    if (c.afterType) {
      // Given the type, the read does not ask for it but still puts it into its result, as the
      // check of deviceType below shows.
      read.emplace(*bench.client, 0, DeviceMultiturn24);
    } else {
      read.emplace(*bench.client, 0);
    }
    Caught<client::Reading> got;
    catchInto(*read, got);
    read->start();
    // Long enough for the unplugged case to time out on its first request; the other two cases end
    // well before that.
    bench.run(1500);

    ASSERT_EQ(got.calls, 1);
    std::vector<Frame> frames;
    for (const Bytes &w : bench.port.writes) {
      frames.emplace_back(static_cast<char>(w[0]), w[1]);
    }
    EXPECT_EQ(frames, c.frames);
    if (!c.outcome) {
      ASSERT_TRUE(got.result->ok());
      const client::Reading &r = got.result->value();
      EXPECT_EQ(r.ended, c.ended);
      EXPECT_EQ(r.configuration.deviceType, DeviceMultiturn24);
      EXPECT_EQ(r.configuration.fullScale, cfg.fullScale);
      EXPECT_EQ(r.programmed, 0);
      continue;
    }
    ASSERT_FALSE(got.result->ok());
    const Failure &f = got.result->failure();
    EXPECT_EQ(f.outcome, *c.outcome);
    ASSERT_TRUE(f.partial.has_value());
    EXPECT_EQ(f.partial->ended, c.ended);
    // Only this case had read anything when it failed: the output code and the turns were answered
    // before the full scale was refused. The unplugged one ends at the device type, so there are
    // no values to compare.
    if (c.ended == client::ReadStep::FullScale) {
      EXPECT_EQ(f.partial->outputCodeOnWire, cfg.outputCode);
      EXPECT_EQ(f.partial->configuration.turns, static_cast<std::uint32_t>(cfg.turns));
    }
  }
}

// A station's polls: found once something answers, and an encoder watched until it goes, a lost
// answer forgiven only as often as it is told.
TEST(PresenceProcedures, FindWaitsForAnAnswerAndTheWatchForgivesOnlyWhatItIsTold) {
  {
    Bench bench(sim::defaultConfig(DeviceMultiturn26));
    bench.plugged = false;
    Find find(*bench.client, bench.clock, 50);
    Caught<std::int32_t> got;
    catchInto(find, got);
    find.start();
    bench.run(3500);
    EXPECT_EQ(got.calls, 0);
    // With an even spacing P, four requests in 3500 ms need 3P <= 3500 < 4P, so a silent request
    // and the pause after it take between 875 and about 1167 ms.
    EXPECT_EQ(bench.sent('g'), 4) << "asked again after each time-out";
    bench.plugged = true;
    // The requests written while unplugged are lost, so the encoder is found by the next one,
    // which has to come within this run.
    bench.run(1000);
    ASSERT_EQ(got.calls, 1);
    ASSERT_TRUE(got.result->ok());
    EXPECT_EQ(got.result->value(), DeviceMultiturn26);
  }
  struct Case {
    const char *name;
    // How many unanswered polls in a row make a removal: with 2 a single lost answer is forgiven,
    // with 1 it already ends the watch.
    int silentPolls;
    bool loseOne;                // one request goes unanswered ...
    bool changeValues;           // ... or what answers holds something else
    std::optional<bool> another; // none: still watching
  };
  const std::vector<Case> cases = {
      {"one lost answer forgiven", 2, true, false, std::nullopt},
      {"one lost answer is the removal", 1, true, false, false},
      {"another encoder answers", 2, false, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench(sim::defaultConfig(DeviceMultiturn24));
    RemovalSettings s;
    s.silentPolls = c.silentPolls; // nothing held: the first answer tells it
    WatchRemoval watch(*bench.client, bench.clock, s);
    Caught<Removal> got;
    catchInto(watch, got);
    watch.start();
    // Lets the watch take its first answer as the encoder it is watching. Without this run, the
    // changed full scale below would be taken for the original.
    bench.run(500);
    ASSERT_EQ(got.calls, 0);
    if (c.loseOne) {
      int lose = 1;
      // Wraps a copy of the bench's handler and swallows one request: lose is 1 on the first call,
      // so that one is dropped, then 0 and below, so the later ones pass. lose is a local captured
      // by reference, so the run that uses it stays inside this block.
      bench.port.farEnd = [&lose, answer = bench.port.farEnd](const Bytes &b) {
        if (lose-- <= 0) {
          answer(b);
        }
      };
      bench.run(3000);
    } else {
      // The device type stays the same, so the watch can tell another encoder only by comparing
      // the values it reads.
      bench.model.config().fullScale = 1024;
      bench.run(500);
    }
    ASSERT_EQ(got.calls, c.another ? 1 : 0);
    if (c.another) {
      ASSERT_TRUE(got.result->ok());
      EXPECT_EQ(got.result->value().another, *c.another);
    }
  }
}

// What align asks before it aligns, and a stop that comes while it still asks: nothing is sent
// that starts an alignment, and the result is told once.
TEST(AlignUnprogrammedProcedure, RefusesAnyOtherEncoderAndAStopEndsItBeforeTheAlignRequest) {
  struct Case {
    sim::EncoderConfig cfg;
    bool stopAtOnce;
    Outcome outcome;
    const char *detail;
  };
  const Case cases[] = {
      {sim::defaultConfig(DeviceSingleturn), false, Outcome::BadInput,
       "only a multiturn encoder is aligned"},
      {sim::defaultConfig(DeviceMultiturn24, true), false, Outcome::BadInput, "nothing to align"},
      {sim::defaultConfig(DeviceMultiturn24, false), true, Outcome::Aborted, "stopped"},
  };
  for (const Case &c : cases) {
    Bench bench(c.cfg);
    AlignSettings settings;
    settings.timeoutMs = 10000;
    AlignUnprogrammed align(*bench.client, bench.clock, settings, 0);
    Caught<Alignment> got;
    catchInto(align, got);
    align.start();
    if (c.stopAtOnce) {
      // Comes before the loop has run, while the first question is still unanswered.
      align.stop();
    }
    // Runs on after the end as well, so that a late align request or a second result would be
    // caught by the checks below.
    bench.run(2000);
    ASSERT_EQ(got.calls, 1) << c.detail;
    ASSERT_FALSE(got.result->ok());
    EXPECT_EQ(got.result->failure().outcome, c.outcome);
    EXPECT_TRUE(got.result->failure().detail.contains(QLatin1String(c.detail)))
        << got.result->failure().detail.toStdString();
    EXPECT_EQ(bench.sent('a'), 0) << c.detail;
  }
}

TEST(FollowProcedure, ReadingsLeaveOnThePeriodsGridUntilCountedOutOrStopped) {
  Bench bench(sim::defaultConfig(DeviceMultiturn24));
  FollowSettings s;
  s.follow = true;
  s.periodMs = 20;
  s.count = 3;
  // The clock counts milliseconds and the procedure wants nanoseconds, hence the factor of
  // 1'000'000.
  s.nowNs = [&bench] { return bench.clock.now() * 1'000'000; };
  Follow follow(*bench.client, bench.clock, s);
  // Any number of listeners, each told every reading.
  std::vector<std::int64_t> times;
  follow.listen(bench.listener());
  follow.listen([&times](const Event &e) { times.push_back(e.ms); });
  Caught<Readings> got;
  catchInto(follow, got);
  follow.start();
  // The three readings need little more than 40 ms; the rest of the 500 ms shows that no fourth
  // one follows.
  bench.run(500);
  ASSERT_EQ(got.calls, 1);
  EXPECT_EQ(got.result->value().count, 3);
  // The times are exact multiples of the 20 ms period. If each answer's delay of 5 ms or more were
  // added to the period, the second and third reading would drift off them.
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 20, 40}));
  EXPECT_EQ(bench.events.size(), 3u);

  // Without a count the procedure goes on until it is stopped.
  s.count.reset();
  Follow endless(*bench.client, bench.clock, s);
  Caught<Readings> stopped;
  catchInto(endless, stopped);
  endless.start();
  bench.run(100);
  endless.stop();
  ASSERT_EQ(stopped.calls, 1);
  // In 100 ms the grid has places at 0, 20, 40, 60 and 80 ms; asking for at least 4 leaves room
  // for one that was still unanswered at the stop. Stopping is a regular end here, with a value
  // and not a failure.
  EXPECT_GE(stopped.result->value().count, 4);
}

TEST(EventJson, AStationsStepSaysWhereItIsAndOnlyItsRecordWhatCameOfIt) {
  Event aligning;
  aligning.kind = K::Aligning;
  aligning.run = QStringLiteral("r1");
  aligning.station = QStringLiteral("A");
  aligning.port = QStringLiteral("/dev/ttyUSB0");
  aligning.attempt = 2;
  aligning.time = QDateTime(QDate(2026, 12, 15), QTime(8, 0), Qt::UTC);
  aligning.ms = 60000;
  // QJsonObject keeps its keys sorted, so the compact text is stable and can be compared whole.
  // The event's ms is set above but must not appear in this step's JSON.
  EXPECT_EQ(QJsonDocument(eventJson(aligning)).toJson(QJsonDocument::Compact),
            R"({"attempt":2,"event":"aligning","port":"/dev/ttyUSB0","run":"r1","station":"A",)"
            R"("time":"2026-12-15T08:00:00.000Z"})");

  Event recorded = aligning;
  recorded.kind = K::Recorded;
  recorded.entry = Event::Entry{"verified", "", "multiturn24", "", 1.5, "journal", "away"};
  const QJsonObject r = eventJson(recorded);
  EXPECT_EQ(r.value("result").toString(), "verified");
  EXPECT_EQ(r.value("kept").toString(), "journal");
  EXPECT_EQ(r.value("kept_error").toString(), "away");
  EXPECT_FALSE(r.contains("serial")) << "no serial was asked for";

  Event identified;
  identified.kind = K::Identified;
  // A type without a name gives a null device, while device_type still carries the number, so the
  // reader can see what answered.
  identified.deviceType = 9;
  identified.programmed = 0;
  const QJsonObject i = eventJson(identified);
  EXPECT_FALSE(i.contains("station"));
  EXPECT_TRUE(i.value("device").isNull()) << "a type with no name";
  EXPECT_EQ(i.value("device_type").toInt(), 9);
  EXPECT_EQ(i.value("programmed").toBool(), false);
}

} // namespace
