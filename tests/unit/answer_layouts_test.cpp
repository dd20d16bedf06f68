/*
 * Checks how answer frames are read: which letter and identifier pairs are known, how wide and
 * signed each value is, and where a status byte stands. Tables pair raw bytes or builder output
 * with the expected fields and go through decodeAnswer, which accepts bytes beyond the layout, and
 * decodeAnswerFrame, which wants the whole frame to fit. minFrameLength is checked for the
 * receiver's view of the same lengths. The last test turns to the device type rows with their keys
 * and display names.
 */
#include "protocol/answer_layouts.h"
#include "protocol/builders.h"
#include "protocol/device_types.h"
#include "protocol/receiver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace ssi;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes bytesOf(const Frame &f) { return {f.begin(), f.end()}; }

// The fields a case expects; an empty status means that the layout has none, which is different
// from a status of 0.
struct Decoded {
  std::uint8_t letter;
  std::int32_t id;
  std::int64_t value;
  std::optional<std::uint8_t> status;
};

struct AnswerCase {
  const char *name;
  Bytes frame;
  std::optional<Decoded> expected; // nullopt: no answer
};

TEST(AnswerLayouts, DecodeExactBytes) {
  constexpr std::uint8_t G = GetAttrResp;
  // Width and sign depend on the identifier: 80 00 is 32768 for identifier 2 and -32768 for
  // identifier 4. 70000 is 0x11170, so a 16-bit answer keeps 0x1170, which is 4464. The 32-bit
  // position 0x00012345 is 74565, and its status stays empty even when a byte follows.
  const std::vector<AnswerCase> cases = {
      {"output code", {G, 1, 0x02, 0x00, CR, LF}, Decoded{G, 1, 2, 0}},
      {"device type byte is signed", {G, 5, 0xFF, 0x00, CR, LF}, Decoded{G, 5, -1, 0}},
      {"programmed flag", {G, 6, 0x01, 0x00, CR, LF}, Decoded{G, 6, 1, 0}},
      {"turns are unsigned", {G, 2, 0x80, 0x00, 0x00, CR, LF}, Decoded{G, 2, 32768, 0}},
      {"parameter 4 is signed", {G, 4, 0x80, 0x00, 0x00, CR, LF}, Decoded{G, 4, -32768, 0}},
      {"full scale, top bit set",
       {G, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, CR, LF},
       Decoded{G, 3, 4294967295, 0}},
      {"full scale 2^24", bytesOf(buildGetLongResp(3, 16777216)), Decoded{G, 3, 16777216, 0}},
      {"device error in a get answer", bytesOf(buildGetLongResp(3, 0, 5)), Decoded{G, 3, 0, 5}},
      {"status byte 0x85", bytesOf(buildGetByteResp(1, 0, 0x85)), Decoded{G, 1, 0, 0x85}},
      // The encoder's position: 32 bits, and whatever follows them is not a status.
      {"position, 8 bytes",
       {G, 9, 0x00, 0x01, 0x23, 0x45, CR, LF},
       Decoded{G, 9, 74565, std::nullopt}},
      {"position with a trailing byte",
       {G, 9, 0xFF, 0xFF, 0xFF, 0xFE, 0x07, CR, LF},
       Decoded{G, 9, 4294967294, std::nullopt}},
      {"position from a peer, 16 bits", bytesOf(buildGetParameterResp(9, 70000)),
       Decoded{G, 9, 4464, 0}},
      {"a longer frame is read at the same places",
       {G, 1, 0x02, 0x00, 0x33, 0x44, CR, LF},
       Decoded{G, 1, 2, 0}},
      {"set answer ok", bytesOf(buildSetParameterResp(3)), Decoded{SetAttrResp, 3, 0, 0}},
      {"set answer refused", bytesOf(buildSetParameterResp(4, 1)), Decoded{SetAttrResp, 4, 0, 1}},
      {"align answer", bytesOf(buildAlignResp(3)), Decoded{AlignResp, kNoId, 0, 3}},

      {"full scale cut short", {G, 3, 0x01, 0x00, CR, LF}, std::nullopt},
      {"output code without status", {G, 1, 0x02, CR, LF}, std::nullopt},
      {"position too short for either layout", {G, 9, 0x01, 0x02, CR, LF}, std::nullopt},
      {"set answer without status", {SetAttrResp, 3, CR, LF}, std::nullopt},
      {"align answer without status", {AlignResp, CR, LF}, std::nullopt},
      {"unknown get identifier", {G, 7, 0x01, 0x00, CR, LF}, std::nullopt},
      {"set answer for the programmed flag", {SetAttrResp, 6, 0x00, CR, LF}, std::nullopt},
      {"a request is no answer", bytesOf(buildGetParameter(5)), std::nullopt},
      {"unknown letter", {'x', 1, 0x02, 0x00, CR, LF}, std::nullopt},
      {"one byte", {G}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = decodeAnswer(c.frame.data(), c.frame.size());
    // Fatal on a mismatch, so the dereferences of c.expected below run only when both sides hold a
    // value.
    ASSERT_EQ(answer.has_value(), c.expected.has_value());
    if (!answer) {
      continue;
    }
    EXPECT_EQ(answer->letter, c.expected->letter);
    EXPECT_EQ(answer->id, c.expected->id);
    EXPECT_EQ(answer->value, c.expected->value);
    EXPECT_EQ(answer->status, c.expected->status);
    // A missing status counts as no failure, so a 32-bit position answer must not report failed().
    EXPECT_EQ(answer->failed(), c.expected->status.value_or(0) != 0);
    ASSERT_NE(answer->layout, nullptr);
    // The layout may be shorter than the frame: the output code with two extra bytes has a layout
    // of 6 in a frame of 8.
    EXPECT_LE(answer->layout->length, c.frame.size());
  }
}

// A caller that knows where its frame ends takes only a frame of its answer's length: junk that
// starts as an answer and ends in CR LF further on is none.
TEST(AnswerLayouts, AWholeFrameIsAsLongAsItsLayout) {
  constexpr std::uint8_t G = GetAttrResp;
  // Position is the one identifier here with several accepted lengths: 7 bytes from a peer, 8 with
  // 32 bits, and 9 when a status byte follows those. 10 bytes fit none of them.
  const struct {
    const char *name;
    Bytes frame;
    bool answer;
  } cases[] = {
      {"device type", bytesOf(buildGetByteResp(ParamDeviceType, 3)), true},
      {"device type with junk after it", {G, 5, 2, 0, 0x41, 0x42, CR, LF}, false},
      {"full scale", bytesOf(buildGetLongResp(ParamFullScale, 16777216)), true},
      {"full scale and a byte more", {G, 3, 1, 0, 0, 0, 0, 0x55, CR, LF}, false},
      {"position, 32 bits", {G, 9, 0, 1, 2, 3, CR, LF}, true},
      {"position and the encoder's status byte", bytesOf(buildGetLongResp(ParamPosition, 7)), true},
      {"position and two bytes more", {G, 9, 0, 1, 2, 3, 0, 0, CR, LF}, false},
      {"position from a peer", bytesOf(buildGetParameterResp(ParamPosition, 700)), true},
      {"set answer", bytesOf(buildSetParameterResp(ParamFullScale)), true},
      {"set answer with junk", {SetAttrResp, 3, 0, 0x7E, CR, LF}, false},
      {"align answer", bytesOf(buildAlignResp(0)), true},
      {"align answer with junk", {AlignResp, 0, 0x7E, 0x7E, CR, LF}, false},
      {"too short", {G, 3, 1, 0, CR, LF}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeAnswerFrame(c.frame.data(), c.frame.size()).has_value(), c.answer);
    if (c.answer) {
      // Where the strict reader accepts a frame, it must give the same value as the lenient one.
      EXPECT_EQ(decodeAnswerFrame(c.frame.data(), c.frame.size())->value,
                decodeAnswer(c.frame.data(), c.frame.size())->value);
    }
  }
}

// The size given is all that is read: a full-length frame cut short by the caller is refused.
TEST(AnswerLayouts, NeverReadsPastTheSizeGiven) {
  const Bytes full = bytesOf(buildGetLongResp(3, 16777216));
  // The frame has 9 bytes; 8 of them lack only the LF, and that is already too short for the
  // layout.
  EXPECT_FALSE(decodeAnswer(full.data(), full.size() - 1).has_value());
  // The frame is G, 9, 00 AB CD EF, 00, CR, LF. Its first seven bytes hold no terminator, so the
  // decoder goes by the size alone: 00 AB becomes the value and CD the status.
  const Bytes position = bytesOf(buildGetLongResp(9, 0x00ABCDEF));
  // Seven of its bytes look like a peer's 16-bit answer, and are read as one.
  const auto seven = decodeAnswer(position.data(), 7);
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->value, 0x00AB);
  EXPECT_EQ(seven->status, 0xCD);
}

