/*
 * Keeps an encoder reading as a parameter file and finds the latest one again. keepBackup() names
 * each file by UTC time and device type, and newestBackup() relies on those names alone, not on
 * file times, so the name format and the sort order must change together.
 */
#include "backups.h"

#include "encoder_facts.h"

#include "config/parameter_file.h"
#include "platform/state_folder.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace ssi::cli {

QString backupFolder() { return stateFolder() + QStringLiteral("/backups"); }

Backup keepBackup(const client::Reading &reading) {
  // A reading that no parameter file can hold stops here, before a folder is made. It also means
  // that the type key used in the name below is not empty.
  if (const auto why = whyNoFile(reading)) {
    return {{}, *why};
  }
  const QString folder = backupFolder();
  if (!QDir().mkpath(folder)) {
    return {{}, QStringLiteral("cannot make the backup folder %1").arg(folder)};
  }
  // Names sort by time; a second backup within the same millisecond gets a number after it.
  const QString stamp =
      QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss.zzz'Z'"));
  const QString type = deviceTypeKey(reading.configuration.deviceType);
  QString path = QStringLiteral("%1/%2-%3.json").arg(folder, stamp, type);
  // With ...123Z-multiturn24.json taken, the next name is ...123Z.2-multiturn24.json. A dot sorts
  // after a hyphen, so the numbered file counts as the newer one.
  for (int n = 2; QFileInfo::exists(path); ++n) {
    path = QStringLiteral("%1/%2.%3-%4.json").arg(folder, stamp).arg(n).arg(type);
  }
  const Configuration &c = reading.configuration;
  if (const auto error = writeParameterFile(
          path, toParameterJson(c, reading.programmed == 1, c.countsPerTurn()))) {
    return {{}, *error};
  }
  return {path, {}};
}

QString newestBackup() {
  const QDir folder(backupFolder());
  // Descending name order puts the latest time stamp first.
  const QStringList names =
      folder.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name | QDir::Reversed);
  return names.isEmpty() ? QString() : folder.filePath(names.first());
}

} // namespace ssi::cli
