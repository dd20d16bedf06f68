// The encoder's configuration as found before each write, kept as a parameter file so that
// restore can put it back: one file per write, named by time (UTC) and device type, never
// overwritten.
#pragma once

#include "client/client.h"

#include <QString>

#include <optional>

namespace ssi::cli {

// The backups, in the state folder.
[[nodiscard]] QString backupFolder();

struct Backup {
  QString path;  // set when the backup was written
  QString error; // why not, otherwise
};

// Writes the reading as a new file in the backup folder (made when missing).
[[nodiscard]] Backup keepBackup(const client::Reading &reading);

// The newest backup's path; empty when there is none.
[[nodiscard]] QString newestBackup();

} // namespace ssi::cli
