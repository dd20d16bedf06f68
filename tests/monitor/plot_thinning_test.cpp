// The plot's lines thinned to what can be seen: the extremes of each bucket of the time axis, and
// straight runs down to their ends, every reading left out staying within half a pixel.
#include "monitor/plot_thinning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <cstdint>
#include <limits>

using namespace ssi;

namespace {

// The distance in pixels from p to the line drawn through `line`.
double pixelsFromLine(const QPointF &p, const QList<QPointF> &line, PlotScale scale) {
  const auto px = [scale](const QPointF &q) {
    return QPointF(q.x() * scale.xPerUnit, q.y() * scale.yPerUnit);
  };
  const QPointF at = px(p);
  double best = std::numeric_limits<double>::infinity();
  for (qsizetype i = 1; i < line.size(); ++i) {
    const QPointF a = px(line[i - 1]);
    const QPointF d = px(line[i]) - a;
    const double length2 = QPointF::dotProduct(d, d);
    const double t =
        length2 == 0 ? 0 : std::clamp(QPointF::dotProduct(at - a, d) / length2, 0.0, 1.0);
    const QPointF off = at - (a + t * d);
    best = std::min(best, std::hypot(off.x(), off.y()));
  }
  return best;
}

QList<QPointF> ramp(int n, double slope, double offset = 0) {
  QList<QPointF> points;
  for (int i = 0; i < n; ++i) {
    points.append({i * 0.01, offset + slope * i});
  }
  return points;
}

const PlotScale kUnit{100, 1}; // 0.01 s a pixel, 1 count a pixel

struct StraightCase {
  const char *name;
  QList<QPointF> points;
  QList<QPointF> kept;
};

TEST(DropStraightRuns, KeepsOnlyWhatBendsTheLine) {
  QList<QPointF> level = ramp(50, 0, 100);
  level[20].ry() += 0.4; // within half a pixel
  QList<QPointF> bump = ramp(50, 0, 100);
  bump[20].ry() += 0.6;
  QList<QPointF> saw = ramp(30, 10);
  QList<QPointF> secondTooth = ramp(30, 10);
  for (QPointF &p : secondTooth) {
    p.rx() += 0.3;
  }
  saw.append(secondTooth);
  const StraightCase cases[] = {
      {"a steady ramp is its two ends", ramp(100, 3.5), {{0, 0}, {0.99, 346.5}}},
      {"a level line with a bump under half a pixel", level, {{0, 100}, {0.49, 100}}},
      // From the bump the line to the end would pass 0.58 px above the next reading: the line
      // goes back to the level first, at the farthest reading it can reach in one straight run.
      {"a bump over half a pixel stays",
       bump,
       {{0, 100}, {0.19, 100}, {0.2, 100.6}, {0.26, 100}, {0.49, 100}}},
      {"each tooth of a saw is its ends", saw, {{0, 0}, {0.29, 290}, {0.3, 0}, {0.59, 290}}},
      // The third point lies on the way to the second but falls short of it: the second stays.
      {"a point beyond the end of the line stays",
       {{0, 0}, {0.01, 300}, {0.012, 280}},
       {{0, 0}, {0.01, 300}, {0.012, 280}}},
      {"two points", {{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}},
  };
  for (const StraightCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dropStraightRuns(c.points, kUnit), c.kept);
  }
}

// A wandering line, as jittered readings give: what is left out stays within the tolerance, what
// is kept are readings in their order, the ends among them.
TEST(DropStraightRuns, EveryPointLeftOutStaysWithinHalfAPixel) {
  QList<QPointF> walk;
  std::uint32_t seed = 12345;
  double y = 0;
  for (int i = 0; i < 2000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    y += (static_cast<double>(seed >> 8) / (1u << 24) - 0.45) * 2; // drifts upward
    walk.append({i * 0.005, y});
  }
  for (const PlotScale scale : {PlotScale{100, 1}, PlotScale{70, 0.2}, PlotScale{700, 25}}) {
    SCOPED_TRACE(scale.yPerUnit);
    const QList<QPointF> kept = dropStraightRuns(walk, scale);
    ASSERT_GE(kept.size(), 2);
    EXPECT_LT(kept.size(), walk.size());
    EXPECT_EQ(kept.first(), walk.first());
    EXPECT_EQ(kept.last(), walk.last());
    qsizetype from = 0;
    for (const QPointF &k : kept) { // a subsequence of the readings
      while (from < walk.size() && walk[from] != k) {
        ++from;
      }
      ASSERT_LT(from, walk.size());
    }
    for (const QPointF &p : walk) {
      ASSERT_LE(pixelsFromLine(p, kept, scale), 0.5 + 1e-9) << p.x();
    }
  }
}

TEST(DropStraightRuns, AScaleThatCannotBeDrawnLeavesThePoints) {
  const QList<QPointF> points = ramp(10, 1);
  const double inf = std::numeric_limits<double>::infinity();
  for (const PlotScale scale : {PlotScale{100, inf}, PlotScale{0, 1}, PlotScale{100, -1}}) {
    EXPECT_EQ(dropStraightRuns(points, scale), points);
  }
}

TEST(KeepExtremesPerBucket, LowestAndHighestOfEachBucketInTimeOrder) {
  // Two buckets of 1 s; the highest comes first in the second.
  const QList<QPointF> points{{0.1, 5}, {0.2, 1}, {0.5, 9}, {0.9, 4}, {1.1, 8},
                              {1.3, 2}, {1.5, 6}, {1.7, 3}, {1.9, 7}};
  EXPECT_EQ(keepExtremesPerBucket(points, 0, 2, 2),
            (QList<QPointF>{{0.2, 1}, {0.5, 9}, {1.1, 8}, {1.3, 2}}));
  // Few enough points are left as they are.
  EXPECT_EQ(keepExtremesPerBucket(points, 0, 2, 5), points);
}

} // namespace

// The line kept as readings come gives, after every reading, the points the two steps give over
// all readings so far: before there are enough to bucket, across the change, and after it; with
// equal heights and equal times among them, and with a scale that cannot be drawn.
TEST(ThinnedLine, GivesWhatThinningAllTheReadingsGives) {
  struct Case {
    const char *name;
    int buckets;
    PlotScale scale;
  };
  const Case cases[] = {
      {"few buckets", 40, {60, 0.02}},
      {"many buckets", 400, {60, 0.02}},
      {"steep scale", 40, {5, 3}},
      {"scale that cannot be drawn", 40, {60, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> step(-3, 3);
    std::uniform_int_distribution<int> gap(0, 4);
    const double start = 10;
    const double end = 20;
    ThinnedLine line(start, end, c.buckets, c.scale);
    QList<QPointF> all;
    double x = start;
    double y = 0;
    for (int i = 0; i < 1500 && x <= end; ++i) {
      x += gap(random) * 0.0025; // some readings at the same time
      y += step(random) * (i % 300 < 150 ? 1 : 40); // quiet, then steep
      all.append({x, y});
      line.append({x, y});
      ASSERT_EQ(line.points(),
                dropStraightRuns(keepExtremesPerBucket(all, start, end, c.buckets), c.scale))
          << "after reading " << i;
    }
    EXPECT_GT(all.size(), 2 * c.buckets) << "enough readings to bucket";
  }
}
