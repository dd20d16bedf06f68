// Cyclic position readout of the real program (Qt serial backend, Qt timers, offscreen window)
// against ssi-encoder-sim on a pseudo-terminal with wire timing, at the shortest period the link
// speed allows. Prints readings per second, the ratio to the link's limit, the cycle time's median
// and 99th percentile, and the program's own CPU time and system calls while reading.
//
// Then the same at the speeds of --monitor-speeds with the Communication Log and the Position
// Plot open (rendered offscreen), and `ssi-cli position --follow` at the speeds of --cli-speeds.
//
// With --yardstick, the minimal poller (yardstick.cpp) reads right after each program from the
// same simulator process at the same speed and period, with the same semantics (pause after the
// answer for the window, request to request for ssi-cli), and every figure is also printed as a
// ratio to it, with a "goal:" line for each ratio that has a goal.
//
// With --qt-floor, qt_poller (qt_poller.cpp: the yardstick's cycle on Qt's event loop and nothing
// else) reads right after the yardstick, and its CPU a reading is printed against both: what is
// left between a program and the floor is the program's own.
//
// usage: cyclic_readout_bench --sim PATH [--readings N] [--speeds 9600,19200,115200]
//                             [--monitor-speeds 115200] [--log-cyclic]
//                             [--yardstick PATH] [--cli PATH] [--cli-speeds 9600,19200,115200]
//                             [--rpm R] [--latency-ms N] [--sim-verbose] [--cycles-out PREFIX]
//                             [--sim-arg OPTION]... [--screenshots DIR] [--pairs N] [--cpu N]
//                             [--qt-floor PATH] [--memory-every N]
// With --pairs N every program is measured N times, each followed by the yardstick (A B A B ...),
// and the goal lines take the median of the N ratios: on a shared virtual machine one pair can be
// off by a factor of two either way.
// With --cpu N the bench, and with it every process it starts (simulator, yardstick, ssi-cli,
// perf), runs on that CPU alone. On this kind of virtual machine a wake-up that crosses CPUs costs
// between one and ten times as much as one that does not, at random for seconds on end, so a pair
// measured across CPUs can be off by a factor of eight; on one CPU every wake-up of both programs
// is of the same kind.
// With --memory-every N the heap in use (malloc's own count) and the resident set are printed
// every N readings: the heap tells what the program keeps, the resident set also the pages of the
// bench's own time records (reserved at the start, 16 bytes a reading) as they fill.
// With --screenshots the windows are drawn on the display given (xvfb-run), and each monitor
// window and the main window are saved as PNGs in DIR just before the last monitored reading is
// stopped.
#include "child_process.h"
#include "monitor/log_window.h"
#include "monitor/monitor.h"
#include "monitor/plot_window.h"
#include "platform/qt_serial_port.h"
#include "platform/qt_timer.h"
#include "protocol/speed_table.h"
#include "window/app/tform1.h"
#include "window/link/tform2.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

// The measured readings, kept out of line under a plain name so that callgrind's --toggle-collect
// counts them and nothing of the connect, the speed change or the figures.
extern "C" __attribute__((noinline)) bool cyclicReadings(const std::function<bool()> *readings) {
  return (*readings)();
}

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
  std::optional<QString> askText(const QString &label, const QString & /*caption*/) override {
    shown << QStringLiteral("asked: ") + label;
    return std::nullopt;
  }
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
  void discardInput() override { real_.discardInput(); }
  void setReadThreshold(std::int32_t bytes) override { real_.setReadThreshold(bytes); }
  void receiveWaiting() override { real_.receiveWaiting(); }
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
  int memoryEvery = 0;     // readings between two memory lines, 0 for none
  QStringList simArgs;     // further simulator options, e.g. --no-wire-timing
  QString yardstick;       // the minimal poller, run after each program
  QString qtFloor;         // the same poller on Qt's event loop, run after the yardstick
  QString cli;             // ssi-cli, measured with position --follow at cliSpeeds
  std::vector<int> cliSpeeds = {9600, 19200, 115200};
  int pairs = 1; // program and yardstick measured in turn this many times
};

