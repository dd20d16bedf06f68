// A worker on a thread of its own, for what may wait on a database or the network: calls are
// posted to it through its event loop, and answers come back through a mailbox to the caller's
// thread for as long as the caller lives.
#pragma once

#include <QObject>

#include <functional>
#include <mutex>

class QThread;

namespace ssi::production {

// Runs fn on target's thread, through its event loop; nothing when target is null.
void postTo(QObject *target, std::function<void()> fn);

// Hands answers to the caller's thread while the caller lives; after close() nothing more
// arrives, so a worker left stuck at exit can never reach a caller that is gone.
class Mailbox {
public:
  explicit Mailbox(QObject *home) : home_(home) {}

  void post(std::function<void()> fn) {
    const std::lock_guard lock(mutex_);
    postTo(home_, std::move(fn));
  }
  void close() {
    const std::lock_guard lock(mutex_);
    home_ = nullptr;
  }

private:
  std::mutex mutex_;
  QObject *home_;
};

// Moves worker to a new thread named name and starts it.
[[nodiscard]] QThread *startThread(const char *name, QObject *worker);
// Ends a worker's thread within waitMs; the worker goes on its own thread as the thread ends.
// A thread still stuck then is left to end with the process.
void stopThread(QThread *thread, QObject *worker, int waitMs);

} // namespace ssi::production
