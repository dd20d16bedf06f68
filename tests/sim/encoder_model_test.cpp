/*
 * Feeds raw request bytes into an EncoderModel and compares the answer bytes, the stored settings
 * and the link speed with literal expectations. Time is a plain millisecond number handed to each
 * call, so delays, alignment and shaft movement are checked without waiting. Answers come out of
 * receive when they are due at that moment, otherwise out of a later poll. State lives in the
 * model between calls, so within a test the order of requests and their times matter, while
 * table-driven tests build a fresh model for each case.
 */
#include "sim/encoder_model.h"

#include "protocol/builders.h"
#include "protocol/receiver.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace sim;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t LF = 0x0A;

Bytes bytesOf(const ssi::Frame &f) { return {f.begin(), f.end()}; }

// Returns just what this one call produced. An empty result means that no answer was due at nowMs;
// with a latency or a running alignment the answer has to be fetched later with polled.
Bytes send(EncoderModel &m, const Bytes &in, std::int64_t nowMs = 0) {
  Bytes out;
  m.receive(in.data(), in.size(), nowMs, out);
  return out;
}

// Moves the model's clock on without new input, which releases answers whose time has come.
Bytes polled(EncoderModel &m, std::int64_t nowMs) {
  Bytes out;
  m.poll(nowMs, out);
  return out;
}

// Frames a receiver would cut from the bytes, in order.
std::vector<Bytes> framesIn(const Bytes &bytes) {
  // Buffer and count carry a partial frame from one byte to the next, so they must outlive the
  // loop body. The length of a finished frame is taken from the step.
  ssi::RxBufferType buf{};
  std::int32_t count = 0;
  std::vector<Bytes> frames;
  for (std::uint8_t b : bytes) {
    const ssi::RxStep step = ssi::feedByte(buf, count, b);
    if (step.result == ssi::RxResult::Frame) {
      frames.emplace_back(buf.begin(), buf.begin() + step.length);
    }
  }
  return frames;
}

// Needed wherever an alignment must start or the programmed flag must be seen to change, since
// defaultConfig without the second argument gives an encoder that answers as programmed.
EncoderConfig unprogrammed(std::int32_t type) { return defaultConfig(type, false); }

// Every answer is 'G', the identifier, the value with its high byte first, a status and CR LF. The
// value takes one, two or four bytes depending on the identifier: 4096 turns go out as 0x10 0x00,
// a full scale of 2^24 as 0x01 0x00 0x00 0x00.
TEST(EncoderModelGet, AnswersEveryIdentifierInItsLayout) {
  EncoderConfig mt = defaultConfig(ssi::DeviceMultiturn24);
  mt.outputCode = 2;
  // Four different bytes make a wrong byte order visible. The value is 16909060, above the
  // 16777216 a 24-bit multiturn has by default, hence the larger full scale below.
  mt.position = 0x01020304;
  mt.fullScale = 0x02000000; // the position must lie inside the full scale
  EncoderConfig st = defaultConfig(ssi::DeviceSingleturn, false);
  // A negative value goes out as 16-bit two's complement, so -2 is expected as 0xFF 0xFE.
  st.param4 = -2;
  EncoderConfig mt26 = defaultConfig(ssi::DeviceMultiturn26);
  struct Case {
    const char *name;
    EncoderConfig cfg;
    std::uint8_t id;
    Bytes answer;
  };
  const std::vector<Case> cases = {
      {"output code", mt, 1, {'G', 1, 2, 0, CR, LF}},
      {"turns", mt, 2, {'G', 2, 0x10, 0x00, 0, CR, LF}},
      {"turns 26-bit", mt26, 2, {'G', 2, 0x40, 0x00, 0, CR, LF}},
      {"full scale", mt, 3, {'G', 3, 0x02, 0x00, 0x00, 0x00, 0, CR, LF}},
      {"full scale 26-bit", mt26, 3, {'G', 3, 0x04, 0x00, 0x00, 0x00, 0, CR, LF}},
      {"param 4", mt, 4, {'G', 4, 0x10, 0x00, 0, CR, LF}},
      {"param 4 negative", st, 4, {'G', 4, 0xFF, 0xFE, 0, CR, LF}},
      {"device type", mt, 5, {'G', 5, 2, 0, CR, LF}},
      {"device type singleturn", st, 5, {'G', 5, 1, 0, CR, LF}},
      {"device type 26-bit", mt26, 5, {'G', 5, 3, 0, CR, LF}},
      {"programmed", mt, 6, {'G', 6, 1, 0, CR, LF}},
      {"not programmed", st, 6, {'G', 6, 0, 0, CR, LF}},
      {"position", mt, 9, {'G', 9, 0x01, 0x02, 0x03, 0x04, 0, CR, LF}},
      {"singleturn full scale", st, 3, {'G', 3, 0, 0, 0x10, 0x00, 0, CR, LF}},
  };
  for (const auto &c : cases) {
    EncoderModel m(c.cfg);
    EXPECT_EQ(send(m, bytesOf(ssi::buildGetParameter(c.id))), c.answer) << c.name;
  }
}

