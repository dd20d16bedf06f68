// The encoder's configuration as found before each write, kept as a parameter file so that
// restore can put it back: one file per write, never overwritten, never half written.
//
//   000042-20270102T034200.123Z-write-multiturn24.json
//
// The number comes first and orders the backups as they were kept, whatever the clock said; the
// time (UTC) is for people. "write" or "restore" says which command kept it.
#pragma once

#include "client/client.h"
#include "platform/file_descriptor.h"

#include <QString>

#include <memory>
#include <optional>

namespace ssi::cli {

// The backups, in the state folder.
[[nodiscard]] QString backupFolder();

enum class BackupKind : std::uint8_t { Write, Restore };

struct Backup {
  QString path;  // set when the backup was kept
  QString error; // why not, otherwise
};

// What keepBackup can do before it has the reading, done while the encoder is read: the folder
// made and opened, the matching of backups' names made ready. Nothing is held meanwhile; the next
// number is found when the backup is kept, under the folder's lock.
struct BackupPlace {
  QString folder;
  QString error; // why the folder cannot be had, said by keepBackup
  std::optional<Descriptor> dir;
};
[[nodiscard]] std::unique_ptr<BackupPlace> prepareBackupPlace();

// Keeps the reading as a new file in the backup folder (made when missing), under the next
// number. Runs at the same time each get a number and a file of their own; the file appears
// under its name whole, synced to the disk, or not at all. A place prepared for it saves the
// work done there.
[[nodiscard]] Backup keepBackup(const client::Reading &reading, BackupKind kind,
                                BackupPlace *place = nullptr);

// The newest backup kept by a write (restore's own backups are skipped, so that a second restore
// does not undo the first); empty when there is none.
[[nodiscard]] QString newestWriteBackup();

} // namespace ssi::cli
