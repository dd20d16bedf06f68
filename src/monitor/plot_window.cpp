#include "monitor/plot_window.h"

#include "monitor/plot_thinning.h"
#include "monitor/plot_view.h"
#include "monitor/save_as.h"
#include "monitor/screen_pace.h"
#include "monitor/window_settings.h"

#include <QChart>
#include <QChartView>
#include <QCloseEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineSeries>
#include <QPen>
#include <QPushButton>
#include <QSpinBox>
#include <QTextStream>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <cmath>

namespace ssi {
namespace {

const char *const kSettingsKey = "monitor/positionPlot/geometry";
constexpr int kFramesARedraw = 4;

// The least step of 1, 2 or 5 times a power of ten at which `ticks` ticks from a whole multiple
// of the step at or below lo reach hi: the axis's range, in one change.
std::pair<double, double> roundTicks(double lo, double hi, int ticks) {
  const int gaps = std::max(ticks - 1, 1);
  double magnitude = std::pow(10.0, std::floor(std::log10((hi - lo) / gaps)));
  for (;;) {
    for (const double m : {1.0, 2.0, 5.0}) {
      const double step = m * magnitude;
      const double from = std::floor(lo / step) * step;
      if (from + gaps * step >= hi) {
        return {from, from + gaps * step};
      }
    }
    magnitude *= 10;
  }
}

// Every change of an axis's range makes the chart lay out its labels and the whole chart again,
// and draw the picture under the lines again, which costs more than the points themselves. An
// axis stays as it is while the curve fits inside it and the extent it is expected to reach fills
// at least a quarter of it: its span, or for a curve that runs one way (a shaft turning one way)
// `reach` times its span, reach being how many times the curve's time the time axis holds.
// Otherwise the axis is set, once, on round ticks with room for that extent on the side the curve
// left it by, a quarter of the curve's span on the other, and less room if round ticks would
// leave the curve under a quarter of it (which would set the axis again at the next redraw).
void fitAxis(QValueAxis &axis, double lo, double hi, double least, double reach = 1) {
  if (hi - lo < least) {
    const double mid = (lo + hi) / 2;
    lo = mid - least / 2;
    hi = mid + least / 2;
    reach = 1;
  }
  const double min = axis.min();
  const double max = axis.max();
  const double span = hi - lo;
  const double expected = span * std::max(reach, 1.0);
  if (lo >= min && hi <= max && expected * 4 >= max - min) {
    return;
  }
  const bool leftBelow = lo < min && hi <= max;
  const bool leftAbove = hi > max && lo >= min;
  for (const double room : {std::max(span, expected - span), span, span * 0.25}) {
    const auto [from, to] = roundTicks(lo - (leftBelow ? room : span * 0.25),
                                       hi + (leftAbove ? room : span * 0.25), axis.tickCount());
    if (expected * 4 >= to - from || room <= span * 0.25) {
      axis.setRange(from, to);
      return;
    }
  }
}

// A step of 1, 2 or 5 times a power of ten that cuts the span into three to six.
double niceStep(double span) {
  const double magnitude = std::pow(10.0, std::floor(std::log10(span / 5)));
  for (const double m : {1.0, 2.0, 5.0}) {
    if (span / (m * magnitude) <= 6) {
      return m * magnitude;
    }
  }
  return 10 * magnitude;
}

} // namespace

PlotWindow::PlotWindow(TimerFactory &timers, UpdatePace::Clock clock, FileDialogs &files,
                       Dialogs &dialogs, QWidget *parent)
    : QWidget(parent, Qt::Window), files_(files), dialogs_(dialogs) {
  setObjectName(QStringLiteral("PositionPlotWindow"));
  setWindowTitle(QStringLiteral("Position Plot"));

  chart_ = new QChart;
  chart_->legend()->setAlignment(Qt::AlignBottom);
  // A square card in one plain colour: the raster engine fills it straight into the image. The
  // theme's rounded card is a white-to-white gradient that the engine fills span by span, handing
  // the spans to a pool of threads and waiting for them: two thread switches and about a dozen
  // futex calls on every redraw.
  chart_->setBackgroundRoundness(0);
  chart_->setBackgroundBrush(Qt::white);
  positions_ = new QLineSeries(chart_);
  positions_->setName(QStringLiteral("Position (counts)"));
  speeds_ = new QLineSeries(chart_);
  speeds_->setName(
      QStringLiteral("Speed (turns/min, fitted over the last %1 s)").arg(kSpeedWindowMs / 1000.0));
  chart_->addSeries(positions_);
  chart_->addSeries(speeds_);
  // One pixel wide: the raster engine draws such lines directly; wider ones go through its
  // stroker, which took most of the painting time.
  for (QLineSeries *series : {positions_, speeds_}) {
    QPen pen = series->pen();
    pen.setWidth(1);
    series->setPen(pen);
  }
  timeAxis_ = new QValueAxis(chart_);
  timeAxis_->setTitleText(QStringLiteral("Time since connect (s)"));
  // The time axis slides in steps: ticks stay on whole multiples of a round step as it does.
  timeAxis_->setTickType(QValueAxis::TicksDynamic);
  timeAxis_->setTickAnchor(0);
  positionAxis_ = new QValueAxis(chart_);
  positionAxis_->setTitleText(QStringLiteral("Position (counts)"));
  positionAxis_->setLabelFormat(QStringLiteral("%.0f"));
  speedAxis_ = new QValueAxis(chart_);
  speedAxis_->setTitleText(QStringLiteral("Speed (turns/min)"));
  speedAxis_->setLabelFormat(QStringLiteral("%.1f"));
  chart_->addAxis(timeAxis_, Qt::AlignBottom);
  chart_->addAxis(positionAxis_, Qt::AlignLeft);
  chart_->addAxis(speedAxis_, Qt::AlignRight);
  fitLinesToScreen();
  positions_->attachAxis(timeAxis_);
  positions_->attachAxis(positionAxis_);
  speeds_->attachAxis(timeAxis_);
  speeds_->attachAxis(speedAxis_);
  timeAxis_->setRange(0, kDefaultSpanSeconds);
  setTimeTicks();
  positionAxis_->setRange(0, 1);
  speedAxis_->setRange(-1, 1);

  chartView_ = new PlotView(chart_, this); // the view owns the chart
  chartView_->setObjectName(QStringLiteral("PlotView"));
  chartView_->setRubberBand(QChartView::RectangleRubberBand);
  chartView_->setRenderHint(QPainter::Antialiasing, false);

  auto *bar = new QHBoxLayout;
  pause_ = new QPushButton(QStringLiteral("Pause"), this);
  pause_->setObjectName(QStringLiteral("Pause"));
  pause_->setCheckable(true);
  auto *resetZoom = new QPushButton(QStringLiteral("Reset Zoom"), this);
  resetZoom->setObjectName(QStringLiteral("ResetZoom"));
  auto *spanLabel = new QLabel(QStringLiteral("Last"), this);
  span_ = new QSpinBox(this);
  span_->setObjectName(QStringLiteral("Span"));
  span_->setRange(1, 600);
  span_->setValue(kDefaultSpanSeconds);
  span_->setSuffix(QStringLiteral(" s"));
  auto *saveImage = new QPushButton(QStringLiteral("Save Image…"), this);
  saveImage->setObjectName(QStringLiteral("SaveImage"));
  auto *exportCsv = new QPushButton(QStringLiteral("Export CSV…"), this);
  exportCsv->setObjectName(QStringLiteral("ExportCsv"));
  bar->addWidget(pause_);
  bar->addWidget(resetZoom);
  bar->addSpacing(12);
  bar->addWidget(spanLabel);
  bar->addWidget(span_);
  bar->addStretch();
  bar->addWidget(saveImage);
  bar->addWidget(exportCsv);
  auto *hint = new QLabel(QStringLiteral("Drag a box on the chart to zoom in."), this);

  auto *layout = new QVBoxLayout(this);
  layout->addLayout(bar);
  layout->addWidget(chartView_);
  layout->addWidget(hint);

  pace_ = std::make_unique<UpdatePace>(timers, screenFramePeriodMs(this, kFramesARedraw),
                                       std::move(clock), [this] { redraw(); });
  connect(pause_, &QPushButton::toggled, this, [this] { scheduleRedraw(); });
  connect(resetZoom, &QPushButton::clicked, this, [this] {
    chart_->zoomReset();
    pace_->updateNow();
  });
  connect(span_, &QSpinBox::valueChanged, this, [this] { scheduleRedraw(); });
  // The lines are thinned for the scale they were drawn at; a zoom shows every reading.
  connect(timeAxis_, &QValueAxis::rangeChanged, this, [this] {
    if (chart_->isZoomed()) {
      scheduleRedraw();
    }
  });
  connect(saveImage, &QPushButton::clicked, this, [this] { saveImageAs(); });
  connect(exportCsv, &QPushButton::clicked, this, [this] { exportCsvAs(); });

  resize(760, 460);
  restoreWindowGeometry(*this, kSettingsKey);
}

PlotWindow::~PlotWindow() = default;

bool PlotWindow::paused() const { return pause_->isChecked(); }

void PlotWindow::setTimeTicks() {
  const double step = niceStep(timeAxis_->max() - timeAxis_->min());
  if (step != timeAxis_->tickInterval()) {
    timeAxis_->setTickInterval(step);
    timeAxis_->setLabelFormat(step >= 1 ? QStringLiteral("%.0f") : QStringLiteral("%.1f"));
  }
}

void PlotWindow::restart() {
  points_.clear();
  extents_.reset();
  lines_.reset();
  speedFit_.reset();
  scheduleRedraw();
}

void PlotWindow::record(double timeMs, std::uint32_t position, PositionScale scale) {
  // Fitted while paused too, so that the speed is right at once after Resume.
  const std::optional<double> rpm = speedFit_.add({timeMs, position}, scale);
  if (paused()) {
    return;
  }
  points_.push_back({timeMs, position, rpm});
  ++appended_;
  // Keep the longest span the window can be set to; the chart shows the span chosen.
  const double keepFrom = timeMs - span_->maximum() * 1000.0;
  while (!points_.empty() && points_.front().timeMs < keepFrom) {
    points_.pop_front();
  }
  scheduleRedraw();
}

void PlotWindow::scheduleRedraw() { pace_->changed(); }

std::pair<double, double> PlotWindow::timeRangeMs() const {
  // The time axis moves in steps of a tenth of the span (at least 1 s), not with every reading,
  // for the reason fitAxis gives.
  const double spanMs = span_->value() * 1000.0;
  const double stepMs = std::max(1000.0, spanMs / 10);
  const double lastMs = points_.empty() ? 0 : points_.back().timeMs;
  const double endMs = std::max(spanMs, std::floor(lastMs / stepMs) * stepMs + stepMs);
  return {endMs - spanMs, endMs};
}

void PlotWindow::Extents::take(const PlotPoint &p) {
  if (p.timeMs < startMs) {
    return;
  }
  const double pos = p.position;
  if (anyPosition) {
    rising = rising && pos >= lastPos;
    falling = falling && pos <= lastPos;
  } else {
    firstMs = p.timeMs;
  }
  lastMs = p.timeMs;
  lastPos = pos;
  posLo = anyPosition ? std::min(posLo, pos) : pos;
  posHi = anyPosition ? std::max(posHi, pos) : pos;
  anyPosition = true;
  if (p.rpm) {
    rpmLo = anySpeed ? std::min(rpmLo, *p.rpm) : *p.rpm;
    rpmHi = anySpeed ? std::max(rpmHi, *p.rpm) : *p.rpm;
    anySpeed = true;
  }
}

template <typename Take> void PlotWindow::takeSince(std::uint64_t next, Take take) const {
  const std::uint64_t front = appended_ - points_.size();
  for (std::uint64_t seq = std::max(next, front); seq < appended_; ++seq) {
    take(points_[static_cast<std::size_t>(seq - front)]);
  }
}

void PlotWindow::redraw() {
  const std::pair<double, double> range = timeRangeMs();
  const double startMs = range.first;
  const double endMs = range.second;
  // The extents of the range, and further down its thinned lines, take in only the readings that
  // came since the last redraw; a range that has moved on starts them again.
  if (!extents_ || extents_->startMs != startMs) {
    extents_ = Extents{};
    extents_->startMs = startMs;
  }
  takeSince(extents_->next, [this](const PlotPoint &p) { extents_->take(p); });
  extents_->next = appended_;
  const Extents &e = *extents_;
  // Axes first: the points are then laid out once, against the axes they are shown on.
  const bool zoomed = chart_->isZoomed(); // the user's zoom stands until Reset Zoom
  if (!zoomed) {
    if (timeAxis_->min() != startMs / 1000.0 || timeAxis_->max() != endMs / 1000.0) {
      timeAxis_->setRange(startMs / 1000.0, endMs / 1000.0);
      setTimeTicks();
    }
    if (e.anyPosition) {
      // At most 50 times: two readings a few ms apart say little about the next seconds.
      const double reach = (e.rising || e.falling) && e.lastMs > e.firstMs
                               ? std::min((endMs - startMs) / (e.lastMs - e.firstMs), 50.0)
                               : 1.0;
      fitAxis(*positionAxis_, e.posLo, e.posHi, 10, reach);
    }
    if (e.anySpeed) {
      fitAxis(*speedAxis_, std::min(e.rpmLo, 0.0), std::max(e.rpmHi, 0.0), 1);
    }
  }
  QList<QPointF> positions;
  QList<QPointF> speeds;
  if (zoomed) {
    lines_.reset();
    takeSince(0, [&](const PlotPoint &p) {
      if (p.timeMs >= startMs) {
        positions.append({p.timeMs / 1000.0, static_cast<double>(p.position)});
        if (p.rpm) {
          speeds.append({p.timeMs / 1000.0, *p.rpm});
        }
      }
    });
  } else {
    const QRectF area = chart_->plotArea();
    const int buckets = std::max(50, static_cast<int>(area.width()) / 4);
    const double startS = startMs / 1000.0;
    const double endS = endMs / 1000.0;
    const double xPerSecond = area.width() / (endS - startS);
    const auto perUnit = [&area](const QValueAxis &axis) {
      return area.height() / (axis.max() - axis.min());
    };
    const PlotScale positionScale{xPerSecond, perUnit(*positionAxis_)};
    const PlotScale speedScale{xPerSecond, perUnit(*speedAxis_)};
    if (!lines_ || !lines_->positions.drawnAt(startS, endS, buckets, positionScale) ||
        !lines_->speeds.drawnAt(startS, endS, buckets, speedScale)) {
      lines_.emplace(Lines{ThinnedLine(startS, endS, buckets, positionScale),
                           ThinnedLine(startS, endS, buckets, speedScale), 0});
    }
    takeSince(lines_->next, [&](const PlotPoint &p) {
      if (p.timeMs >= startMs) {
        lines_->positions.append({p.timeMs / 1000.0, static_cast<double>(p.position)});
        if (p.rpm) {
          lines_->speeds.append({p.timeMs / 1000.0, *p.rpm});
        }
      }
    });
    lines_->next = appended_;
    positions = lines_->positions.points();
    speeds = lines_->speeds.points();
  }
  // Each replacement makes the chart lay the whole line out again and repaint the plot; a still
  // shaft leaves the thinned lines as they were at most redraws.
  if (positions != positions_->points()) {
    positions_->replace(positions);
  }
  if (speeds != speeds_->points()) {
    speeds_->replace(speeds);
  }
}

std::pair<double, double> PlotWindow::shownTimeRange() const {
  return {timeAxis_->min(), timeAxis_->max()};
}

QList<QPointF> PlotWindow::shownPositions() const { return positions_->points(); }

QList<QPointF> PlotWindow::shownSpeeds() const { return speeds_->points(); }

bool PlotWindow::exportCsv(const QString &path) const {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
    return false;
  }
  // Every reading of the time range shown, zoomed or not (the chart may draw fewer).
  const double lo = timeAxis_->min() * 1000.0;
  const double hi = timeAxis_->max() * 1000.0;
  QTextStream out(&file);
  out << "time_s,position,speed_rpm\n";
  for (const PlotPoint &p : points_) {
    if (p.timeMs < lo || p.timeMs > hi) {
      continue;
    }
    out << QString::number(p.timeMs / 1000.0, 'f', 3) << ',' << p.position << ',';
    if (p.rpm) {
      out << QString::number(*p.rpm, 'f', 2);
    }
    out << '\n';
  }
  out.flush();
  return out.status() == QTextStream::Ok && file.error() == QFileDevice::NoError;
}

