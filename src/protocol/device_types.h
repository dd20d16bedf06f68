// The device types, one row each: the number the encoder reports, the key of parameter files, the
// command line and the simulator, the window's display name, what the type can hold and the
// window's texts for a value above it. Everything that knows a device type reads it here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ssi {

// The numbers the encoder reports for parameter 5.
inline constexpr std::int32_t DeviceNone = 0;
inline constexpr std::int32_t DeviceSingleturn = 1;
inline constexpr std::int32_t DeviceMultiturn24 = 2;
inline constexpr std::int32_t DeviceMultiturn26 = 3;

// The bounds of a type's full scale and number of turns. The encoder checks a written value
// against them and the window checks what the user types.
struct DeviceLimits {
  std::int32_t minFullScale = 2;
  std::int32_t maxFullScale = 0;
  std::int32_t maxTurns = 0; // 0: the type has no turns
  // Full scale over turns may not exceed this many counts a turn.
  static constexpr std::int32_t kMaxCountsPerTurn = 4096;
};

// The texts are string literals, so their data() ends in a NUL for C interfaces.
struct DeviceTypeRow {
  std::int32_t type;
  std::string_view key;  // "multiturn24"
  std::string_view name; // "Multiturn SSI 24-bit"
  DeviceLimits limits;
  // The window's refusals of a value above the maximum: the device's own texts, blanks included.
  std::string_view maxFullScaleText;
  std::string_view maxTurnsText; // empty where the type has no turns

  [[nodiscard]] constexpr bool multiturn() const { return limits.maxTurns > 0; }
};

// In the order of their numbers, which is also the order of the window's device list.
inline constexpr std::array<DeviceTypeRow, 3> kDeviceTypes = {{
    {DeviceSingleturn, "singleturn", "Singleturn SSI", {2, 4096, 0},
     "Maximum Full Scale Count = 4096", ""},
    {DeviceMultiturn24, "multiturn24", "Multiturn SSI 24-bit", {2, 16777216, 4096},
     "Maximum Full Scale Count = 16777216", "Maximum Turns =4096"},
    {DeviceMultiturn26, "multiturn26", "Multiturn SSI 26-bit", {2, 67108864, 16384},
     "Maximum Full Scale Count =67108864", "Maximum Turns = 16384"},
}};

namespace detail {
constexpr bool rowsAreWhole() {
  for (std::size_t i = 0; i < kDeviceTypes.size(); ++i) {
    const DeviceTypeRow &d = kDeviceTypes[i];
    // The window's list holds "none" at 0 and each type at the index of its number.
    if (d.type != static_cast<std::int32_t>(i + 1) || d.key.empty() || d.name.empty() ||
        d.maxFullScaleText.empty() || d.multiturn() == d.maxTurnsText.empty() ||
        d.limits.minFullScale < 2 || d.limits.maxFullScale < d.limits.minFullScale) {
      return false;
    }
  }
  return true;
}
static_assert(rowsAreWhole());
} // namespace detail

// nullptr for a number that is no device type.
[[nodiscard]] constexpr const DeviceTypeRow *deviceTypeRow(std::int32_t type) {
  for (const auto &d : kDeviceTypes) {
    if (d.type == type) {
      return &d;
    }
  }
  return nullptr;
}

// nullptr for a key that names no device type.
[[nodiscard]] constexpr const DeviceTypeRow *deviceTypeOfKey(std::string_view key) {
  for (const auto &d : kDeviceTypes) {
    if (d.key == key) {
      return &d;
    }
  }
  return nullptr;
}

// nullopt for a value that is no device type. A copy rather than a pointer, so that it stays a
// constant expression where the sanitizers check pointers.
[[nodiscard]] constexpr std::optional<DeviceLimits> deviceLimits(std::int32_t deviceType) {
  for (const auto &d : kDeviceTypes) {
    if (d.type == deviceType) {
      return d.limits;
    }
  }
  return std::nullopt;
}

// False for a number that is no device type.
[[nodiscard]] constexpr bool isMultiturn(std::int32_t deviceType) {
  const auto limits = deviceLimits(deviceType);
  return limits && limits->maxTurns > 0;
}

// The keys for a sentence: `"a", "b" or "c"` with quote `"`, the key of `defaultType` followed by
// " (default)".
[[nodiscard]] std::string deviceKeyList(std::string_view quote,
                                        std::int32_t defaultType = DeviceNone);

} // namespace ssi
