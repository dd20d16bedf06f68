// The monitor windows on a virtual clock, fed through the window's observer hook as a cyclic
// reading at 115200 bit/s would feed them (a request and its answer, 90 a second of virtual
// time), their update timers on the same clock and their windows painted offscreen as the event
// loop would paint them. Shared by monitor_count and memory_soak.
#pragma once

#include "monitor/monitor.h"
#include "platform/widgets/qt_dialogs.h"
#include "platform/widgets/qt_file_dialogs.h"
#include "protocol/builders.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>

#include <memory>
#include <vector>

namespace ssi::bench {


// Timers on a virtual clock that the loop below moves on.
class VirtualTimers final : public TimerFactory {
public:
  class VirtualTimer final : public Timer {
  public:
    explicit VirtualTimer(VirtualTimers &owner) : owner_(owner) {}
    void setInterval(int ms) override { interval_ = ms; }
    [[nodiscard]] int interval() const override { return interval_; }
    void setEnabled(bool on) override {
      if (on && !enabled_) {
        due_ = owner_.nowUs + interval_ * 1000LL;
      }
      enabled_ = on;
    }
    [[nodiscard]] bool enabled() const override { return enabled_; }
    void fireIfDue() {
      if (enabled_ && owner_.nowUs >= due_) {
        due_ += interval_ * 1000LL;
        fire();
      }
    }

  private:
    VirtualTimers &owner_;
    int interval_ = 1000;
    bool enabled_ = false;
    std::int64_t due_ = 0;
  };

  std::unique_ptr<Timer> createTimer() override {
    auto t = std::make_unique<VirtualTimer>(*this);
    timers.push_back(t.get());
    return t;
  }
  void fireDue() {
    for (VirtualTimer *t : timers) {
      t->fireIfDue();
    }
  }

  std::int64_t nowUs = 0;
  std::vector<VirtualTimer *> timers;
};

// The main window as the monitor sees it: a menu bar with Help, and dialogs never opened here.
class Host final : public WindowHost {
public:
  Host() { help_ = window_.menuBar()->addAction(QStringLiteral("Help")); }
  QMainWindow &mainWindow() override { return window_; }
  void insertMenu(MenuPlace /*place*/, QMenu *menu) override {
    window_.menuBar()->insertMenu(help_, menu);
  }
  void insertItem(ItemPlace /*place*/, QAction * /*item*/) override {}
  FileDialogs &fileDialogs() override { return fileDialogs_; }
  Dialogs &dialogs() override { return dialogs_; }

private:
  QMainWindow window_;
  QAction *help_ = nullptr;
  QtFileDialogs fileDialogs_;
  QtDialogs dialogs_;
};

struct Rig {
  VirtualTimers timers;
  Host host;
  LinkObserver *observer = nullptr;
  std::unique_ptr<Monitor> monitor;
  std::uint32_t position = 0;

  Rig() {
    monitor = std::make_unique<Monitor>(
        host, timers, [this](LinkObserver *o) { observer = o; }, [this] { return timers.nowUs; });
    observer->linkOpened();
  }
};

inline void readAndPaint(Rig *rig, int readings, bool paint) {
  const Frame request = buildGetParameter(ParamPosition);
  for (int i = 0; i < readings; ++i) {
    rig->timers.nowUs += 1130; // request and answer on the wire at 115200 bit/s
    rig->observer->frameSent(request.data(), request.size, true);
    rig->position = (rig->position + 100) % 16777216;
    const Frame answer = buildGetLongResp(ParamPosition, rig->position);
    rig->observer->frameReceived(answer.data(), answer.size, true);
    rig->timers.nowUs += 10000; // the period
    rig->timers.fireDue();
    if (paint) {
      QApplication::processEvents(); // paints what the timers changed
    }
  }
}

} // namespace ssi::bench
