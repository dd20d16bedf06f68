// The monitor's own cost per reading, for instruction counting under callgrind (collect only
// inside runReadings): N cyclic readings (request and answer, 90 a second of virtual time) go
// through the observer hook into the Communication Log and the Position Plot, whose update timers
// run on the same virtual clock and whose windows are painted offscreen as they would be.
// Also counts the allocations the hook makes while no monitor window is open.
//
// usage: monitor_count [closed|open|open-log-cyclic] [READINGS]
#include "alloc_counter.h"
#include "monitor/log_window.h"
#include "monitor/monitor.h"
#include "platform/widgets/qt_dialogs.h"
#include "platform/widgets/qt_file_dialogs.h"
#include "protocol/builders.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QMainWindow>
#include <QMenuBar>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace ssi;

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

} // namespace

static void readAndPaint(Rig *rig, int readings, bool paint) {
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

// Kept out of line under a plain name so callgrind's --toggle-collect can select it.
extern "C" __attribute__((noinline)) void runReadings(Rig *rig, int readings, bool paint) {
  readAndPaint(rig, readings, paint);
}

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const char *mode = argc > 1 ? argv[1] : "open";
  const int readings = argc > 2 ? std::atoi(argv[2]) : 1000;
  const bool open = std::strncmp(mode, "open", 4) == 0;
  Rig rig;
  if (open) {
    rig.monitor->showLog();
    rig.monitor->showPlot();
    if (std::strcmp(mode, "open-log-cyclic") == 0) {
      rig.monitor->logWindow()
          ->findChild<QCheckBox *>(QStringLiteral("ShowCyclicPosition"))
          ->setChecked(true);
    }
  }
  QApplication::processEvents();
  readAndPaint(&rig, 1000, open); // fill the plot's 10 s and warm every cache first
  const std::uint64_t before = ssi::bench::allocationCount();
  runReadings(&rig, readings, open);
  const std::uint64_t allocs = ssi::bench::allocationCount() - before;
  std::printf("mode=%s readings=%d allocations=%llu (%.2f a reading)\n", mode, readings,
              static_cast<unsigned long long>(allocs), static_cast<double>(allocs) / readings);
  return open || allocs == 0 ? 0 : 1;
}