// The fields a set request may change, to check that a refusal stores nothing.
struct Stored {
  std::int32_t outputCode;
  std::int32_t turns;
  std::uint32_t fullScale;
  bool programmed;
  std::int32_t lineBps;
  bool operator==(const Stored &) const = default;
};

// The line speed is asked of the model itself; the other four values come from its configuration.
Stored storedOf(const EncoderModel &m) {
  const EncoderConfig &c = m.config();
  return {c.outputCode, c.turns, c.fullScale, c.programmed, m.lineBps()};
}

// Here type, code and turns describe the encoder before the request, and status is the answer
// expected to it. Turns of 0 stand for the default of the type.
struct SetCase {
  const char *name;
  std::int32_t type;
  std::int32_t code;
  std::int32_t turns;
  Bytes request;
  std::uint8_t status;
};

// Writes the starting state straight into the configuration, past the checks a set request goes
// through, so a case does not depend on earlier requests being accepted.
EncoderModel modelFor(const SetCase &c) {
  EncoderConfig cfg = unprogrammed(c.type);
  cfg.outputCode = c.code;
  // With 0 the type's own count stays: 4096 turns for the 24-bit multiturn, 16384 for the 26-bit
  // one and 1 for the singleturn.
  if (c.turns > 0) {
    cfg.turns = c.turns;
  }
  return EncoderModel(cfg);
}

// The cast lets values above the int range through as negative numbers with the same 32 bits:
// 0xFFFFFFFE becomes -2.
Bytes setFs(std::uint32_t fs) { return bytesOf(ssi::buildSetFullScale(static_cast<int>(fs))); }
Bytes setTurns(std::int32_t t) { return bytesOf(ssi::buildSetParameter(2, t)); }
Bytes setByte(std::int32_t id, std::int32_t v) { return bytesOf(ssi::buildSetByte(id, v)); }

// Three statuses are told apart: 5 for a value that breaks a rule, 4 for an identifier that cannot
// be set on this encoder, 1 for a speed code outside 4 to 11. The full scale rules depend on the
// state held: 16777216 counts over 2048 turns make 8192 counts a turn, above the limit of 4096,
// and 8 counts are fewer than 16 turns.
TEST(EncoderModelSet, RefusalsAnswerTheirStatusAndStoreNothing) {
  constexpr int ST = ssi::DeviceSingleturn, MT24 = ssi::DeviceMultiturn24,
                MT26 = ssi::DeviceMultiturn26;
  constexpr int Gray = 1, Bin = 2;
  const std::vector<SetCase> cases = {
      {"output code 0", MT24, Gray, 0, setByte(1, 0), 5},
      {"output code 3", MT24, Gray, 0, setByte(1, 3), 5},
      {"output code -1", ST, Bin, 0, setByte(1, 0xFF), 5},
      {"turns 0", MT24, Gray, 0, setTurns(0), 5},
      {"turns not a power of two", MT24, Bin, 0, setTurns(3), 5},
      {"turns over 4096 on 24-bit", MT24, Gray, 0, setTurns(8192), 5},
      {"turns over 16384 on 26-bit", MT26, Gray, 0, setTurns(32768), 5},
      {"turns negative", MT26, Gray, 0, setTurns(-4), 5},
      {"turns on a singleturn", ST, Gray, 0, setTurns(1), 4},
      {"full scale 1", MT24, Bin, 1, setFs(1), 5},
      {"full scale 0", ST, Gray, 0, setFs(0), 5},
      {"full scale over 2^24", MT24, Bin, 4096, setFs(16777217), 5},
      {"full scale 2^25 on 24-bit", MT24, Gray, 4096, setFs(33554432), 5},
      {"full scale over 2^26", MT26, Bin, 16384, setFs(67108865), 5},
      {"full scale over 4096 singleturn", ST, Bin, 0, setFs(4097), 5},
      {"Gray needs a power of two", ST, Gray, 0, setFs(3000), 5},
      {"Gray needs a power of two, multiturn", MT24, Gray, 16, setFs(1000), 5},
      {"ratio over 4096", MT24, Gray, 2048, setFs(16777216), 5},
      {"full scale under turns", MT24, Gray, 16, setFs(8), 5},
      {"huge full scale", MT26, Bin, 1, setFs(0xFFFFFFFE), 5},
      {"device type is read-only", MT24, Gray, 0, {'s', 5, 1, CR, LF}, 4},
      {"position is read-only", MT24, Gray, 0, {'s', 9, 0, 0, 0, 0, CR, LF}, 4},
      {"speed code 3", MT24, Gray, 0, setByte(4, 3), 1},
      {"speed code 12", MT24, Gray, 0, setByte(4, 12), 1},
      {"speed code 13", MT24, Gray, 0, setByte(4, 13), 1},
      {"speed code 200", MT24, Gray, 0, setByte(4, 200), 1},
  };
  for (const auto &c : cases) {
    EncoderModel m = modelFor(c);
    const Stored before = storedOf(m);
    // The second request byte is the identifier, which the answer repeats.
    const Bytes expected = {'S', c.request[1], c.status, CR, LF};
    EXPECT_EQ(send(m, c.request), expected) << c.name;
    EXPECT_EQ(storedOf(m), before) << c.name;
    // A refused speed code must not leave a switch pending either, or the link would change speed
    // after an error answer.
    EXPECT_FALSE(m.takeSpeedChange().has_value()) << c.name;
  }
}

