#include "monitor/monitor.h"

#include "monitor/log_window.h"
#include "monitor/plot_window.h"
#include "protocol/frame.h"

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

QString plainText(const QAction *action) { return action->text().remove(QLatin1Char('&')); }

} // namespace

Monitor::Monitor(QMainWindow &window, TimerFactory &timers, Attach attach, Clock clock)
    : window_(window), timers_(timers), attach_(std::move(attach)),
      clock_(clock ? std::move(clock) : Clock(steadyMicroseconds)), openedUs_(clock_()) {
  addViewMenu();
  window_.installEventFilter(this);
  attach_(this);
}

Monitor::~Monitor() {
  attach_(nullptr);
  window_.removeEventFilter(this);
  delete log_.data();
  delete plot_.data();
}

void Monitor::addViewMenu() {
  QMenuBar *bar = window_.menuBar();
  viewMenu_ = new QMenu(QStringLiteral("View"), bar);
  viewMenu_->setObjectName(QStringLiteral("ViewMenu"));
  QAction *log = viewMenu_->addAction(QStringLiteral("Communication Log"));
  log->setObjectName(QStringLiteral("CommunicationLog"));
  QAction *plot = viewMenu_->addAction(QStringLiteral("Position Plot"));
  plot->setObjectName(QStringLiteral("PositionPlot"));
  connect(log, &QAction::triggered, this, &Monitor::showLog);
  connect(plot, &QAction::triggered, this, &Monitor::showPlot);

  // Right after File when there is one, else just before Help, else last.
  const QList<QAction *> actions = bar->actions();
  QAction *before = nullptr;
  for (qsizetype i = 0; i < actions.size(); ++i) {
    if (plainText(actions[i]) == QLatin1String("File")) {
      before = i + 1 < actions.size() ? actions[i + 1] : nullptr;
      break;
    }
    if (plainText(actions[i]) == QLatin1String("Help")) {
      before = actions[i];
    }
  }
  bar->insertMenu(before, viewMenu_);
}

void Monitor::showLog() {
  if (log_.isNull()) {
    log_ = new LogWindow(timers_, &window_);
  }
  log_->show();
  log_->raise();
  log_->activateWindow();
}

void Monitor::showPlot() {
  if (plot_.isNull()) {
    plot_ = new PlotWindow(timers_, &window_);
  }
  plot_->show();
  plot_->raise();
  plot_->activateWindow();
}

LogWindow *Monitor::logWindow() const { return log_; }

PlotWindow *Monitor::plotWindow() const { return plot_; }

bool Monitor::logging() const { return !log_.isNull() && log_->isVisible(); }

bool Monitor::plotting() const { return !plot_.isNull() && plot_->isVisible(); }

PositionScale Monitor::scale() const {
  // Until the encoder has told its scale, the window's own starting figures stand.
  const std::uint32_t full = fullScale_ != 0 ? fullScale_ : 16777216;
  if (deviceType_ == DeviceSingleturn) {
    return {full, full};
  }
  const std::uint32_t turns = turns_ != 0 ? turns_ : 4096;
  return {full, full / turns};
}

void Monitor::linkOpened() {
  openedUs_ = clock_();
  if (plotting()) {
    plot_->restart();
  }
}

void Monitor::noteScale(const std::uint8_t *f, std::size_t length, bool sent) {
  if (length < 5) {
    return;
  }
  const std::uint8_t letter = f[0];
  const std::uint8_t id = f[1];
  if (sent && letter == SetAttr) {
    if (id == ParamFullScale && length >= 8) {
      sentFullScale_ = readU32(f, 2);
    } else if (id == ParamNumOfTurns && length >= 6) {
      sentTurns_ = readU16(f, 2);
    }
  } else if (!sent && letter == SetAttrResp && f[2] == 0) {
    if (id == ParamFullScale && sentFullScale_ != 0) {
      fullScale_ = sentFullScale_;
    } else if (id == ParamNumOfTurns && sentTurns_ != 0) {
      turns_ = sentTurns_;
    }
  } else if (!sent && letter == GetAttrResp) {
    if (id == ParamDeviceType && length >= 6 && f[3] == 0) {
      deviceType_ = readS8(f, 2);
    } else if (id == ParamFullScale && length >= 9 && f[6] == 0) {
      fullScale_ = readU32(f, 2);
    } else if (id == ParamNumOfTurns && length >= 7 && f[4] == 0) {
      turns_ = readU16(f, 2);
    }
  }
}

void Monitor::frameSent(const std::uint8_t *frame, std::size_t length, bool cyclic) {
  noteScale(frame, length, true);
  if (logging()) {
    log_->record(LogRow::frame(sinceOpenUs(), true, frame, length, cyclic));
  }
}

void Monitor::frameReceived(const std::uint8_t *frame, std::size_t length, bool cyclic) {
  noteScale(frame, length, false);
  if (logging()) {
    log_->record(LogRow::frame(sinceOpenUs(), false, frame, length, cyclic));
  }
  // The window reads a position from bytes 2 to 5 of every answer for it. Each reading is timed
  // when its answer arrives, as the window shows it; the plot's speed fit evens out the jitter
  // of that time.
  if (length >= 8 && frame[0] == GetAttrResp && frame[1] == ParamPosition && plotting()) {
    plot_->record(static_cast<double>(sinceOpenUs()) / 1000.0, readU32(frame, 2), scale());
  }
}

void Monitor::bytesDropped(DropReason reason, const std::uint8_t *bytes, std::size_t length) {
  if (logging()) {
    log_->record(LogRow::dropped(sinceOpenUs(), reason, bytes, length));
  }
}

bool Monitor::eventFilter(QObject *watched, QEvent *event) {
  // The main window accepts every close: its monitor windows go with it.
  if (watched == &window_ && event->type() == QEvent::Close) {
    if (!log_.isNull()) {
      log_->close();
    }
    if (!plot_.isNull()) {
      plot_->close();
    }
  }
  return QObject::eventFilter(watched, event);
}

} // namespace ssi
