#include "window/position/readout_pace.h"

#include <algorithm>
#include <chrono>

namespace ssi {

ReadoutPace::ReadoutPace(QLineEdit &field, std::unique_ptr<Timer> timer, int frameMs, Clock clock)
    : field_(field), timer_(std::move(timer)), frameMs_(std::max(frameMs, 1)),
      clock_(clock ? std::move(clock) : Clock([] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
      })) {
  timer_->setInterval(frameMs_);
  timer_->setHandler([this] { release(clock_()); });
}

ReadoutPace::~ReadoutPace() { timer_->setEnabled(false); }

void ReadoutPace::show(const QString &text) {
  // A shaft at rest gives the same text reading after reading: setting it again would lay out and
  // repaint the field for nothing (and drop a selection the user is copying from).
  if (field_.text() == text) {
    return;
  }
  const std::int64_t now = clock_();
  const bool recent = lastPaintMs_ && now - *lastPaintMs_ < frameMs_;
  if (recent && !holding_) {
    holding_ = true;
    timer_->setEnabled(true);
  }
  // With updates off the field neither repaints nor posts a repaint request. A posted request
  // would cost the loop one more pass (three system calls) a painted reading; release() paints
  // at once.
  field_.setAttribute(Qt::WA_UpdatesDisabled, true);
  field_.setText(text);
  if (!recent) {
    release(now);
  }
}

void ReadoutPace::release(std::int64_t now) {
  if (holding_) {
    holding_ = false;
    timer_->setEnabled(false);
  }
  field_.setAttribute(Qt::WA_UpdatesDisabled, false);
  // Others may have set the field while it was held; it is painted whole with whatever it has.
  field_.repaint();
  lastPaintMs_ = now;
}

} // namespace ssi