// Many values sit right on a limit whose other side is refused above: 8388608 counts over 2048
// turns are exactly 4096 a turn, and 16 counts over 16 turns are just enough. Only the full scale
// cases end up programmed; writing the output code or the turns leaves the flag false.
TEST(EncoderModelSet, AcceptedValuesAreStored) {
  constexpr int ST = ssi::DeviceSingleturn, MT24 = ssi::DeviceMultiturn24,
                MT26 = ssi::DeviceMultiturn26;
  constexpr int Gray = 1, Bin = 2;
  struct Case {
    SetCase set;
    Stored after;
  };
  const std::vector<Case> cases = {
      {{"binary code", MT24, Gray, 0, setByte(1, 2), 0}, {2, 4096, 16777216, false, 9600}},
      {{"Gray code", ST, Bin, 0, setByte(1, 1), 0}, {1, 1, 4096, false, 9600}},
      {{"turns 1", MT24, Gray, 0, setTurns(1), 0}, {1, 1, 16777216, false, 9600}},
      {{"turns 8192 on 26-bit", MT26, Gray, 0, setTurns(8192), 0},
       {1, 8192, 67108864, false, 9600}},
      {{"ratio exactly 4096", MT24, Gray, 2048, setFs(8388608), 0}, {1, 2048, 8388608, true, 9600}},
      {{"full scale equal to turns", MT24, Gray, 16, setFs(16), 0}, {1, 16, 16, true, 9600}},
      {{"binary full scale", MT24, Bin, 16, setFs(1000), 0}, {2, 16, 1000, true, 9600}},
      {{"largest 26-bit", MT26, Gray, 16384, setFs(67108864), 0}, {1, 16384, 67108864, true, 9600}},
      {{"singleturn binary 3", ST, Bin, 0, setFs(3), 0}, {2, 1, 3, true, 9600}},
      {{"singleturn 4096", ST, Gray, 0, setFs(4096), 0}, {1, 1, 4096, true, 9600}},
  };
  for (const auto &c : cases) {
    EncoderModel m = modelFor(c.set);
    const Bytes expected = {'S', c.set.request[1], 0, CR, LF};
    EXPECT_EQ(send(m, c.set.request), expected) << c.set.name;
    EXPECT_EQ(storedOf(m), c.after) << c.set.name;
  }
}

// The order of the three writes is what makes them succeed. A full scale of 1000 is no power of
// two, so it needs binary code first, and it is below the 4096 turns held at the start, so the
// turns must come down to 16 before it.
TEST(EncoderModelSet, FullScaleIsCheckedAgainstTheTurnsWrittenBeforeIt) {
  EncoderModel m(unprogrammed(ssi::DeviceMultiturn24)); // 4096 turns held
  Bytes in = setByte(1, 2);
  for (const Bytes &b : {setTurns(16), setFs(1000)}) {
    in.insert(in.end(), b.begin(), b.end());
  }
  const Bytes out = send(m, in);
  EXPECT_EQ(out, (Bytes{'S', 1, 0, CR, LF, 'S', 2, 0, CR, LF, 'S', 3, 0, CR, LF}));
  EXPECT_TRUE(m.config().programmed);
  // 0x03E8 is 1000, so the value written is also the value read back.
  EXPECT_EQ(send(m, bytesOf(ssi::buildGetParameter(3))),
            (Bytes{'G', 3, 0, 0, 0x03, 0xE8, 0, CR, LF}));
  // With 16 turns held, 2^17 breaks the ratio that 4096 turns would allow.
  EXPECT_EQ(send(m, setFs(131072)), (Bytes{'S', 3, 5, CR, LF}));
}

