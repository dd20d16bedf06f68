// The field rules as plain functions: a whole configuration, and one field given the other as the
// window checks it when a field is left.
#include "config/field_rules.h"

#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace ssi;

namespace {

constexpr auto Gray = OutputCode::Gray;
constexpr auto Binary = OutputCode::Binary;
constexpr auto FS = ConfigField::FullScale;
constexpr auto T = ConfigField::Turns;

// "field: text / caption", or "" when nothing is refused.
std::string outcome(const std::optional<RuleRefusal> &r) {
  if (!r) {
    return {};
  }
  const char *field = r->field == FS ? "full scale: " : r->field == T ? "turns: " : "device: ";
  return field + r->text.toStdString() + " / " + r->caption.toStdString();
}

const std::string kGray =
    "full scale: Full Scale Count must be a power of 2 when using Gray Code / Invalid value";
const std::string kMinFs = "full scale: Minimum Full Scale Count = 2 / Value out of range";
const std::string kRatioFs =
    "full scale: Full Scale Count / Number of Turns must be <= 4096 / Value out of range";
const std::string kPowerTurns = "turns: Number of Turns must be a power of 2 / Invalid value";
const std::string kMinTurns = "turns: Minimum Turns = 1 / Value out of range";

TEST(FieldRules, WholeConfigurations) {
  struct Case {
    Configuration c;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{DeviceSingleturn, Gray, 4096, {}}, ""},
      {{DeviceSingleturn, Gray, 5000, {}}, kGray}, // the Gray rule before the maximum
      {{DeviceSingleturn, Gray, 8192, {}},
       "full scale: Maximum Full Scale Count = 4096 / Value out of range"},
      {{DeviceSingleturn, Binary, 4097, {}},
       "full scale: Maximum Full Scale Count = 4096 / Value out of range"},
      {{DeviceSingleturn, Binary, 1, {}}, kMinFs},
      {{DeviceSingleturn, Binary, 3, {}}, ""},
      {{DeviceSingleturn, Gray, 0, {}}, kMinFs}, // 0 and below pass the power-of-two test
      {{DeviceMultiturn24, Gray, -8, 4}, kMinFs},
      {{DeviceMultiturn26, Gray, 0, 4}, kMinFs},
      {{DeviceMultiturn24, Gray, 16777216, 4096}, ""},
      {{DeviceMultiturn24, Binary, 16777217, 4096},
       "full scale: Maximum Full Scale Count = 16777216 / Value out of range"},
      {{DeviceMultiturn26, Binary, 67108865, 16384},
       "full scale: Maximum Full Scale Count =67108864 / Value out of range"},
      {{DeviceMultiturn24, Gray, 16777216, 2048}, kRatioFs},
      {{DeviceMultiturn24, Gray, 8388608, 2048}, ""}, // exactly 4096 a turn
      {{DeviceMultiturn24, Gray, 8, 16},
       "full scale: Full Scale Count must be >= Number of Turns  / Value out of range"},
      {{DeviceMultiturn24, Gray, 16, 16}, ""},
      {{DeviceMultiturn24, Binary, 1000, 16}, ""},
      {{DeviceMultiturn24, Binary, 1000, 3}, kPowerTurns},
      {{DeviceMultiturn26, Gray, 1024, 3}, kPowerTurns},
      {{DeviceMultiturn24, Binary, 1000, 0}, kMinTurns},
      // The turns' own rules come before the rules that tie both together.
      {{DeviceMultiturn24, Binary, 16777216, -32768}, kMinTurns},
      {{DeviceMultiturn24, Binary, 33554432, 8192},
       "full scale: Maximum Full Scale Count = 16777216 / Value out of range"},
      {{DeviceMultiturn24, Binary, 16777216, 8192},
       "turns: Maximum Turns =4096 / Value out of range"},
      {{DeviceMultiturn26, Binary, 33554432, 8192}, ""},
      {{DeviceMultiturn26, Binary, 67108864, 32768},
       "turns: Maximum Turns = 16384 / Value out of range"},
      // Values far beyond 32 bits, as a file may hold them.
      {{DeviceMultiturn24, Binary, std::int64_t{1} << 40, 4096},
       "full scale: Maximum Full Scale Count = 16777216 / Value out of range"},
      {{DeviceMultiturn24, Binary, 4096, std::int64_t{1} << 62},
       "turns: Maximum Turns =4096 / Value out of range"},
      {{DeviceMultiturn24, Binary, 4096, std::numeric_limits<std::int64_t>::min()}, kMinTurns},
      // A number that is no device type has no rules to meet: refused, not let through.
      {{DeviceNone, Binary, 4096, {}}, "device: Unknown device type 0 / Invalid value"},
      {{4, Binary, 4096, 16}, "device: Unknown device type 4 / Invalid value"},
      {{-1, Gray, 1000, {}}, "device: Unknown device type -1 / Invalid value"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(outcome(checkConfiguration(c.c)), c.expected)
        << "type " << c.c.deviceType << " fs " << c.c.fullScale << " turns "
        << c.c.turns.value_or(-1);
  }
}

// Leaving one field applies the other field's value to the two rules that tie them only, with
// the refusal on the field being left and that field's own text for a full scale below turns.
TEST(FieldRules, OneFieldGivenTheOther) {
  // The full scale's own rules; a turns value the turns rules refuse is fine if the ratio fits.
  EXPECT_EQ(outcome(checkFullScale(DeviceMultiturn24, Gray, 16777216, 1048576)), "");
  EXPECT_EQ(outcome(checkFullScale(DeviceMultiturn24, Gray, 16777216, 2048)), kRatioFs);
  EXPECT_EQ(outcome(checkFullScale(DeviceMultiturn24, Gray, 16777216, 0)), kRatioFs);
  EXPECT_EQ(outcome(checkFullScale(DeviceMultiturn24, Gray, 16777216, std::nullopt)), "");
  EXPECT_EQ(outcome(checkFullScale(DeviceMultiturn24, Gray, 16777216,
                                   std::numeric_limits<std::int64_t>::max())),
            "full scale: Full Scale Count must be >= Number of Turns  / Value out of range");
  EXPECT_EQ(outcome(checkFullScale(DeviceMultiturn24, Gray, 16777216,
                                   std::numeric_limits<std::int64_t>::min())),
            kRatioFs);
  // Singleturn: no turns rule follows, whatever turns are given.
  EXPECT_EQ(outcome(checkFullScale(DeviceSingleturn, Binary, 4096, 1)), "");
  // No device type: the Gray rule only.
  EXPECT_EQ(outcome(checkFullScale(DeviceNone, Gray, 1000, std::nullopt)), kGray);
  EXPECT_EQ(outcome(checkFullScale(DeviceNone, Binary, -5, std::nullopt)), "");
  EXPECT_EQ(outcome(checkFullScale(100, Binary, 1 << 30, std::nullopt)), "");

  // The turns' own rules; a full scale that breaks its own rules is fine here.
  EXPECT_EQ(outcome(checkTurns(DeviceMultiturn24, 16, 1000)), "");
  EXPECT_EQ(outcome(checkTurns(DeviceMultiturn24, 1, 1)), "");
  EXPECT_EQ(outcome(checkTurns(DeviceMultiturn24, 1, 16777216)),
            "turns: Full Scale Count / Number of Turns must be <= 4096 / Value out of range");
  EXPECT_EQ(outcome(checkTurns(DeviceMultiturn24, 16, 8)),
            "turns: Number of Turns must be <=  Full Scale Count  / Value out of range");
  EXPECT_EQ(outcome(checkTurns(DeviceMultiturn26, 8192, std::nullopt)), "");
  // The power-of-two rule holds on every type; the range only on the multiturn types.
  EXPECT_EQ(outcome(checkTurns(DeviceSingleturn, 3, std::nullopt)), kPowerTurns);
  EXPECT_EQ(outcome(checkTurns(DeviceNone, 12, 4096)), kPowerTurns);
  EXPECT_EQ(outcome(checkTurns(DeviceSingleturn, 8192, 4)), "");
  EXPECT_EQ(outcome(checkTurns(DeviceMultiturn26, -4, 4096)), kMinTurns);
}

TEST(FieldRules, PowerOfTwo) {
  for (std::int64_t v :
       {-(std::int64_t{1} << 40), std::int64_t{-3}, std::int64_t{0}, std::int64_t{1},
        std::int64_t{2}, std::int64_t{4096}, std::int64_t{1} << 62}) {
    EXPECT_TRUE(isPowerOfTwo(v)) << v;
  }
  for (std::int64_t v : {std::int64_t{3}, std::int64_t{6}, std::int64_t{4097},
                         (std::int64_t{1} << 62) + 2, std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_FALSE(isPowerOfTwo(v)) << v;
  }
}

} // namespace
