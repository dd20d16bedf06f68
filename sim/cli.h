// Command line of ssi-encoder-sim.
#pragma once

#include "pty_runner.h"

#include <string>
#include <vector>

namespace sim {

struct CommandLine {
  enum class Action : std::uint8_t { Run, Help, Version, Error };
  Action action = Action::Run;
  RunnerOptions options;
  bool quiet = false; // -q: nothing on stderr but errors
  std::string error; // what was wrong, for Action::Error
};

[[nodiscard]] CommandLine parseCommandLine(const std::vector<std::string> &args);
[[nodiscard]] const char *usageText();

} // namespace sim