// One model is used throughout, because bytes of an unfinished frame have to survive from one
// receive call to the next.
TEST(EncoderModelReceiver, TakesFramesAsTheProgramsReceiverDoes) {
  EncoderModel m(defaultConfig(ssi::DeviceMultiturn24));
  const Bytes type = {'G', 5, 2, 0, CR, LF};
  // Split over two arrivals: answered when the LF arrives.
  EXPECT_TRUE(send(m, {'g', 5}).empty());
  EXPECT_EQ(send(m, {CR, LF}), type);
  // Noise ending in CR LF is dropped and the frame after it in the same arrival is answered.
  EXPECT_EQ(send(m, {0x78, 0x79, CR, LF, 'g', 5, CR, LF}), type);
  // Two frames in one arrival: two answers in order.
  EXPECT_EQ(send(m, {'g', 6, CR, LF, 'g', 1, CR, LF}),
            (Bytes{'G', 6, 1, 0, CR, LF, 'G', 1, 1, 0, CR, LF}));
  // Answers from a peer are no requests.
  EXPECT_TRUE(send(m, {'G', 5, 2, 0, CR, LF, 'S', 1, 0, CR, LF, 'A', 0, CR, LF}).empty());
}

TEST(EncoderModelReceiver, UnacceptedIdentifierSwallowsFramesUntilTheBufferIsFull) {
  EncoderModel m(defaultConfig(ssi::DeviceMultiturn24));
  Bytes in = {'s', 6, 0, CR, LF}; // identifier 6 is never set: no frame end here
  for (int i = 0; i < 8; ++i) {
    in.insert(in.end(), {'g', 5, CR, LF});
  }
  // The byte positions in the following step rest on this sum: 5 bytes of the set request plus 8
  // times 4.
  ASSERT_EQ(in.size(), 37u);
  EXPECT_TRUE(send(m, in).empty());
  // Bytes 38..40 fill the buffer, the 41st finds it full; what follows is taken afresh.
  EXPECT_TRUE(send(m, {'x', 'x', 'x', 'x'}).empty());
  // The same request that was swallowed eight times is answered now, which shows that the full
  // buffer was emptied and the receiver is back at a frame start.
  EXPECT_EQ(send(m, {'g', 5, CR, LF}), (Bytes{'G', 5, 2, 0, CR, LF}));
}

TEST(EncoderModelReceiver, CrLfInsideAValueDoesNotCutTheFrame) {
  EncoderModel m(unprogrammed(ssi::DeviceMultiturn26));
  // 0x0D0A is 3338, no power of two and below the default 16384 turns, so it is accepted only with
  // binary code and fewer turns.
  m.config().outputCode = 2;
  m.config().turns = 16;
  // 0x00000D0A: a CR LF pair inside the value.
  EXPECT_EQ(send(m, setFs(0x0D0A)), (Bytes{'S', 3, 0, CR, LF}));
  EXPECT_EQ(m.config().fullScale, 0x0D0Au);
}

TEST(EncoderModelAlignment, UnprogrammedMultiturnAnswersAfterTheAlignTime) {
  for (int type : {ssi::DeviceMultiturn24, ssi::DeviceMultiturn26}) {
    EncoderConfig cfg = unprogrammed(type);
    cfg.alignMs = 3000;
    // A start away from zero lets the test tell the movement during the alignment (above 500) from
    // the zeroing at its end.
    cfg.position = 500;
    EncoderModel m(cfg);
    EXPECT_TRUE(send(m, {'a', CR, LF}, 1000).empty());
    EXPECT_TRUE(m.aligning());
    // The due time is the request time plus alignMs, 1000 + 3000. The second request at 2000 does
    // not push it back, as the polls at 3999 and 4000 show.
    EXPECT_EQ(m.nextDueMs(), 4000);
    // The user turns the shaft meanwhile, although the encoder's own speed is 0.
    EXPECT_GT(m.positionAt(2000), 500u);
    // A second request while aligning starts nothing new.
    EXPECT_TRUE(send(m, {'a', CR, LF}, 2000).empty());
    EXPECT_TRUE(polled(m, 3999).empty());
    EXPECT_EQ(polled(m, 4000), (Bytes{'A', 0, CR, LF}));
    EXPECT_TRUE(polled(m, 10000).empty());
    // -1 stands for nothing pending.
    EXPECT_EQ(m.nextDueMs(), -1);
    EXPECT_TRUE(m.aligned());
    EXPECT_FALSE(m.aligning());
    EXPECT_FALSE(m.config().programmed); // only writing the full scale programs it
    EXPECT_EQ(m.positionAt(4000), 0u);   // the alignment zeroes the count
  }
}

