// One production record: what became of one encoder attempt, with what a later audit needs to
// trace it (the run, the people, the machine, the file, the cable).
#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

namespace ssi::client {
struct Reading;
} // namespace ssi::client

namespace ssi::procedures {
enum class Outcome : std::uint8_t;
} // namespace ssi::procedures

namespace ssi::production {

// What became of an attempt, in the words its record keeps: verified, or the outcome of the
// procedure that ended it.
enum class AttemptResult : std::uint8_t {
  Verified,     // written and read back equal
  Refused,      // the encoder answered a request with a device error (Outcome::DeviceError)
  VerifyFailed, // the read-back differs from what was written (Differs)
  WrongType,    // the encoder is not of the file's type (BadInput)
  NoAnswer,     // a request or the alignment timed out (NoAnswer)
  LinkLost,     // the port went away during the attempt (LinkLost)
};

// Who runs the program, as a record's operator: the login name.
[[nodiscard]] QString loginName();

// The texts as they are stored, listed and printed.
[[nodiscard]] const char *resultText(AttemptResult result);
[[nodiscard]] std::optional<AttemptResult> resultFromText(const QString &text);
// The result recorded for an attempt that a procedure's outcome ended; none for Aborted, which
// ends no attempt (its station dropped the procedure).
[[nodiscard]] std::optional<AttemptResult> attemptResult(procedures::Outcome outcome);

struct Record {
  QString run;     // the run's id, a UUID without braces
  int attempt = 0; // the attempt's number in its run, from 1; (run, attempt) is unique
  QDateTime time;  // UTC, millisecond precision: when the attempt started
  QString station;
  QString port;
  QString cable;        // the cable's USB serial number; empty when the port has none
  QString serial;       // the encoder's serial number; empty when not asked
  QString operatorName; // column "operator"
  QString host;
  QString toolVersion;
  QString file;       // the parameter file as named on the command line
  QString fileSha256; // lower-case hex of the file's bytes
  // The configuration read back after writing; the file's where nothing was read back. Device
  // names are the parameter-file keys: "singleturn", "multiturn24", "multiturn26".
  QString deviceType;
  QString outputCode; // "gray" or "binary"
  std::int64_t fullScale = 0;
  std::optional<std::int32_t> turns; // multiturn only
  // The configuration found before writing, as compact JSON with the parameter file's keys
  // (plus "programmed"); empty when it was not read.
  QString before;
  AttemptResult result = AttemptResult::NoAnswer;
  QString detail; // the device error or the differing values
  double seconds = 0;
  // What the parameter file says it is for, when it does.
  QString part;
  std::optional<std::int32_t> revision;
  // Where the serial number came from: "scanned", "allocated", or empty with no serial number.
  QString serialSource;
  // A rework: the record (run, attempt) that verified this serial number before; empty and 0
  // otherwise.
  QString reworkOfRun;
  int reworkOfAttempt = 0;
  // The verified encoder's label: "printed", "not printed", or empty when none was asked for.
  QString label;
  // Its certificate: "written", "not written", or empty when none was asked for.
  QString certificate;

  bool operator==(const Record &) const = default;
};

// What an encoder held, as a record keeps it in "before": the parameter file's keys plus
// "programmed"; a value that is none of the file's words is kept as its number. A value the
// encoder never gave (its read ended before it) has no key: it is named in "not_read" instead, so
// that a record never shows a value nobody read. A singleturn encoder has no turns to read.
[[nodiscard]] QString readingRecordJson(const client::Reading &reading, bool multiturn);
// The configuration read back, as a record keeps it: device type, output code, full scale, turns.
void recordReadBack(Record &record, const client::Reading &readBack);

} // namespace ssi::production
