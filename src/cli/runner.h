// ssi-cli from its arguments to its exit code. The caller provides the application object and the
// port directory (tests give a fixed one).
#pragma once

#include "platform/port_directory.h"

#include <QString>
#include <QStringList>

namespace ssi::cli {

[[nodiscard]] QString helpText();
// args without the program name; runs the event loop of the existing QCoreApplication.
[[nodiscard]] int run(const QStringList &args, PortDirectory &directory);

} // namespace ssi::cli