// Only an unprogrammed multiturn can be aligned. The others answer status 3 in the same call, even
// with alignMs unset here, and leave no alignment behind.
TEST(EncoderModelAlignment, ProgrammedOrSingleturnRefusesAtOnce) {
  for (const EncoderConfig &cfg :
       {defaultConfig(ssi::DeviceMultiturn24, true), defaultConfig(ssi::DeviceMultiturn26, true),
        defaultConfig(ssi::DeviceSingleturn, false), defaultConfig(ssi::DeviceSingleturn, true)}) {
    EncoderModel m(cfg);
    EXPECT_EQ(send(m, {'a', CR, LF}, 100), (Bytes{'A', 3, CR, LF})) << cfg.deviceType;
    EXPECT_FALSE(m.aligned());
    EXPECT_EQ(m.nextDueMs(), -1);
  }
}

TEST(EncoderModelAlignment, ThenProgrammingSucceeds) {
  EncoderModel m(unprogrammed(ssi::DeviceMultiturn24));
  m.config().alignMs = 50;
  (void)send(m, {'a', CR, LF}, 0);
  Bytes out;
  // An arrival of no bytes still moves the clock on: the alignment ended at 50, so receive itself
  // delivers the answer at 60 and no poll is needed.
  m.receive(nullptr, 0, 60, out);
  EXPECT_EQ(out, (Bytes{'A', 0, CR, LF}));
  // 16777216 over the default 4096 turns is exactly 4096 counts a turn and a power of two, so it
  // passes in Gray code. This write sets the programmed flag, which is why the next alignment
  // request is refused.
  EXPECT_EQ(send(m, setFs(16777216), 70), (Bytes{'S', 3, 0, CR, LF}));
  EXPECT_EQ(send(m, {'g', 6, CR, LF}, 80), (Bytes{'G', 6, 1, 0, CR, LF}));
  EXPECT_EQ(send(m, {'a', CR, LF}, 90), (Bytes{'A', 3, CR, LF}));
}

TEST(EncoderModelSpeed, AckLeavesAtTheOldSpeedThenTheLinkSwitches) {
  struct Case {
    std::uint8_t code;
    std::int32_t bps;
  };
  for (const Case c : {Case{4, 1200}, Case{7, 9600}, Case{9, 38400}, Case{11, 115200}}) {
    EncoderModel m;
    EXPECT_EQ(m.lineBps(), 9600);
    // Widened to int so that a failure message prints the code as a number and not as a character.
    EXPECT_EQ(send(m, setByte(4, c.code)), (Bytes{'S', 4, 0, CR, LF})) << int{c.code};
    // The new speed is handed out once; the second call comes back empty, so a caller cannot
    // switch its link twice for one request.
    EXPECT_EQ(m.takeSpeedChange(), c.bps);
    EXPECT_FALSE(m.takeSpeedChange().has_value());
    EXPECT_EQ(m.lineBps(), c.bps);
  }
}

TEST(EncoderModelSpeed, WithLatencyTheSwitchWaitsForTheAck) {
  EncoderConfig cfg;
  cfg.latencyMs = 20;
  EncoderModel m(cfg);
  EXPECT_TRUE(send(m, setByte(4, 8), 100).empty());
  EXPECT_EQ(m.lineBps(), 9600);
  EXPECT_FALSE(m.takeSpeedChange().has_value());
  // The acknowledgement is due at 100 + 20. Until it has left, the old speed holds and no change
  // is reported, otherwise the peer would get the acknowledgement at a speed it does not expect
  // yet.
  EXPECT_EQ(m.nextDueMs(), 120);
  EXPECT_EQ(polled(m, 120), (Bytes{'S', 4, 0, CR, LF}));
  EXPECT_EQ(m.takeSpeedChange(), 19200);
  EXPECT_EQ(m.lineBps(), 19200);
}

