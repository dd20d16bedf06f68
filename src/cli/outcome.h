// How an ssi-cli command ended. Commands finish with an outcome; exitCode() is the one place that
// turns it into the exit status scripts rely on.
#pragma once

#include "client/client.h"
#include "procedures/result.h"

#include <cstdint>

namespace ssi::cli {

enum class Outcome : std::uint8_t {
  Done,             // done (and verified)
  Refused,          // the encoder refused with a device error, or the request was aborted
  Differs,          // the read-back differs from what was written
  NotAllProgrammed, // program: at least one encoder was not programmed, verified and recorded
  BadInput,         // bad command line or parameter file; nothing was sent that changes the encoder
  PortProblem,      // the port (or the records) missing, busy or not permitted
  LinkLost,         // the link went away during the command
  NoAnswer,         // no answer within the time-out
  Interrupted,      // stopped by a signal before it was done
};

// The exit status of an outcome. Scripts rely on these numbers: never renumber.
[[nodiscard]] constexpr int exitCode(Outcome outcome) {
  switch (outcome) {
  case Outcome::Done:
    return 0;
  case Outcome::Refused:
  case Outcome::Differs:
  case Outcome::NotAllProgrammed:
    return 1;
  case Outcome::BadInput:
    return 2;
  case Outcome::PortProblem:
  case Outcome::LinkLost:
    return 3;
  case Outcome::NoAnswer:
    return 4;
  case Outcome::Interrupted:
    return 130; // as a shell reports a program ended by Ctrl+C
  }
  return 1;
}

// The outcome of a command that ends on a failed request.
[[nodiscard]] constexpr Outcome outcomeOf(client::Status status) {
  switch (status) {
  case client::Status::Ok:
    return Outcome::Done;
  case client::Status::DeviceError:
  case client::Status::Aborted:
    return Outcome::Refused;
  case client::Status::TimeOut:
    return Outcome::NoAnswer;
  case client::Status::LinkLost:
    return Outcome::LinkLost;
  }
  return Outcome::Refused;
}

// The outcome of a command whose procedure ended without its value.
[[nodiscard]] constexpr Outcome outcomeOf(const procedures::Failure &failure) {
  switch (failure.outcome) {
  case procedures::Outcome::DeviceError:
  case procedures::Outcome::Aborted:
    return Outcome::Refused;
  case procedures::Outcome::Differs:
    return Outcome::Differs;
  case procedures::Outcome::NoAnswer:
    return Outcome::NoAnswer;
  case procedures::Outcome::LinkLost:
    return Outcome::LinkLost;
  case procedures::Outcome::Busy:
    return Outcome::PortProblem;
  case procedures::Outcome::BadInput:
    return Outcome::BadInput;
  case procedures::Outcome::NoBackup:
    // An encoder that refused to tell what it holds, or a backup folder that took nothing.
    return failure.request ? outcomeOf(failure.request->status) : Outcome::PortProblem;
  }
  return Outcome::Refused;
}

} // namespace ssi::cli
