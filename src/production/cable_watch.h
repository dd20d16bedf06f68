// Programming cables that come and go: the port directory is looked at once a second and each
// cable that appeared or went since the last look is reported. A production run without named
// ports starts and ends a station for each.
#pragma once

#include "platform/port_directory.h"
#include "platform/timer.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace ssi::production {

class CableWatch {
public:
  // A plugged cable is found within a second; listing the ports more often buys nothing.
  static constexpr int kIntervalMs = 1000;

  // Directory and timers outlive the watch.
  CableWatch(PortDirectory &directory, TimerFactory &timers);
  CableWatch(const CableWatch &) = delete;
  CableWatch &operator=(const CableWatch &) = delete;
  ~CableWatch();

  // A cable appeared. False when it could not be taken yet (its port does not open): it is
  // offered again on the next look, as if it had just appeared.
  std::function<bool(const QString &path)> onPlugged;
  // A cable that was taken has gone.
  std::function<void(const QString &path)> onRemoved;

  // Looks at once, then every second until stop().
  void start();
  void stop();

  // The cables taken and still there, in the order they were taken.
  [[nodiscard]] const QStringList &cables() const { return taken_; }

private:
  void look();

  PortDirectory &directory_;
  std::unique_ptr<Timer> timer_;
  QStringList taken_;
};

} // namespace ssi::production
