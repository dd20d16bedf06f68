/*
 * Does the store's work inside the call and delays only the answer, by queueing a closure that
 * already holds the result. One zero-interval timer, enabled while answers wait, runs them in the
 * order they were queued.
 */
#include "support/store_sink.h"

namespace ssi::test {

StoreSink::StoreSink(RecordStore &store, TimerFactory &timers)
    : store_(store), timer_(timers.createTimer()) {
  timer_->setInterval(0);
  timer_->setHandler([this] {
    // Disabled before the answers run, so that later() called from one of them enables it again
    // for the next pass.
    timer_->setEnabled(false);
    // Answers given meanwhile wait for the next pass: a handler may hand over another record.
    auto due = std::move(answers_);
    answers_.clear();
    for (auto &answer : due) {
      answer();
    }
  });
}

// The reference is bound before the pointer moves into owned_; the move leaves the store at its
// address, so store_ stays valid.
StoreSink::StoreSink(std::unique_ptr<RecordStore> store, TimerFactory &timers)
    : StoreSink(*store, timers) {
  owned_ = std::move(store);
}

// The handler captures this, so the timer is stopped first; answers still queued are dropped
// uncalled.
StoreSink::~StoreSink() { timer_->setEnabled(false); }

void StoreSink::keep(const Record &record, std::function<void(const Kept &)> done) {
  Kept kept;
  QString error;
  if (store_.append(record, error)) {
    kept.where = Kept::Where::Database;
  } else {
    kept.where = Kept::Where::Nowhere;
    kept.error = error;
  }
  later([done = std::move(done), kept] { done(kept); });
}

void StoreSink::settle(int /*timeoutMs*/, std::function<void(int waiting)> done) {
  later([done = std::move(done)] { done(0); });
}

void StoreSink::lookUp(const QString &serial,
                       std::function<void(const production::SerialLookup &)> done) {
  later([done = std::move(done), found = store_.lookUpSerial(serial)] { done(found); });
}

void StoreSink::allocate(const production::SerialRange &range, const QString &run,
                         const QString &station,
                         std::function<void(const production::Allocation &)> done) {
  later([done = std::move(done), a = store_.allocateSerial(range, run, station)] { done(a); });
}

void StoreSink::later(std::function<void()> answer) {
  answers_.push_back(std::move(answer));
  if (!timer_->enabled()) {
    timer_->setEnabled(true);
  }
}

} // namespace ssi::test
