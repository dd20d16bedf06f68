#include "monitor/shaft_speed.h"

namespace ssi {
namespace {

// The step from one position to the next the short way round the full scale. Positions outside
// the scale (a reading before the scale was known) are taken modulo it.
std::int64_t shortStep(std::uint32_t from, std::uint32_t to, std::uint32_t fullScale) {
  const std::int64_t full = fullScale;
  std::int64_t step =
      (static_cast<std::int64_t>(to % fullScale) - static_cast<std::int64_t>(from % fullScale)) %
      full;
  if (step > full / 2) {
    step -= full;
  } else if (step < -(full - 1) / 2) {
    step += full;
  }
  return step;
}

} // namespace

void SpeedFit::reset() {
  points_.clear();
  last_.reset();
  counts_ = 0;
}

std::optional<double> SpeedFit::add(PositionReading reading, PositionScale scale) {
  if (scale.fullScale == 0 || scale.countsPerTurn == 0) {
    reset();
    return std::nullopt;
  }
  const bool sameScale =
      scale.fullScale == scale_.fullScale && scale.countsPerTurn == scale_.countsPerTurn;
  if (last_ && (!sameScale || reading.timeMs <= last_->timeMs ||
                reading.timeMs - last_->timeMs > kMaxReadingGapMs)) {
    reset();
  }
  scale_ = scale;
  if (last_) {
    counts_ += static_cast<double>(shortStep(last_->position, reading.position, scale.fullScale));
  }
  last_ = reading;
  points_.push_back({reading.timeMs, counts_});
  while (points_.front().timeMs < reading.timeMs - windowMs_) {
    points_.pop_front();
  }
  return slopeRpm();
}

std::optional<double> SpeedFit::slopeRpm() const {
  if (points_.size() < 2 || points_.back().timeMs - points_.front().timeMs < minSpanMs_) {
    return std::nullopt;
  }
  // Centred on the means, so the sums stay small however long the shaft has turned.
  double meanT = 0;
  double meanC = 0;
  for (const Point &p : points_) {
    meanT += p.timeMs;
    meanC += p.counts;
  }
  const auto n = static_cast<double>(points_.size());
  meanT /= n;
  meanC /= n;
  double stt = 0;
  double stc = 0;
  for (const Point &p : points_) {
    stt += (p.timeMs - meanT) * (p.timeMs - meanT);
    stc += (p.timeMs - meanT) * (p.counts - meanC);
  }
  const double countsPerMs = stc / stt;
  return countsPerMs * 60000.0 / scale_.countsPerTurn;
}

} // namespace ssi
