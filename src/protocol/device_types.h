// The device types and their names: the window's display name and the key of parameter files,
// the command line and the simulator.
#pragma once

#include "frame.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace ssi {

// Both texts are string literals, so their data() ends in a NUL for C interfaces.
struct DeviceTypeNames {
  std::int32_t type;
  std::string_view key;  // "multiturn24"
  std::string_view name; // "Multiturn SSI 24-bit"
};

// In the order of their numbers, which is also the order of the window's device list.
inline constexpr std::array<DeviceTypeNames, 3> kDeviceTypes = {{
    {DeviceSingleturn, "singleturn", "Singleturn SSI"},
    {DeviceMultiturn24, "multiturn24", "Multiturn SSI 24-bit"},
    {DeviceMultiturn26, "multiturn26", "Multiturn SSI 26-bit"},
}};

// nullptr for a number that is no device type.
[[nodiscard]] constexpr const DeviceTypeNames *deviceTypeNames(std::int32_t type) {
  for (const auto &d : kDeviceTypes) {
    if (d.type == type) {
      return &d;
    }
  }
  return nullptr;
}

// nullptr for a key that names no device type.
[[nodiscard]] constexpr const DeviceTypeNames *deviceTypeOfKey(std::string_view key) {
  for (const auto &d : kDeviceTypes) {
    if (d.key == key) {
      return &d;
    }
  }
  return nullptr;
}

} // namespace ssi
