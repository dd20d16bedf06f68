// The Position Plot window: every position reading over time and the shaft speed fitted through
// them, over a sliding window of the last seconds.
#pragma once

#include "monitor/plot_thinning.h"
#include "monitor/shaft_speed.h"
#include "monitor/update_pace.h"
#include "platform/timer.h"
#include "platform/widgets/dialogs.h"
#include "platform/widgets/file_dialogs.h"

#include <QList>
#include <QPointF>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

class QChart;
class QLineSeries;
class QPushButton;
class QSpinBox;
class QValueAxis;

namespace ssi {

class PlotView;

struct PlotPoint {
  double timeMs = 0;
  std::uint32_t position = 0;
  std::optional<double> rpm;
};

class PlotWindow final : public QWidget {
  Q_OBJECT
public:
  static constexpr int kDefaultSpanSeconds = 10;

  // Save dialogs and their failure boxes go through the main window's seams.
  PlotWindow(TimerFactory &timers, UpdatePace::Clock clock, FileDialogs &files, Dialogs &dialogs,
             QWidget *parent);
  ~PlotWindow() override;
  PlotWindow(const PlotWindow &) = delete;
  PlotWindow &operator=(const PlotWindow &) = delete;

  // A reading at a time since the link was opened. Taken unless paused; the chart shows it at
  // once, or with the readings after it within a few frames of the screen.
  void record(double timeMs, std::uint32_t position, PositionScale scale);
  // A new connection: times start again from 0.
  void restart();
  [[nodiscard]] bool paused() const;

  // What the chart shows (time in s; position in counts; speed in turns/min): readings of the
  // time range, the lowest and highest of each few pixels where there are more, less those that
  // lie within half a pixel of the line without them. Zoomed, every reading of the range.
  [[nodiscard]] QList<QPointF> shownPositions() const;
  [[nodiscard]] QList<QPointF> shownSpeeds() const;
  // The time axis's range in s.
  [[nodiscard]] std::pair<double, double> shownTimeRange() const;
  [[nodiscard]] bool exportCsv(const QString &path) const;
  [[nodiscard]] bool saveImage(const QString &path);

  [[nodiscard]] Timer &redrawTimer() { return pace_->timer(); }
  [[nodiscard]] QChart *chart() const { return chart_; }

protected:
  void closeEvent(QCloseEvent *event) override;
  bool event(QEvent *event) override;

private:
  void redraw();
  void setTimeTicks();
  [[nodiscard]] std::pair<double, double> timeRangeMs() const;
  void scheduleRedraw();
  void saveImageAs();
  void exportCsvAs();
  void fitLinesToScreen();
  // Calls take for each reading from sequence number next on.
  template <typename Take> void takeSince(std::uint64_t next, Take take) const;

  FileDialogs &files_;
  Dialogs &dialogs_;
  std::unique_ptr<UpdatePace> pace_;
  std::deque<PlotPoint> points_;
  std::uint64_t appended_ = 0; // readings ever kept: the sequence number of the next one
  // What the redraws know of the readings of the time range from startMs on.
  struct Extents {
    double startMs = 0;
    std::uint64_t next = 0; // the first reading not taken in yet
    bool anyPosition = false, anySpeed = false;
    bool rising = true, falling = true; // the positions run one way
    double posLo = 0, posHi = 0, rpmLo = 0, rpmHi = 0;
    double firstMs = 0, lastMs = 0, lastPos = 0;
    void take(const PlotPoint &p);
  };
  std::optional<Extents> extents_;
  struct Lines {
    ThinnedLine positions, speeds;
    std::uint64_t next = 0;
  };
  std::optional<Lines> lines_; // unzoomed, at the range and scale they were thinned for
  SpeedFit speedFit_;
  QChart *chart_{};
  PlotView *chartView_{};
  QLineSeries *positions_{}, *speeds_{};
  QValueAxis *timeAxis_{}, *positionAxis_{}, *speedAxis_{};
  QPushButton *pause_{};
  QSpinBox *span_{};
  std::optional<bool> hairlines_; // the axes' pens are of width 0
};

} // namespace ssi