// The yardstick's figures over its readings, or why there are none.
struct Yard {
  bool ok = false;
  QString failure;
  double rate = 0;
  double medianMs = 0;
  double p99Ms = 0;
  double cpuMs = 0;                   // a reading
  double syscalls = 0;                // a reading, counted by the yardstick itself
  std::optional<double> perfSyscalls; // the whole run under perf, start-up included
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
  double cpuMs = 0;               // a reading
  std::optional<double> syscalls; // a reading, when perf can count them
  Yard yard;                      // when asked for
  Yard floor;                     // when asked for
  double answerMs = 0;            // median from a request's write to its position shown
  double pauseMs = 0;             // median from a position shown to the next request's write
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

// Counts a process's CPU time and system calls between enable() and disable() with `perf stat`
// (task-clock and the raw_syscalls:sys_enter tracepoint), attached with counting off, so that
// only the readings are counted and not the start-up. The tracepoint costs every call a little,
// so the yardstick runs under perf too.
class PerfMeter {
public:
  struct Counts {
    double cpuMs = 0;
    double syscalls = 0;
  };

  PerfMeter() = default;
  PerfMeter(const PerfMeter &) = delete;
  PerfMeter &operator=(const PerfMeter &) = delete;
  ~PerfMeter() { closeFifos(); }

  // Empty when perf can count the tracepoint here, else why not.
  static QString unavailable() {
    static const QString why = [] {
      QProcess probe;
      probe.start(QStringLiteral("perf"),
                  {QStringLiteral("stat"), QStringLiteral("-e"),
                   QStringLiteral("raw_syscalls:sys_enter"), QStringLiteral("true")});
      if (!probe.waitForFinished(10000)) {
        return QStringLiteral("perf not found");
      }
      if (probe.exitCode() != 0) {
        return QStringLiteral("perf stat cannot count raw_syscalls:sys_enter: ") +
               QString::fromLocal8Bit(probe.readAllStandardError()).simplified().left(160);
      }
      return QString();
    }();
    return why;
  }

