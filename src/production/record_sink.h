// Where a station's finished attempts go. The stations' loop hands each record over and learns
// later where it is kept; it never waits on a database, a file lock or the network.
#pragma once

#include "production/record.h"
#include "production/serials.h"
#include "production/station_state.h"

#include <functional>

namespace ssi::production {

struct Kept {
  enum class Where : std::uint8_t {
    Database, // in the records database
    Journal,  // durable in the local journal only; forwarded when the database is back
    Nowhere,  // not even the journal took it: the result is not on record
  };
  // With Journal: why the record is not in the database yet.
  enum class Why : std::uint8_t {
    Unreachable, // no connection to the database (or its file is locked)
    NotYet,      // the database has not answered yet
    Refused,     // the database is there and takes no record: a person must act on it
    SetAside,    // the database refused this record: set aside in the journal for a person
  };
  Where where = Where::Nowhere;
  QString error; // why it is not (yet) in the database
  Why why = Why::Unreachable;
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

  // The run is being stopped: a record still on its way to the database is answered within
  // withinMs from now (once it is committed locally), kept locally if the database is slower.
  virtual void stopping(int withinMs) { (void)withinMs; }

  // What a station is doing now. Never waits and never fails: a state that cannot be kept now
  // gives way to the next one of its station.
  virtual void stationState(const StationState &state) { (void)state; }

  // Where serial numbers are looked up and allocated; nullptr when this sink cannot.
  [[nodiscard]] virtual SerialRegistry *serials() { return nullptr; }
};

} // namespace ssi::production
