#include "monitor/update_pace.h"

namespace ssi {

UpdatePace::UpdatePace(std::unique_ptr<Timer> timer, int periodMs, Clock clock,
                       std::function<void()> update)
    : timer_(std::move(timer)), periodUs_(periodMs * 1000LL), clock_(std::move(clock)),
      update_(std::move(update)) {
  timer_->setInterval(2 * periodMs);
  timer_->setHandler([this] { updateNow(); });
}

UpdatePace::~UpdatePace() { timer_->setEnabled(false); }

void UpdatePace::changed() {
  if (!lastUs_ || clock_() - *lastUs_ >= periodUs_) {
    updateNow();
  } else if (!timer_->enabled()) {
    timer_->setEnabled(true);
  }
}

void UpdatePace::updateNow() {
  timer_->setEnabled(false); // armed again by the next change that comes too soon
  lastUs_ = clock_();
  update_();
}

} // namespace ssi
