// A RecordSink straight over a RecordStore, for tests on the manual clock: each record is appended
// and committed when it is handed over (on the caller's thread, which the program's journal never
// does), and the answer follows on the next pass of the clock. It keeps nothing locally, so a
// record the store refuses is kept nowhere.
#pragma once

#include "platform/timer.h"
#include "production/record_sink.h"
#include "production/records.h"

#include <deque>
#include <memory>

namespace ssi::test {

using production::Kept;
using production::Record;
using production::RecordStore;

class StoreSink final : public production::RecordSink, public production::SerialRegistry {
public:
  // The store and the timers must outlive the sink.
  StoreSink(RecordStore &store, TimerFactory &timers);
  // Owns the store it appends to.
  StoreSink(std::unique_ptr<RecordStore> store, TimerFactory &timers);
  StoreSink(const StoreSink &) = delete;
  StoreSink &operator=(const StoreSink &) = delete;
  ~StoreSink() override;

  void keep(const Record &record, std::function<void(const Kept &)> done) override;
  // Nothing ever waits here: every record is in the database or nowhere.
  void settle(int timeoutMs, std::function<void(int waiting)> done) override;
  // Serial numbers are looked up and allocated in the store, answered on the next pass too.
  [[nodiscard]] production::SerialRegistry *serials() override { return this; }
  void lookUp(const QString &serial,
              std::function<void(const production::SerialLookup &)> done) override;
  void allocate(const production::SerialRange &range, const QString &run, const QString &station,
                std::function<void(const production::Allocation &)> done) override;

private:
  void later(std::function<void()> answer);

  std::unique_ptr<RecordStore> owned_;
  RecordStore &store_;
  std::unique_ptr<Timer> timer_; // interval 0: the answers on the next loop pass
  std::deque<std::function<void()>> answers_;
};

} // namespace ssi::test