// The receiver waits for an answer's shortest layout before a CR LF may end it, so that a CR LF
// among the value bytes does not cut the answer short.
TEST(AnswerLayouts, ReceiverWaitsForTheShortestLayout) {
  struct Case {
    std::uint8_t letter;
    std::uint8_t id;
    std::int32_t length;
  };
  // The lengths include letter and CR LF: a get answer for identifier 3 has 2 + 4 value bytes + 1
  // status + 2 = 9. Identifier 9 counts with the peer's 7, its shortest layout. An align answer
  // has no identifier, so its second byte, whether CR or 0, leaves the length at 4.
  const std::vector<Case> cases = {
      {GetAttrResp, 1, 6}, {GetAttrResp, 2, 7}, {GetAttrResp, 3, 9}, {GetAttrResp, 4, 7},
      {GetAttrResp, 5, 6}, {GetAttrResp, 6, 6}, {GetAttrResp, 9, 7}, {SetAttrResp, 1, 5},
      {SetAttrResp, 3, 5}, {SetAttrResp, 9, 5}, {AlignResp, CR, 4},  {AlignResp, 0, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c.letter)) + std::to_string(c.id));
    EXPECT_EQ(minFrameLength(c.letter, c.id), c.length);
  }
}

TEST(DeviceTypes, KeysAndNamesOfEachType) {
  struct Case {
    std::int32_t type;
    const char *key;
    const char *name;
  };
  const std::vector<Case> cases = {
      {DeviceSingleturn, "singleturn", "Singleturn SSI"},
      {DeviceMultiturn24, "multiturn24", "Multiturn SSI 24-bit"},
      {DeviceMultiturn26, "multiturn26", "Multiturn SSI 26-bit"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    const auto *byType = deviceTypeRow(c.type);
    ASSERT_NE(byType, nullptr);
    EXPECT_EQ(byType->key, c.key);
    EXPECT_EQ(byType->name, c.name);
    // Compared by address: both lookups must lead to the same row.
    EXPECT_EQ(deviceTypeOfKey(c.key), byType);
  }
  // The window's list puts each type at the index of its number.
  for (std::size_t i = 0; i < kDeviceTypes.size(); ++i) {
    EXPECT_EQ(kDeviceTypes[i].type, static_cast<std::int32_t>(i + 1));
  }
  // Unknown numbers, negative ones included, get no row and no default.
  for (std::int32_t none : {DeviceNone, 4, -1, 100}) {
    EXPECT_EQ(deviceTypeRow(none), nullptr) << none;
    EXPECT_FALSE(isMultiturn(none)) << none;
  }
  // Keys match exactly: a different case, a display name or the mere beginning of a key finds
  // nothing.
  for (const char *key : {"", "Singleturn", "Multiturn SSI 24-bit", "multiturn"}) {
    EXPECT_EQ(deviceTypeOfKey(key), nullptr) << key;
  }
  // The keys as the manuals and refusals list them.
  EXPECT_EQ(deviceKeyList("\""), "\"singleturn\", \"multiturn24\" or \"multiturn26\"");
  // The first argument is put around each key, and the type given second is marked as the default.
  EXPECT_EQ(deviceKeyList("", DeviceMultiturn24),
            "singleturn, multiturn24 (default) or multiturn26");
}

} // namespace