  bool attach(qint64 pid) {
    const QByteArray ctl = dir_.filePath(QStringLiteral("ctl")).toLocal8Bit();
    const QByteArray ack = dir_.filePath(QStringLiteral("ack")).toLocal8Bit();
    out_ = dir_.filePath(QStringLiteral("out"));
    if (!dir_.isValid() || mkfifo(ctl.constData(), 0600) != 0 ||
        mkfifo(ack.constData(), 0600) != 0) {
      return false;
    }
    const bool started = perf_.start(
        QStringLiteral("perf"),
        {QStringLiteral("stat"), QStringLiteral("-x,"), QStringLiteral("-e"),
         QStringLiteral("task-clock,raw_syscalls:sys_enter"), QStringLiteral("-p"),
         QString::number(pid), QStringLiteral("-D"), QStringLiteral("-1"),
         QStringLiteral("--control"),
         QStringLiteral("fifo:%1,%2").arg(QString::fromLocal8Bit(ctl), QString::fromLocal8Bit(ack)),
         QStringLiteral("-o"), out_},
        false);
    if (!started) {
      return false;
    }
    // perf opens its control fifo first and then blocks opening the acknowledgement fifo until
    // it has a reader.
    ack_ = ::open(ack.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    for (int i = 0; i < 500 && ctl_ < 0 && perf_.running(); ++i) {
      ctl_ = ::open(ctl.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (ctl_ < 0) {
        perf_.waitForExit(10);
      }
    }
    return ctl_ >= 0 && ack_ >= 0;
  }

  bool enable() { return command("enable\n"); }
  bool disable() { return command("disable\n"); }

  // Ends perf and reads what it counted.
  std::optional<Counts> finish() {
    closeFifos();
    perf_.signal(SIGINT);
    if (!perf_.waitForExit(5000)) {
      return std::nullopt;
    }
    return readCounts(out_);
  }

  // perf stat -x, lines: value,unit,event,...
  static std::optional<Counts> readCounts(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
      return std::nullopt;
    }
    Counts c;
    bool calls = false;
    for (const QByteArray &line : file.readAll().split('\n')) {
      const QList<QByteArray> f = line.split(',');
      if (f.size() < 3) {
        continue;
      }
      const double value = f[0].toDouble(); // "<not counted>" is 0
      if (f[2] == "task-clock") {
        c.cpuMs = value;
      } else if (f[2] == "raw_syscalls:sys_enter") {
        c.syscalls = value;
        calls = true;
      }
    }
    return calls ? std::optional<Counts>(c) : std::nullopt;
  }

private:
  bool command(const char *text) {
    const auto n = static_cast<ssize_t>(std::strlen(text));
    if (ctl_ < 0 || ::write(ctl_, text, static_cast<std::size_t>(n)) != n) {
      return false;
    }
    pollfd p{ack_, POLLIN, 0};
    char reply[16] = {};
    return ::poll(&p, 1, 5000) == 1 && ::read(ack_, reply, sizeof reply - 1) > 0 &&
           std::string_view(reply).starts_with("ack");
  }
  void closeFifos() {
    for (int *fd : {&ctl_, &ack_}) {
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    }
  }

  QTemporaryDir dir_;
  bench::ChildProcess perf_;
  QString out_;
  int ctl_ = -1;
  int ack_ = -1;
};

// Runs the yardstick (or the Qt floor, which prints the same line) to the end against a device the
// simulator serves at bps.
Yard runYardstick(const QString &path, const QString &device, int bps, int period, int readings,
                  const char *mode) {
  Yard y;
  const QString name = QFileInfo(path).fileName();
  QTemporaryDir dir;
  const QString perfOut = dir.filePath(QStringLiteral("perf"));
  QStringList args = {device, QString::number(bps), QString::number(period),
                      QString::number(readings), QString::fromLatin1(mode)};
  QString program = path;
  const bool underPerf = PerfMeter::unavailable().isEmpty();
  if (underPerf) {
    args = QStringList{QStringLiteral("stat"), QStringLiteral("-x,"),
                       QStringLiteral("-e"),   QStringLiteral("raw_syscalls:sys_enter"),
                       QStringLiteral("-o"),   perfOut,
                       QStringLiteral("--"),   path} +
           args;
    program = QStringLiteral("perf");
  }
  QProcess p;
  p.start(program, args);
  const int timeoutMs = 10000 + readings * (period + 20);
  if (!p.waitForFinished(timeoutMs) || p.exitCode() != 0) {
    y.failure = name + QStringLiteral(" failed: ") +
                QString::fromLocal8Bit(p.readAllStandardError()).simplified();
    return y;
  }
  const QString line = QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
  std::map<QString, double> kv;
  for (const QString &field : line.split(QLatin1Char(' '))) {
    const auto eq = field.indexOf(QLatin1Char('='));
    if (eq > 0) {
      kv[field.left(eq)] = field.mid(eq + 1).toDouble();
    }
  }
  if (!kv.contains(QStringLiteral("rate"))) {
    y.failure = name + QStringLiteral(" printed no figures: ") + line;
    return y;
  }
  y.rate = kv[QStringLiteral("rate")];
  y.medianMs = kv[QStringLiteral("median_ms")];
  y.p99Ms = kv[QStringLiteral("p99_ms")];
  y.cpuMs = kv[QStringLiteral("cpu_ms")];
  y.syscalls = kv[QStringLiteral("syscalls")];
  if (underPerf) {
    if (const auto counts = PerfMeter::readCounts(perfOut)) {
      y.perfSyscalls = counts->syscalls;
    }
  }
  y.ok = true;
  return y;
}

void goalLine(bool &allMet, const QString &what, double value, double goal, bool atLeast) {
  const bool met = atLeast ? value >= goal : value <= goal;
  allMet = allMet && met;
  std::printf("goal: %-68s %6.3f  [%s %.2f: %s]\n", qPrintable(what), value,
              atLeast ? "at least" : "at most", goal, met ? "goal met" : "goal missed");
}

// The figures every program is compared on, and the yardstick's beside them.
void printRatios(const char *program, double rate, double medianMs, double p99Ms, double cpuMs,
                 std::optional<double> syscalls, const Yard &y) {
  std::printf("       yardstick right after, same simulator: %.2f/s, cycle median %.2f ms p99 "
              "%.2f ms, cpu %.3f ms a reading, %.2f system calls a reading",
              y.rate, y.medianMs, y.p99Ms, y.cpuMs, y.syscalls);
  if (y.perfSyscalls) {
    std::printf(" (perf, whole run with start-up: %.0f)", *y.perfSyscalls);
  }
  std::printf("\n       %s / yardstick: readings a second %.3f, cpu a reading %.2f, p99 - median "
              "%.2f, system calls a reading ",
              program, rate / y.rate, cpuMs / y.cpuMs,
              (p99Ms - medianMs) / std::max(y.p99Ms - y.medianMs, 0.001));
  if (syscalls) {
    std::printf("%.2f (%.2f against %.2f)\n", *syscalls / y.syscalls, *syscalls, y.syscalls);
  } else {
    std::printf("not counted (%s)\n", qPrintable(PerfMeter::unavailable()));
  }
}

// The ratios of one figure's pairs (program, then yardstick), and their medians, which the goal
// lines take.
struct PairRatios {
  std::vector<double> rate;
  std::vector<double> cpu;
  std::vector<double> floorCpu;  // the Qt floor's CPU a reading / the yardstick's
  std::vector<double> overFloor; // the program's CPU a reading / the Qt floor's

