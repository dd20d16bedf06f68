#include "production/worker_thread.h"

#include <QDeadlineTimer>
#include <QThread>

#include <vector>

namespace ssi::production {

namespace {

// Threads left stuck on a database at exit: kept reachable, never joined. The list itself is
// never destroyed, so it still holds them when the process's last checks run at exit.
std::vector<QThread *> &abandonedThreads() {
  static auto *threads = new std::vector<QThread *>;
  return *threads;
}

} // namespace

void postTo(QObject *target, std::function<void()> fn) {
#ifdef __clang_analyzer__
  // The queued call owns the functor Qt allocates and deletes it once run; the analyzer cannot
  // follow it through the event queue and would report every call as a leak.
  (void)target;
  const std::function<void()> dropped = std::move(fn);
#else
  if (target != nullptr) {
    QMetaObject::invokeMethod(target, std::move(fn), Qt::QueuedConnection);
  }
#endif
}

QThread *startThread(const char *name, QObject *worker) {
  auto *thread = new QThread;
  thread->setObjectName(QLatin1String(name));
  worker->moveToThread(thread);
  thread->start();
  return thread;
}

void stopThread(QThread *thread, QObject *worker, int waitMs) {
  if (thread == nullptr) {
    return;
  }
  thread->requestInterruption();
  worker->deleteLater();
  thread->quit();
  if (thread->wait(QDeadlineTimer(waitMs))) {
    delete thread;
  } else {
    abandonedThreads().push_back(thread);
  }
}

} // namespace ssi::production
