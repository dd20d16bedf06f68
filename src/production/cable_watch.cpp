/*
 * Compares the directory's cable paths with those taken, at start and on each timer tick,
 * reporting departures before arrivals.
 */
#include "production/cable_watch.h"

namespace ssi::production {

CableWatch::CableWatch(PortDirectory &directory, TimerFactory &timers)
    : directory_(directory), timer_(timers.createTimer()) {
  timer_->setInterval(kIntervalMs);
  timer_->setHandler([this] { look(); });
}

CableWatch::~CableWatch() { timer_->setEnabled(false); }

void CableWatch::start() {
  // Enabled before the first look, because look() offers no cable while the timer is off.
  timer_->setEnabled(true);
  look();
}

void CableWatch::stop() { timer_->setEnabled(false); }

void CableWatch::look() {
  const QStringList present = directory_.cablePaths();
  // A copy, since taken_ shrinks inside the loop.
  const QStringList before = taken_;
  for (const QString &path : before) {
    if (!present.contains(path)) {
      taken_.removeAll(path);
      if (onRemoved) {
        onRemoved(path);
      }
    }
  }
  for (const QString &path : std::as_const(present)) {
    if (taken_.contains(path) || !timer_->enabled()) {
      continue; // known, or a handler stopped the watch
    }
    // A refused cable stays out of taken_, so the next look offers it again.
    if (onPlugged && onPlugged(path)) {
      taken_ << path;
    }
  }
}

} // namespace ssi::production
