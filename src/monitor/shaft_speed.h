// Shaft speed from two consecutive position readings.
#pragma once

#include <cstdint>
#include <optional>

namespace ssi {

struct PositionReading {
  double timeMs = 0;
  std::uint32_t position = 0;
};

struct PositionScale {
  std::uint32_t fullScale = 0;     // positions run 0 .. fullScale - 1, then wrap to 0
  std::uint32_t countsPerTurn = 0; // counts of one shaft turn
};

// Readings further apart than this belong to different readings (Stop, then Start): no speed
// spans them.
inline constexpr double kMaxReadingGapMs = 2000;

// Turns per minute, negative when the shaft turns backwards. The step between the two readings
// is taken the short way round the full scale, so passing through 0 in either direction is no
// jump; a missed reading only lengthens the time between them. nullopt when no speed can be
// told: no scale, time not moving forward, or readings too far apart.
[[nodiscard]] std::optional<double> shaftSpeedRpm(PositionReading previous, PositionReading current,
                                                  PositionScale scale);

} // namespace ssi
