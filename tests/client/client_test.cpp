// The headless client over the in-memory port and the manual clock.
#include "client/client.h"
#include "protocol/builders.h"
#include "sim/encoder_model.h"
#include "support/fake_serial_port.h"
#include "support/manual_clock.h"

#include <gtest/gtest.h>

#include <optional>

using namespace ssi;
using namespace ssi::client;
using ssi::test::Bytes;

namespace {

Bytes bytesOf(const Frame &f) { return {f.begin(), f.end()}; }

// One client on a fake port; answers are injected by hand or by a far-end function.
struct Link {
  test::ManualClock clock;
  test::FakeSerialPort port;
  std::optional<Client> client;

  Link() {
    port.open();
    client.emplace(port, clock);
  }
  // The far end answers: bytes arrive, then the loop runs its pass.
  void answer(const Bytes &bytes) {
    port.inject(bytes);
    port.deliver();
    clock.runDue();
  }
  void advance(std::int64_t ms) {
    clock.advance(ms);
    port.deliver();
    clock.runDue();
  }
  // Every frame received from now on, as the frame log gets it.
  std::vector<Bytes> &recordReceived() {
    client->onFrame = [this](Direction d, const std::uint8_t *frame, std::size_t size) {
      if (d == Direction::Received) {
        received.emplace_back(frame, frame + size);
      }
    };
    return received;
  }
  std::vector<Bytes> received;
};

// Catches a reply's result when it finishes.
template <class T> struct Catch {
  ReplyPtr<T> reply;
  std::optional<Result<T>> got;
  int calls = 0;
  explicit Catch(ReplyPtr<T> r) : reply(std::move(r)) {
    reply->onFinished([this](const Result<T> &res) {
      got = res;
      ++calls;
    });
  }
};

TEST(Client, ReadsDecodeEachLayout) {
  struct Case {
    const char *what;
    std::function<ReplyPtr<std::uint32_t>(Client &)> ask;
    Bytes request;
    Bytes answer;
    std::uint32_t value;
  };
  const std::vector<Case> cases = {
      {"turns 32768",
       [](Client &c) { return c.turns(); },
       {'g', 2, CR, LF},
       {'G', 2, 0x80, 0x00, 0, CR, LF},
       32768},
      {"full scale above 2^31",
       [](Client &c) { return c.fullScale(); },
       {'g', 3, CR, LF},
       {'G', 3, 0xFF, 0xFF, 0xFF, 0xFE, 0, CR, LF},
       4294967294u},
      {"position, no status byte read",
       [](Client &c) { return c.position(); },
       {'g', 9, CR, LF},
       {'G', 9, 0x00, 0x01, 0x00, 0x00, 0x07, CR, LF},
       65536},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    Catch<std::uint32_t> got(c.ask(*link.client));
    ASSERT_EQ(link.port.writes.size(), 1u);
    EXPECT_EQ(link.port.writes[0], c.request);
    link.answer(c.answer);
    ASSERT_TRUE(got.got);
    EXPECT_EQ(got.got->status, Status::Ok);
    EXPECT_EQ(got.got->value, c.value);
  }

  // One-byte values are taken as signed bytes, as the window takes them.
  Link link;
  Catch<std::int32_t> type(link.client->deviceType());
  Catch<std::int32_t> code(link.client->outputCode());
  Catch<std::int32_t> flag(link.client->programmed());
  link.answer(bytesOf(buildGetByteResp(ParamDeviceType, 3)));
  link.answer(bytesOf(buildGetByteResp(ParamOutputMode, 2)));
  link.answer(bytesOf(buildGetByteResp(ParamProgrammed, 0xFF)));
  EXPECT_EQ(link.port.writes,
            (std::vector<Bytes>{{'g', 5, CR, LF}, {'g', 1, CR, LF}, {'g', 6, CR, LF}}));
  EXPECT_EQ(type.got->value, 3);
  EXPECT_EQ(code.got->value, 2);
  EXPECT_EQ(flag.got->value, -1);
}

// A peer answering a position as this program does sends 16 bits and a status byte.
TEST(Client, PositionFromAPeerIsReadInItsSixteenBitLayout) {
  Link link;
  Catch<std::uint32_t> ok(link.client->position());
  link.answer(bytesOf(buildGetParameterResp(ParamPosition, 70000)));
  ASSERT_TRUE(ok.got);
  EXPECT_EQ(ok.got->status, Status::Ok);
  EXPECT_EQ(ok.got->value, 4464u); // 70000 without bit 16

  Catch<std::uint32_t> refused(link.client->position());
  link.answer({'G', 9, 0x00, 0x01, 5, CR, LF});
  ASSERT_TRUE(refused.got);
  EXPECT_EQ(refused.got->status, Status::DeviceError);
  EXPECT_EQ(refused.got->deviceCode, 5);
}

TEST(Client, WritesSendTheLayoutsAndTakeTheAcknowledgement) {
  Link link;
  Catch<Ack> code(link.client->setOutputCode(2));
  Catch<Ack> turns(link.client->setTurns(16384));
  Catch<Ack> scale(link.client->setFullScale(67108864));
  link.answer(bytesOf(buildSetParameterResp(ParamOutputMode)));
  link.answer(bytesOf(buildSetParameterResp(ParamNumOfTurns)));
  link.answer(bytesOf(buildSetParameterResp(ParamFullScale)));
  EXPECT_EQ(link.port.writes, (std::vector<Bytes>{{'s', 1, 2, CR, LF},
                                                  {'s', 2, 0x40, 0x00, CR, LF},
                                                  {'s', 3, 0x04, 0, 0, 0, CR, LF}}));
  EXPECT_TRUE(code.got->ok());
  EXPECT_TRUE(turns.got->ok());
  EXPECT_TRUE(scale.got->ok());
}

TEST(Client, DeviceErrorsCarryTheCodeAndTheCatalogueText) {
  Link link;
  Catch<std::uint32_t> scale(link.client->fullScale());
  link.answer(bytesOf(buildGetLongResp(ParamFullScale, 0, 5)));
  Catch<Ack> set(link.client->setTurns(3));
  link.answer(bytesOf(buildSetParameterResp(ParamNumOfTurns, 3)));
  Catch<Ack> align(link.client->align(60000));
  link.answer(bytesOf(buildAlignResp(0x85)));

  EXPECT_EQ(scale.got->status, Status::DeviceError);
  EXPECT_EQ(scale.got->deviceCode, 5);
  EXPECT_EQ(outcomeText(*scale.got), "device error 5: Wrong Parameter Value");
  EXPECT_EQ(outcomeText(*set.got), "device error 3: Wrong Command");
  EXPECT_EQ(outcomeText(*align.got), "device error 133: Unknown error code");
}

TEST(Client, OutcomeTexts) {
  EXPECT_EQ(outcomeText({Status::Ok, 0, {}}), "done");
  EXPECT_EQ(outcomeText({Status::TimeOut, 0, {}}), "no answer within the time-out");
  EXPECT_EQ(outcomeText({Status::LinkLost, 0, "device removed"}),
            "the link was lost (cable pulled?)");
  EXPECT_EQ(outcomeText({Status::LinkLost, 0, "Inappropriate ioctl for device"}, "/dev/ttyUSB0"),
            "the link to /dev/ttyUSB0 was lost (cable pulled?)");
  // A network port's own reason names the server that ended the connection.
  const char *closed = "the serial server at bench-3:2000 closed the connection";
  EXPECT_EQ(outcomeText({Status::LinkLost, 0, closed}, "rfc2217://bench-3:2000"), closed);
  EXPECT_EQ(outcomeText({Status::LinkLost, 0, {}}, "socket://bench-3:2000"),
            "the link to socket://bench-3:2000 was lost (cable pulled?)");
  EXPECT_EQ(outcomeText({Status::Aborted, 0, {}}), "aborted");
}

TEST(Client, NeverFinishesInsideTheCall) {
  Link link;
  link.port.close();
  Catch<std::int32_t> type(link.client->deviceType());
  EXPECT_FALSE(type.reply->isFinished()) << "a failure known at submit time waits for the loop";
  link.clock.runDue();
  ASSERT_TRUE(type.got);
  EXPECT_EQ(type.got->status, Status::LinkLost);
  EXPECT_EQ(type.calls, 1);

  // An answer is handed over at the end of its receive event, once the client has read all there
  // is and written the next request; a request submitted by the handler leaves at once.
  Link open;
  Catch<std::int32_t> t2(open.client->deviceType());
  Catch<std::int32_t> t3(open.client->outputCode());
  std::size_t writesSeenByHandler = 0;
  ReplyPtr<std::int32_t> fromHandler;
  t2.reply->onFinished([&](const Result<std::int32_t> &r) {
    t2.got = r;
    writesSeenByHandler = open.port.writes.size();
    fromHandler = open.client->programmed();
  });
  open.port.inject(bytesOf(buildGetByteResp(ParamDeviceType, 1)));
  open.port.deliver();
  ASSERT_TRUE(t2.got);
  EXPECT_EQ(t2.got->value, 1);
  EXPECT_EQ(writesSeenByHandler, 2u) << "the next request was already on the wire";
  EXPECT_EQ(open.port.writes.size(), 2u) << "the handler's request waits for the one on the wire";
  open.answer(bytesOf(buildGetByteResp(ParamOutputMode, 2)));
  EXPECT_EQ(t3.got->value, 2);
  EXPECT_EQ(open.port.writes.back(), (Bytes{'g', 6, CR, LF}));
}

TEST(Client, OneOnTheWireAndEachTimeOutCountsFromItsWrite) {
  Link link;
  link.client->setTimeoutMs(1000);
  Catch<std::int32_t> first(link.client->deviceType());
  Catch<std::uint32_t> second(link.client->fullScale());
  EXPECT_EQ(link.port.writes.size(), 1u) << "the second waits for the first";
  EXPECT_EQ(link.client->pending(), 2u);

  link.advance(900);
  link.answer(bytesOf(buildGetByteResp(ParamDeviceType, 2)));
  ASSERT_EQ(link.port.writes.size(), 2u) << "written when the first was answered";
  link.advance(999);
  EXPECT_FALSE(second.got) << "its own 1000 ms started at 900";
  link.advance(1);
  ASSERT_TRUE(second.got);
  EXPECT_EQ(second.got->status, Status::TimeOut);
  EXPECT_EQ(first.got->value, 2);
  EXPECT_EQ(second.calls, 1);
  link.advance(5000);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(link.client->pending(), 0u);
}

TEST(Client, LateAndForeignFramesAreIgnored) {
  Link link;
  Catch<std::uint32_t> pos(link.client->position());
  link.advance(1000);
  ASSERT_EQ(pos.got->status, Status::TimeOut);

  Catch<std::uint32_t> scale(link.client->fullScale());
  // The late position answer, a peer's requests, an acknowledgement nobody asked for, the wrong
  // identifier and junk: none of them answers the full-scale request.
  link.answer({'G', 9, 0, 0, 0, 7, CR, LF});
  link.answer({'g', 3, CR, LF, 's', 1, 2, CR, LF, 'a', CR, LF});
  link.answer(bytesOf(buildSetParameterResp(ParamFullScale)));
  link.answer(bytesOf(buildGetWordResp(ParamNumOfTurns, 4096, 0)));
  link.answer({'x', 'y', CR, LF, 'A', 0, CR, LF});
  // Junk that starts as the awaited answer and ends in CR LF beyond its length.
  link.answer({'G', 3, 0x00, 0x00, 0x10, 0x00, 0x00, 0x21, 0x22, CR, LF});
  EXPECT_FALSE(scale.got);
  EXPECT_EQ(link.port.writes.size(), 2u) << "nothing answered for the client";

  link.answer(bytesOf(buildGetLongResp(ParamFullScale, 16777216)));
  ASSERT_TRUE(scale.got);
  EXPECT_EQ(scale.got->value, 16777216u);
}

TEST(Client, LostLinkFinishesEverythingAtOnce) {
  Link link;
  Catch<std::int32_t> a(link.client->deviceType());
  Catch<std::int32_t> b(link.client->outputCode());
  Catch<Ack> c(link.client->align(60000));
  link.port.pullCable(QStringLiteral("device removed"));
  link.clock.runDue();
  for (const Outcome *o :
       {static_cast<const Outcome *>(&*a.got), static_cast<const Outcome *>(&*b.got),
        static_cast<const Outcome *>(&*c.got)}) {
    EXPECT_EQ(o->status, Status::LinkLost);
    EXPECT_EQ(o->detail, "device removed");
  }
  EXPECT_EQ(link.port.writes.size(), 1u);
  link.advance(120000);
  EXPECT_EQ(a.calls + b.calls + c.calls, 3);

  // Later requests find the port closed.
  Catch<std::int32_t> d(link.client->deviceType());
  link.clock.runDue();
  EXPECT_EQ(d.got->status, Status::LinkLost);
}

TEST(Client, DroppingAReplyCancelsIt) {
  Link link;
  Catch<std::int32_t> first(link.client->deviceType());
  auto dropped = link.client->outputCode();
  Catch<std::uint32_t> third(link.client->fullScale());
  dropped.reset();
  link.answer(bytesOf(buildGetByteResp(ParamDeviceType, 2)));
  EXPECT_EQ(link.port.writes.back(), (Bytes{'g', 3, CR, LF})) << "the dropped one never leaves";

  // Dropped on the wire: its answer is still awaited, so the pairing stays right.
  auto onWire = std::move(third.reply);
  Catch<std::int32_t> next(link.client->programmed());
  onWire.reset();
  EXPECT_EQ(link.port.writes.size(), 2u);
  link.answer(bytesOf(buildGetLongResp(ParamFullScale, 4096)));
  EXPECT_FALSE(third.got);
  ASSERT_EQ(link.port.writes.size(), 3u);
  link.answer(bytesOf(buildGetByteResp(ParamProgrammed, 1)));
  EXPECT_EQ(next.got->value, 1);
}

TEST(Client, AbortAndDestructionFinishWithAborted) {
  Link link;
  Catch<std::int32_t> a(link.client->deviceType());
  Catch<std::int32_t> b(link.client->outputCode());
  link.client->abort();
  EXPECT_FALSE(a.got);
  link.clock.runDue();
  EXPECT_EQ(a.got->status, Status::Aborted);
  EXPECT_EQ(b.got->status, Status::Aborted);

  // The client going ends the request on the wire, the one queued, and the results still waiting
  // for the loop, each once.
  Catch<std::int32_t> c(link.client->deviceType());
  Catch<std::int32_t> d(link.client->outputCode());
  link.client->abort(); // c and d wait for the loop
  Catch<std::int32_t> e(link.client->deviceType());
  Catch<std::uint32_t> f(link.client->position());
  link.client.reset();
  for (const auto *x : {&c, &d, &e}) {
    ASSERT_TRUE(x->got);
    EXPECT_EQ(x->got->status, Status::Aborted);
  }
  ASSERT_TRUE(f.got);
  EXPECT_EQ(f.got->status, Status::Aborted);
  EXPECT_EQ(c.calls + d.calls + e.calls + f.calls, 4);
}

TEST(Client, AlignHasItsOwnTimeOut) {
  Link link;
  Catch<Ack> align(link.client->align(60000));
  EXPECT_EQ(link.port.writes[0], (Bytes{'a', CR, LF}));
  link.advance(59999);
  EXPECT_FALSE(align.got);
  link.answer(bytesOf(buildAlignResp(0)));
  EXPECT_TRUE(align.got->ok());

  Catch<Ack> again(link.client->align(5000));
  link.advance(5000);
  EXPECT_EQ(again.got->status, Status::TimeOut);
}

TEST(Client, SpeedChangeSwitchesAfterTheAcknowledgement) {
  Link link;
  const SpeedEntry &fast = kSpeedTable[7]; // 115200
  Catch<Ack> change(link.client->changeSpeed(fast));
  EXPECT_EQ(link.port.writes[0], (Bytes{'s', 4, 11, CR, LF}));
  EXPECT_TRUE(link.port.speedChanges.empty()) << "the request leaves at the old speed";
  link.answer(bytesOf(buildSetParameterResp(ParamBaudRate)));
  EXPECT_TRUE(change.got->ok());
  EXPECT_EQ(link.port.speedChanges, std::vector<std::int32_t>{br115200});

  Catch<Ack> refused(link.client->changeSpeed(kSpeedTable[0]));
  link.answer(bytesOf(buildSetParameterResp(ParamBaudRate, 1)));
  EXPECT_EQ(refused.got->status, Status::DeviceError);
  Catch<Ack> silent(link.client->changeSpeed(kSpeedTable[0]));
  link.advance(1000);
  EXPECT_EQ(silent.got->status, Status::TimeOut);
  EXPECT_EQ(link.port.speedChanges.size(), 1u) << "no switch without an acknowledgement";
}

// The encoder model as the far end: its answers arrive on the next delivery.
struct ModelLink : Link {
  sim::EncoderModel model;
  explicit ModelLink(sim::EncoderConfig cfg) : model(cfg) {
    port.farEnd = [this](const Bytes &written) {
      std::vector<std::uint8_t> out;
      model.receive(written.data(), written.size(), clock.now(), out);
      if (!out.empty()) {
        clock.schedule(clock.now() + 5, [this, out] { port.inject(out); });
      }
    };
  }
  void run() {
    for (int i = 0; i < 100; ++i) {
      advance(5);
    }
  }
};

TEST(Client, ReadConfigurationFollowsTheReadChain) {
  {
    ModelLink link(sim::defaultConfig(DeviceMultiturn26));
    link.model.config().turns = 3;
    link.model.config().fullScale = 16777216;
    Catch<Reading> read(link.client->readConfiguration());
    link.run();
    ASSERT_TRUE(read.got && read.got->ok()) << outcomeText(*read.got);
    const Configuration &c = read.got->value.configuration;
    EXPECT_EQ(c.deviceType, 3);
    EXPECT_EQ(c.turns, 3);
    EXPECT_EQ(c.fullScale, 16777216);
    ASSERT_TRUE(c.countsPerTurn());
    EXPECT_EQ(countsPerTurnText(*c.countsPerTurn()), "5592405.33333333");
    EXPECT_EQ(read.got->value.programmed, 1);
    EXPECT_EQ(link.port.writes.size(), 5u);
  }
  {
    ModelLink link(sim::defaultConfig(DeviceSingleturn, false));
    Catch<Reading> read(link.client->readConfiguration());
    link.run();
    ASSERT_TRUE(read.got && read.got->ok());
    EXPECT_FALSE(read.got->value.configuration.turns);
    EXPECT_FALSE(read.got->value.configuration.countsPerTurn());
    EXPECT_EQ(read.got->value.programmed, 0);
    EXPECT_EQ(link.port.writes,
              (std::vector<Bytes>{
                  {'g', 5, CR, LF}, {'g', 1, CR, LF}, {'g', 3, CR, LF}, {'g', 6, CR, LF}}));
  }
  {
    // A device error part-way ends the read there.
    ModelLink link(sim::defaultConfig(DeviceMultiturn24));
    link.model.config().faultId = ParamNumOfTurns;
    link.model.config().faultStatus = 2;
    Catch<Reading> read(link.client->readConfiguration());
    link.run();
    ASSERT_TRUE(read.got);
    EXPECT_EQ(outcomeText(*read.got), "device error 2: Flash Memory Error");
    EXPECT_EQ(read.got->value.configuration.deviceType, 2);
    EXPECT_EQ(link.port.writes.size(), 3u);
  }
  {
    // Dropped part-way: nothing more is asked.
    ModelLink link(sim::defaultConfig(DeviceMultiturn24));
    auto read = link.client->readConfiguration();
    link.advance(1);
    read.reset();
    link.run();
    EXPECT_EQ(link.port.writes.size(), 1u);
  }
}

TEST(Client, SeveralClientsShareOneLoop) {
  test::ManualClock clock;
  test::FakeSerialPort p1;
  test::FakeSerialPort p2;
  p1.open();
  p2.open();
  Client c1(p1, clock);
  Client c2(p2, clock);
  Catch<std::int32_t> a(c1.deviceType());
  Catch<std::int32_t> b(c2.deviceType());
  p2.inject(bytesOf(buildGetByteResp(ParamDeviceType, 3)));
  p2.deliver();
  clock.advance(600);
  p1.inject(bytesOf(buildGetByteResp(ParamDeviceType, 1)));
  p1.deliver();
  clock.runDue();
  EXPECT_EQ(a.got->value, 1);
  EXPECT_EQ(b.got->value, 3);
  Catch<std::int32_t> c(c1.outputCode());
  clock.advance(1000);
  EXPECT_EQ(c.got->status, Status::TimeOut);
  EXPECT_TRUE(p2.isOpen());
}

} // namespace

