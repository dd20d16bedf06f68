/*
 * Puts the rows of a log model it does not own into a tree view, under a bar of buttons and filter
 * boxes. A recorded row goes into the model first and comes into view when the pace, or catchUp(),
 * runs flushRows(). Flushing, clearing and filtering can all move the scroll bar, so they run with
 * adjusting_ set and end in keepFollowing(). followScroll() can then take the remaining movements
 * as the user's and decide from them whether the view follows the newest row.
 */
#include "monitor/log_window.h"

#include "monitor/save_as.h"
#include "monitor/screen_pace.h"
#include "monitor/window_settings.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QTextStream>
#include <QTreeView>
#include <QVBoxLayout>

namespace ssi {
namespace {

struct KindBox {
  LogKind kind;
  const char *name;
  const char *text;
};

// The order here is the order of the boxes in the bar. Both strings are read as Latin-1, and name
// becomes the object name of the box.
constexpr KindBox kKindBoxes[] = {
    {LogKind::Position, "ShowPosition", "Position"},
    {LogKind::CyclicPosition, "ShowCyclicPosition", "Cyclic position"},
    {LogKind::Get, "ShowGet", "Get"},
    {LogKind::Set, "ShowSet", "Set"},
    {LogKind::Align, "ShowAlign", "Align"},
    {LogKind::Dropped, "ShowDropped", "Dropped"},
};

const char *const kSettingsKey = "monitor/communicationLog/geometry";

} // namespace

LogWindow::LogWindow(LogModel &model, TimerFactory &timers, UpdatePace::Clock clock,
                     FileDialogs &files, Dialogs &dialogs, QWidget *parent)
    : QWidget(parent, Qt::Window), model_(model), files_(files), dialogs_(dialogs) {
  setObjectName(QStringLiteral("CommunicationLogWindow"));
  setWindowTitle(QStringLiteral("Communication Log"));

  auto *bar = new QHBoxLayout;
  pause_ = new QPushButton(QStringLiteral("Pause"), this);
  pause_->setObjectName(QStringLiteral("Pause"));
  pause_->setCheckable(true);
  auto *clear = new QPushButton(QStringLiteral("Clear"), this);
  clear->setObjectName(QStringLiteral("Clear"));
  auto *save = new QPushButton(QStringLiteral("Save As…"), this);
  save->setObjectName(QStringLiteral("SaveAs"));
  bar->addWidget(pause_);
  bar->addWidget(clear);
  bar->addWidget(save);
  bar->addSpacing(12);
  for (const KindBox &k : kKindBoxes) {
    auto *box = new QCheckBox(QString::fromLatin1(k.text), this);
    box->setObjectName(QString::fromLatin1(k.name));
    // Set before the connect, so that taking over the model's filter does not call setShown() back
    // on it.
    box->setChecked(model_.isShown(k.kind));
    connect(box, &QCheckBox::toggled, this, [this, kind = k.kind](bool on) {
      // A new filter resets the view to its top; that is not the user scrolling up.
      adjusting_ = true;
      model_.setShown(kind, on);
      adjusting_ = false;
      keepFollowing();
    });
    bar->addWidget(box);
  }
  bar->addStretch();

  view_ = new QTreeView(this);
  view_->setObjectName(QStringLiteral("LogView"));
  view_->setRootIsDecorated(false);
  view_->setUniformRowHeights(true); // lets the view lay out 100,000 rows without asking each
  view_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  view_->setModel(&model_);
  view_->header()->setStretchLastSection(true);
  view_->setColumnWidth(LogModel::TimeColumn, 90);
  view_->setColumnWidth(LogModel::DirectionColumn, 80);
  view_->setColumnWidth(LogModel::BytesColumn, 260);

  auto *layout = new QVBoxLayout(this);
  layout->addLayout(bar);
  layout->addWidget(view_);

  QScrollBar *scroll = view_->verticalScrollBar();
  connect(scroll, &QScrollBar::valueChanged, this, &LogWindow::followScroll);
  // The view lays out inserted rows later than they come: the range grows then, and a following
  // view goes along.
  connect(scroll, &QScrollBar::rangeChanged, this, [this] { keepFollowing(); });
  connect(clear, &QPushButton::clicked, this, [this] {
    adjusting_ = true;
    model_.clear();
    adjusting_ = false;
    keepFollowing();
  });
  connect(save, &QPushButton::clicked, this, [this] { saveAs(); });
  // The pace calls flushRows(), which needs view_, so it is made after the view.
  pace_ = std::make_unique<UpdatePace>(timers, screenFramePeriodMs(this), std::move(clock),
                                       [this] { flushRows(); });

  resize(760, 420);
  restoreWindowGeometry(*this, kSettingsKey);
}

LogWindow::~LogWindow() = default;

bool LogWindow::paused() const { return pause_->isChecked(); }

// Rows that come during a pause are dropped, not queued: releasing the button does not bring them
// back.
void LogWindow::record(const LogRow &row) {
  if (paused()) {
    return;
  }
  model_.append(row);
  pace_->changed();
}

void LogWindow::catchUp() { flushRows(); }

void LogWindow::flushRows() {
  adjusting_ = true;
  model_.flush();
  adjusting_ = false;
  keepFollowing();
}

// With a maximum of 500, a move to 499 stops the following and a move to 500 starts it again. An
// empty range counts as the bottom.
void LogWindow::followScroll(int value) {
  if (!adjusting_) {
    following_ = value >= view_->verticalScrollBar()->maximum();
  }
}

// A range change in the middle of a flush is ignored here, as flushRows() calls again once it is
// done. The flag also stops scrollToBottom() from coming back in through the scroll bar's signals.
void LogWindow::keepFollowing() {
  if (following_ && !adjusting_) {
    adjusting_ = true;
    view_->scrollToBottom();
    adjusting_ = false;
  }
}

bool LogWindow::saveTo(const QString &path) const {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
    return false;
  }
  QTextStream out(&file);
  model_.writeText(out);
  // Text still in the stream's buffer has to reach the file before the status is read, or a full
  // disk would go unnoticed.
  out.flush();
  return out.status() == QTextStream::Ok && file.error() == QFileDevice::NoError;
}

void LogWindow::saveAs() {
  // Qualified, because the member of the same name hides the free function.
  ssi::saveAs(
      files_, dialogs_, *this,
      {QStringLiteral("Save As"), QStringLiteral("Text files (*.txt)"), QStringLiteral("txt")},
      [this](const QString &path) { return saveTo(path); });
}

// Closing only hides the window, so its pause and following state are still there when it is shown
// again.
void LogWindow::closeEvent(QCloseEvent *event) {
  saveWindowGeometry(*this, kSettingsKey);
  QWidget::closeEvent(event);
}

} // namespace ssi