// The expected count is the start position plus turns made times counts a turn, taken modulo the
// full scale, where counts a turn are full scale divided by turns. At 600 rpm the shaft makes 10
// turns a second, so 62.5 counts a turn give 625 after one second and 1250, wrapped to 250, after
// two.
TEST(EncoderModelPosition, CountsAtTheShaftSpeedAndWraps) {
  struct Case {
    const char *name;
    EncoderConfig cfg;
    std::int64_t atMs;
    std::uint32_t position;
  };
  EncoderConfig mt = defaultConfig(ssi::DeviceMultiturn24); // 4096 counts a turn
  mt.rpm = 60;
  EncoderConfig mtEnd = mt;
  // One second adds 4096 counts to a start 100 below the full scale, which leaves 3996 after the
  // wrap.
  mtEnd.position = 16777216 - 100;
  EncoderConfig back = mt;
  back.rpm = -60;
  EncoderConfig st = defaultConfig(ssi::DeviceSingleturn); // 4096 counts a turn
  st.rpm = 15;
  EncoderConfig odd = defaultConfig(ssi::DeviceMultiturn24);
  odd.fullScale = 1000;
  odd.turns = 16; // 62.5 counts a turn
  odd.rpm = 600;
  EncoderConfig still = mt;
  still.rpm = 0;
  still.position = 1234;
  const std::vector<Case> cases = {
      {"one turn a second", mt, 1000, 4096},
      {"half a second", mt, 500, 2048},
      {"wraps at the full scale", mtEnd, 1000, 4096 - 100},
      {"backwards wraps below zero", back, 1000, 16777216 - 4096},
      {"singleturn quarter turn a second", st, 1000, 1024},
      {"singleturn wraps", st, 4000, 0},
      {"fractional counts a turn", odd, 1000, 625},
      {"wraps within 1000", odd, 2000, 250},
      {"still", still, 123456, 1234},
  };
  for (const auto &c : cases) {
    EncoderModel m(c.cfg);
    EXPECT_EQ(m.positionAt(c.atMs), c.position) << c.name;
    const std::uint32_t p = c.position;
    // The same position is also read over the protocol at the same time, high byte first, so the
    // direct call and the answer must agree.
    const Bytes answer = {'G',
                          9,
                          static_cast<std::uint8_t>(p >> 24),
                          static_cast<std::uint8_t>(p >> 16),
                          static_cast<std::uint8_t>(p >> 8),
                          static_cast<std::uint8_t>(p),
                          0,
                          CR,
                          LF};
    EXPECT_EQ(send(m, {'g', 9, CR, LF}, c.atMs), answer) << c.name;
  }
}

TEST(EncoderModelPosition, SpeedChangeAndNewFullScaleKeepThePosition) {
  EncoderConfig cfg = defaultConfig(ssi::DeviceMultiturn24);
  cfg.rpm = 60;
  EncoderModel m(cfg);
  // One second at 60 rpm has brought 4096 counts; stopping the shaft must keep them, not recompute
  // the whole time at speed 0.
  m.setRpm(0, 1000);
  EXPECT_EQ(m.positionAt(5000), 4096u);
  // Binary code and a single turn are needed for 3000 to be accepted: it is no power of two and
  // lies below the 4096 turns held.
  m.config().outputCode = 2;
  (void)send(m, setTurns(1), 5000);
  EXPECT_EQ(send(m, setFs(3000), 5000), (Bytes{'S', 3, 0, CR, LF}));
  // The position 4096 no longer fits the new full scale and is folded into it, giving 1096.
  EXPECT_EQ(m.positionAt(6000), 4096u % 3000);
}

// The input holds a get, an alignment request, a full scale and a speed change, so each kind of
// request would leave a trace if it were handled: an answer, a due time, the programmed flag or
// the line speed.
TEST(EncoderModelFaults, SilentNeverAnswersAndActsOnNothing) {
  EncoderConfig cfg = unprogrammed(ssi::DeviceMultiturn24);
  cfg.silent = true;
  EncoderModel m(cfg);
  Bytes in = {'g', 5, CR, LF, 'a', CR, LF};
  const Bytes fs = setFs(4096);
  const Bytes speed = setByte(4, 11);
  in.insert(in.end(), fs.begin(), fs.end());
  in.insert(in.end(), speed.begin(), speed.end());
  EXPECT_TRUE(send(m, in).empty());
  EXPECT_EQ(m.nextDueMs(), -1);
  EXPECT_FALSE(m.config().programmed);
  EXPECT_EQ(m.lineBps(), 9600);
  EXPECT_FALSE(m.aligning());
}

// A get answer keeps its normal value and layout and differs only in the status byte. A set
// request answered with the fault status is neither stored nor followed by a speed change.
TEST(EncoderModelFaults, ChosenIdentifierGetsTheChosenStatus) {
  struct Case {
    std::int32_t faultId;
    Bytes request;
    Bytes answer;
  };
  const std::vector<Case> cases = {
      {5, {'g', 5, CR, LF}, {'G', 5, 2, 6, CR, LF}},
      {3, {'g', 3, CR, LF}, {'G', 3, 0x01, 0, 0, 0, 6, CR, LF}},
      {2, {'g', 2, CR, LF}, {'G', 2, 0x10, 0x00, 6, CR, LF}},
      {9, {'g', 9, CR, LF}, {'G', 9, 0, 0, 0, 0, 6, CR, LF}},
      {3, setFs(4096), {'S', 3, 6, CR, LF}},
      {4, setByte(4, 9), {'S', 4, 6, CR, LF}},
      {2, {'g', 5, CR, LF}, {'G', 5, 2, 0, CR, LF}}, // other identifiers are answered as usual
  };
  for (const auto &c : cases) {
    EncoderConfig cfg = unprogrammed(ssi::DeviceMultiturn24);
    cfg.faultId = c.faultId;
    cfg.faultStatus = 6;
    EncoderModel m(cfg);
    const Stored before = storedOf(m);
    EXPECT_EQ(send(m, c.request), c.answer) << c.faultId;
    EXPECT_EQ(storedOf(m), before);
    EXPECT_FALSE(m.takeSpeedChange().has_value());
  }
}