namespace {

const Configuration kMultiturn{DeviceMultiturn24, OutputCode::Binary, 1048576, 256};
const Configuration kSingleturn{DeviceSingleturn, OutputCode::Binary, 1000, {}};

TEST(WriteConfiguration, SetsInOrderThenReadsBackAndCompares) {
  struct Case {
    const char *what;
    Configuration wanted;
    sim::EncoderConfig encoder;
    std::vector<Value> acknowledged;
    std::vector<Bytes> writes;
  };
  const std::vector<Case> cases = {
      {"multiturn",
       kMultiturn,
       sim::defaultConfig(DeviceMultiturn24),
       {Value::OutputCode, Value::Turns, Value::FullScale},
       {{'s', 1, 2, CR, LF},
        {'s', 2, 0x01, 0x00, CR, LF},
        {'s', 3, 0x00, 0x10, 0x00, 0x00, CR, LF},
        {'g', 5, CR, LF},
        {'g', 1, CR, LF},
        {'g', 2, CR, LF},
        {'g', 3, CR, LF},
        {'g', 6, CR, LF}}},
      {"singleturn: no turns",
       kSingleturn,
       sim::defaultConfig(DeviceSingleturn),
       {Value::OutputCode, Value::FullScale},
       {{'s', 1, 2, CR, LF},
        {'s', 3, 0x00, 0x00, 0x03, 0xE8, CR, LF},
        {'g', 5, CR, LF},
        {'g', 1, CR, LF},
        {'g', 3, CR, LF},
        {'g', 6, CR, LF}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ModelLink link(c.encoder);
    Catch<WriteReport> write(link.client->writeConfiguration(c.wanted));
    link.run();
    ASSERT_TRUE(write.got);
    EXPECT_TRUE(write.got->ok()) << outcomeText(*write.got);
    const WriteReport &report = write.got->value;
    EXPECT_EQ(report.acknowledged, c.acknowledged);
    EXPECT_EQ(report.step, WriteStep::Done);
    EXPECT_TRUE(report.verified());
    ASSERT_TRUE(report.readBack);
    EXPECT_EQ(report.readBack->configuration, c.wanted);
    EXPECT_EQ(link.port.writes, c.writes);
    EXPECT_EQ(write.calls, 1);
  }

  // Without the read-back nothing is read and nothing is compared.
  ModelLink link(sim::defaultConfig(DeviceSingleturn));
  Catch<WriteReport> write(link.client->writeConfiguration(kSingleturn, Verify::Skip));
  link.run();
  ASSERT_TRUE(write.got && write.got->ok());
  EXPECT_EQ(write.got->value.step, WriteStep::Done);
  EXPECT_FALSE(write.got->value.readBack);
  EXPECT_FALSE(write.got->value.verified());
  EXPECT_EQ(link.port.writes.size(), 2u);
}

// After identify, the read-back holds the device type identify read and the programmed flag as it
// stands after the write: taken when it was 1, asked when the write may have set it.
TEST(WriteConfiguration, ReadBackAfterIdentifyHoldsWhatIdentifyReadAndTheFlagAfterTheWrite) {
  for (const bool programmed : {true, false}) {
    SCOPED_TRACE(programmed ? "programmed" : "unprogrammed, programmed by the write");
    ModelLink link(sim::defaultConfig(DeviceSingleturn, programmed));
    Catch<WriteReport> write(link.client->writeConfiguration(
        kSingleturn, Verify::ReadBack, 0, Identified{DeviceSingleturn, programmed ? 1 : 0}));
    link.run();
    ASSERT_TRUE(write.got && write.got->ok()) << outcomeText(*write.got);
    ASSERT_TRUE(write.got->value.verified());
    const Reading &back = *write.got->value.readBack;
    EXPECT_EQ(back.configuration, kSingleturn);
    EXPECT_EQ(back.programmed, 1);
    EXPECT_EQ(link.port.writes.size(), programmed ? 4u : 5u) << "two sets, two gets, the flag";
    EXPECT_EQ(link.port.writes.back()[1], programmed ? ParamFullScale : ParamProgrammed);
  }
}

TEST(WriteConfiguration, ReadBackThatDiffersNamesEachValue) {
  sim::EncoderConfig encoder = sim::defaultConfig(DeviceMultiturn24);
  encoder.noStore = true; // acknowledges, keeps what it held
  ModelLink link(encoder);
  Catch<WriteReport> write(link.client->writeConfiguration(kMultiturn));
  link.run();
  ASSERT_TRUE(write.got);
  EXPECT_TRUE(write.got->ok()) << "every request was answered; the values differ";
  const WriteReport &report = write.got->value;
  EXPECT_EQ(report.acknowledged.size(), 3u);
  EXPECT_FALSE(report.verified());
  EXPECT_EQ(report.differences, (std::vector<Difference>{{Value::OutputCode, 2, 1},
                                                         {Value::Turns, 256, 4096},
                                                         {Value::FullScale, 1048576, 16777216}}))
      << "wanted against what a fresh encoder holds";

  // An encoder that reports another type and an output code that is neither: the raw values are
  // kept, and turns it did not give are missing.
  Link other;
  Catch<WriteReport> wrong(other.client->writeConfiguration(kMultiturn));
  for (const Frame &answer :
       {buildSetParameterResp(ParamOutputMode), buildSetParameterResp(ParamNumOfTurns),
        buildSetParameterResp(ParamFullScale), buildGetByteResp(ParamDeviceType, 1),
        buildGetByteResp(ParamOutputMode, 3), buildGetLongResp(ParamFullScale, 1048576),
        buildGetByteResp(ParamProgrammed, 1)}) {
    other.answer(bytesOf(answer));
  }
  ASSERT_TRUE(wrong.got && wrong.got->ok()) << outcomeText(*wrong.got);
  EXPECT_EQ(wrong.got->value.differences,
            (std::vector<Difference>{{Value::DeviceType, DeviceMultiturn24, DeviceSingleturn},
                                     {Value::OutputCode, 2, 3},
                                     {Value::Turns, 256, std::nullopt}}));
}

// The job ends where its request failed; the report lists exactly the sets acknowledged before.
TEST(WriteConfiguration, EndsAtTheFirstFailureWithWhatWasAcknowledged) {
  struct Case {
    const char *what;
    std::function<void(Link &)> secondSet; // what happens to the turns' set
    Status status;
    const char *text;
  };
  const std::vector<Case> cases = {
      {"device error",
       [](Link &l) { l.answer(bytesOf(buildSetParameterResp(ParamNumOfTurns, 5))); },
       Status::DeviceError, "device error 5: Wrong Parameter Value"},
      {"time-out", [](Link &l) { l.advance(1000); }, Status::TimeOut,
       "no answer within the time-out"},
      {"link lost",
       [](Link &l) {
         l.port.pullCable(QStringLiteral("device removed"));
         l.clock.runDue();
       },
       Status::LinkLost, "the link was lost (cable pulled?)"},
      {"abort",
       [](Link &l) {
         l.client->abort();
         l.clock.runDue();
       },
       Status::Aborted, "aborted"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    Catch<WriteReport> write(link.client->writeConfiguration(kMultiturn));
    link.answer(bytesOf(buildSetParameterResp(ParamOutputMode)));
    ASSERT_EQ(link.port.writes.size(), 2u)
        << "the turns leave once the output code is acknowledged";
    EXPECT_FALSE(write.got);
    c.secondSet(link);
    ASSERT_TRUE(write.got);
    EXPECT_EQ(write.got->status, c.status);
    EXPECT_EQ(outcomeText(*write.got), c.text);
    EXPECT_EQ(write.got->value.acknowledged, std::vector<Value>{Value::OutputCode});
    EXPECT_EQ(write.got->value.step, WriteStep::Turns);
    EXPECT_EQ(writeStepText(write.got->value.step), "writing the turns");
    EXPECT_FALSE(write.got->value.readBack);
    link.advance(5000);
    EXPECT_EQ(link.port.writes.size(), 2u) << "nothing after the failure";
    EXPECT_EQ(write.calls, 1);
  }
}

// An acknowledgement that is in counts when the write is then aborted or its client goes, and the
// job goes no further.
TEST(WriteConfiguration, AcknowledgementInBeforeAnAbortStillCounts) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "client destroyed" : "abort()");
    Link link;
    Catch<WriteReport> write(link.client->writeConfiguration(kSingleturn));
    link.port.inject(bytesOf(buildSetParameterResp(ParamOutputMode)));
    link.port.deliver(); // taken and handed over: the full scale is on the wire
    ASSERT_EQ(link.port.writes.size(), 2u);
    if (destroy) {
      link.client.reset();
    } else {
      link.client->abort();
      link.clock.runDue();
    }
    ASSERT_TRUE(write.got);
    EXPECT_EQ(write.got->status, Status::Aborted);
    EXPECT_EQ(write.got->value.acknowledged, std::vector<Value>{Value::OutputCode});
    EXPECT_EQ(write.got->value.step, WriteStep::FullScale);
    if (!destroy) {
      link.answer(bytesOf(buildSetParameterResp(ParamFullScale)));
      link.advance(5000);
      EXPECT_EQ(link.port.writes.size(), 2u) << "nothing after the abort";
      EXPECT_EQ(write.calls, 1);
    }
  }
}

// A late answer of the same letter and identifier that is waiting in the port when the next
// request leaves is dropped, not taken for that request's answer.
TEST(Client, StaleInputIsDroppedBeforeEachRequest) {
  Link link;
  const std::vector<Bytes> &received = link.recordReceived();
  Catch<std::int32_t> first(link.client->deviceType());
  link.client->abort();
  link.clock.runDue();
  ASSERT_EQ(first.got->status, Status::Aborted);
  link.port.inject(bytesOf(buildGetByteResp(ParamDeviceType, 3))); // not yet read when...
  Catch<std::int32_t> second(link.client->deviceType());           // ...the next one leaves
  ASSERT_EQ(link.port.writes.size(), 2u);
  link.port.deliver();
  link.clock.runDue();
  EXPECT_FALSE(second.got) << "the late answer was taken for the second request";
  EXPECT_EQ(received.size(), 1u) << "still shown to the frame log";
  link.answer(bytesOf(buildGetByteResp(ParamDeviceType, 1)));
  ASSERT_TRUE(second.got);
  EXPECT_EQ(second.got->value, 1);

  // Read in the same receive event as the answer before it: the next request leaves only after
  // it, so it answers nothing.
  Catch<std::int32_t> third(link.client->deviceType());
  Catch<std::int32_t> fourth(link.client->deviceType());
  Bytes both = bytesOf(buildGetByteResp(ParamDeviceType, 2));
  const Bytes stale = bytesOf(buildGetByteResp(ParamDeviceType, 3));
  both.insert(both.end(), stale.begin(), stale.end());
  link.answer(both);
  EXPECT_EQ(third.got->value, 2);
  EXPECT_EQ(link.port.writes.size(), 4u);
  EXPECT_FALSE(fourth.got);
  link.answer(bytesOf(buildGetByteResp(ParamDeviceType, 1)));
  ASSERT_TRUE(fourth.got);
  EXPECT_EQ(fourth.got->value, 1);
}

// The driver's input is discarded before a request only when something may be stale in it: before
// the first request, after a time-out, after bytes that answered nothing. After a clean answer the
// loop has read all there was, and the system call is saved.
TEST(Client, InputIsDiscardedOnlyWhenSomethingMayBeStale) {
  Link link;
  const auto ask = [&] {
    const int before = link.port.discardCalls;
    Catch<std::int32_t> c(link.client->deviceType());
    return link.port.discardCalls - before;
  };
  const Bytes answer = bytesOf(buildGetByteResp(ParamDeviceType, 1));
  EXPECT_EQ(ask(), 1) << "first request";
  link.answer(answer);
  EXPECT_EQ(ask(), 0) << "after a clean answer";
  link.answer(answer);
  link.answer(answer); // nobody asked
  EXPECT_EQ(ask(), 1) << "after an answer nobody asked for";
  link.answer(answer);
  link.answer({'x', 'y', CR, LF});
  EXPECT_EQ(ask(), 1) << "after junk";
  link.answer(answer);
  link.answer({'G', 5});
  EXPECT_EQ(ask(), 1) << "after the start of a frame";
  link.answer(answer);
  EXPECT_EQ(ask(), 0);
  link.advance(5000); // unanswered
  EXPECT_EQ(ask(), 1) << "after a time-out";
}

// The port wakes the client only once the awaited answer can be whole: its shortest length the
// first time, the length it had last time after that, and for a frame under way the bytes it still
// needs. An answer shorter than last time waits in the driver and is taken at the time-out, not
// lost; whatever is not the awaited answer wakes at once.
TEST(Client, WakesOnceTheAwaitedAnswerCanBeWhole) {
  Link link;
  const Bytes encoder = {GetAttrResp, ParamPosition, 0x00, 0x01, 0x02, 0x03, 0x00, CR, LF};
  const auto arrive = [&](Bytes bytes) {
    const int reads = link.port.readCalls;
    link.answer(bytes);
    return link.port.readCalls != reads;
  };

  Catch<std::uint32_t> first(link.client->position());
  EXPECT_EQ(link.port.thresholds.back(), 7) << "the shortest answer to a position request";
  EXPECT_FALSE(arrive({encoder.begin(), encoder.begin() + 6}));
  EXPECT_TRUE(arrive({encoder[6]}));
  EXPECT_EQ(link.port.thresholds.back(), 2) << "seven bytes in, no line end yet";
  EXPECT_FALSE(arrive({CR}));
  EXPECT_TRUE(arrive({LF}));
  ASSERT_TRUE(first.got);
  EXPECT_EQ(first.got->value, 0x00010203u);

  Catch<std::uint32_t> second(link.client->position());
  EXPECT_EQ(link.port.thresholds.back(), 9) << "as long as last time";
  EXPECT_FALSE(arrive({encoder.begin(), encoder.end() - 1}));
  EXPECT_TRUE(arrive({LF}));
  ASSERT_TRUE(second.got);

  // A peer's shorter answer: seven bytes, in the driver when the time-out comes.
  Catch<std::uint32_t> third(link.client->position());
  EXPECT_FALSE(arrive(bytesOf(buildGetParameterResp(ParamPosition, 0x1234))));
  link.advance(1000);
  ASSERT_TRUE(third.got);
  EXPECT_TRUE(third.got->ok());
  EXPECT_EQ(third.got->value, 0x1234u);

  // Junk ahead of an answer is read with the answer's first bytes, and dropped.
  Catch<std::uint32_t> fourth(link.client->position());
  EXPECT_EQ(link.port.thresholds.back(), 7) << "as long as the peer's answer";
  EXPECT_FALSE(arrive({'x', 'y', CR, LF}));
  EXPECT_TRUE(arrive({encoder.begin(), encoder.begin() + 3}));
  EXPECT_FALSE(fourth.got);
  EXPECT_TRUE(arrive({encoder.begin() + 3, encoder.end()}));
  ASSERT_TRUE(fourth.got);
  EXPECT_EQ(fourth.got->value, 0x00010203u);

  // No answer at all: a time-out, and the length kept is forgotten.
  Catch<std::uint32_t> fifth(link.client->position());
  EXPECT_EQ(link.port.thresholds.back(), 9);
  link.advance(1000);
  ASSERT_TRUE(fifth.got);
  EXPECT_EQ(fifth.got->status, Status::TimeOut);
  EXPECT_EQ(link.port.thresholds.back(), 1) << "a late answer is seen when it comes";
  Catch<std::uint32_t> sixth(link.client->position());
  EXPECT_EQ(link.port.thresholds.back(), 7);
}

// Between clean answers the count stays as it is, so a reading every period changes nothing on
// the port. Bytes that come in such a pause, fewer than the count, are read before the next
// request leaves and never taken for its answer, even when they look like the start of one.
TEST(Client, KeepsTheCountBetweenCleanAnswersAndReadsWhatItHeldBack) {
  Link link;
  const std::vector<Bytes> &received = link.recordReceived();
  const auto reading = [](std::uint8_t low) {
    return Bytes{GetAttrResp, ParamPosition, 0x00, 0x00, 0x00, low, 0x00, CR, LF};
  };
  Catch<std::uint32_t> first(link.client->position());
  link.answer(reading(1));
  ASSERT_TRUE(first.got);
  Catch<std::uint32_t> second(link.client->position());
  link.answer(reading(2));
  ASSERT_TRUE(second.got);
  const auto changes = link.port.thresholds.size();
  const int asked = link.port.holdsCalls;
  Catch<std::uint32_t> third(link.client->position());
  link.answer(reading(3));
  ASSERT_TRUE(third.got);
  EXPECT_EQ(third.got->value, 3u);
  EXPECT_EQ(link.port.thresholds.size(), changes) << "a reading like the last one";
  EXPECT_EQ(link.port.holdsCalls, asked + 1) << "the driver asked once, before the request";

  // The start of a frame in the pause: it waits below the count.
  link.answer({GetAttrResp, ParamPosition, 0x00});
  EXPECT_EQ(received.size(), 3u) << "held in the driver";
  const int discards = link.port.discardCalls;
  Catch<std::uint32_t> fourth(link.client->position());
  EXPECT_EQ(received.size(), 3u) << "an unfinished frame is no frame";
  EXPECT_EQ(link.port.discardCalls, discards + 1) << "stale input dropped before the request";
  ASSERT_EQ(link.port.writes.size(), 4u);
  link.answer(reading(4));
  ASSERT_TRUE(fourth.got);
  EXPECT_EQ(fourth.got->value, 4u);

  // A whole frame shorter than the count in the pause (an answer nobody asked for): read and
  // shown before the request, never taken.
  const Bytes stray = bytesOf(buildGetByteResp(ParamDeviceType, 1));
  ASSERT_LT(stray.size(), 9u);
  link.answer(stray);
  EXPECT_EQ(received.size(), 4u) << "held in the driver";
  Catch<std::uint32_t> fifth(link.client->position());
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(received[4], stray);
  link.answer(reading(5));
  ASSERT_TRUE(fifth.got);
  EXPECT_EQ(fifth.got->value, 5u);
}

} // namespace