bool PlotWindow::saveImage(const QString &path) {
  pace_->updateNow();
  return chartView_->grab().save(path, "PNG");
}

void PlotWindow::saveImageAs() {
  saveAs(
      files_, dialogs_, *this,
      {QStringLiteral("Save Image"), QStringLiteral("PNG images (*.png)"), QStringLiteral("png")},
      [this](const QString &path) { return saveImage(path); });
}

void PlotWindow::exportCsvAs() {
  saveAs(files_, dialogs_, *this,
         {QStringLiteral("Export CSV"), QStringLiteral("CSV files (*.csv)"), QStringLiteral("csv")},
         [this](const QString &path) { return exportCsv(path); });
}

// The chart is drawn without anti-aliasing, where on a screen of one device pixel to the pixel a
// pen of width 0 draws the same line as the theme's solid pens of width 1; but a line item of
// width 1 works out its bounding box by stroking itself, and the scene asks each grid line and
// tick for it several times a redraw. Elsewhere width 1 is more than one device pixel: the theme's
// pens stay.
void PlotWindow::fitLinesToScreen() {
  const bool hairlines = devicePixelRatioF() == 1.0;
  if (hairlines_ == hairlines) {
    return;
  }
  hairlines_ = hairlines;
  const auto fit = [hairlines](QPen pen) {
    if (pen.style() == Qt::SolidLine && !pen.isCosmetic() && pen.widthF() <= 1.0) {
      pen.setWidth(hairlines ? 0 : 1);
    }
    return pen;
  };
  for (QValueAxis *axis : {timeAxis_, positionAxis_, speedAxis_}) {
    axis->setLinePen(fit(axis->linePen()));
    axis->setGridLinePen(fit(axis->gridLinePen()));
  }
}

bool PlotWindow::event(QEvent *event) {
  if (event->type() == QEvent::Show || event->type() == QEvent::ScreenChangeInternal) {
    fitLinesToScreen();
  }
  return QWidget::event(event);
}

void PlotWindow::closeEvent(QCloseEvent *event) {
  saveWindowGeometry(*this, kSettingsKey);
  QWidget::closeEvent(event);
}

} // namespace ssi
