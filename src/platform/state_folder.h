// Where the programs keep what must outlive a run (backups, the record journal of a shared
// database).
#pragma once

#include <QString>

namespace ssi {

// $XDG_STATE_HOME/ssi-programmer, or ~/.local/state/ssi-programmer when XDG_STATE_HOME is unset,
// empty or not absolute.
[[nodiscard]] QString stateFolder();

} // namespace ssi
