#include "sim/link_end.h"

#include "protocol/builders.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

using namespace sim;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t LF = 0x0A;
constexpr std::int64_t kMs = 1'000'000;

Bytes bytesOf(const ssi::Frame &f) { return {f.begin(), f.end()}; }
const Bytes kGetType = bytesOf(ssi::buildGetParameter(ssi::ParamDeviceType));
const Bytes kGetProgrammed = bytesOf(ssi::buildGetParameter(ssi::ParamProgrammed));

// What the program's end has received by nowNs (taken off the link).
Bytes received(LinkEnd &link, std::int64_t nowNs) {
  link.advance(nowNs);
  Bytes got(512);
  got.resize(link.dueBytes(nowNs, got.data(), got.size()));
  link.consume(got.size());
  return got;
}

// Sends a request at atNs and returns what came back by atNs + waitMs.
Bytes ask(LinkEnd &link, const Bytes &request, std::int64_t atNs, std::int64_t waitMs = 50) {
  link.fromProgram(request.data(), request.size(), atNs);
  return received(link, atNs + waitMs * kMs);
}

// The device type and the programmed flag as the encoder plugged in at atNs answers them.
std::pair<int, int> typeAndProgrammed(LinkEnd &link, std::int64_t atNs) {
  const Bytes type = ask(link, kGetType, atNs);
  const Bytes programmed = ask(link, kGetProgrammed, atNs + 50 * kMs);
  if (type.size() != 6 || programmed.size() != 6) {
    return {-1, -1};
  }
  return {type[2], programmed[2]};
}

struct Recorded {
  std::vector<std::string> swaps;
  void attach(LinkEnd &link) {
    link.setEvents([this](LinkEnd::Event kind, const std::string &text) {
      if (kind == LinkEnd::Event::Swap) {
        swaps.push_back(text);
      }
    });
  }
};

TEST(LinkEndSwap, TimerCyclesThroughTheTypesWithAGapOfSilence) {
  SwapOptions swap;
  swap.everyMs = 1000;
  swap.gapMs = 500;
  swap.types = {ssi::DeviceSingleturn, ssi::DeviceMultiturn26};
  LinkEnd link(defaultConfig(ssi::DeviceMultiturn24), false, swap);
  Recorded events;
  events.attach(link);

  EXPECT_EQ(typeAndProgrammed(link, 0), std::make_pair(2, 1));
  // Taken away at 1000 ms: a request in the gap gets nothing, also once the next one is in.
  EXPECT_TRUE(ask(link, kGetType, 1100 * kMs, 300).empty());
  EXPECT_EQ(link.encoder(), nullptr);
  EXPECT_TRUE(received(link, 1600 * kMs).empty());
  // Plugged in at 1500 ms, swapped at 2500, 4000 and 5500 ms: the types come round again.
  EXPECT_EQ(typeAndProgrammed(link, 1600 * kMs), std::make_pair(1, 0));
  EXPECT_EQ(typeAndProgrammed(link, 3100 * kMs), std::make_pair(3, 0));
  EXPECT_EQ(typeAndProgrammed(link, 4600 * kMs), std::make_pair(1, 0));
  EXPECT_EQ(link.encoderNumber(), 4);
  const std::vector<std::string> expected = {
      "encoder 1 taken away", "encoder 2 attached: singleturn, unprogrammed",
      "encoder 2 taken away", "encoder 3 attached: multiturn26, unprogrammed",
      "encoder 3 taken away", "encoder 4 attached: singleturn, unprogrammed",
  };
  EXPECT_EQ(events.swaps, expected);
  // The link wakes the runner for the next swap.
  EXPECT_EQ(link.nextWakeNs(), 5500 * kMs);
}

TEST(LinkEndSwap, OnRequestWithoutAGapTheNextIsPluggedInAtOnce) {
  SwapOptions swap; // no timer: only swapNow
  swap.programmed = true;
  EncoderConfig first = defaultConfig(ssi::DeviceSingleturn, false);
  first.noStore = true;
  LinkEnd link(first, false, swap);
  EXPECT_EQ(typeAndProgrammed(link, 0), std::make_pair(1, 0));
  EXPECT_EQ(link.nextWakeNs(), -1);

  link.swapNow(200 * kMs);
  ASSERT_NE(link.encoder(), nullptr);
  // Without a type list the fresh one is of the first's type; it keeps the batch's faults.
  EXPECT_EQ(typeAndProgrammed(link, 200 * kMs), std::make_pair(1, 1));
  EXPECT_TRUE(link.encoder()->config().noStore);
  EXPECT_EQ(link.encoderNumber(), 2);
}

