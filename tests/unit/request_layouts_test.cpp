// Requests read and written through their one table: what the encoder, the window's responder,
// the monitor and the log take from the bytes a programmer sends.
#include "protocol/builders.h"
#include "protocol/request_layouts.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace ssi;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes bytesOf(const Frame &f) { return {f.begin(), f.end()}; }

// The fields a case expects; id is kNoId for align, and value is 0 for a request that carries
// none.
struct Decoded {
  std::uint8_t letter;
  std::int32_t id;
  std::int64_t value;
};

TEST(RequestLayouts, DecodesWhatTheBuildersWrite) {
  struct Case {
    const char *name;
    Bytes frame;
    std::optional<Decoded> expected; // nullopt: no request
  };
  // The identifier decides how the bytes are read: 0xFF as output code is -1, while 200 as speed
  // code stays 200. Turns of 0x8000 come back as -32768. A full scale of -1 goes out as FF FF FF
  // FF and is read as 4294967295.
  const std::vector<Case> cases = {
      {"get position", bytesOf(buildGetParameter(ParamPosition)), Decoded{'g', 9, 0}},
      {"set output code", bytesOf(buildSetByte(ParamOutputMode, 2)), Decoded{'s', 1, 2}},
      {"output code is signed", bytesOf(buildSetByte(ParamOutputMode, 0xFF)), Decoded{'s', 1, -1}},
      {"turns are signed", bytesOf(buildSetParameter(ParamNumOfTurns, 0x8000)),
       Decoded{'s', 2, -32768}},
      {"turns", bytesOf(buildSetParameter(ParamNumOfTurns, 16384)), Decoded{'s', 2, 16384}},
      {"full scale is unsigned", bytesOf(buildSetFullScale(-1)), Decoded{'s', 3, 4294967295}},
      {"a speed code is a byte", bytesOf(buildSetByte(ParamBaudRate, 200)), Decoded{'s', 4, 200}},
      {"set device type carries no value", {'s', 5, 0x0D, 0x0A}, Decoded{'s', 5, 0}},
      {"align", bytesOf(buildAlign()), Decoded{'a', kNoId, 0}},
      {"full scale cut short", {'s', 3, 0x01, 0x0D, 0x0A}, std::nullopt},
      {"no set of the programmed flag", {'s', 6, 0x01, 0x0D, 0x0A}, std::nullopt},
      {"unknown get", bytesOf(buildGetParameter(7)), std::nullopt},
      {"an answer is no request", {'S', 3, 0x00, 0x0D, 0x0A}, std::nullopt},
      {"a lone letter", {'s'}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decodeRequest(c.frame.data(), c.frame.size());
    ASSERT_EQ(r.has_value(), c.expected.has_value());
    if (r) {
      EXPECT_EQ(r->letter, c.expected->letter);
      EXPECT_EQ(r->id, c.expected->id);
      EXPECT_EQ(r->value, c.expected->value);
      EXPECT_EQ(r->layout->length, c.frame.size());
      // This function is given no size, so it is called only on a frame that decodeRequest has
      // accepted.
      EXPECT_EQ(completedRequestValue(c.frame.data()), c.expected->value);
    }
  }
}

// Every row writes and reads back the extremes of its field, in exactly its length.
TEST(RequestLayouts, EveryRowRoundTripsTheEndsOfItsField) {
  for (const RequestLayout &l : kRequestLayouts) {
    SCOPED_TRACE(std::string(1, static_cast<char>(l.letter)) + std::to_string(l.id));
    const unsigned bits = 8U * l.value.width;
    std::vector<std::int64_t> values = {0};
    // A width of 0 means a request without a value: only 0 is tried, and the shift by bits - 1,
    // which would wrap around, is skipped.
    if (bits > 0) {
      // For one byte top is 1 << 7 = 128: signed fields try -128, -1 and 127, unsigned ones 0, 128
      // and 255. In 64 bits there is also room for the end of an unsigned 32-bit field, 2 * top -
      // 1 = 4294967295.
      const std::int64_t top = std::int64_t{1} << (bits - 1);
      values = l.value.isSigned ? std::vector<std::int64_t>{-top, -1, top - 1}
                                : std::vector<std::int64_t>{0, top, 2 * top - 1};
    }
    for (std::int64_t v : values) {
      const Frame f = buildRequest(l, v);
      ASSERT_EQ(f.size, l.length);
      EXPECT_EQ(f.bytes[f.size - 2], CR);
      EXPECT_EQ(f.bytes[f.size - 1], LF);
      const auto r = decodeRequest(f.data(), f.size);
      ASSERT_TRUE(r.has_value()) << v;
      // Compared by address: the decoder must find the very row that wrote the frame, not another
      // that happens to give the same value.
      EXPECT_EQ(r->layout, &l);
      EXPECT_EQ(r->value, v);
    }
  }
}

} // namespace
