// "A value, or why not": what every procedure ends with. The outcome of a failure is one enum;
// the command line turns it into an exit code and a server into an error object, each in one
// place.
#pragma once

#include "client/client.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace ssi::procedures {

enum class Outcome : std::uint8_t {
  DeviceError, // the encoder refused a request (its code in Failure::request)
  Differs,     // the read-back holds other values than were written
  NoAnswer,    // no answer within the time-out
  LinkLost,    // the port went away
  Busy,        // something else holds the encoder
  BadInput,    // not for this encoder (another type, not aligned, ...); nothing was changed
  NoBackup,    // no backup could be kept, so nothing was written
  Aborted,     // stopped by its caller
};

[[nodiscard]] constexpr Outcome outcomeOf(client::Status status) {
  switch (status) {
  case client::Status::DeviceError:
    return Outcome::DeviceError;
  case client::Status::TimeOut:
    return Outcome::NoAnswer;
  case client::Status::LinkLost:
    return Outcome::LinkLost;
  case client::Status::Ok:
  case client::Status::Aborted:
    break;
  }
  return Outcome::Aborted;
}

// "device_error", "differs", ...: the outcome's name in JSON.
[[nodiscard]] const char *outcomeName(Outcome outcome);

// What a write had done when it ended before its verify, so that its driver can say what the
// encoder may now hold.
struct EarlyEnd {
  // Output code, turns (when the file has them), full scale: the file's value in `wanted`, what
  // the encoder held before in `encoder` (empty when it was not read).
  std::vector<client::Difference> values;
  std::vector<client::Value> acknowledged; // sets the encoder acknowledged
  // The set on the wire when the write ended: it may or may not have been taken. Empty when the
  // encoder refused it, or no set was under way.
  std::optional<client::Value> inFlight;
  bool beforeRead = false; // `encoder` holds what was read before the write
};

struct Failure {
  Outcome outcome = Outcome::Aborted;
  // The step that failed, said as "reading the device type"; empty for a refusal that is not a
  // request's.
  QString doing;
  // The request that ended the procedure, when one did.
  std::optional<client::Outcome> request;
  // Why, when no request says it: "the encoder is programmed: nothing to align".
  QString detail;
  std::optional<std::int32_t> deviceType;      // BadInput: the type the encoder reported
  std::vector<client::Difference> differences; // Differs
  std::optional<EarlyEnd> earlyEnd;            // a write that ended before its verify
  // A read that ended early: the values it was given, up to partial->ended; none past it was read.
  std::optional<client::Reading> partial;
  // The encoder stopped answering, or another answered in its place: whatever answers next is
  // another encoder.
  bool gone = false;
};

// A failed request as the failure of the step that sent it.
[[nodiscard]] Failure requestFailed(const client::Outcome &request, QString doing);
[[nodiscard]] Failure refused(Outcome outcome, QString detail);

template <class T> class Result {
public:
  Result(T value) : v_(std::move(value)) {}           // NOLINT(google-explicit-constructor)
  Result(Failure failure) : v_(std::move(failure)) {} // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  // Only when ok().
  [[nodiscard]] const T &value() const { return std::get<0>(v_); }
  // Only when !ok().
  [[nodiscard]] const Failure &failure() const { return std::get<1>(v_); }

private:
  std::variant<T, Failure> v_;
};

} // namespace ssi::procedures
