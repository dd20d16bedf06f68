// The stations' states for the line's supervisor, made from the run's events and its stations'
// phases: each change goes to the sink at once, every station's state again on a heartbeat, and
// "stopped" for all of them when the run ends.
#pragma once

#include "platform/timer.h"
#include "production/production_run.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <set>

namespace ssi::production {

inline constexpr int kHeartbeatMs = 30000;

class StationStates final : public RunReporter {
public:
  struct Settings {
    QString run;
    QString host;
    std::function<QDateTime()> utcNow;
    int heartbeatMs = kHeartbeatMs;
  };
  // The run, the sink and the timers must outlive this.
  StationStates(const ProductionRun &run, RecordSink &sink, TimerFactory &timers,
                Settings settings);

  // Every station's state now, and the heartbeat from now on.
  void start();

  void event(const RunEvent &event) override;
  void say(const QString &message) override { (void)message; }
  void summary(const RunSummary &summary) override;

  // What the station is doing now, in the supervisor's words.
  [[nodiscard]] StationState::What stateOf(const Station &station) const;

private:
  struct Known {
    StationState::What what = StationState::What::Stopped;
    QDateTime since;
  };
  // Sends the states that changed; all of them when everyone is true.
  void look(bool everyone);
  void send(const QString &station, const Known &known, const QDateTime &now);

  const ProductionRun &run_;
  RecordSink &sink_;
  Settings settings_;
  std::unique_ptr<Timer> heartbeat_;
  std::map<QString, Known> known_;
  std::set<QString> removed_; // stations whose encoder went and that wait for the next
  bool ended_ = false;
};

} // namespace ssi::production
