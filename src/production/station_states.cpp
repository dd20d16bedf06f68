/*
 * Turns the phases of the run's stations into states and hands them to the sink. Events and the
 * heartbeat both end in look(), which compares each present state with the one remembered in
 * known_ and stamps a new time only on a change. summary() closes the sequence by setting ended_,
 * after which start() and event() do nothing.
 */
#include "production/station_states.h"

namespace ssi::production {

StationStates::StationStates(const ProductionRun &run, RecordSink &sink, TimerFactory &timers,
                             Settings settings)
    : run_(run), sink_(sink), settings_(std::move(settings)), heartbeat_(timers.createTimer()) {
  heartbeat_->setInterval(settings_.heartbeatMs);
  heartbeat_->setHandler([this] { look(true); });
}

void StationStates::start() {
  if (ended_) {
    return;
  }
  look(true);
  heartbeat_->setEnabled(true);
}

StationState::What StationStates::stateOf(const Station &station) const {
  using What = StationState::What;
  switch (station.phase()) {
  case Station::Phase::Stopped:
    return What::Stopped;
  case Station::Phase::Reopening:
    return What::PortLost;
  case Station::Phase::Attempt:
    return What::Programming;
  case Station::Phase::Removal:
    // Told Removed, it is still in its removal step until it asks for the next encoder.
    return removed_.count(station.name()) != 0 ? What::WaitingEncoder : What::WaitingRemoval;
  case Station::Phase::Idle:
  case Station::Phase::NeedSerial:
  case Station::Phase::Waiting:
    break;
  }
  return What::WaitingEncoder;
}

void StationStates::event(const RunEvent &event) {
  // The run is ending or gone: its stations are stopping and summary() says so.
  if (ended_ || run_.finished()) {
    return;
  }
  if (event.kind == RunEvent::Kind::Removed) {
    removed_.insert(event.station);
  } else if (event.kind == RunEvent::Kind::Found ||
             event.kind == RunEvent::Kind::WaitingRemoval) {
    removed_.erase(event.station);
  }
  // Comes after the update of removed_, which stateOf() reads on the way.
  look(false);
}

void StationStates::look(bool everyone) {
  const QDateTime now = settings_.utcNow();
  // A cable plugged in again makes a station under its old name: the live one speaks for it.
  std::map<QString, StationState::What> current;
  for (const auto &s : run_.stations()) {
    const StationState::What what = stateOf(*s);
    const auto [it, added] = current.try_emplace(s->name(), what);
    // Order does not matter for stations sharing a name: Stopped then Attempt gives Programming,
    // and Attempt then Stopped keeps it.
    if (!added && what != StationState::What::Stopped) {
      it->second = what;
    }
  }
  for (const auto &[name, what] : current) {
    Known &k = known_[name];
    // A null since marks a name not seen before. Without that test a station first seen Stopped
    // would match Known's default and pass for unchanged.
    const bool changed = k.since.isNull() || k.what != what;
    if (changed) {
      k = Known{what, now};
    }
    if (changed || everyone) {
      send(name, k, now);
    }
  }
}

void StationStates::send(const QString &station, const Known &known, const QDateTime &now) {
  sink_.stationState(
      StationState{station, settings_.host, settings_.run, known.what, known.since, now});
}

void StationStates::summary(const RunSummary &summary) {
  (void)summary;
  if (ended_) {
    return;
  }
  ended_ = true;
  heartbeat_->setEnabled(false);
  const QDateTime now = settings_.utcNow();
  // Walks known_ rather than the run's stations, so a name the run no longer lists is closed too.
  // One already Stopped keeps its earlier since.
  for (auto &[name, k] : known_) {
    if (k.what != StationState::What::Stopped) {
      k = Known{StationState::What::Stopped, now};
    }
    send(name, k, now);
  }
}

} // namespace ssi::production
