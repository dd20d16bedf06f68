// The production commands: `program` runs several stations, each on its own port, and `records`
// opens no port at all, so both run on their own rather than on the one-port Context.
#pragma once

#include "cli/options.h"
#include "platform/port_directory.h"

#include <QString>

#include <span>

namespace ssi::cli {

struct ProductionCommand {
  const char *name;
  const char *synopsis;
  const char *help;
  int (*run)(const GlobalOptions &options, PortDirectory &directory);
};

[[nodiscard]] std::span<const ProductionCommand> productionCommands();
[[nodiscard]] const ProductionCommand *findProductionCommand(const QString &name);

int runProgram(const GlobalOptions &options, PortDirectory &directory);
int runRecords(const GlobalOptions &options, PortDirectory &directory);

} // namespace ssi::cli
