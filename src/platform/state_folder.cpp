#include "platform/state_folder.h"

#include <QDir>

namespace ssi {

QString stateFolder() {
  QString state = qEnvironmentVariable("XDG_STATE_HOME");
  // A relative path is invalid there and is ignored.
  if (state.isEmpty() || QDir::isRelativePath(state)) {
    state = QDir::homePath() + QStringLiteral("/.local/state");
  }
  return state + QStringLiteral("/ssi-programmer");
}

} // namespace ssi