  // Prints the program's figures against the yardstick's and keeps the ratios; false when the
  // yardstick was asked for and did not run.
  bool add(const char *program, const Result &r, bool yardstickAsked) {
    if (!r.yard.ok) {
      if (yardstickAsked) {
        std::printf("       %s\n", qPrintable(r.yard.failure));
      }
      return !yardstickAsked;
    }
    printRatios(program, r.rate, r.medianMs, r.p99Ms, r.cpuMs, r.syscalls, r.yard);
    rate.push_back(r.rate / r.yard.rate);
    cpu.push_back(r.cpuMs / r.yard.cpuMs);
    if (r.floor.ok) {
      std::printf("       Qt floor (qt_poller) after it: %.2f/s, cpu %.3f ms a reading; floor / "
                  "yardstick %.2f, %s / floor %.2f\n",
                  r.floor.rate, r.floor.cpuMs, r.floor.cpuMs / r.yard.cpuMs, program,
                  r.cpuMs / r.floor.cpuMs);
      floorCpu.push_back(r.floor.cpuMs / r.yard.cpuMs);
      overFloor.push_back(r.cpuMs / r.floor.cpuMs);
    } else if (!r.floor.failure.isEmpty()) {
      std::printf("       %s\n", qPrintable(r.floor.failure));
    }
    return true;
  }

  // With several pairs, each ratio's values and their median.
  void printMedians() const {
    if (rate.size() < 2) {
      return;
    }
    const auto list = [](const std::vector<double> &v) {
      QStringList parts;
      for (double x : v) {
        parts << QString::number(x, 'f', 3);
      }
      return parts.join(QStringLiteral(" / "));
    };
    std::printf("       median of %zu pairs: readings a second %.3f (%s), cpu a reading %.2f "
                "(%s)\n",
                rate.size(), percentile(rate, 0.5), qPrintable(list(rate)), percentile(cpu, 0.5),
                qPrintable(list(cpu)));
    if (floorCpu.size() >= 2) {
      std::printf(
          "       Qt floor cpu a reading / yardstick %.2f (%s), program / floor %.2f (%s)\n",
          percentile(floorCpu, 0.5), qPrintable(list(floorCpu)), percentile(overFloor, 0.5),
          qPrintable(list(overFloor)));
    }
  }
};

// ssi-encoder-sim as a child process, serving one pseudo-terminal.
class Simulator {
public:
  ~Simulator() {
    sim_.signal(SIGTERM);
    sim_.waitForExit(3000);
  }

