// The Communication Log window: one row per frame, sent or received, and the bytes the receiver
// threw away.
#pragma once

#include "monitor/log_model.h"
#include "monitor/update_pace.h"
#include "platform/timer.h"
#include "platform/widgets/dialogs.h"
#include "platform/widgets/file_dialogs.h"

#include <QWidget>

#include <memory>

class QCheckBox;
class QPushButton;
class QTreeView;

namespace ssi {

class LogWindow final : public QWidget {
  Q_OBJECT
public:
  // Shows the monitor's model, which outlives the window and records while it is closed. Save
  // dialogs and their failure boxes go through the main window's seams; the clock is the
  // monitor's.
  LogWindow(LogModel &model, TimerFactory &timers, UpdatePace::Clock clock, FileDialogs &files,
            Dialogs &dialogs, QWidget *parent);
  ~LogWindow() override;
  LogWindow(const LogWindow &) = delete;
  LogWindow &operator=(const LogWindow &) = delete;

  // Takes a row unless paused; the view shows it at once, or with the rows after it within a
  // frame or two of the screen.
  void record(const LogRow &row);
  [[nodiscard]] bool paused() const;
  // Puts the rows that came while the window was closed into view, the newest at the bottom
  // unless the user had scrolled up.
  void catchUp();
  // The view keeps the newest row in sight until the user scrolls up, and again once they scroll
  // back to the bottom.
  [[nodiscard]] bool following() const { return following_; }
  // Writes the rows shown as plain text; false when the file cannot be written.
  [[nodiscard]] bool saveTo(const QString &path) const;

  [[nodiscard]] LogModel &model() { return model_; }
  [[nodiscard]] Timer &updateTimer() { return pace_->timer(); }
  [[nodiscard]] QTreeView *view() const { return view_; }

protected:
  void closeEvent(QCloseEvent *event) override;

private:
  void flushRows();
  void saveAs();
  void followScroll(int value);
  void keepFollowing();

  LogModel &model_;
  bool following_ = true;
  bool adjusting_ = false; // the view is being moved by us, not by the user
  FileDialogs &files_;
  Dialogs &dialogs_;
  std::unique_ptr<UpdatePace> pace_;
  QTreeView *view_{};
  QPushButton *pause_{};
};

} // namespace ssi
