// Preloaded into the unchanged ssi-programmer (LD_PRELOAD) to time its start-up: it takes over
// QApplication::exec, waits for the main window's first paint, then prints the time since the
// process was started (SSI_BENCH_T0, seconds since the epoch as bash's EPOCHREALTIME gives them),
// the number of ports listed in the Comm Settings dialog and the peak resident memory, and quits.
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QMainWindow>
#include <QTimer>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

double sinceStartMs() {
  const char *t0 = std::getenv("SSI_BENCH_T0");
  if (t0 == nullptr) {
    return -1;
  }
  const double start = std::strtod(t0, nullptr);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return (now - start) * 1000.0;
}

long vmHwmKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

void reportAndQuit() {
  const double ms = sinceStartMs();
  int ports = -1;
  bool shown = false;
  for (QWidget *w : QApplication::topLevelWidgets()) {
    if (qobject_cast<QMainWindow *>(w) != nullptr && w->isVisible()) {
      shown = true;
    }
    if (auto *list = w->findChild<QComboBox *>(QStringLiteral("PortComboBox"))) {
      ports = list->count();
    }
  }
  std::printf("startup_ms=%.1f window_shown=%d ports_listed=%d vmhwm_kb=%ld\n", ms, shown ? 1 : 0,
              ports, vmHwmKb());
  std::fflush(stdout);
  QCoreApplication::quit();
}

// Reports once, after the main window's first paint has been handled.
class FirstPaint final : public QObject {
protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (!done_ && event->type() == QEvent::Paint && qobject_cast<QMainWindow *>(watched)) {
      done_ = true;
      QTimer::singleShot(0, &reportAndQuit);
    }
    return false;
  }

private:
  bool done_ = false;
};

} // namespace

int QApplication::exec() {
  using Exec = int (*)();
  static const auto real = reinterpret_cast<Exec>(dlsym(RTLD_NEXT, "_ZN12QApplication4execEv"));
  static FirstPaint watcher;
  qApp->installEventFilter(&watcher);
  QTimer::singleShot(10000, [] {
    std::printf("startup: no paint of the main window within 10 s\n");
    reportAndQuit();
  });
  return real();
}
