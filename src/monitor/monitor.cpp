/*
 * Turns the link's observer calls into log rows and plot points, and opens the log and plot
 * windows from a View menu. Each frame passes through noteScale() and logRow(); a received
 * position then goes on to the plot with the scale known by then. Times count from openedUs_,
 * which linkOpened() sets anew. The windows are made on first use as children of the main window,
 * and the QPointers to them turn null if it deletes them first.
 */
#include "monitor/monitor.h"

#include "monitor/log_window.h"
#include "monitor/plot_window.h"
#include "protocol/answer_layouts.h"
#include "protocol/frame.h"
#include "protocol/request_layouts.h"

#include <QAction>
#include <QEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include <chrono>

namespace ssi {
namespace {

std::int64_t steadyMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

Monitor::Monitor(WindowHost &host, TimerFactory &timers, Attach attach, Clock clock)
    : host_(host), window_(host.mainWindow()), timers_(timers), attach_(std::move(attach)),
      clock_(clock ? std::move(clock) : Clock(steadyMicroseconds)), openedUs_(clock_()) {
  addViewMenu();
  window_.installEventFilter(this);
  // Attached last, since observer calls may come from here on and need the members set up.
  attach_(this);
}

Monitor::~Monitor() {
  // Detached first, so that no frame arrives while the windows are being taken down.
  attach_(nullptr);
  window_.removeEventFilter(this);
  // The log window holds a reference to logModel_, so it must go before the members do; its parent
  // would delete it too late.
  delete log_.data();
  delete plot_.data();
}

void Monitor::addViewMenu() {
  viewMenu_ = new QMenu(QStringLiteral("View"), window_.menuBar());
  viewMenu_->setObjectName(QStringLiteral("ViewMenu"));
  QAction *log = viewMenu_->addAction(QStringLiteral("Communication Log"));
  log->setObjectName(QStringLiteral("CommunicationLog"));
  QAction *plot = viewMenu_->addAction(QStringLiteral("Position Plot"));
  plot->setObjectName(QStringLiteral("PositionPlot"));
  connect(log, &QAction::triggered, this, &Monitor::showLog);
  connect(plot, &QAction::triggered, this, &Monitor::showPlot);

  host_.insertMenu(WindowHost::MenuPlace::AfterFile, viewMenu_);
}

void Monitor::showLog() {
  if (log_.isNull()) {
    log_ =
        new LogWindow(logModel_, timers_, clock_, host_.fileDialogs(), host_.dialogs(), &window_);
  }
  log_->show();
  // Rows logged while the window was hidden went into the model without passing through it, so the
  // view is brought up to date here.
  log_->catchUp();
  log_->raise();
  log_->activateWindow();
}

void Monitor::showPlot() {
  if (plot_.isNull()) {
    plot_ = new PlotWindow(timers_, clock_, host_.fileDialogs(), host_.dialogs(), &window_);
  }
  plot_->show();
  plot_->raise();
  plot_->activateWindow();
}

LogWindow *Monitor::logWindow() const { return log_; }

PlotWindow *Monitor::plotWindow() const { return plot_; }

// A pause also holds while the window is closed: a visible window checks it in record(), a hidden
// one is asked below.
void Monitor::logRow(const LogRow &row) {
  if (!log_.isNull() && log_->isVisible()) {
    log_->record(row); // at the pace of the screen
    return;
  }
  // Nobody looks: straight into the model, which keeps only its last rows.
  if (log_.isNull() || !log_->paused()) {
    logModel_.append(row);
    // No pace is told of this row, so it is flushed at once.
    logModel_.flush();
  }
}

// A closed plot window still exists but gets no readings, which leaves the time it was hidden out
// of the plot.
bool Monitor::plotting() const { return !plot_.isNull() && plot_->isVisible(); }

PositionScale Monitor::scale() const {
  // Until the encoder has told its scale, the window's own starting figures stand.
  const std::uint32_t full = fullScale_ != 0 ? fullScale_ : 16777216;
  if (deviceType_ == DeviceSingleturn) {
    return {full, full};
  }
  const std::uint32_t turns = turns_ != 0 ? turns_ : 4096;
  // The second figure is the share of one turn: the starting figures give 16777216 / 4096 = 4096.
  // A singleturn encoder has its full scale in one turn, so turns_ is not asked there.
  return {full, full / turns};
}

void Monitor::linkOpened() {
  openedUs_ = clock_();
  if (plotting()) {
    plot_->restart();
  }
}

// A value being set counts only once the encoder acknowledges it. A request for 1024 turns puts
// 1024 into sentTurns_, and the matching answer copies it to turns_; a failed answer leaves turns_
// as it was. Values read from the encoder are taken directly. The length check comes before f[1]
// is read.
void Monitor::noteScale(const std::uint8_t *f, std::size_t length, bool sent) {
  if (length < 5) {
    return;
  }
  const std::uint8_t id = f[1];
  if (sent) {
    const auto request = decodeRequest(f, length);
    if (!request || request->letter != SetAttr) {
      return;
    }
    if (id == ParamFullScale) {
      sentFullScale_ = static_cast<std::uint32_t>(request->value);
    } else if (id == ParamNumOfTurns) {
      // Turns travel signed; none below 1 makes a scale.
      sentTurns_ = request->value > 0 ? static_cast<std::uint32_t>(request->value) : 0;
    }
    return;
  }
  const auto answer = decodeAnswer(f, length);
  if (!answer || answer->failed()) {
    return;
  }
  if (answer->letter == SetAttrResp) {
    // A 0 means that no usable value was sent, so the acknowledgement leaves the known scale
    // alone.
    if (id == ParamFullScale && sentFullScale_ != 0) {
      fullScale_ = sentFullScale_;
    } else if (id == ParamNumOfTurns && sentTurns_ != 0) {
      turns_ = sentTurns_;
    }
  } else if (answer->letter == GetAttrResp) {
    if (id == ParamDeviceType) {
      deviceType_ = static_cast<std::int32_t>(answer->value);
    } else if (id == ParamFullScale) {
      fullScale_ = static_cast<std::uint32_t>(answer->value);
    } else if (id == ParamNumOfTurns) {
      turns_ = static_cast<std::uint32_t>(answer->value);
    }
  }
}

void Monitor::frameSent(const std::uint8_t *frame, std::size_t length, bool cyclic) {
  noteScale(frame, length, true);
  logRow(LogRow::frame(sinceOpenUs(), true, frame, length, cyclic));
}

void Monitor::frameReceived(const std::uint8_t *frame, std::size_t length, bool cyclic) {
  noteScale(frame, length, false);
  logRow(LogRow::frame(sinceOpenUs(), false, frame, length, cyclic));
  // The encoder's 32-bit position; a peer's 16-bit answer is not plotted. Each reading is timed
  // when its answer arrives, as the window shows it; the plot's speed fit evens out the jitter
  // of that time.
  if (!plotting()) {
    return;
  }
  const auto answer = decodeAnswer(frame, length);
  if (answer && answer->letter == GetAttrResp && answer->id == ParamPosition &&
      answer->layout->value.width == 4) {
    // The plot takes milliseconds: 2,500,000 µs becomes 2500.0. The clock is read again here, so
    // this time can be a little later than that of the log row.
    plot_->record(static_cast<double>(sinceOpenUs()) / 1000.0,
                  static_cast<std::uint32_t>(answer->value), scale());
  }
}

// These bytes form no frame, so they are logged but not searched for a scale.
void Monitor::bytesDropped(DropReason reason, const std::uint8_t *bytes, std::size_t length) {
  logRow(LogRow::dropped(sinceOpenUs(), reason, bytes, length));
}

bool Monitor::eventFilter(QObject *watched, QEvent *event) {
  // The main window accepts every close: its monitor windows go with it.
  if (watched == &window_ && event->type() == QEvent::Close) {
    if (!log_.isNull()) {
      // Closed rather than just hidden, so that its closeEvent() saves the geometry.
      log_->close();
    }
    if (!plot_.isNull()) {
      plot_->close();
    }
  }
  // The event is only watched, not consumed, and the main window still gets its close.
  return QObject::eventFilter(watched, event);
}

} // namespace ssi
