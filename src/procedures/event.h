// What a procedure or a station tells its listeners as it goes: one type for all of them, so that
// the command line, the station's run and a server each turn one stream into text, records or
// notifications, and eventJson() renders it once for all of them.
#pragma once

#include "client/client.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace ssi::procedures {

struct Event {
  enum class Kind : std::uint8_t {
    Identified, // deviceType, programmed
    Read,       // reading: what the encoder holds
    BackupKept, // path; brokenRule when what was kept breaks a rule
    NoBackup,   // a write goes on without a backup, as asked
    Aligning,   // waiting for the shaft to be turned, at most ms
    Aligned,    // the alignment ended after ms
    Written,    // every set was acknowledged
    Verified,   // the read-back equals what was written
    Position,   // position, ms after the first reading
    // A station's attempt.
    Found,          // an encoder answered and has its attempt number
    Failed,         // the attempt ended otherwise than verified
    Recorded,       // the record is durable (or could not be kept: entry.kept says)
    WaitingRemoval, // waiting until the encoder is taken off
    Removed,        // it went, or another encoder took its place
    Labelled,       // a verified encoder's label: entry.result "printed" or "not printed"
    Certified,      // its certificate: entry.result "written" or "not written", path
  };

  // What a record says, as listeners are shown it.
  struct Entry {
    QString result; // "verified", "refused", ...
    QString detail;
    QString device;
    QString serial;
    double seconds = 0;
    QString kept; // "database", "journal" or "nowhere"
    QString keptError;
  };

  Kind kind = Kind::Found;
  // Where it happened: a station says its run, its name, its port and the attempt.
  QString run;
  QString station;
  QString port;
  int attempt = 0;
  QDateTime time; // UTC

  std::int32_t deviceType = 0;
  std::int32_t programmed = 0;
  std::optional<client::Reading> reading;
  QString path;
  QString brokenRule;
  std::int64_t ms = 0;
  std::uint32_t position = 0;
  std::optional<Entry> entry; // Recorded, Labelled, Certified
};

// "found", "waiting_removal", ...
[[nodiscard]] const char *eventName(Event::Kind kind);
// One JSON object an event: "event" and its name, where it happened (for a station's), and what
// it carries.
[[nodiscard]] QJsonObject eventJson(const Event &event);

using Listener = std::function<void(const Event &)>;

// Any number of listeners, told in the order they were added.
class Listeners {
public:
  void add(Listener listener) { listeners_.push_back(std::move(listener)); }
  void tell(const Event &event) const {
    for (const Listener &l : listeners_) {
      l(event);
    }
  }

private:
  std::vector<Listener> listeners_;
};

} // namespace ssi::procedures
