// Fewer points for a line that looks the same: every point costs the chart a stroke when it lays
// the line out and another when it paints it, so the plot hands it only what can be seen.
#pragma once

#include <QList>
#include <QPointF>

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

} // namespace ssi
