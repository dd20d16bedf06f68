// The Communication Log window: one row per frame, sent or received, and the bytes the receiver
// threw away.
#pragma once

#include "monitor/log_model.h"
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
  // Save dialogs and their failure boxes go through the main window's seams.
  LogWindow(TimerFactory &timers, FileDialogs &files, Dialogs &dialogs, QWidget *parent);
  ~LogWindow() override;
  LogWindow(const LogWindow &) = delete;
  LogWindow &operator=(const LogWindow &) = delete;

  // Takes a row unless paused; the view shows it at the next update.
  void record(const LogRow &row);
  [[nodiscard]] bool paused() const;
  // Writes the rows shown as plain text; false when the file cannot be written.
  [[nodiscard]] bool saveTo(const QString &path) const;

  [[nodiscard]] LogModel &model() { return model_; }
  [[nodiscard]] Timer &updateTimer() { return *updateTimer_; }
  [[nodiscard]] QTreeView *view() const { return view_; }

protected:
  void closeEvent(QCloseEvent *event) override;

private:
  void flushRows();
  void saveAs();

  LogModel model_;
  FileDialogs &files_;
  Dialogs &dialogs_;
  // Coarse: a display a frame or so late is not seen, and such timers share the loop's wake-ups
  // rather than each adding its own.
  std::unique_ptr<Timer> updateTimer_;
  QTreeView *view_{};
  QPushButton *pause_{};
};

} // namespace ssi
