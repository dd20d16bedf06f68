// Port speed settings, the speed codes spoken on the link, and what each means in bit/s.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace ssi {

// The port's speed settings; the value is what BaudRateIndex holds.
enum BaudSetting : std::int32_t {
  brCustom = 0,
  br110,
  br300,
  br600,
  br1200,
  br2400,
  br4800,
  br9600,
  br14400,
  br19200,
  br38400,
  br56000,
  br57600,
  br115200,
  br128000,
  br256000,
};
inline constexpr std::int32_t kBaudSettingCount = 16;

// Bit rate shown for a setting; 0 for settings outside the dialog's list and for bad values.
[[nodiscard]] std::int32_t BaudRateToBps(std::int32_t setting);

// Bit rate the port really runs at for a setting (the custom setting is 9600 as the port is set
// up). 0 for values outside the 16 settings.
[[nodiscard]] std::int32_t settingLineRate(std::int32_t setting);

struct SpeedEntry {
  const char *text;
  std::uint8_t code;    // speed code sent in 's', 4
  std::int32_t setting; // BaudSetting
  std::int32_t bps;
};

// One row per entry of the dialog's speed list, in list order.
inline constexpr std::array<SpeedEntry, 8> kSpeedTable{{
    {"1200", 4, br1200, 1200},
    {"2400", 5, br2400, 2400},
    {"4800", 6, br4800, 4800},
    {"9600", 7, br9600, 9600},
    {"19200", 8, br19200, 19200},
    {"38400", 9, br38400, 38400},
    {"57600", 10, br57600, 57600},
    {"115200", 11, br115200, 115200},
}};

// Entry index of a setting in kSpeedTable, or -1.
[[nodiscard]] int speedEntryOfSetting(std::int32_t setting);

// Setting that a speed code in a set request selects (codes 0..12); nullopt leaves it unchanged.
[[nodiscard]] std::optional<std::int32_t> settingOfSpeedCode(std::uint8_t code);

// Shortest cyclic read period for a bit rate: 130 bit times in whole ms, at least 10.
// nullopt when the rate is 0 and no period can be computed.
[[nodiscard]] std::optional<std::int32_t> minCyclePeriodFor(std::int32_t bps);

} // namespace ssi
