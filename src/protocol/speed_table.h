// Port speed settings, the speed codes spoken on the link, and what each means in bit/s: one row
// per setting, from which the dialog's list and every look-up are made.
#pragma once

#include <array>
#include <cstddef>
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

inline constexpr std::int32_t kNoSpeedCode = -1;

// One row per setting, in the order of their values: everything known about a speed.
struct BaudSettingRow {
  std::int32_t setting;  // BaudSetting
  std::int32_t lineRate; // bit/s the port runs at
  std::int32_t code;     // speed code that selects it in 's', 4; kNoSpeedCode: none does
  const char *listText;  // its entry in the dialog's speed list; nullptr: not listed
};

inline constexpr std::array<BaudSettingRow, kBaudSettingCount> kBaudSettings{{
    {brCustom, 9600, 0, nullptr},
    {br110, 110, 1, nullptr},
    {br300, 300, 2, nullptr},
    {br600, 600, 3, nullptr},
    {br1200, 1200, 4, "1200"},
    {br2400, 2400, 5, "2400"},
    {br4800, 4800, 6, "4800"},
    {br9600, 9600, 7, "9600"},
    {br14400, 14400, kNoSpeedCode, nullptr},
    {br19200, 19200, 8, "19200"},
    {br38400, 38400, 9, "38400"},
    {br56000, 56000, kNoSpeedCode, nullptr},
    {br57600, 57600, 10, "57600"},
    {br115200, 115200, 11, "115200"},
    {br128000, 128000, kNoSpeedCode, nullptr},
    {br256000, 256000, 12, nullptr},
}};

struct SpeedEntry {
  const char *text;
  std::uint8_t code;    // speed code sent in 's', 4
  std::int32_t setting; // BaudSetting
  std::int32_t bps;
};

namespace detail {
constexpr std::size_t listedSpeedCount() {
  std::size_t n = 0;
  for (const BaudSettingRow &r : kBaudSettings) {
    n += r.listText != nullptr ? 1 : 0;
  }
  return n;
}

constexpr std::array<SpeedEntry, listedSpeedCount()> listedSpeeds() {
  std::array<SpeedEntry, listedSpeedCount()> list{};
  std::size_t n = 0;
  for (const BaudSettingRow &r : kBaudSettings) {
    if (r.listText != nullptr) {
      list[n++] = {r.listText, static_cast<std::uint8_t>(r.code), r.setting, r.lineRate};
    }
  }
  return list;
}

constexpr bool settingsAreWhole() {
  for (std::size_t i = 0; i < kBaudSettings.size(); ++i) {
    const BaudSettingRow &r = kBaudSettings[i];
    if (r.setting != static_cast<std::int32_t>(i) || r.lineRate <= 0 ||
        (r.listText != nullptr && (r.code < 0 || r.code > 255))) {
      return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (r.code != kNoSpeedCode && kBaudSettings[j].code == r.code) {
        return false; // one code selects one setting
      }
    }
  }
  return true;
}
static_assert(settingsAreWhole());
} // namespace detail

// One row per entry of the dialog's speed list, in list order.
inline constexpr auto kSpeedTable = detail::listedSpeeds();

// Entry index of a setting in kSpeedTable, or -1.
[[nodiscard]] int speedEntryOfSetting(std::int32_t setting);

// Setting that a speed code in a set request selects (codes 0..12); nullopt leaves it unchanged.
[[nodiscard]] std::optional<std::int32_t> settingOfSpeedCode(std::uint8_t code);

// Shortest cyclic read period for a bit rate: 130 bit times in whole ms, at least 10.
// nullopt when the rate is 0 and no period can be computed.
[[nodiscard]] std::optional<std::int32_t> minCyclePeriodFor(std::int32_t bps);

} // namespace ssi
