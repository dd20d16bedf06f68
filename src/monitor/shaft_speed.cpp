#include "monitor/shaft_speed.h"

namespace ssi {

std::optional<double> shaftSpeedRpm(PositionReading previous, PositionReading current,
                                    PositionScale scale) {
  const double dt = current.timeMs - previous.timeMs;
  if (scale.fullScale == 0 || scale.countsPerTurn == 0 || dt <= 0 || dt > kMaxReadingGapMs) {
    return std::nullopt;
  }
  // Positions outside the scale (a reading before the scale was known) are taken modulo it.
  const std::int64_t full = scale.fullScale;
  std::int64_t step = (static_cast<std::int64_t>(current.position % scale.fullScale) -
                       static_cast<std::int64_t>(previous.position % scale.fullScale)) %
                      full;
  if (step > full / 2) {
    step -= full;
  } else if (step < -(full - 1) / 2) {
    step += full;
  }
  const double turns = static_cast<double>(step) / scale.countsPerTurn;
  return turns * 60000.0 / dt;
}

} // namespace ssi