// The model keeps two views here: what it acknowledged, used to check later requests, and what it
// really holds, used for read-backs and for counting.
TEST(EncoderModelFaults, NoStoreAcknowledgesAndForgets) {
  EncoderConfig cfg = unprogrammed(ssi::DeviceMultiturn24);
  cfg.noStore = true;
  cfg.rpm = 60;
  EncoderModel m(cfg);
  const Stored before = storedOf(m);
  Bytes in = setByte(1, 2);
  for (const Bytes &b : {setTurns(16), setFs(1000)}) {
    in.insert(in.end(), b.begin(), b.end());
  }
  // The full scale of 1000 passes because the binary code and the 16 turns were acknowledged just
  // before, although the configuration still holds Gray code and 4096 turns.
  EXPECT_EQ(send(m, in, 500), (Bytes{'S', 1, 0, CR, LF, 'S', 2, 0, CR, LF, 'S', 3, 0, CR, LF}));
  EXPECT_EQ(storedOf(m), before);
  // A read-back shows the old values, and the shaft kept counting as before.
  EXPECT_EQ(send(m, bytesOf(ssi::buildGetParameter(3)), 500),
            (Bytes{'G', 3, 0x01, 0x00, 0x00, 0x00, 0, CR, LF}));
  // A second model that received no writes serves as the reference. Had the acknowledged 1000
  // counts over 16 turns been used, the shaft would advance 62.5 counts a turn instead of 4096.
  EXPECT_EQ(m.positionAt(1000), EncoderModel(cfg).positionAt(1000));
  // Checks still run, against what was acknowledged (16 turns, binary): a refused value is
  // refused, and a speed change still switches the link.
  EXPECT_EQ(send(m, setTurns(3), 600), (Bytes{'S', 2, 5, CR, LF}));
  // 65536 over the acknowledged 16 turns is exactly 4096 counts a turn; the next value doubles
  // that and is refused.
  EXPECT_EQ(send(m, setFs(65536), 600), (Bytes{'S', 3, 0, CR, LF}));
  EXPECT_EQ(send(m, setFs(131072), 600), (Bytes{'S', 3, 5, CR, LF}));
  EXPECT_EQ(send(m, setByte(4, 9), 600), (Bytes{'S', 4, 0, CR, LF}));
  EXPECT_TRUE(m.takeSpeedChange().has_value());
}

TEST(EncoderModelFaults, LatencyDelaysEveryAnswerInOrder) {
  EncoderConfig cfg = unprogrammed(ssi::DeviceMultiturn24);
  cfg.latencyMs = 30;
  cfg.alignMs = 10;
  EncoderModel m(cfg);
  EXPECT_TRUE(send(m, {'g', 5, CR, LF}, 100).empty());
  EXPECT_TRUE(send(m, {'g', 6, CR, LF, 'a', CR, LF}, 105).empty());
  EXPECT_EQ(m.nextDueMs(), 115); // the alignment itself ends before its answer leaves
  EXPECT_TRUE(polled(m, 129).empty());
  // Each answer waits 30 ms from its own request: the first is out at 130, the one asked for at
  // 105 is not due before 135.
  EXPECT_EQ(polled(m, 130), (Bytes{'G', 5, 2, 0, CR, LF}));
  EXPECT_EQ(polled(m, 200), (Bytes{'G', 6, 0, 0, CR, LF, 'A', 0, CR, LF}));
}