  bool start(const Options &options, QString &failure) {
    QStringList args = {QStringLiteral("--rpm"), options.rpm};
    if (options.latencyMs > 0) {
      args << QStringLiteral("--latency-ms") << QString::number(options.latencyMs);
    }
    args << options.simArgs;
    if (options.simVerbose) {
      args << QStringLiteral("-v");
    }
    if (!sim_.start(options.simPath, args, true)) {
      failure = QStringLiteral("cannot start ") + options.simPath;
      return false;
    }
    device_ = sim_.firstLine(5000).trimmed(); // it prints nothing after the device
    if (device_.isEmpty()) {
      failure = QStringLiteral("simulator printed no device");
    }
    return !device_.isEmpty();
  }
  [[nodiscard]] const QString &device() const { return device_; }

private:
  bench::ChildProcess sim_;
  QString device_;
};

// The heap in use (malloc's own count) and the resident set, after so many readings.
void printMemory(std::size_t readings, double seconds) {
  const struct mallinfo2 m = mallinfo2();
  long residentKb = 0;
  if (FILE *status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::strncmp(line, "VmRSS:", 6) == 0) {
        residentKb = std::atol(line + 6);
      }
    }
    std::fclose(status);
  }
  std::printf("memory after %zu readings (%.0f s): heap %.1f kB, resident %ld kB\n", readings,
              seconds, static_cast<double>(m.uordblks + m.hblkhd) / 1000.0, residentKb);
  std::fflush(stdout);
}

class Run {
public:
  Run(const Options &options, int bps, bool monitored)
      : options_(options), bps_(bps), monitored_(monitored) {}

  Result measure() {
    Result r;
    r.period = minCyclePeriodFor(bps_).value_or(0);
    Simulator sim;
    if (!sim.start(options_, r.failure)) {
      return r;
    }
    device_ = sim.device();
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
        beforeStop = [this, m = monitor.get(), w = form.get()] { saveScreenshots(*m, *w); };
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
    if (r.ok && !options_.yardstick.isEmpty()) {
      // The simulator stays at the speed the window switched it to.
      r.yard =
          runYardstick(options_.yardstick, device_, bps_, r.period, options_.readings, "pause");
    }
    if (r.ok && !options_.qtFloor.isEmpty()) {
      r.floor = runYardstick(options_.qtFloor, device_, bps_, r.period, options_.readings, "pause");
    }
    return r;
  }

private:
  bool fail(Result &r, const QString &why) {
    r.failure = why;
    return false;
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
      if (options_.memoryEvery > 0 && shownAt.size() % options_.memoryEvery == 0) {
        printMemory(shownAt.size(), static_cast<double>(shownAt.back() - shownAt.front()) / 1e9);
      }
      if (static_cast<int>(shownAt.size()) >= options_.readings) {
        waiter_.check();
      }
    });
    const double cycleMs = 1000.0 / linkLimitPerSecond(r.period, bps_, options_.latencyMs);
    const int timeoutMs = 5000 + static_cast<int>(3 * cycleMs * options_.readings);
    std::optional<PerfMeter> meter;
    if (PerfMeter::unavailable().isEmpty()) {
      meter.emplace();
      if (!meter->attach(QCoreApplication::applicationPid()) || !meter->enable()) {
        meter.reset();
      }
    }
    const double cpu0 = cpuSeconds();
    const std::int64_t t0 = nowNs();
    const std::function<bool()> readings = [&] {
      form.Button4->click();
      return waiter_.until(
          [&] { return static_cast<int>(shownAt.size()) >= options_.readings; }, timeoutMs, 0);
    };
    const bool done = cyclicReadings(&readings);
    const std::int64_t t1 = nowNs();
    const double cpu1 = cpuSeconds();
    if (meter && meter->disable()) {
      if (const auto counts = meter->finish()) {
        r.syscalls = counts->syscalls / static_cast<double>(shownAt.size());
      }
    }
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
    r.cpuMs = 1000.0 * (cpu1 - cpu0) / static_cast<double>(shownAt.size());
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

  void saveScreenshots(Monitor &monitor, QWidget &window) {
    // One more screen frame so the last readings are drawn, then each window as it is shown.
    QEventLoop settle;
    QTimer frame;
    frame.setSingleShot(true);
    QObject::connect(&frame, &QTimer::timeout, &settle, &QEventLoop::quit);
    frame.start(100);
    settle.exec();
    const QString dir = options_.screenshots;
    // The readout may be held between two screen frames (updates off until the next frame):
    // drawn as it stands.
    if (auto *readout = window.findChild<QWidget *>(QStringLiteral("Edit5"))) {
      readout->setAttribute(Qt::WA_UpdatesDisabled, false);
    }
    const bool ok =
        window.grab().save(dir + QStringLiteral("/main-window.png")) &&
        monitor.logWindow()->grab().save(dir + QStringLiteral("/communication-log.png")) &&
        monitor.plotWindow()->grab().save(dir + QStringLiteral("/position-plot.png"));
    std::printf("screenshots %s in %s\n", ok ? "saved" : "NOT saved", qPrintable(dir));
  }

  const Options &options_;
  std::function<void()> beforeStop;
  int bps_;
  bool monitored_;
  QString device_;
  Waiter waiter_;
};

