// What people see of an alignment: the wait said once, on a terminal the seconds elapsed while
// the shaft is turned, and the time it took.
#pragma once

#include "cli/output.h"
#include "platform/timer.h"
#include "procedures/event.h"

#include <memory>

namespace ssi::cli {

class AlignProgress {
public:
  AlignProgress(Output &out, TimerFactory &timers) : out_(out), ticker_(timers.createTimer()) {}
  // Shows an alignment's events; the others pass by.
  void show(const procedures::Event &event);
  // The alignment has ended, whatever its result.
  void end() { ticker_->setEnabled(false); }

private:
  Output &out_;
  std::unique_ptr<Timer> ticker_;
  int seconds_ = 0;
};

} // namespace ssi::cli
