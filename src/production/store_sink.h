// A RecordSink straight over a RecordStore: each record is appended and committed when it is
// handed over, and the answer follows on the next pass of the event loop. It keeps nothing
// locally, so a record the store refuses is kept nowhere.
#pragma once

#include "platform/timer.h"
#include "production/record_sink.h"
#include "production/records.h"

#include <deque>
#include <memory>

namespace ssi::production {

class StoreSink final : public RecordSink {
public:
  // The store and the timers must outlive the sink.
  StoreSink(RecordStore &store, TimerFactory &timers);
  StoreSink(const StoreSink &) = delete;
  StoreSink &operator=(const StoreSink &) = delete;
  ~StoreSink() override;

  void keep(const Record &record, std::function<void(const Kept &)> done) override;
  // Nothing ever waits here: every record is in the database or nowhere.
  void settle(int timeoutMs, std::function<void(int waiting)> done) override;

private:
  void later(std::function<void()> answer);

  RecordStore &store_;
  std::unique_ptr<Timer> timer_; // interval 0: the answers on the next loop pass
  std::deque<std::function<void()>> answers_;
};

} // namespace ssi::production
