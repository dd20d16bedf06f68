// Where a station's finished attempts go. The stations' loop hands each record over and learns
// later where it is kept; it never waits on a database, a file lock or the network.
#pragma once

#include "production/record.h"

#include <functional>

namespace ssi::production {

struct Kept {
  enum class Where : std::uint8_t {
    Database, // in the records database
    Journal,  // durable in the local journal only; forwarded when the database is back
    Nowhere,  // not even the journal took it: the result is not on record
  };
  Where where = Where::Nowhere;
  QString error; // why it is not (yet) in the database
};

class RecordSink {
public:
  virtual ~RecordSink() = default;

  // Makes the record durable. done runs later, on the caller's thread, never inside keep():
  // once the record is committed to the journal, saying whether it reached the database by then.
  virtual void keep(const Record &record, std::function<void(const Kept &)> done) = 0;

  // The end of a run: forwards what it can within timeoutMs, then tells how many records are
  // still waiting in the journal (later, on the caller's thread).
  virtual void settle(int timeoutMs, std::function<void(int waiting)> done) = 0;
};

} // namespace ssi::production
