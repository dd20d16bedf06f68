#include "monitor/plot_thinning.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace ssi {

QList<QPointF> keepExtremesPerBucket(QList<QPointF> points, double start, double end, int buckets) {
  if (buckets <= 0 || !(end > start) || points.size() <= 2 * static_cast<qsizetype>(buckets)) {
    return points;
  }
  const double perUnit = buckets / (end - start);
  const auto bucketOf = [&](const QPointF &p) { return std::floor((p.x() - start) * perUnit); };
  // Read only through const access: a QList detaches (and checks whether it must) at every
  // non-const subscript.
  const QList<QPointF> &in = points;
  QList<QPointF> out;
  out.reserve(2 * buckets + 2);
  for (qsizetype i = 0; i < in.size();) {
    const double bucket = bucketOf(in.at(i));
    qsizetype lo = i;
    qsizetype hi = i;
    qsizetype j = i + 1;
    for (; j < in.size() && bucketOf(in.at(j)) == bucket; ++j) {
      lo = in.at(j).y() < in.at(lo).y() ? j : lo;
      hi = in.at(j).y() > in.at(hi).y() ? j : hi;
    }
    out.append(in.at(std::min(lo, hi)));
    if (lo != hi) {
      out.append(in.at(std::max(lo, hi)));
    }
    i = j;
  }
  return out;
}

// The line from a kept point (the anchor) runs on while every point passed over stays within the
// tolerance of it: each such point allows only the directions that pass within the tolerance of
// it, and the line ends at the last point whose direction all of them allow. A point must also be
// no nearer the anchor than those passed over, so that none of them lies beyond the line's end.
QList<QPointF> dropStraightRuns(QList<QPointF> points, PlotScale scale, double tolerancePx) {
  const bool usable = std::isfinite(scale.xPerUnit) && std::isfinite(scale.yPerUnit) &&
                      scale.xPerUnit > 0 && scale.yPerUnit > 0 && tolerancePx > 0;
  if (!usable || points.size() <= 2) {
    return points;
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const QList<QPointF> &in = points;
  const auto inPixels = [&](const QPointF &p) {
    return QPointF(p.x() * scale.xPerUnit, p.y() * scale.yPerUnit);
  };
  QList<QPointF> out;
  out.append(in.first());
  QPointF anchor = inPixels(in.first());
  double lo = -kInf;
  double hi = kInf;
  double farthest = 0;
  for (qsizetype i = 1; i < in.size(); ++i) {
    QPointF v = inPixels(in.at(i)) - anchor;
    double distance = std::hypot(v.x(), v.y());
    double direction = std::atan2(v.y(), v.x());
    if (distance < farthest || direction < lo || direction > hi) {
      // The line from the anchor ends at the point before; that point anchors the next one.
      out.append(in.at(i - 1));
      anchor = inPixels(in.at(i - 1));
      lo = -kInf;
      hi = kInf;
      farthest = 0;
      v = inPixels(in.at(i)) - anchor;
      distance = std::hypot(v.x(), v.y());
      direction = std::atan2(v.y(), v.x());
    }
    if (distance > tolerancePx) {
      const double spread = std::asin(tolerancePx / distance);
      lo = std::max(lo, direction - spread);
      hi = std::min(hi, direction + spread);
    }
    farthest = std::max(farthest, distance);
  }
  out.append(in.last());
  return out;
}

ThinnedLine::ThinnedLine(double start, double end, int buckets, PlotScale scale,
                         double tolerancePx)
    : start_(start), end_(end), buckets_(buckets), scale_(scale), tolerancePx_(tolerancePx),
      usable_(std::isfinite(scale.xPerUnit) && std::isfinite(scale.yPerUnit) &&
              scale.xPerUnit > 0 && scale.yPerUnit > 0 && tolerancePx > 0) {}

bool ThinnedLine::drawnAt(double start, double end, int buckets, PlotScale scale) const {
  return start == start_ && end == end_ && buckets == buckets_ &&
         scale.xPerUnit == scale_.xPerUnit && scale.yPerUnit == scale_.yPerUnit;
}

QPointF ThinnedLine::inPixels(QPointF p) const {
  return {p.x() * scale_.xPerUnit, p.y() * scale_.yPerUnit};
}

// As dropStraightRuns' loop does for the point at i.
void ThinnedLine::feed(Runs &runs, QPointF p) const {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (runs.count++ == 0) {
    runs.out.append(p);
    runs.anchorPx = inPixels(p);
    runs.lo = -kInf;
    runs.hi = kInf;
    runs.farthest = 0;
    runs.last = p;
    return;
  }
  if (!usable_) {
    runs.out.append(p);
    runs.last = p;
    return;
  }
  QPointF v = inPixels(p) - runs.anchorPx;
  double distance = std::hypot(v.x(), v.y());
  double direction = std::atan2(v.y(), v.x());
  if (distance < runs.farthest || direction < runs.lo || direction > runs.hi) {
    runs.out.append(runs.last);
    runs.anchorPx = inPixels(runs.last);
    runs.lo = -kInf;
    runs.hi = kInf;
    runs.farthest = 0;
    v = inPixels(p) - runs.anchorPx;
    distance = std::hypot(v.x(), v.y());
    direction = std::atan2(v.y(), v.x());
  }
  if (distance > tolerancePx_) {
    const double spread = std::asin(tolerancePx_ / distance);
    runs.lo = std::max(runs.lo, direction - spread);
    runs.hi = std::min(runs.hi, direction + spread);
  }
  runs.farthest = std::max(runs.farthest, distance);
  runs.last = p;
}

QList<QPointF> ThinnedLine::finish(Runs runs) const {
  if (usable_ && runs.count > 1) {
    runs.out.append(runs.last);
  }
  return std::move(runs.out);
}

QList<QPointF> ThinnedLine::bucketPoints() const {
  if (seen_ == 0) {
    return {};
  }
  if (lowAt_ == highAt_) {
    return {low_};
  }
  return lowAt_ < highAt_ ? QList<QPointF>{low_, high_} : QList<QPointF>{high_, low_};
}

void ThinnedLine::append(QPointF p) {
  const bool canBucket = buckets_ > 0 && end_ > start_;
  if (!bucketed_) {
    unbucketed_.append(p);
    if (!canBucket || unbucketed_.size() <= 2 * static_cast<qsizetype>(buckets_)) {
      feed(runs_, p);
      return;
    }
    // Enough readings to bucket: the line is made again from all of them, once.
    bucketed_ = true;
    runs_ = Runs{};
    seen_ = 0;
    QList<QPointF> all;
    std::swap(all, unbucketed_);
    for (const QPointF &q : std::as_const(all)) {
      append(q);
    }
    return;
  }
  const double bucket = std::floor((p.x() - start_) * (buckets_ / (end_ - start_)));
  if (seen_ > 0 && bucket != bucket_) {
    for (const QPointF &q : bucketPoints()) {
      feed(runs_, q);
    }
    seen_ = 0;
  }
  if (seen_ == 0) {
    bucket_ = bucket;
    low_ = high_ = p;
    lowAt_ = highAt_ = 0;
  } else {
    if (p.y() < low_.y()) {
      low_ = p;
      lowAt_ = seen_;
    }
    if (p.y() > high_.y()) {
      high_ = p;
      highAt_ = seen_;
    }
  }
  ++seen_;
}

QList<QPointF> ThinnedLine::points() const {
  if (!bucketed_) {
    return finish(runs_);
  }
  Runs runs = runs_;
  for (const QPointF &q : bucketPoints()) {
    feed(runs, q);
  }
  return finish(std::move(runs));
}

} // namespace ssi