// CPU time of every thread of a process so far (the scheduler's nanoseconds).
double taskCpuMs(qint64 pid) {
  double ns = 0;
  const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
  for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile f(tasks + QLatin1Char('/') + tid + QStringLiteral("/schedstat"));
    if (f.open(QIODevice::ReadOnly)) {
      ns += f.readAll().split(' ').value(0).toDouble();
    }
  }
  return ns / 1e6;
}

// `ssi-cli position --follow` at the shortest period, on its own simulator switched to bps with
// `ssi-cli speed`; a few readings to settle, then the measured ones, each timed when its line
// arrives. Then the yardstick with the same request-to-request semantics on the same simulator.
Result measureCli(const Options &o, int bps) {
  constexpr int kWarmUp = 20;
  Result r;
  r.period = minCyclePeriodFor(bps).value_or(0);
  Simulator sim;
  if (!sim.start(o, r.failure)) {
    return r;
  }
  const QString device = sim.device();
  if (bps != 9600) {
    QProcess speed;
    speed.start(o.cli,
                {QStringLiteral("--port"), device, QStringLiteral("speed"), QString::number(bps)});
    if (!speed.waitForFinished(10000) || speed.exitCode() != 0) {
      r.failure = QStringLiteral("ssi-cli speed %1 failed: ").arg(bps) +
                  QString::fromLocal8Bit(speed.readAllStandardError()).simplified();
      return r;
    }
  }
  QProcess cli;
  cli.start(o.cli, {QStringLiteral("--port"), device, QStringLiteral("--baud"),
                    QString::number(bps), QStringLiteral("position"), QStringLiteral("--follow"),
                    QStringLiteral("--period"), QString::number(r.period),
                    QStringLiteral("--count"), QString::number(kWarmUp + o.readings + 5)});
  if (!cli.waitForStarted(5000)) {
    r.failure = QStringLiteral("cannot start ") + o.cli;
    return r;
  }
  std::optional<PerfMeter> meter;
  if (PerfMeter::unavailable().isEmpty()) {
    meter.emplace();
    if (!meter->attach(cli.processId())) {
      meter.reset();
    }
  }
  std::vector<std::int64_t> at;
  at.reserve(static_cast<std::size_t>(o.readings));
  int lines = 0;
  double cpu0 = 0;
  double cpu1 = 0;
  QElapsedTimer elapsed;
  elapsed.start();
  const int timeoutMs = 10000 + (kWarmUp + o.readings) * (r.period + 20);
  while (lines < kWarmUp + o.readings && elapsed.elapsed() < timeoutMs &&
         cli.waitForReadyRead(2000)) {
    const std::int64_t t = nowNs();
    while (cli.canReadLine() && lines < kWarmUp + o.readings) {
      cli.readLine();
      ++lines;
      if (lines > kWarmUp) {
        at.push_back(t);
      }
      if (lines == kWarmUp) {
        cpu0 = taskCpuMs(cli.processId());
        if (meter && !meter->enable()) {
          meter.reset();
        }
      } else if (lines == kWarmUp + o.readings) {
        cpu1 = taskCpuMs(cli.processId());
        if (meter && meter->disable()) {
          if (const auto counts = meter->finish()) {
            r.syscalls = counts->syscalls / o.readings;
          }
        }
      }
    }
  }
  const bool exited = cli.waitForFinished(5000);
  r.readings = static_cast<int>(at.size());
  if (r.readings < o.readings || !exited || cli.exitCode() != 0) {
    r.failure = QStringLiteral("%1 of %2 readings, exit %3: %4")
                    .arg(r.readings)
                    .arg(o.readings)
                    .arg(exited ? cli.exitCode() : -1)
                    .arg(QString::fromLocal8Bit(cli.readAllStandardError()).simplified());
    return r;
  }
  std::vector<double> cycles;
  for (std::size_t i = 1; i < at.size(); ++i) {
    cycles.push_back(static_cast<double>(at[i] - at[i - 1]) / 1e6);
  }
  const double spanS = static_cast<double>(at.back() - at.front()) / 1e9;
  r.rate = static_cast<double>(at.size() - 1) / spanS;
  r.limit = 1000.0 / r.period; // a request every period, the answer inside it
  r.medianMs = percentile(cycles, 0.5);
  r.p99Ms = percentile(cycles, 0.99);
  r.cpuMs = (cpu1 - cpu0) / r.readings;
  r.cpuPercent = 100.0 * (cpu1 - cpu0) / 1000.0 / spanS;
  r.ok = true;
  if (!o.yardstick.isEmpty()) {
    r.yard = runYardstick(o.yardstick, device, bps, r.period, o.readings, "request");
  }
  if (!o.qtFloor.isEmpty()) {
    r.floor = runYardstick(o.qtFloor, device, bps, r.period, o.readings, "request");
  }
  return r;
}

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
    const QString &v = args[++i];
    if (a == QStringLiteral("--sim")) {
      o.simPath = v;
    } else if (a == QStringLiteral("--readings")) {
      o.readings = v.toInt();
    } else if (a == QStringLiteral("--sim-arg")) {
      o.simArgs << v;
    } else if (a == QStringLiteral("--memory-every")) {
      o.memoryEvery = v.toInt();
    } else if (a == QStringLiteral("--cycles-out")) {
      o.cyclesOut = v;
    } else if (a == QStringLiteral("--rpm")) {
      o.rpm = v;
    } else if (a == QStringLiteral("--screenshots")) {
      o.screenshots = v;
    } else if (a == QStringLiteral("--latency-ms")) {
      o.latencyMs = v.toInt();
    } else if (a == QStringLiteral("--yardstick")) {
      o.yardstick = v;
    } else if (a == QStringLiteral("--qt-floor")) {
      o.qtFloor = v;
    } else if (a == QStringLiteral("--cli")) {
      o.cli = v;
    } else if (a == QStringLiteral("--pairs")) {
      o.pairs = v.toInt();
    } else if (a == QStringLiteral("--cpu")) {
      // Taken before the application started (pinToCpu); only checked here.
      bool ok = false;
      if (v.toInt(&ok) < 0 || !ok) {
        return std::nullopt;
      }
    } else if (a == QStringLiteral("--speeds") || a == QStringLiteral("--monitor-speeds") ||
               a == QStringLiteral("--cli-speeds")) {
      auto &list = a == QStringLiteral("--speeds")           ? o.speeds
                   : a == QStringLiteral("--monitor-speeds") ? o.monitorSpeeds
                                                             : o.cliSpeeds;
      list.clear();
      for (const QString &s : v.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        list.push_back(s.toInt());
      }
    } else {
      return std::nullopt;
    }
  }
  if (o.simPath.isEmpty() || o.readings < 2 || o.pairs < 1) {
    return std::nullopt;
  }
  return o;
}

