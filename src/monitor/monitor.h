// The View menu and the two windows behind it. Sees the link through the window's observer hook:
// logs every frame from the connect on, whether or not the log is open (the log's last rows wait
// in its model), plots position answers while the plot is open, and keeps the scale (full scale,
// turns) from the answers that pass by, so the speed is right whenever the plot is opened.
#pragma once

#include "monitor/log_model.h"
#include "monitor/shaft_speed.h"
#include "platform/link_observer.h"
#include "platform/timer.h"
#include "platform/widgets/window_host.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>

class QMenu;

namespace ssi {

class LogWindow;
class PlotWindow;

class Monitor final : public QObject, public LinkObserver {
  Q_OBJECT
public:
  // Microseconds on a steady clock.
  using Clock = std::function<std::int64_t()>;
  // Hands the observer to the window (and takes it back with nullptr).
  using Attach = std::function<void(LinkObserver *)>;

  Monitor(WindowHost &host, TimerFactory &timers, Attach attach, Clock clock = {});
  ~Monitor() override;
  Monitor(const Monitor &) = delete;
  Monitor &operator=(const Monitor &) = delete;

  void showLog();
  void showPlot();
  // nullptr until first opened.
  [[nodiscard]] LogWindow *logWindow() const;
  [[nodiscard]] PlotWindow *plotWindow() const;
  [[nodiscard]] QMenu *viewMenu() const { return viewMenu_; }
  [[nodiscard]] PositionScale scale() const;
  // The log's rows, kept while its window is closed too.
  [[nodiscard]] LogModel &logModel() { return logModel_; }

  // LinkObserver
  void linkOpened() override;
  void frameSent(const std::uint8_t *frame, std::size_t length, bool cyclic) override;
  void frameReceived(const std::uint8_t *frame, std::size_t length, bool cyclic) override;
  void bytesDropped(DropReason reason, const std::uint8_t *bytes, std::size_t length) override;

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void addViewMenu();
  void noteScale(const std::uint8_t *frame, std::size_t length, bool sent);
  [[nodiscard]] std::int64_t sinceOpenUs() const { return clock_() - openedUs_; }
  void logRow(const LogRow &row);
  [[nodiscard]] bool plotting() const;

  WindowHost &host_;
  QMainWindow &window_;
  TimerFactory &timers_;
  Attach attach_;
  Clock clock_;
  std::int64_t openedUs_ = 0;
  QMenu *viewMenu_{};
  LogModel logModel_;
  QPointer<LogWindow> log_;
  QPointer<PlotWindow> plot_;

  // The encoder's scale as the answers tell it; set requests wait for their acknowledgement.
  std::int32_t deviceType_ = 0;
  std::uint32_t fullScale_ = 0;
  std::uint32_t turns_ = 0;
  std::uint32_t sentFullScale_ = 0;
  std::uint32_t sentTurns_ = 0;
};

} // namespace ssi
