// Cyclic position readout of the real program (Qt serial backend, Qt timers, offscreen window)
// against ssi-encoder-sim on a pseudo-terminal with wire timing, at the shortest period the link
// speed allows. Prints readings per second, the ratio to the link's limit, the cycle time's median
// and 99th percentile, and the program's own CPU time while reading.
//
// Then the same at the speeds of --monitor-speeds with the Communication Log and the Position
// Plot open (rendered offscreen).
//
// usage: cyclic_readout_bench --sim PATH [--readings N] [--speeds 9600,19200,115200]
//                             [--monitor-speeds 115200] [--log-cyclic]
//                             [--rpm R] [--latency-ms N] [--sim-verbose] [--cycles-out PREFIX]
//                             [--sim-arg OPTION]... [--screenshots DIR]
// With --screenshots the windows are drawn on the display given (xvfb-run), and each monitor
// window is saved as a PNG in DIR just before the last monitored reading is stopped.
#include "window/app/tform1.h"
#include "window/link/tform2.h"
#include "monitor/log_window.h"
#include "monitor/monitor.h"
#include "monitor/plot_window.h"
#include "platform/qt_serial_port.h"
#include "platform/qt_timer.h"
#include "protocol/speed_table.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace {

using namespace ssi;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Boxes are recorded and return at once, so a failure shows in the report instead of blocking.
class RecordingDialogs final : public Dialogs {
public:
  void messageBox(const QString &text, const QString &caption) override {
    shown << caption + QStringLiteral(": ") + text;
  }
  void errorBox(const QString &text) override { shown << QStringLiteral("error box: ") + text; }
  QStringList shown;
};

class OnePortDirectory final : public PortDirectory {
public:
  explicit OnePortDirectory(QString device) : device_(std::move(device)) {}
  [[nodiscard]] QStringList portNames() override { return {device_}; }
  [[nodiscard]] CableLookup findCable() override { return {CableLookup::NoFtdiDevice, {}}; }

private:
  QString device_;
};

class NoHelp final : public Help {
public:
  void showContents(const QString & /*helpFile*/) override {}
  void close() override {}
};

class NoFileDialogs final : public FileDialogs {
public:
  QString openFileName(const QString & /*caption*/, const QString & /*filter*/) override {
    return {};
  }
  QString saveFileName(const QString & /*caption*/, const QString & /*filter*/,
                       const QString & /*defaultSuffix*/) override {
    return {};
  }
};

// Passes everything to the real port and notes when the link last moved, so the harness knows
// when a chain of requests has finished. Adds one indirect call per event.
class ObservedPort final : public SerialPort {
public:
  explicit ObservedPort(std::function<void()> moved) : moved_(std::move(moved)) {
    real_.onOpen = [this] { forward(onOpen); };
    real_.onClose = [this] { forward(onClose); };
    real_.onRxChar = [this] {
      lastActivityNs = nowNs();
      forward(onRxChar);
    };
    real_.onLinkLost = [this](const QString &reason) {
      if (onLinkLost) {
        onLinkLost(reason);
      }
      moved_();
    };
  }

  [[nodiscard]] QString portName() const override { return real_.portName(); }
  void setPortName(const QString &name) override { real_.setPortName(name); }
  [[nodiscard]] std::int32_t speed() const override { return real_.speed(); }
  void setSpeed(std::int32_t setting) override { real_.setSpeed(setting); }
  void open() override { real_.open(); }
  void close() override { real_.close(); }
  [[nodiscard]] bool isOpen() const override { return real_.isOpen(); }
  [[nodiscard]] std::int32_t bytesAvailable() const override { return real_.bytesAvailable(); }
  std::int32_t read(std::uint8_t *dst, std::int32_t n) override { return real_.read(dst, n); }
  void write(const std::uint8_t *data, std::int32_t n) override {
    lastActivityNs = nowNs();
    ++writes;
    if (writeTimes != nullptr) {
      writeTimes->push_back(lastActivityNs);
    }
    real_.write(data, n);
    moved_();
  }

