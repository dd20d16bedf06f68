// The exit codes of ssi-cli. Scripts rely on them: never renumber.
#pragma once

#include "client/client.h"

namespace ssi::cli {

enum ExitCode : int {
  kDone = 0,        // done (and verified)
  kRefused = 1,     // the encoder refused, or the read-back differs
  kBadInput = 2,    // bad command line or parameter file; nothing was sent that changes the encoder
  kPortProblem = 3, // the port is missing, busy or not permitted, or the link was lost
  kNoAnswer = 4,    // no answer within the time-out
};

[[nodiscard]] constexpr int exitCodeFor(client::Status status) {
  switch (status) {
  case client::Status::Ok:
    return kDone;
  case client::Status::DeviceError:
  case client::Status::Aborted:
    return kRefused;
  case client::Status::TimeOut:
    return kNoAnswer;
  case client::Status::LinkLost:
    return kPortProblem;
  }
  return kRefused;
}

} // namespace ssi::cli