TEST(Client, AGetIsAskedAgainOnlyWhenItsCallerGivesRetries) {
  Link link;
  link.client->setTimeoutMs(100);
  std::vector<std::pair<int, int>> retries;
  link.client->onRetry = [&retries](const Frame &, int retry, int of) {
    retries.emplace_back(retry, of);
  };

  Catch<std::uint32_t> pos(link.client->position(2));
  link.advance(100);
  ASSERT_EQ(link.port.writes.size(), 2u) << "asked again at its time-out";
  EXPECT_EQ(link.port.writes[1], link.port.writes[0]);
  EXPECT_FALSE(pos.got);
  link.advance(99);
  EXPECT_FALSE(pos.got) << "the whole time-out again";
  link.answer(bytesOf(buildGetParameterResp(ParamPosition, 1234)));
  ASSERT_TRUE(pos.got);
  EXPECT_TRUE(pos.got->ok());
  EXPECT_EQ(pos.got->value, 1234u);

  // Never answered: asked three times in all, then a time-out.
  link.port.clearWrites();
  Catch<std::int32_t> type(link.client->deviceType(2));
  link.advance(299);
  EXPECT_FALSE(type.got);
  link.advance(1);
  ASSERT_TRUE(type.got);
  EXPECT_EQ(type.got->status, Status::TimeOut);
  EXPECT_EQ(link.port.writes.size(), 3u);
  EXPECT_EQ(retries, (std::vector<std::pair<int, int>>{{1, 2}, {1, 2}, {2, 2}}));

  // Without retries (a presence poll): once.
  link.port.clearWrites();
  Catch<std::int32_t> poll(link.client->deviceType());
  link.advance(100);
  ASSERT_TRUE(poll.got);
  EXPECT_EQ(poll.got->status, Status::TimeOut);
  link.advance(1000);
  EXPECT_EQ(link.port.writes.size(), 1u);
  EXPECT_EQ(retries.size(), 3u);
}