// Runs this thread, and every thread and process started from it later, on `cpu` alone. Done
// before the application makes any thread. False if the CPU is not there for us.
bool pinToCpu(int argc, char **argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--cpu") {
      const int cpu = std::atoi(argv[i + 1]);
      cpu_set_t set;
      CPU_ZERO(&set);
      if (cpu < 0 || cpu >= CPU_SETSIZE) {
        return false;
      }
      CPU_SET(cpu, &set);
      return sched_setaffinity(0, sizeof set, &set) == 0;
    }
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (!pinToCpu(argc, argv)) {
    std::fprintf(stderr, "cyclic_readout_bench: cannot run on the CPU given with --cpu\n");
    return 2;
  }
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
                         "[--yardstick PATH] [--cli PATH] [--cli-speeds 9600,19200,115200] "
                         "[--rpm R] [--latency-ms N] [--sim-verbose] [--cycles-out PREFIX] "
                         "[--pairs N] [--cpu N] [--qt-floor PATH]\n");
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
    const char *label = monitored ? " with log+plot" : "";
    PairRatios ratios;
    for (int pair = 0; pair < options->pairs; ++pair) {
      Run run(*options, bps, monitored);
      const Result r = run.measure();
      if (!r.ok) {
        std::printf("cyclic %6d bit/s period %3d ms%s: FAILED: %s\n", bps, r.period, label,
                    qPrintable(r.failure));
        allRan = false;
      } else {
        std::printf("cyclic %6d bit/s period %3d ms%s: %d readings, %.2f/s, limit %.2f/s, "
                    "ratio %.3f, cycle median %.2f ms p99 %.2f ms (p99 - median %.2f ms), "
                    "cpu %.2f %% of a core, %.3f ms a reading\n"
                    "       median answer (request written to position shown) %.2f ms, "
                    "pause (shown to next request) %.2f ms\n",
                    bps, r.period, label, r.readings, r.rate, r.limit, r.rate / r.limit, r.medianMs,
                    r.p99Ms, r.p99Ms - r.medianMs, r.cpuPercent, r.cpuMs, r.answerMs, r.pauseMs);
        allRan = ratios.add("window", r, !options->yardstick.isEmpty()) && allRan;
      }
      for (const QString &box : r.boxes) {
        std::printf("    box shown: %s\n", qPrintable(box));
      }
      std::fflush(stdout);
    }
    if (ratios.rate.empty()) {
      continue;
    }
    ratios.printMedians();
    const QString at = QStringLiteral("%1 bit/s%2")
                           .arg(bps)
                           .arg(monitored ? QStringLiteral(", log and plot open") : QString());
    goalLine(allMet, QStringLiteral("window readout rate / yardstick, ") + at,
             percentile(ratios.rate, 0.5), monitored ? 0.98 : 0.99, true);
    if (bps == 115200) {
      goalLine(allMet, QStringLiteral("window CPU a reading / yardstick, ") + at,
               percentile(ratios.cpu, 0.5), monitored ? 3.0 : 2.0, false);
    }
    std::fflush(stdout);
  }
  if (!options->cli.isEmpty()) {
    for (int bps : options->cliSpeeds) {
      PairRatios ratios;
      for (int pair = 0; pair < options->pairs; ++pair) {
        const Result r = measureCli(*options, bps);
        if (!r.ok) {
          std::printf("ssi-cli position --follow %6d bit/s period %3d ms: FAILED: %s\n", bps,
                      r.period, qPrintable(r.failure));
          allRan = false;
          continue;
        }
        std::printf("ssi-cli position --follow %6d bit/s period %3d ms: %d readings, %.2f/s "
                    "(a request every period: %.2f/s), cycle median %.2f ms p99 %.2f ms, cpu "
                    "%.2f %% of a core, %.3f ms a reading\n",
                    bps, r.period, r.readings, r.rate, r.limit, r.medianMs, r.p99Ms, r.cpuPercent,
                    r.cpuMs);
        allRan = ratios.add("ssi-cli", r, !options->yardstick.isEmpty()) && allRan;
        std::fflush(stdout);
      }
      if (ratios.cpu.empty()) {
        continue;
      }
      ratios.printMedians();
      goalLine(
          allMet,
          QStringLiteral("ssi-cli position --follow CPU a reading / yardstick, %1 bit/s").arg(bps),
          percentile(ratios.cpu, 0.5), 1.3, false);
      std::fflush(stdout);
    }
  }
  // 1: a goal was missed, 3: a run could not be measured.
  return !allRan ? 3 : allMet ? 0 : 1;
}
