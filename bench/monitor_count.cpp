// The monitor's own cost per reading, for instruction counting under callgrind (collect only
// inside runReadings): N cyclic readings (request and answer, 90 a second of virtual time) go
// through the observer hook into the Communication Log and the Position Plot, whose update timers
// run on the same virtual clock and whose windows are painted offscreen as they would be.
// Also counts the allocations the hook makes while no monitor window is open: the log keeps its
// rows from the connect on, open or not, so its row storage grows by one block of rows at a time
// (up to its cap); anything beyond those blocks is a fault.
//
// usage: monitor_count [closed|open|open-log-cyclic] [READINGS]
#include "alloc_counter.h"
#include "monitor/log_model.h"
#include "monitor/log_window.h"
#include "monitor_rig.h"

#include <QCheckBox>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace ssi;
using ssi::bench::Rig;
using ssi::bench::readAndPaint;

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
  const LogModel &log = rig.monitor->logModel();
  const std::size_t rowsBefore = log.keptRows() + log.waitingRows();
  const std::uint64_t before = ssi::bench::allocationCount();
  runReadings(&rig, readings, open);
  const std::uint64_t allocs = ssi::bench::allocationCount() - before;
  const std::size_t rows = log.keptRows() + log.waitingRows() - rowsBefore;
  // libstdc++'s deque keeps its elements in blocks of 512 bytes (one element if it is larger), and
  // its map of blocks may grow once on the way.
  const std::size_t rowsPerBlock = std::max<std::size_t>(1, 512 / sizeof(LogRow));
  const std::uint64_t blocks = (rows + rowsPerBlock - 1) / rowsPerBlock + 1;
  std::printf("mode=%s readings=%d allocations=%llu (%.2f a reading; the log kept %zu rows more, "
              "its storage at most %llu blocks)\n",
              mode, readings, static_cast<unsigned long long>(allocs),
              static_cast<double>(allocs) / readings, rows,
              static_cast<unsigned long long>(blocks));
  return open || allocs <= blocks ? 0 : 1;
}
