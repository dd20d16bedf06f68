// The frame log must never overwrite a file the command reads or keeps: the parameter file, a
// backup, the production records.
#pragma once

#include "cli/options.h"

#include <QString>

#include <optional>

namespace ssi::cli {

// Why --log may not name its file: it is one of the command's operands or --record, or lies in
// the state folder. nullopt when there is no --log or it names a file of its own.
[[nodiscard]] std::optional<QString> logClash(const GlobalOptions &options);

} // namespace ssi::cli
