/*
 * Converts between port settings, link speed codes, bit rates and cyclic periods, with no state of
 * its own. Input outside a table's range comes back as 0, -1 or nullopt, so callers must test for
 * that before using the result.
 */
#include "speed_table.h"

#include <cmath>

namespace ssi {

std::int32_t BaudRateToBps(std::int32_t setting) {
  switch (setting) {
  case br1200:
    return 1200;
  case br2400:
    return 2400;
  case br4800:
    return 4800;
  case br9600:
    return 9600;
  case br19200:
    return 19200;
  case br38400:
    return 38400;
  case br57600:
    return 57600;
  case br115200:
    return 115200;
  default:
    return 0;
  }
}

std::int32_t settingLineRate(std::int32_t setting) {
  static constexpr std::array<std::int32_t, kBaudSettingCount> rates{
      9600,  110,   300,   600,   1200,  2400,   4800,   9600,
      14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000};
  if (setting < 0 || setting >= kBaudSettingCount) {
    return 0;
  }
  return rates[static_cast<std::size_t>(setting)];
}

int speedEntryOfSetting(std::int32_t setting) {
  for (std::size_t i = 0; i < kSpeedTable.size(); ++i) {
    if (kSpeedTable[i].setting == setting) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Codes skip br14400, br56000 and br128000, so a code is not a setting's number: code 8 gives
// br19200, which is setting 9.
std::optional<std::int32_t> settingOfSpeedCode(std::uint8_t code) {
  static constexpr std::array<std::int32_t, 13> settings{
      brCustom, br110,   br300,   br600,   br1200,   br2400,  br4800,
      br9600,   br19200, br38400, br57600, br115200, br256000};
  if (code >= settings.size()) {
    return std::nullopt;
  }
  return settings[code];
}

std::optional<std::int32_t> minCyclePeriodFor(std::int32_t bps) {
  if (bps <= 0) {
    return std::nullopt;
  }
  // At 9600 bit/s this is 13.54, rounded to 14; at 19200 it is 6.77, rounded to 7 and then raised
  // to 10.
  const double t = 130.0 / bps * 1000.0;
  const auto rounded = static_cast<std::int32_t>(std::nearbyint(t)); // ties to even
  return rounded < 10 ? 10 : rounded;
}

} // namespace ssi