  std::int64_t lastActivityNs = 0;
  std::int64_t writes = 0;
  std::vector<std::int64_t> *writeTimes = nullptr; // when set, each write's time is kept here

private:
  void forward(const std::function<void()> &handler) {
    if (handler) {
      handler();
    }
    moved_();
  }

  QtSerialPort real_;
  std::function<void()> moved_;
};

// Runs the event loop until a condition holds; the condition is checked whenever the link moves,
// and every pollMs when that is not 0.
class Waiter {
public:
  bool until(std::function<bool()> done, int timeoutMs, int pollMs = 20) {
    done_ = std::move(done);
    if (done_()) {
      done_ = nullptr;
      return true;
    }
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop_, [this] { loop_.exit(1); });
    timeout.start(timeoutMs);
    QTimer poll;
    if (pollMs > 0) {
      QObject::connect(&poll, &QTimer::timeout, &loop_, [this] { check(); });
      poll.start(pollMs);
    }
    const bool met = loop_.exec() == 0;
    done_ = nullptr;
    return met;
  }
  void check() {
    if (done_ && done_()) {
      loop_.exit(0);
    }
  }

private:
  QEventLoop loop_;
  std::function<bool()> done_;
};

struct Options {
  QString simPath;
  int readings = 500;
  std::vector<int> speeds = {9600, 19200, 115200};
  std::vector<int> monitorSpeeds = {115200}; // again with both monitor windows open
  bool logCyclic = false; // the log shows the cyclic position frames too (hidden by default)
  QString screenshots;    // directory for the monitor windows' pictures
  QString rpm = QStringLiteral("600");
  int latencyMs = 0;
  bool simVerbose = false; // the simulator logs every frame on our stderr
  QString cyclesOut;       // each cycle time in ms, one a line, for a closer look
  QStringList simArgs;     // further simulator options, e.g. --no-wire-timing
};

struct Result {
  bool ok = false;
  QString failure;
  int period = 0;
  int readings = 0;
  double rate = 0;
  double limit = 0;
  double medianMs = 0;
  double p99Ms = 0;
  double cpuPercent = 0;
  double answerMs = 0; // median from a request's write to its position shown
  double pauseMs = 0;  // median from a position shown to the next request's write
  QStringList boxes;
};

// The link's limit: one reading per period + wire time of request (4 bytes) and answer (9 bytes)
// at 10 bits a byte + the simulator's own latency.
double linkLimitPerSecond(int period, int bps, int latencyMs) {
  return 1000.0 / (period + 13.0 * 10.0 * 1000.0 / bps + latencyMs);
}

double percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) {
    return 0;
  }
  std::sort(sorted.begin(), sorted.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

class Run {
public:
  Run(const Options &options, int bps, bool monitored)
      : options_(options), bps_(bps), monitored_(monitored) {}

  Result measure() {
    Result r;
    r.period = minCyclePeriodFor(bps_).value_or(0);
    if (!startSimulator(r)) {
      return r;
    }
    ObservedPort port([this] { waiter_.check(); });
    QtTimerFactory timers;
    RecordingDialogs dialogs;
    OnePortDirectory ports(device_);
    NoHelp help;
    NoFileDialogs files;
    auto form = std::make_unique<TForm1>(Platform{dialogs, port, ports, help, timers, files});
    auto form2 = std::make_unique<TForm2>(*form, ports, form.get());
    form->setSettingsDialog(form2.get());
    form->show();
    port.setPortName(device_);
    std::unique_ptr<Monitor> monitor;
    if (monitored_) {
      monitor = std::make_unique<Monitor>(*form, timers,
                                          [&form](LinkObserver *o) { form->setLinkObserver(o); });
      monitor->showLog();
      monitor->showPlot();
      if (options_.logCyclic) {
        monitor->logWindow()
            ->findChild<QCheckBox *>(QStringLiteral("ShowCyclicPosition"))
            ->setChecked(true);
      }
      if (!options_.screenshots.isEmpty()) {
        beforeStop = [this, m = monitor.get()] { saveScreenshots(*m); };
      }
    }

    if (connectAndRead(*form, port, r) && changeSpeed(*form, *form2, r)) {
      readCyclically(*form, port, r);
    }
    r.boxes = dialogs.shown;
    if (port.isOpen()) {
      port.close();
    }
    monitor.reset();
    form2.reset();
    form.reset();
    sim_.terminate();
    sim_.waitForFinished(3000);
    return r;
  }

private:
  bool fail(Result &r, const QString &why) {
    r.failure = why;
    return false;
  }

  bool startSimulator(Result &r) {
    QStringList args = {QStringLiteral("--rpm"), options_.rpm};
    if (options_.latencyMs > 0) {
      args << QStringLiteral("--latency-ms") << QString::number(options_.latencyMs);
    }
    args << options_.simArgs;
    if (options_.simVerbose) {
      args << QStringLiteral("-v");
      sim_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    sim_.start(options_.simPath, args);
    if (!sim_.waitForStarted(5000)) {
      return fail(r, QStringLiteral("cannot start ") + options_.simPath);
    }
    while (!sim_.canReadLine() && sim_.waitForReadyRead(5000)) {
    }
    device_ = QString::fromUtf8(sim_.readLine()).trimmed();
    return !device_.isEmpty() || fail(r, QStringLiteral("simulator printed no device"));
  }

  // Connect opens the port and runs the read chain; it is over when the link has been quiet for
  // 300 ms and no read watchdog runs.
  bool connectAndRead(TForm1 &form, ObservedPort &port, Result &r) {
    form.Button_Open->click();
    const bool done = waiter_.until(
        [&] {
          return port.isOpen() && port.writes > 0 && !form.ReadTimer->enabled() &&
                 nowNs() - port.lastActivityNs > 300'000'000;
        },
        5000);
    if (!done) {
      return fail(r, QStringLiteral("Connect did not open the link and finish reading (Baud: \"") +
                         form.Baud->text() + QStringLiteral("\", requests written: ") +
                         QString::number(port.writes) + QStringLiteral(")"));
    }
    return true;
  }

  // Through the Comm Settings dialog's OK, as the user would; the port switches on the ack, which
  // also puts the speed's minimum period into the cycle field (at 9600 bit/s too, where the field
  // starts at 15 and the link allows 14).
  bool changeSpeed(TForm1 &form, TForm2 &form2, Result &r) {
    const QString connected = QStringLiteral("Connected at %1 bps").arg(bps_);
    const auto entry = std::find_if(kSpeedTable.begin(), kSpeedTable.end(),
                                    [this](const SpeedEntry &e) { return e.bps == bps_; });
    if (entry == kSpeedTable.end()) {
      return fail(r, QStringLiteral("no speed entry"));
    }
    form2.BaudRateCB->setCurrentIndex(static_cast<int>(entry - kSpeedTable.begin()));
    form2.Button1->click();
    const QString period = QString::number(r.period);
    if (!waiter_.until(
            [&] { return form.Baud->text() == connected && form.Edit6->text() == period; }, 3000)) {
      return fail(r, QStringLiteral("speed change not acknowledged (Baud: \"%1\", cycle field: "
                                    "\"%2\", expected the minimum %3)")
                         .arg(form.Baud->text(), form.Edit6->text(), period));
    }
    return true;
  }

  void readCyclically(TForm1 &form, ObservedPort &port, Result &r) {
    std::vector<std::int64_t> shownAt;
    shownAt.reserve(static_cast<std::size_t>(options_.readings) + 16);
    std::vector<std::int64_t> requestAt;
    requestAt.reserve(static_cast<std::size_t>(options_.readings) + 16);
    port.writeTimes = &requestAt;
    const auto hook = QObject::connect(form.Edit5, &QLineEdit::textChanged, [&] {
      shownAt.push_back(nowNs());
      if (static_cast<int>(shownAt.size()) >= options_.readings) {
        waiter_.check();
      }
    });
    const double cycleMs = 1000.0 / linkLimitPerSecond(r.period, bps_, options_.latencyMs);
    const int timeoutMs = 5000 + static_cast<int>(3 * cycleMs * options_.readings);
    const double cpu0 = cpuSeconds();
    const std::int64_t t0 = nowNs();
    form.Button4->click();
    const bool done = waiter_.until(
        [&] { return static_cast<int>(shownAt.size()) >= options_.readings; }, timeoutMs, 0);
    const std::int64_t t1 = nowNs();
    const double cpu1 = cpuSeconds();
    QObject::disconnect(hook);
    port.writeTimes = nullptr;
    if (beforeStop) {
      beforeStop();
    }
    if (form.Button4->text() == QStringLiteral("Stop")) {
      form.Button4->click();
    }
    r.readings = static_cast<int>(shownAt.size());
    if (!done) {
      fail(r, QStringLiteral("only %1 readings shown in %2 ms (Start button: \"%3\")")
                  .arg(r.readings)
                  .arg(timeoutMs)
                  .arg(form.Button4->text()));
      return;
    }
    std::vector<double> cycles;
    for (std::size_t i = 1; i < shownAt.size(); ++i) {
      cycles.push_back(static_cast<double>(shownAt[i] - shownAt[i - 1]) / 1e6);
    }
    if (!options_.cyclesOut.isEmpty()) {
      writeCycles(cycles);
    }
    splitCycles(shownAt, requestAt, r);
    r.rate = static_cast<double>(shownAt.size() - 1) * 1e9 /
             static_cast<double>(shownAt.back() - shownAt.front());
    r.limit = linkLimitPerSecond(r.period, bps_, options_.latencyMs);
    r.medianMs = percentile(cycles, 0.5);
    r.p99Ms = percentile(cycles, 0.99);
    r.cpuPercent = 100.0 * (cpu1 - cpu0) / (static_cast<double>(t1 - t0) / 1e9);
    r.ok = true;
  }

  // Each cycle is the answer's way (request written to position shown) plus the pause (position
  // shown to the next request written: the period and the timer's lateness).
  static void splitCycles(const std::vector<std::int64_t> &shownAt,
                          const std::vector<std::int64_t> &requestAt, Result &r) {
    std::vector<double> answer;
    std::vector<double> pause;
    std::size_t req = 0;
    for (std::int64_t shown : shownAt) {
      while (req + 1 < requestAt.size() && requestAt[req + 1] < shown) {
        ++req;
      }
      if (req < requestAt.size() && requestAt[req] < shown) {
        answer.push_back(static_cast<double>(shown - requestAt[req]) / 1e6);
      }
      if (req + 1 < requestAt.size()) {
        pause.push_back(static_cast<double>(requestAt[req + 1] - shown) / 1e6);
      }
    }
    r.answerMs = percentile(answer, 0.5);
    r.pauseMs = percentile(pause, 0.5);
  }

  void writeCycles(const std::vector<double> &cycles) const {
    const QString path = options_.cyclesOut + QStringLiteral(".%1").arg(bps_);
    if (FILE *f = std::fopen(qPrintable(path), "w")) {
      for (double c : cycles) {
        std::fprintf(f, "%.3f\n", c);
      }
      std::fclose(f);
    }
  }

  void saveScreenshots(Monitor &monitor) {
    // One more screen frame so the last readings are drawn, then each window as it is shown.
    QEventLoop settle;
    QTimer::singleShot(100, &settle, &QEventLoop::quit);
    settle.exec();
    const QString dir = options_.screenshots;
    const bool ok =
        monitor.logWindow()->grab().save(dir + QStringLiteral("/communication-log.png")) &&
        monitor.plotWindow()->grab().save(dir + QStringLiteral("/position-plot.png"));
    std::printf("screenshots %s in %s\n", ok ? "saved" : "NOT saved", qPrintable(dir));
  }

  const Options &options_;
  std::function<void()> beforeStop;
  int bps_;
  bool monitored_;
  QProcess sim_;
  QString device_;
  Waiter waiter_;
};

std::optional<Options> parse(const QStringList &args) {
  Options o;
  for (int i = 1; i < args.size(); ++i) {
    const QString &a = args[i];
    if (a == QStringLiteral("--sim-verbose")) {
      o.simVerbose = true;
      continue;
    }
    if (a == QStringLiteral("--log-cyclic")) {
      o.logCyclic = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      return std::nullopt;
    }
    const QString v = args[++i];
    if (a == QStringLiteral("--sim")) {
      o.simPath = v;
    } else if (a == QStringLiteral("--readings")) {
      o.readings = v.toInt();
    } else if (a == QStringLiteral("--sim-arg")) {
      o.simArgs << v;
    } else if (a == QStringLiteral("--cycles-out")) {
      o.cyclesOut = v;
    } else if (a == QStringLiteral("--rpm")) {
      o.rpm = v;
    } else if (a == QStringLiteral("--screenshots")) {
      o.screenshots = v;
    } else if (a == QStringLiteral("--latency-ms")) {
      o.latencyMs = v.toInt();
    } else if (a == QStringLiteral("--speeds") || a == QStringLiteral("--monitor-speeds")) {
      auto &list = a == QStringLiteral("--speeds") ? o.speeds : o.monitorSpeeds;
      list.clear();
      for (const QString &s : v.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        list.push_back(s.toInt());
      }
    } else {
      return std::nullopt;
    }
  }
  if (o.simPath.isEmpty() || o.readings < 2) {
    return std::nullopt;
  }
  return o;
}

} // namespace

int main(int argc, char **argv) {
  // Offscreen unless pictures are wanted, which are taken on the display given (Xvfb).
  const bool onDisplay = std::any_of(
      argv, argv + argc, [](const char *a) { return std::string_view(a) == "--screenshots"; });
  if (!onDisplay) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  const auto options = parse(QApplication::arguments());
  if (!options) {
    std::fprintf(stderr, "usage: cyclic_readout_bench --sim PATH [--readings N] "
                         "[--speeds 9600,19200,115200] [--monitor-speeds 115200] [--log-cyclic] "
                         "[--rpm R] [--latency-ms N] [--sim-verbose] [--cycles-out PREFIX]\n");
    return 2;
  }
  bool allMet = true;
  bool allRan = true;
  std::vector<std::pair<int, bool>> runs;
  for (int bps : options->speeds) {
    runs.emplace_back(bps, false);
  }
  for (int bps : options->monitorSpeeds) {
    runs.emplace_back(bps, true);
  }
  for (const auto &[bps, monitored] : runs) {
    Run run(*options, bps, monitored);
    const Result r = run.measure();
    const char *label = monitored ? " with log+plot" : "";
    if (!r.ok) {
      std::printf("cyclic %6d bit/s period %3d ms%s: FAILED: %s\n", bps, r.period, label,
                  qPrintable(r.failure));
      allRan = false;
    } else {
      const double ratio = r.rate / r.limit;
      const bool met = ratio >= 0.97 && r.p99Ms - r.medianMs <= 2.0;
      allMet = allMet && met;
      std::printf("cyclic %6d bit/s period %3d ms%s: %d readings, %.2f/s, limit %.2f/s, "
                  "ratio %.3f, cycle median %.2f ms p99 %.2f ms (p99 - median %.2f ms), "
                  "cpu %.2f %% of a core  [%s]\n"
                  "       median answer (request written to position shown) %.2f ms, "
                  "pause (shown to next request) %.2f ms\n",
                  bps, r.period, label, r.readings, r.rate, r.limit, ratio, r.medianMs, r.p99Ms,
                  r.p99Ms - r.medianMs, r.cpuPercent, met ? "goal met" : "goal missed", r.answerMs,
                  r.pauseMs);
      if (bps == 115200 && r.period == 10) {
        // The monitor windows may cost as much again as the window itself.
        const double goal = monitored ? 4.0 : 2.0;
        std::printf("cpu    115200 bit/s period  10 ms%s: %.2f %% of one core while reading "
                    "[%s: under %.0f %%]\n",
                    label, r.cpuPercent, r.cpuPercent < goal ? "goal met" : "goal missed", goal);
        allMet = allMet && r.cpuPercent < goal;
      }
    }
    for (const QString &box : r.boxes) {
      std::printf("    box shown: %s\n", qPrintable(box));
    }
    std::fflush(stdout);
  }
  // 1: a goal was missed, 3: a run could not be measured.
  return !allRan ? 3 : allMet ? 0 : 1;
}