TEST(Client, ASetOrAnAlignIsNeverSentTwiceWhateverTheReadBackRetries) {
  Link link;
  link.client->setTimeoutMs(100);
  Catch<WriteReport> write(link.client->writeConfiguration(kSingleturn, Verify::ReadBack, 5));
  link.advance(1000);
  ASSERT_TRUE(write.got);
  EXPECT_EQ(write.got->status, Status::TimeOut);
  EXPECT_EQ(link.port.writes.size(), 1u) << "the output code's set went once";

  link.port.clearWrites();
  Catch<Ack> align(link.client->align(100));
  link.advance(1000);
  EXPECT_EQ(align.got->status, Status::TimeOut);
  EXPECT_EQ(link.port.writes.size(), 1u);

  // The read-back's gets are asked again: its first lost answer does not end the write.
  link.port.clearWrites();
  Catch<WriteReport> verified(link.client->writeConfiguration(kSingleturn, Verify::ReadBack, 1));
  link.answer(bytesOf(buildSetParameterResp(ParamOutputMode)));
  link.answer(bytesOf(buildSetParameterResp(ParamFullScale)));
  ASSERT_EQ(link.port.writes.size(), 3u);
  link.advance(100); // the device type's answer is lost
  ASSERT_EQ(link.port.writes.size(), 4u);
  EXPECT_EQ(link.port.writes[3], link.port.writes[2]);
  link.answer(bytesOf(buildGetByteResp(ParamDeviceType, DeviceSingleturn)));
  link.answer(bytesOf(buildGetByteResp(ParamOutputMode, 2)));
  link.answer(bytesOf(buildGetLongResp(ParamFullScale, kSingleturn.fullScale)));
  link.answer(bytesOf(buildGetByteResp(ParamProgrammed, 1)));
  ASSERT_TRUE(verified.got);
  EXPECT_TRUE(verified.got->ok()) << outcomeText(*verified.got);
  EXPECT_TRUE(verified.got->value.verified());
}
