#include "procedures/follow.h"

namespace ssi::procedures {

Follow::Follow(client::Client &client, TimerFactory &timers, FollowSettings settings)
    : client_(client), settings_(std::move(settings)), pause_(timers.createTimer()) {}

// A reading every period, on a grid from the first request: the timer stays on and asks at each
// period, so a late wake-up delays one request and not the ones after it. An answer that comes
// after its period ended asks at once, and the grid starts again from there. Left on, the timer
// costs no system call a period.
void Follow::start() {
  pause_->setInterval(settings_.periodMs);
  pause_->setHandler([this] {
    if (reply_ && !reply_->isFinished()) {
      late_ = true; // its answer asks for the next
      return;
    }
    ask();
  });
  ask();
  pause_->setEnabled(settings_.follow);
}

void Follow::stop() {
  reply_.reset();
  pause_->setEnabled(false);
  finish(Readings{readings_});
}

void Follow::ask() {
  const std::int64_t now = settings_.nowNs ? settings_.nowNs() : 0;
  if (!firstNs_) {
    firstNs_ = now;
  }
  sentNs_ = now;
  reply_ = client_.position(settings_.retries);
  reply_->onFinished([this](const client::Result<std::uint32_t> &r) { answered(r); });
}

void Follow::answered(const client::Result<std::uint32_t> &r) {
  if (!r.ok()) {
    pause_->setEnabled(false);
    finish(requestFailed(r, QStringLiteral("reading the position")));
    return;
  }
  ++readings_;
  Event e;
  e.kind = Event::Kind::Position;
  e.position = r.value;
  e.ms = (sentNs_ - *firstNs_ + 500'000) / 1'000'000;
  tell(e);
  if (finished()) {
    return;
  }
  if (!settings_.follow || (settings_.count && readings_ >= *settings_.count)) {
    pause_->setEnabled(false);
    finish(Readings{readings_});
    return;
  }
  if (late_) {
    late_ = false;
    pause_->setEnabled(false);
    pause_->setEnabled(true);
    ask();
  }
}

} // namespace ssi::procedures