TEST(LinkEndSwap, ASwapDuringTheGapIsIgnored) {
  SwapOptions swap;
  swap.gapMs = 100;
  LinkEnd link(defaultConfig(ssi::DeviceMultiturn24), false, swap);
  link.swapNow(0);
  link.swapNow(50 * kMs);
  EXPECT_EQ(link.encoder(), nullptr);
  EXPECT_EQ(link.nextWakeNs(), 100 * kMs);
  link.advance(100 * kMs);
  ASSERT_NE(link.encoder(), nullptr);
  EXPECT_EQ(link.encoderNumber(), 2);
}

TEST(LinkEndSwap, AnswerOnTheWireIsCutAndTheFreshEncoderTalksAtTheStartRate) {
  LinkEnd link(defaultConfig(ssi::DeviceMultiturn24), true);
  const std::int64_t byte9600 = 10'000'000'000 / 9600;
  // Switch to 115200 bit/s: the acknowledgement still leaves at 9600.
  const Bytes speed = bytesOf(ssi::buildSetByte(ssi::ParamBaudRate, 11));
  EXPECT_EQ(ask(link, speed, 0), (Bytes{'S', 4, 0, CR, LF}));
  EXPECT_EQ(link.bps(), 115200);

  // The request (4 bytes) arrives and the full scale answer (9 bytes) starts; three of its bytes
  // are through when the encoder goes.
  const std::int64_t t = 100 * kMs;
  const Bytes getFs = bytesOf(ssi::buildGetParameter(ssi::ParamFullScale));
  link.fromProgram(getFs.data(), getFs.size(), t);
  const std::int64_t byte115200 = 10'000'000'000 / 115200;
  link.swapNow(t + 7 * byte115200);
  EXPECT_EQ(received(link, t + 50 * kMs), (Bytes{'G', 3, 0x01}));

  EXPECT_EQ(link.bps(), 9600);
  link.fromProgram(kGetType.data(), kGetType.size(), 200 * kMs);
  // The request's four bytes and the answer's six take 10 byte times at 9600 bit/s.
  EXPECT_EQ(received(link, 200 * kMs + 10 * byte9600 - 1).size(), 5u);
  EXPECT_EQ(received(link, 200 * kMs + 10 * byte9600).size(), 1u);
}

TEST(LinkEndWire, TheAnswerStartsOnceTheRequestHasArrived) {
  const Bytes twoRequests = {'g', 5, CR, LF, 'g', 6, CR, LF};
  const Bytes answers = {'G', 5, 2, 0, CR, LF, 'G', 6, 1, 0, CR, LF};
  struct Case {
    std::int32_t bps;
    std::uint8_t speedCode;
  };
  for (const Case c : {Case{9600, 7}, Case{19200, 8}, Case{115200, 11}}) {
    LinkEnd link(defaultConfig(ssi::DeviceMultiturn24), true);
    const Bytes speed = bytesOf(ssi::buildSetByte(ssi::ParamBaudRate, c.speedCode));
    ASSERT_EQ(ask(link, speed, 0), (Bytes{'S', 4, 0, CR, LF})) << c.bps;
    const std::int64_t b = 10'000'000'000 / c.bps;
    const std::int64_t t = 100 * kMs;
    // Two requests in one write: the first answer follows the first request's wire time, and
    // the second request queues behind the first on the wire.
    link.fromProgram(twoRequests.data(), twoRequests.size(), t);
    EXPECT_TRUE(received(link, t + 5 * b - 1).empty()) << c.bps;
    EXPECT_EQ(received(link, t + 5 * b), (Bytes{'G'})) << c.bps;
    EXPECT_EQ(received(link, t + 10 * b).size(), 5u) << c.bps;
    // The second request is through at 8 byte times, its answer behind the first one's.
    EXPECT_EQ(received(link, t + 16 * b), Bytes(answers.begin() + 6, answers.end())) << c.bps;
    EXPECT_EQ(link.nextWakeNs(), -1) << c.bps;
  }
}

