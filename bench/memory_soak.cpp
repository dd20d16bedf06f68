// The Communication Log's and the Position Plot's memory over a long cyclic reading: HOURS of
// virtual time at 90 readings a second through the monitor rig (monitor_rig.h), both windows
// open and painted. Every five virtual minutes it prints the heap in use (malloc's own count,
// mallinfo2) and the resident set; at the end the growth of both an hour, fitted through the
// samples taken after both caps are full (the log's 100,000 rows, the plot's 600 s of readings,
// reached after about ten minutes), against the goal of at most 0.5 MB an hour.
//
// usage: memory_soak [HOURS]   (2 unless told; it runs some twenty times faster than real time)
#include "monitor_rig.h"

#include <QFile>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr double kReadingsAnHour = 3600.0 * 1e6 / 11130.0; // the rig's cycle: 11.13 ms
constexpr double kCapsFullAfterS = 15 * 60;                // both caps full, with a margin
constexpr double kGoalMbAnHour = 0.5;

double heapMb() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1e6;
}

double residentMb() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) {
    return 0;
  }
  for (const QByteArray &line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) {
      return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1000.0;
    }
  }
  return 0;
}

// Least-squares slope of y over x.
double slope(const std::vector<double> &x, const std::vector<double> &y) {
  const auto n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double d = n * sxx - sx * sx;
  return d != 0 ? (n * sxy - sx * sy) / d : 0;
}

} // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const double hours = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (!(hours > kCapsFullAfterS / 3600 * 1.5)) {
    std::fprintf(stderr, "usage: memory_soak [HOURS]  (more than %.2f)\n",
                 kCapsFullAfterS / 3600 * 1.5);
    return 2;
  }
  ssi::bench::Rig rig;
  rig.monitor->showLog();
  rig.monitor->showPlot();
  QApplication::processEvents();

  constexpr int kSampleEveryS = 300;
  const auto readingsASample = static_cast<int>(kReadingsAnHour * kSampleEveryS / 3600);
  const auto samples = static_cast<int>(hours * 3600 / kSampleEveryS);
  std::vector<double> at, heap, resident;
  std::printf("memory_soak: %.2f h of virtual time, %.0f readings an hour, log and plot open\n",
              hours, kReadingsAnHour);
  std::printf("%10s %12s %12s\n", "minutes", "heap MB", "resident MB");
  for (int s = 1; s <= samples; ++s) {
    ssi::bench::readAndPaint(&rig, readingsASample, true);
    const double t = static_cast<double>(rig.timers.nowUs) / 1e6;
    std::printf("%10.0f %12.3f %12.3f\n", t / 60, heapMb(), residentMb());
    std::fflush(stdout);
    if (t >= kCapsFullAfterS) {
      at.push_back(t / 3600);
      heap.push_back(heapMb());
      resident.push_back(residentMb());
    }
  }
  const double heapGrowth = slope(at, heap);
  const double residentGrowth = slope(at, resident);
  const bool met = heapGrowth <= kGoalMbAnHour && residentGrowth <= kGoalMbAnHour;
  std::printf("after the caps (%zu samples from minute %.0f): heap %+.3f MB an hour, resident "
              "%+.3f MB an hour\n",
              at.size(), kCapsFullAfterS / 60, heapGrowth, residentGrowth);
  std::printf("goal: %-68s %6.3f  [at most %.2f: %s]\n",
              "monitor windows' memory growth after the caps, MB an hour (the larger)",
              std::max(heapGrowth, residentGrowth), kGoalMbAnHour,
              met ? "goal met" : "goal missed");
  return met ? 0 : 1;
}
