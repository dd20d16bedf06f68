// Shaft speed from position readings: the slope of a straight line through the readings of the
// last second.
#pragma once

#include <cstdint>
#include <deque>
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

// The speed is fitted over the readings of this long, and given once they cover this much.
inline constexpr double kSpeedWindowMs = 1000;
inline constexpr double kSpeedLeastSpanMs = 800;

// Turns per minute, negative when the shaft turns backwards, as the least-squares slope of the
// position over the readings of the last windowMs. Each reading's time carries the event loop's
// delays: from two readings 11 ms apart a jitter of half a millisecond is a speed off by 5 %,
// while over a second of readings even a reading 20 ms late moves the line by under 1 %.
//
// The step between two readings is taken the short way round the full scale, so passing through
// 0 in either direction is no jump; a missed reading only leaves a gap. The fit starts afresh on
// a gap longer than kMaxReadingGapMs, on time not moving forward, and on a new scale.
class SpeedFit {
public:
  explicit SpeedFit(double windowMs = kSpeedWindowMs, double minSpanMs = kSpeedLeastSpanMs)
      : windowMs_(windowMs), minSpanMs_(minSpanMs) {}

  // The speed over the window ending with this reading; nullopt while the readings in it cover
  // less than minSpanMs, or the scale is unknown.
  std::optional<double> add(PositionReading reading, PositionScale scale);
  void reset();

private:
  struct Point {
    double timeMs;
    double counts; // since the first reading of the fit, unwrapped
  };
  [[nodiscard]] std::optional<double> slopeRpm() const;

  double windowMs_;
  double minSpanMs_;
  std::deque<Point> points_;
  std::optional<PositionReading> last_;
  PositionScale scale_{};
  double counts_ = 0;
};

} // namespace ssi
