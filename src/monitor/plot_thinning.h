// Fewer points for a line that looks the same: every point costs the chart a stroke when it lays
// the line out and another when it paints it, so the plot hands it only what can be seen.
#pragma once

#include <QList>
#include <QPointF>

#include <cstdint>

namespace ssi {

// At most two points, the lowest and the highest in time order, per bucket of the time axis
// (start to end in `buckets` equal parts): a line shows no more than that in a few pixels.
[[nodiscard]] QList<QPointF> keepExtremesPerBucket(QList<QPointF> points, double start, double end,
                                                   int buckets);

// Pixels per unit along each axis of the plot area as laid out.
struct PlotScale {
  double xPerUnit = 1;
  double yPerUnit = 1;
};

// Leaves out every point that lies within `tolerancePx` of the straight line drawn without it,
// so that a steady ramp or a level line is two points. The points go forward in x. The first and
// the last are always kept; a scale that is not finite and positive leaves the points as they are.
[[nodiscard]] QList<QPointF> dropStraightRuns(QList<QPointF> points, PlotScale scale,
                                              double tolerancePx = 0.5);

// The line dropStraightRuns(keepExtremesPerBucket(...)) makes of the readings of a time range,
// kept as the readings come: each is looked at once, and the points of the buckets before the
// newest are final, so a redraw thins only what came since the last. The same range, buckets,
// scale and tolerance must hold for all of them; other ones need a new line.
class ThinnedLine {
public:
  ThinnedLine(double start, double end, int buckets, PlotScale scale, double tolerancePx = 0.5);

  // The next reading: x not less than the last one's, inside start..end.
  void append(QPointF p);
  [[nodiscard]] QList<QPointF> points() const;
  [[nodiscard]] bool drawnAt(double start, double end, int buckets, PlotScale scale) const;

private:
  // dropStraightRuns, one point at a time.
  struct Runs {
    QList<QPointF> out; // the first point and the ends of the runs so far
    QPointF anchorPx;
    double lo = 0, hi = 0, farthest = 0;
    QPointF last;
    qsizetype count = 0;
  };
  void feed(Runs &runs, QPointF p) const;
  [[nodiscard]] QList<QPointF> finish(Runs runs) const;
  [[nodiscard]] QPointF inPixels(QPointF p) const;
  // The current bucket's lowest and highest reading, in time order.
  [[nodiscard]] QList<QPointF> bucketPoints() const;

  double start_, end_;
  int buckets_;
  PlotScale scale_;
  double tolerancePx_;
  bool usable_;
  QList<QPointF> unbucketed_; // every reading while there are too few to bucket
  bool bucketed_ = false;
  Runs runs_;
  double bucket_ = 0;
  QPointF low_, high_;
  std::uint64_t lowAt_ = 0, highAt_ = 0, seen_ = 0;
};

} // namespace ssi