TEST(LinkEndWire, WithoutWireTimingEverythingIsAtOnce) {
  LinkEnd link(defaultConfig(ssi::DeviceMultiturn24), false);
  link.fromProgram(kGetType.data(), kGetType.size(), 100 * kMs);
  EXPECT_EQ(received(link, 100 * kMs), (Bytes{'G', 5, 2, 0, CR, LF}));
}

TEST(LinkEndWire, ARequestSplitOverWritesArrivesWhenItsLastByteDoes) {
  LinkEnd link(defaultConfig(ssi::DeviceMultiturn24), true);
  const std::int64_t b = 10'000'000'000 / 9600;
  link.fromProgram(kGetType.data(), 2, 0);
  // The line went idle before the rest was written.
  link.fromProgram(kGetType.data() + 2, 2, 10 * kMs);
  EXPECT_TRUE(received(link, 10 * kMs + 3 * b - 1).empty());
  EXPECT_EQ(received(link, 10 * kMs + 8 * b), (Bytes{'G', 5, 2, 0, CR, LF}));
}

} // namespace

namespace {

// Bytes a program's receiver could take for a frame: letters, CR and LF.
bool anyFrameByte(const Bytes &bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80; });
}

TEST(LinkEndRate, OnlyAPeerAtTheEncodersRateIsHeardAndAnswered) {
  LinkEnd link(defaultConfig(ssi::DeviceMultiturn24), true);
  struct Case {
    std::int32_t peerBps;
    bool answered;
  };
  std::int64_t t = 0;
  for (const Case c : {Case{19200, false}, Case{1200, false}, Case{9600, true}, Case{0, true}}) {
    link.setPeerBps(c.peerBps);
    const Bytes got = ask(link, kGetType, t);
    EXPECT_EQ(got == (Bytes{'G', 5, 2, 0, CR, LF}), c.answered) << c.peerBps;
    EXPECT_FALSE(!c.answered && anyFrameByte(got)) << c.peerBps;
    t += 100 * kMs;
  }
}

TEST(LinkEndRate, AfterASpeedChangeAPeerLeftAtTheOldRateGetsNoAnswer) {
  LinkEnd link(defaultConfig(ssi::DeviceMultiturn24), true);
  link.setPeerBps(9600);
  const Bytes speed = bytesOf(ssi::buildSetByte(ssi::ParamBaudRate, 11));
  // The acknowledgement leaves at the old rate, so the peer still at 9600 reads it whole.
  EXPECT_EQ(ask(link, speed, 0), (Bytes{'S', 4, 0, CR, LF}));
  ASSERT_EQ(link.bps(), 115200);

  const Bytes silence = ask(link, kGetType, 100 * kMs);
  EXPECT_FALSE(anyFrameByte(silence)) << silence.size();
  link.setPeerBps(115200);
  EXPECT_EQ(ask(link, kGetType, 200 * kMs), (Bytes{'G', 5, 2, 0, CR, LF}));

  // An answer on the wire while the peer changes its rate reaches it garbled, byte for byte.
  link.fromProgram(kGetType.data(), kGetType.size(), 300 * kMs);
  link.setPeerBps(9600);
  const Bytes late = received(link, 350 * kMs);
  EXPECT_EQ(late.size(), 6u);
  EXPECT_FALSE(anyFrameByte(late));
}

TEST(LinkEndRate, AFreshEncoderListensAtTheStartRateAgain) {
  LinkEnd link(defaultConfig(ssi::DeviceMultiturn24), false);
  const Bytes speed = bytesOf(ssi::buildSetByte(ssi::ParamBaudRate, 11));
  link.setPeerBps(9600);
  EXPECT_EQ(ask(link, speed, 0), (Bytes{'S', 4, 0, CR, LF}));
  link.setPeerBps(115200);
  EXPECT_EQ(ask(link, kGetType, 10 * kMs), (Bytes{'G', 5, 2, 0, CR, LF}));
  link.swapNow(20 * kMs);
  EXPECT_FALSE(anyFrameByte(ask(link, kGetType, 30 * kMs)));
  link.setPeerBps(9600);
  EXPECT_EQ(ask(link, kGetType, 40 * kMs), (Bytes{'G', 5, 2, 0, CR, LF}));
}

} // namespace
