/*
 * Turns SIGINT and SIGTERM into calls of onStop on the event loop. The handler writes one byte to
 * a non-blocking pipe, a notifier wakes on its read end, and each byte read makes one call.
 */
#include "stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

namespace ssi::cli {
namespace {

int gSignalPipe = -1;
extern "C" void onStopSignal(int /*signal*/) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(gSignalPipe, &byte, 1);
}

} // namespace

StopSignals::StopSignals(std::function<void()> onStop) : onStop_(std::move(onStop)) {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without a pipe the descriptors stay -1, the signals keep their previous handling and the
    // destructor has nothing to undo.
    return;
  }
  // Set before the handler is installed, which reads it; the destructor restores the old handlers
  // before clearing it.
  gSignalPipe = fds_[1];
  notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    char buf[16];
    ssize_t n = 0;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        onStop_();
      }
    }
  });
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &oldInt_);
  ::sigaction(SIGTERM, &sa, &oldTerm_);
}

StopSignals::~StopSignals() {
  if (fds_[0] < 0) {
    return;
  }
  ::sigaction(SIGINT, &oldInt_, nullptr);
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
  notifier_.reset();
  gSignalPipe = -1;
  ::close(fds_[0]);
  ::close(fds_[1]);
}

} // namespace ssi::cli
