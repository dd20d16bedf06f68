/*
 * Judges the answers to presence polls and decides from each whether to ask again at once, to ask
 * after a pause or to end. Both pollers loop between poll() and answered(), with one request out
 * at a time. Link loss and abort end either loop as a failure.
 */
#include "procedures/presence.h"

namespace ssi::procedures {

bool holdsTheSame(const client::Reading &a, const client::Reading &b) {
  return a.configuration == b.configuration && a.outputCodeOnWire == b.outputCodeOnWire &&
         a.programmed == b.programmed;
}

Presence presence(const client::Result<client::Reading> &answer, const client::Reading *holding) {
  switch (answer.status) {
  case client::Status::TimeOut:
    return Presence::Silent;
  case client::Status::LinkLost:
    return Presence::LinkLost;
  case client::Status::Aborted:
    return Presence::Aborted;
  case client::Status::Ok:
  case client::Status::DeviceError: // an answer too
    break;
  }
  // Only a successful read can show another encoder: a device error, or no holding to compare
  // with, counts as There.
  return answer.ok() && holding && !holdsTheSame(*holding, answer.value) ? Presence::Another
                                                                         : Presence::There;
}

void Find::poll() {
  reply_ = client_.deviceType();
  reply_->onFinished([this](const client::Result<std::int32_t> &r) { answered(r); });
}

void Find::answered(const client::Result<std::int32_t> &r) {
  switch (r.status) {
  case client::Status::Ok:
    finish(r.value);
    return;
  case client::Status::TimeOut: // the time-out was the pause
    poll();
    return;
  case client::Status::DeviceError: // something that does not answer as an encoder should
    pollAfter(pauseMs_);
    return;
  case client::Status::LinkLost:
  case client::Status::Aborted:
    break;
  }
  finish(requestFailed(r, QStringLiteral("looking for an encoder")));
}

void WatchRemoval::poll() {
  reply_ = client_.readConfiguration();
  reply_->onFinished([this](const client::Result<client::Reading> &r) { answered(r); });
}

void WatchRemoval::answered(const client::Result<client::Reading> &r) {
  // The pointer is null until the settings or a first successful read supply a holding, so that
  // first answer cannot be Another.
  const Presence seen = presence(r, settings_.holding ? &*settings_.holding : nullptr);
  switch (seen) {
  case Presence::There:
    silent_ = 0;
    if (!settings_.holding && r.ok()) {
      settings_.holding = r.value;
    }
    pollAfter(settings_.pauseMs);
    return;
  case Presence::Silent:
    // With silentPolls at 3, the first and second misses poll again and the third falls through to
    // end the watch; an answer judged There in between sets the count back to 0.
    if (++silent_ < settings_.silentPolls) {
      poll(); // the time-out was the pause
      return;
    }
    [[fallthrough]];
  case Presence::Another:
    finish(Removal{seen == Presence::Another});
    return;
  case Presence::LinkLost:
  case Presence::Aborted:
    break;
  }
  finish(requestFailed(r, QStringLiteral("waiting for the encoder to be taken off")));
}

} // namespace ssi::procedures
