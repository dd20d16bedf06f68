#include "monitor/plot_thinning.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

} // namespace ssi
