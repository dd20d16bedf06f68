// What each device type can hold: the bounds of its full scale and number of turns. The
// encoder checks a written value against them and the window checks what the user types.
#pragma once

#include "frame.h"

#include <cstdint>
#include <optional>

namespace ssi {

struct DeviceLimits {
  std::int32_t minFullScale = 2;
  std::int32_t maxFullScale;
  std::int32_t maxTurns; // 0: the type has no turns
  // Full scale over turns may not exceed this many counts a turn.
  static constexpr std::int32_t kMaxCountsPerTurn = 4096;
};

// nullopt for a value that is no device type.
[[nodiscard]] constexpr std::optional<DeviceLimits> deviceLimits(std::int32_t deviceType) {
  switch (deviceType) {
  case DeviceSingleturn:
    return DeviceLimits{2, 4096, 0};
  case DeviceMultiturn24:
    return DeviceLimits{2, 16777216, 4096};
  case DeviceMultiturn26:
    return DeviceLimits{2, 67108864, 16384};
  default:
    return std::nullopt;
  }
}

} // namespace ssi
