#include "backups.h"

#include "encoder_facts.h"

#include "config/parameter_file.h"
#include "platform/file_descriptor.h"
#include "platform/state_folder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ssi::cli {
namespace {

// Held while a number is taken, so that two runs never take the same one.
const char kLockName[] = ".lock";
// A backup being written; only its link under a backup's name makes it one.
const QString kTemporaryPrefix = QStringLiteral(".keeping-");
// So many names taken by something else in a row means the folder is not ours to fill.
constexpr int kMaxTakenNames = 1000;

const QRegularExpression &numberedName() {
  static const QRegularExpression re(
      QStringLiteral(R"(^(\d{1,18})-\d{8}T\d{6}\.\d{3}Z-(write|restore)-[a-z0-9]+\.json$)"));
  return re;
}

// The names of the versions that kept no number: their time alone orders them, before every
// numbered one.
const QRegularExpression &datedName() {
  static const QRegularExpression re(
      QStringLiteral(R"(^\d{8}T\d{6}\.\d{3}Z(\.\d+)?-[a-z0-9]+\.json$)"));
  return re;
}

// Every name in the folder, whatever it is: a dangling link takes a name as a file does.
QStringList namesIn(const QString &folder, QDir::SortFlags sort = QDir::Name) {
  return QDir(folder).entryList(
      QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, sort);
}

std::optional<quint64> numberOf(const QString &name) {
  const QRegularExpressionMatch m = numberedName().match(name);
  if (!m.hasMatch()) {
    return std::nullopt;
  }
  return m.captured(1).toULongLong();
}

} // namespace

QString backupFolder() { return stateFolder() + QStringLiteral("/backups"); }

namespace {

// The folder made and opened; the reason in place.error when not.
void openPlace(BackupPlace &place) {
  place.folder = backupFolder();
  if (!QDir().mkpath(place.folder)) {
    place.error = QStringLiteral("cannot make the backup folder %1").arg(place.folder);
    return;
  }
  place.dir.emplace(
      ::open(QFile::encodeName(place.folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!place.dir->ok()) {
    place.error = QStringLiteral("cannot keep a backup in %1: %2").arg(place.folder, systemError());
  }
}

// With the folder's lock held no other run is keeping one: what a killed run left half written
// goes, and the newest number is found.
quint64 clearAndNumber(const BackupPlace &place) {
  quint64 newest = 0;
  for (const QString &name : namesIn(place.folder, QDir::Unsorted)) {
    if (name.startsWith(kTemporaryPrefix)) {
      ::unlinkat(place.dir->get(), QFile::encodeName(name).constData(), 0);
    } else if (const auto number = numberOf(name)) {
      newest = std::max(newest, *number);
    }
  }
  return newest;
}

} // namespace

std::unique_ptr<BackupPlace> prepareBackupPlace() {
  auto place = std::make_unique<BackupPlace>();
  openPlace(*place);
  numberedName().optimize(); // compiled now rather than on the way to the first set
  return place;
}

Backup keepBackup(const client::Reading &reading, BackupKind kind, BackupPlace *prepared) {
  if (const auto why = whyNoFile(reading)) {
    return {{}, *why};
  }
  BackupPlace own;
  BackupPlace &place = prepared != nullptr ? *prepared : own;
  if (prepared == nullptr) {
    openPlace(own);
  }
  if (!place.dir || !place.dir->ok()) {
    return {{}, place.error};
  }
  const QString &folder = place.folder;
  const auto failed = [&folder](const QString &why) {
    return Backup{{}, QStringLiteral("cannot keep a backup in %1: %2").arg(folder, why)};
  };
  const int dir = place.dir->get();
  const Descriptor lock(::openat(dir, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.ok()) {
    return failed(systemError());
  }
  int locked = 0;
  do {
    locked = ::flock(lock.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    return failed(systemError());
  }
  const quint64 newest = clearAndNumber(place);

  // Written whole and synced under a name of its own, then linked under the backup's name: a
  // link never replaces a name that is taken, nor follows one.
  const QByteArray temporary = QFile::encodeName(kTemporaryPrefix + QString::number(::getpid()));
  Descriptor file(::openat(dir, temporary.constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.ok()) {
    return failed(systemError());
  }
  const Configuration &c = reading.configuration;
  const QByteArray json = toParameterJson(c, reading.programmed == 1, c.countsPerTurn());
  if (!writeAll(file.get(), json) || ::fsync(file.get()) != 0 || !file.close()) {
    const QString why = systemError();
    ::unlinkat(dir, temporary.constData(), 0);
    return failed(why);
  }

  const QString stamp =
      QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss.zzz'Z'"));
  const QString by =
      kind == BackupKind::Write ? QStringLiteral("write") : QStringLiteral("restore");
  QString name;
  bool linked = false;
  for (int taken = 0; !linked && taken < kMaxTakenNames; ++taken) {
    name = QStringLiteral("%1-%2-%3-%4.json")
               .arg(newest + 1 + static_cast<quint64>(taken), 6, 10, QLatin1Char('0'))
               .arg(stamp, by, deviceTypeKey(c.deviceType));
    linked = ::linkat(dir, temporary.constData(), dir, QFile::encodeName(name).constData(), 0) == 0;
    if (!linked && errno != EEXIST) {
      break;
    }
  }
  const QString why = systemError();
  ::unlinkat(dir, temporary.constData(), 0);
  if (!linked) {
    return failed(why);
  }
  // The name must outlive a crash as well as the bytes.
  if (::fsync(dir) != 0 && errno != EINVAL) {
    return failed(systemError());
  }
  return {folder + QLatin1Char('/') + name, {}};
}

QString newestWriteBackup() {
  const QString folder = backupFolder();
  std::optional<quint64> newest;
  QString newestName;
  QString newestDated;
  for (const QString &name : namesIn(folder)) {
    const QFileInfo info(folder + QLatin1Char('/') + name);
    if (info.isSymLink() || !info.isFile()) {
      continue;
    }
    const QRegularExpressionMatch m = numberedName().match(name);
    if (m.hasMatch()) {
      const quint64 number = m.captured(1).toULongLong();
      if (m.captured(2) == QLatin1String("write") && (!newest || number > *newest)) {
        newest = number;
        newestName = name;
      }
    } else if (datedName().match(name).hasMatch()) {
      newestDated = name; // the names come sorted
    }
  }
  const QString chosen = newest ? newestName : newestDated;
  return chosen.isEmpty() ? QString() : folder + QLatin1Char('/') + chosen;
}

} // namespace ssi::cli
