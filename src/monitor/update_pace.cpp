#include "monitor/update_pace.h"

namespace ssi {

// Coarse: a display a frame or so late is not seen, and such timers share the loop's wake-ups
// rather than each adding its own.
UpdatePace::UpdatePace(TimerFactory &timers, int periodMs, Clock clock,
                       std::function<void()> update)
    : timer_(timers.createCoarseTimer()), periodMs_(periodMs), clock_(std::move(clock)),
      update_(std::move(update)) {
  timer_->setInterval(2 * periodMs_);
  timer_->setHandler([this] { updateNow(); });
}

UpdatePace::~UpdatePace() { timer_->setEnabled(false); }

void UpdatePace::changed() {
  const bool soon = timer_->enabled() && timer_->interval() == 0;
  if (soon) {
    return; // the update on its way shows this change too
  }
  if (!lastUs_ || clock_() - *lastUs_ >= periodMs_ * 1000LL) {
    // A timer of no time fires once the loop has handled the event under way.
    timer_->setInterval(0);
    timer_->setEnabled(true);
  } else if (!timer_->enabled()) {
    timer_->setInterval(2 * periodMs_);
    timer_->setEnabled(true);
  }
}

void UpdatePace::updateNow() {
  timer_->setEnabled(false); // armed again by the next change
  lastUs_ = clock_();
  update_();
}

} // namespace ssi
