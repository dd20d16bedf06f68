#include "speed_table.h"

#include <cmath>

namespace ssi {

namespace {

const BaudSettingRow *rowOf(std::int32_t setting) {
  if (setting < 0 || setting >= kBaudSettingCount) {
    return nullptr;
  }
  return &kBaudSettings[static_cast<std::size_t>(setting)];
}

} // namespace

std::int32_t BaudRateToBps(std::int32_t setting) {
  const BaudSettingRow *r = rowOf(setting);
  return r != nullptr && r->listText != nullptr ? r->lineRate : 0;
}

std::int32_t settingLineRate(std::int32_t setting) {
  const BaudSettingRow *r = rowOf(setting);
  return r != nullptr ? r->lineRate : 0;
}

int speedEntryOfSetting(std::int32_t setting) {
  for (std::size_t i = 0; i < kSpeedTable.size(); ++i) {
    if (kSpeedTable[i].setting == setting) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::optional<std::int32_t> settingOfSpeedCode(std::uint8_t code) {
  for (const BaudSettingRow &r : kBaudSettings) {
    if (r.code == code) {
      return r.setting;
    }
  }
  return std::nullopt;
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