// Runs n get requests and returns what came back.
Bytes exchange(EncoderModel &m, int n) {
  Bytes all;
  for (int i = 0; i < n; ++i) {
    // The loop index is also the time, so the requests arrive one millisecond apart.
    const Bytes out = send(m, {'g', 5, CR, LF}, i);
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

TEST(EncoderModelFaults, DropShareLosesThatShareReproducibly) {
  for (double share : {0.0, 0.3, 1.0}) {
    EncoderConfig cfg;
    cfg.dropShare = share;
    // Both models get the same seed, and their output must match byte for byte, so a failing run
    // can be repeated.
    cfg.seed = 7;
    EncoderModel a(cfg);
    EncoderModel b(cfg);
    const Bytes outA = exchange(a, 1000);
    EXPECT_EQ(outA, exchange(b, 1000)) << "same seed, same faults";
    const auto answered = static_cast<double>(framesIn(outA).size());
    // The drops are random, so the share is only met roughly. For 0.3 over 1000 requests the
    // standard deviation is about 0.014, well inside the margin of 0.05.
    EXPECT_NEAR(answered / 1000, 1 - share, 0.05) << share;
  }
}

TEST(EncoderModelFaults, JunkRunsArePassedOverByAReceiver) {
  EncoderConfig cfg;
  cfg.junkRate = 0.5;
  EncoderModel m(cfg);
  const Bytes out = exchange(m, 400);
  const std::vector<Bytes> frames = framesIn(out);
  ASSERT_EQ(frames.size(), 400u); // no answer is spoilt by the junk before it
  for (const Bytes &f : frames) {
    EXPECT_EQ(f, (Bytes{'G', 5, 2, 0, CR, LF}));
  }
  // A type answer is 6 bytes long, so whatever exceeds 400 times 6 is junk.
  const std::size_t junkBytes = out.size() - 400 * 6;
  // About 200 runs of 3 to 8 bytes.
  EXPECT_GT(junkBytes, 150u * 3);
  EXPECT_LT(junkBytes, 250u * 8);
}

// The request was received and carried out; only the acknowledgement is lost. The peer hears
// nothing at the old speed while the encoder already uses the new one.
TEST(EncoderModelFaults, LostSpeedAckStillSwitchesTheEncoder) {
  EncoderConfig cfg;
  cfg.dropShare = 1;
  EncoderModel m(cfg);
  EXPECT_TRUE(send(m, setByte(4, 11)).empty());
  EXPECT_EQ(m.takeSpeedChange(), 115200);
}

TEST(EncoderModelTrace, ReportsFramesInAndOut) {
  EncoderModel m;
  std::vector<std::string> seen;
  m.setTrace([&](std::string_view what, const std::uint8_t *, std::size_t n) {
    seen.push_back(std::string(what) + ":" + std::to_string(n));
  });
  (void)send(m, {'x', CR, LF, 'g', 3, CR, LF});
  // The noise is reported with its CR LF as 3 bytes, the request as 4, and the full scale answer
  // as 9: two header bytes, four of value, a status and CR LF.
  EXPECT_EQ(seen, (std::vector<std::string>{"dropped:3", "in:4", "out:9"}));
}

} // namespace

namespace {

// The generator has a fixed seed, so the noise is the same in each run. Bytes arrive one per
// millisecond and the answers pile up in a single buffer that is examined at the end.
TEST(EncoderModelReceiver, RandomBytesGetOnlyWellFormedAnswers) {
  std::mt19937 rng(3);
  for (int type : {ssi::DeviceSingleturn, ssi::DeviceMultiturn24, ssi::DeviceMultiturn26}) {
    EncoderConfig cfg = unprogrammed(type);
    cfg.alignMs = 5;
    cfg.rpm = 1000;
    EncoderModel m(cfg);
    Bytes in;
    Bytes out;
    for (std::int64_t t = 0; t < 20000; ++t) {
      // Mostly request bytes so that real frames occur among the noise.
      static constexpr std::uint8_t kAlphabet[] = {'g', 's', 'a', 'G', 1, 2, 3, 4, 5, 6, 9, CR, LF};
      // A quarter of the bytes are fully random, the rest come from the alphabet. Its elements are
      // one byte each, so sizeof is also their number.
      const std::uint8_t b =
          rng() % 4 == 0 ? static_cast<std::uint8_t>(rng()) : kAlphabet[rng() % sizeof kAlphabet];
      m.receive(&b, 1, t, out);
    }
    // Releases the answer of an alignment that may still be running when the input ends.
    m.poll(1'000'000, out);
    std::size_t framed = 0;
    for (const Bytes &f : framesIn(out)) {
      framed += f.size();
      ASSERT_TRUE(f[0] == 'G' || f[0] == 'S' || f[0] == 'A');
    }
    // Cutting the output into frames must use up every byte; a stray or half-sent answer would
    // make the sum fall short.
    EXPECT_EQ(framed, out.size()) << "every byte sent belongs to an answer";
    EXPECT_GT(out.size(), 0u);
    // Random set requests may have changed the full scale, but whatever got through must still
    // respect the limit: 2^26 for the 26-bit type, 2^24 for the other two.
    EXPECT_LE(m.config().fullScale, type == ssi::DeviceMultiturn26 ? 67108864u : 16777216u);
  }
}

} // namespace
