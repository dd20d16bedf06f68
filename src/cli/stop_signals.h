// Ctrl+C (SIGINT) and SIGTERM while a command runs: each one reaches the event loop through a
// pipe, since a signal handler may only write. One holder at a time; the previous handlers come
// back when it goes.
#pragma once

#include <QSocketNotifier>

#include <csignal>
#include <functional>
#include <memory>

namespace ssi::cli {

class StopSignals {
public:
  // onStop runs on the event loop once for each signal.
  explicit StopSignals(std::function<void()> onStop);
  ~StopSignals();
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;

private:
  std::function<void()> onStop_;
  int fds_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

} // namespace ssi::cli
