/*
 * Pins the wire format from both ends: the bytes the builders write, the field readers that take
 * values out again, and the receiver that cuts a byte stream into frames. In the receiver tests Rx
 * passes one byte at a time to feedByte, and each completed frame goes through dispatchFrame to a
 * Recorder that keeps a copy. Buffer and count live in Rx, so a partial frame carries over from
 * one feed to the next. The remaining tests cover error texts, configuration arithmetic and the
 * speed table.
 */
#include "protocol/builders.h"
#include "protocol/configuration.h"
#include "protocol/device_errors.h"
#include "protocol/receiver.h"
#include "protocol/speed_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ssi;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes bytesOf(const Frame &f) { return {f.begin(), f.end()}; }

struct BuilderCase {
  const char *name;
  Frame frame;
  Bytes expected;
};

TEST(Builders, WriteExactBytes) {
  // Values go out high byte first: 16384 is 0x4000 and becomes 40 00, 2^26 becomes 04 00 00 00.
  // 70000 is 0x11170, of which a 16-bit field keeps 11 70. The get answers carry a status byte
  // before CR LF, 0 in these cases.
  const std::vector<BuilderCase> cases = {
      {"get device type", buildGetParameter(5), {0x67, 0x05, 0x0D, 0x0A}},
      {"get resp 9 drops bit 16", buildGetParameterResp(9, 70000),
       {0x47, 0x09, 0x11, 0x70, 0x00, 0x0D, 0x0A}},
      {"get resp 4", buildGetParameterResp(4, 4096), {0x47, 0x04, 0x10, 0x00, 0x00, 0x0D, 0x0A}},
      {"set turns 16384", buildSetParameter(2, 16384), {0x73, 0x02, 0x40, 0x00, 0x0D, 0x0A}},
      {"set full scale 2^26", buildSetFullScale(67108864),
       {0x73, 0x03, 0x04, 0x00, 0x00, 0x00, 0x0D, 0x0A}},
      {"set full scale 4096", buildSetFullScale(4096),
       {0x73, 0x03, 0x00, 0x00, 0x10, 0x00, 0x0D, 0x0A}},
      {"set output code", buildSetByte(1, 2), {0x73, 0x01, 0x02, 0x0D, 0x0A}},
      {"set speed code", buildSetByte(4, 11), {0x73, 0x04, 0x0B, 0x0D, 0x0A}},
      {"set resp 3", buildSetParameterResp(3), {0x53, 0x03, 0x00, 0x0D, 0x0A}},
      {"align", buildAlign(), {0x61, 0x0D, 0x0A}},
      {"align resp", buildAlignResp(0), {0x41, 0x00, 0x0D, 0x0A}},
      {"byte resp", buildGetByteResp(1, 2), {0x47, 0x01, 0x02, 0x00, 0x0D, 0x0A}},
      {"long resp", buildGetLongResp(3, 16777216u),
       {0x47, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x0A}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(bytesOf(c.frame), c.expected) << c.name;
  }
}

TEST(FieldReaders, SignedAndUnsignedWidths) {
  // The arrays end with the field itself, so a reader may touch only the bytes of its own width,
  // counted from offset 2.
  const std::uint8_t turns[] = {'G', 2, 0x80, 0x00};
  EXPECT_EQ(readU16(turns, 2), 32768u);
  EXPECT_EQ(readS16(turns, 2), -32768);
  const std::uint8_t fs[] = {'G', 3, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(readU32(fs, 2), 16777216u);
  const std::uint8_t pos[] = {'G', 9, 0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(readU32(pos, 2), 4294967294u);
  const std::uint8_t s8[] = {'G', 1, 0x85};
  // 0x85 is 133 unsigned, and 133 - 256 = -123 signed.
  EXPECT_EQ(readS8(s8, 2), -123);
}

TEST(DeviceErrors, TextsByCode) {
  EXPECT_STREQ(deviceErrorText(1), "Baud Rate Error");
  EXPECT_STREQ(deviceErrorText(2), "Flash Memory Error");
  EXPECT_STREQ(deviceErrorText(3), "Wrong Command");
  EXPECT_STREQ(deviceErrorText(4), "Wrong Parameter ID");
  EXPECT_STREQ(deviceErrorText(5), "Wrong Parameter Value");
  EXPECT_STREQ(deviceErrorText(6), "Fatal Error");
  // Codes on both sides of 1 to 6 share one fallback text; -123 is what a status byte of 0x85
  // gives when read as signed.
  for (int code : {0, 7, 127, -123, -1}) {
    EXPECT_STREQ(deviceErrorText(code), "Unknown error code") << code;
  }
}

// Records what the receiver hands on, frame by frame.
class Recorder : public FrameHandler {
public:
  // Copies rather than pointers, because Rx hands over every frame from the same buffer.
  std::vector<Bytes> frames;
  void onGetAttr(const std::uint8_t *f) override { add(f); }
  void onGetAttrResp(const std::uint8_t *f) override { add(f); }
  void onSetAttr(const std::uint8_t *f) override { add(f); }
  void onSetAttrResp(const std::uint8_t *f) override { add(f); }
  void onAlign(const std::uint8_t *f) override { add(f); }
  void onAlignResp(const std::uint8_t *f) override { add(f); }
  // The callbacks get a pointer without a length, so this must be set before dispatchFrame is
  // called; otherwise add() copies the wrong number of bytes.
  std::int32_t lastLength = 0;

private:
  void add(const std::uint8_t *f) { frames.emplace_back(f, f + lastLength); }
};

struct Rx {
  RxBufferType buf{};
  std::int32_t count = 0;
  Recorder rec;
  int overflows = 0;
  void feed(const Bytes &bytes) {
    for (std::uint8_t b : bytes) {
      // feedByte updates buf and count itself. The finished frame is read from the start of buf at
      // once, before the next byte can overwrite it.
      const RxStep step = feedByte(buf, count, b);
      if (step.result == RxResult::Frame) {
        rec.lastLength = step.length;
        dispatchFrame(buf.data(), rec);
      } else if (step.result == RxResult::Overflow) {
        ++overflows;
      }
    }
  }
};

// A complete device type answer with status 0, the known frame that the streams below place before
// or behind other bytes.
const Bytes kDevType = {'G', 5, 2, 0, 0x0D, 0x0A};

TEST(Receiver, CutsStreamsIntoFrames) {
  Rx two;
  Bytes both = kDevType;
  both.insert(both.end(), {'S', 1, 0, 0x0D, 0x0A});
  two.feed(both);
  ASSERT_EQ(two.rec.frames.size(), 2u);
  EXPECT_EQ(two.rec.frames[0], kDevType);
  EXPECT_EQ(two.rec.frames[1][0], 'S');

  Rx split;
  split.feed({'G', 5, 2});
  EXPECT_TRUE(split.rec.frames.empty());
  split.feed({0, 0x0D, 0x0A});
  EXPECT_EQ(split.rec.frames.size(), 1u);

  Rx tail;
  Bytes withTail = kDevType;
  withTail.insert(withTail.end(), {'G', 1});
  tail.feed(withTail);
  EXPECT_EQ(tail.rec.frames.size(), 1u);
  // The first 6 bytes have left the buffer, and the two behind them wait there as the start of the
  // next frame.
  EXPECT_EQ(tail.count, 2);
}

TEST(Receiver, DropsJunkAndKeepsLoneCrOrLfAsPayload) {
  Rx junk;
  // Neither 0x78 nor 0x79 opens a frame, and the CR LF behind them must not complete one.
  Bytes bytes = {0x78, 0x79, 0x0D, 0x0A};
  bytes.insert(bytes.end(), kDevType.begin(), kDevType.end());
  junk.feed(bytes);
  ASSERT_EQ(junk.rec.frames.size(), 1u);
  EXPECT_EQ(junk.rec.frames[0], kDevType);

  Rx crlf;
  crlf.feed({0x0D, 0x0A});
  EXPECT_EQ(crlf.count, 0);
  EXPECT_TRUE(crlf.rec.frames.empty());

  Rx lone;
  // CR and LF apart from each other are no terminator: the value bytes 0D 00 0A 01 read as
  // 0x0D000A01, and the frame ends at the adjacent pair.
  lone.feed({'G', 9, 0x0D, 0x00, 0x0A, 0x01, 0x00, 0x0D, 0x0A});
  ASSERT_EQ(lone.rec.frames.size(), 1u);
  EXPECT_EQ(readU32(lone.rec.frames[0].data(), 2), 0x0D000A01u);
}

TEST(Receiver, AnswersAlignAndCarriesStatusInAlignResponse) {
  Rx rx;
  rx.feed({'a', 0x0D, 0x0A, 'A', 3, 0x0D, 0x0A});
  ASSERT_EQ(rx.rec.frames.size(), 2u);
  EXPECT_EQ(rx.rec.frames[0], (Bytes{'a', 0x0D, 0x0A}));
  EXPECT_EQ(rx.rec.frames[1], (Bytes{'A', 3, 0x0D, 0x0A}));
}

// A CR LF inside a value must not end the frame before its shortest length.
TEST(Receiver, CrLfInsideValueDoesNotCutFrame) {
  // In the first frame 00 00 0D 0A is 13 * 256 + 10 = 3338. That inner pair ends at byte 6, below
  // the shortest length of 7 for this answer, so the frame runs on to the CR LF at bytes 8 and 9.
  const std::vector<Bytes> frames = {
      {'G', 9, 0x00, 0x00, 0x0D, 0x0A, 0x00, 0x0D, 0x0A},       // position 3338
      {'G', 3, 0x0D, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x0A},       // full scale
      {'G', 2, 0x0D, 0x0A, 0x00, 0x0D, 0x0A},                   // turns
      {'G', 1, 0x0D, 0x0A, 0x0D, 0x0A},                         // output code 13... status LF
      {'s', 2, 0x0D, 0x0A, 0x0D, 0x0A},                         // turns request
      {'s', 3, 0x00, 0x0D, 0x0A, 0x00, 0x0D, 0x0A},             // full scale request
      {'s', 1, 0x0D, 0x0D, 0x0A},                               // value CR
      {'S', 1, 0x0D, 0x0D, 0x0A},                               // status CR
  };
  for (const auto &f : frames) {
    Rx rx;
    Bytes stream = f;
    // The known frame behind it proves the place of the cut: one too early or too late would show
    // in the count or in one of the two frames.
    stream.insert(stream.end(), kDevType.begin(), kDevType.end());
    rx.feed(stream);
    ASSERT_EQ(rx.rec.frames.size(), 2u) << f[0] << int(f[1]);
    EXPECT_EQ(rx.rec.frames[0], f);
    EXPECT_EQ(rx.rec.frames[1], kDevType);
  }
  Rx pos;
  pos.feed(frames[0]);
  EXPECT_EQ(readU32(pos.rec.frames.at(0).data(), 2), 3338u);
}

TEST(Receiver, UnacceptedIdentifierFillsBufferWhichIsDropped) {
  Rx rx;
  // Identifier 6 is not accepted for 'S', so neither its own CR LF nor those of the frames behind
  // it complete anything. Adding 6 bytes at a time to 5 gives 41, cut to 40 to fill the buffer
  // exactly.
  Bytes stream = {'S', 6, 0x00, 0x0D, 0x0A};
  while (stream.size() < 40) {
    stream.insert(stream.end(), kDevType.begin(), kDevType.end());
  }
  stream.resize(40);
  rx.feed(stream);
  EXPECT_TRUE(rx.rec.frames.empty());
  EXPECT_EQ(rx.count, 40);
  // The 41st byte finds the buffer full: one overflow is reported, and the whole content goes,
  // this byte included, since count is 0 afterwards.
  rx.feed({0x55});
  EXPECT_EQ(rx.count, 0);
  EXPECT_EQ(rx.overflows, 1);
  EXPECT_TRUE(rx.rec.frames.empty());
  // After the drop the receiver starts afresh and takes the next frame as usual.
  rx.feed(kDevType);
  EXPECT_EQ(rx.rec.frames.size(), 1u);
}

TEST(Receiver, FrameOfExactly40BytesIsDispatched) {
  Rx rx;
  Bytes f = {'G', 9};
  // 38 bytes plus CR LF make 40, the buffer's full size: a frame completed by the last byte that
  // fits counts as a frame, not as an overflow.
  f.resize(38, 0x11);
  f.push_back(0x0D);
  f.push_back(0x0A);
  rx.feed(f);
  ASSERT_EQ(rx.rec.frames.size(), 1u);
  EXPECT_EQ(rx.rec.frames[0].size(), 40u);
}

TEST(Configuration, WireCodesAndCountsPerTurn) {
  EXPECT_EQ(outputCodeFromWire(1), OutputCode::Gray);
  EXPECT_EQ(outputCodeFromWire(2), OutputCode::Binary);
  EXPECT_EQ(outputCodeFromWire(0), std::nullopt);
  EXPECT_EQ(outputCodeFromWire(3), std::nullopt);
  EXPECT_EQ(toWire(OutputCode::Gray), 1);
  EXPECT_EQ(toWire(OutputCode::Binary), 2);

  // The quotient keeps its fraction, 1000 / 64 = 15.625, and 0 turns give no value instead of a
  // division by zero.
  EXPECT_EQ(countsPerTurn(1000, 64), 15.625);
  EXPECT_EQ(countsPerTurn(4096, 0), std::nullopt);
  // A fraction is written with 8 decimals here, and a whole number without a decimal point.
  EXPECT_EQ(countsPerTurnText(*countsPerTurn(16777216, 3)), "5592405.33333333");
  EXPECT_EQ(countsPerTurnText(16777216.0), "16777216");

  // 1048576 / 256 = 4096. Turns of 0 and turns that are absent are separate states, and neither
  // has a result.
  Configuration c{DeviceMultiturn24, OutputCode::Gray, 1048576, 256};
  EXPECT_EQ(c.countsPerTurn(), 4096.0);
  c.turns = 0;
  EXPECT_EQ(c.countsPerTurn(), std::nullopt);
  c.turns.reset();
  EXPECT_EQ(c.countsPerTurn(), std::nullopt) << "a singleturn configuration has no turns";
}

TEST(SpeedTable, RatesCodesAndMinimumPeriods) {
  for (int s = -1; s <= 16; ++s) {
    // A setting without a row gives a negative index, and its rate must then be 0.
    const int entry = speedEntryOfSetting(s);
    EXPECT_EQ(BaudRateToBps(s), entry >= 0 ? kSpeedTable[entry].bps : 0) << s;
  }
  // In the order of kSpeedTable, so a row added or moved there needs its period at the same index
  // here. From the fifth row on the period stays at 10.
  const std::int32_t expectedPeriod[] = {108, 54, 27, 14, 10, 10, 10, 10};
  for (std::size_t i = 0; i < kSpeedTable.size(); ++i) {
    EXPECT_EQ(minCyclePeriodFor(kSpeedTable[i].bps), expectedPeriod[i]);
    EXPECT_EQ(settingOfSpeedCode(kSpeedTable[i].code), kSpeedTable[i].setting);
  }
  EXPECT_EQ(minCyclePeriodFor(0), std::nullopt);
  EXPECT_EQ(settingOfSpeedCode(0), brCustom);
  EXPECT_EQ(settingOfSpeedCode(12), br256000);
  // Codes run from 0 to 12, so 13 is the first without a setting.
  EXPECT_EQ(settingOfSpeedCode(13), std::nullopt);
  EXPECT_EQ(settingOfSpeedCode(200), std::nullopt);
}

// The settings the dialog does not list: the rate the port runs at, and the code that selects
// them (none for 14400, 56000 and 128000).
TEST(SpeedTable, SettingsOutsideTheList) {
  struct Case {
    std::int32_t setting;
    std::int32_t lineRate;
    std::optional<std::uint8_t> code;
  };
  const Case cases[] = {
      {brCustom, 9600, 0},  {br110, 110, 1},         {br300, 300, 2},
      {br600, 600, 3},      {br14400, 14400, {}},    {br56000, 56000, {}},
      {br128000, 128000, {}}, {br256000, 256000, 12}, {-1, 0, {}},
      {kBaudSettingCount, 0, {}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(settingLineRate(c.setting), c.lineRate) << c.setting;
    // BaudRateToBps knows only the listed rates, so it gives 0 even where settingLineRate has a
    // rate, such as 9600 for brCustom.
    EXPECT_EQ(BaudRateToBps(c.setting), 0) << c.setting;
    if (c.code) {
      EXPECT_EQ(settingOfSpeedCode(*c.code), c.setting) << c.setting;
    }
  }
  // The reverse check for the empty codes above: each code from 0 to 12 has a setting, and it is
  // none of these three.
  for (std::uint8_t code = 0; code < 13; ++code) {
    const auto setting = settingOfSpeedCode(code);
    ASSERT_TRUE(setting) << int{code};
    EXPECT_NE(*setting, br14400);
    EXPECT_NE(*setting, br56000);
    EXPECT_NE(*setting, br128000);
  }
}

} // namespace
