#include "log_target.h"

#include "platform/state_folder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <optional>

#include <sys/stat.h>

namespace ssi::cli {
namespace {

// The path with links resolved as far as it exists: a file not yet written is compared by its
// folder's real path and its name.
QString realPath(const QString &path) {
  const QFileInfo info(path);
  if (info.exists()) {
    return info.canonicalFilePath();
  }
  const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
  return folder.isEmpty() ? QDir::cleanPath(info.absoluteFilePath())
                          : folder + QLatin1Char('/') + info.fileName();
}

// A file by its device and inode, so that a hard link is the file it links to.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId &) const = default;
};

std::optional<FileId> fileId(const QString &path, nlink_t *links = nullptr) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
    return std::nullopt;
  }
  if (links != nullptr) {
    *links = st.st_nlink;
  }
  return FileId{st.st_dev, st.st_ino};
}

} // namespace

std::optional<QString> logClash(const GlobalOptions &options) {
  // "-" is standard error: no file to clash with.
  if (options.logPath.isEmpty() || options.logPath == QLatin1String("-")) {
    return std::nullopt;
  }
  const QString log = realPath(options.logPath);
  nlink_t logLinks = 0;
  const std::optional<FileId> logId = fileId(options.logPath, &logLinks);
  QStringList files = options.arguments.operands;
  files << options.arguments.values("--record");
  for (const QString &file : files) {
    if (realPath(file) == log || (logId && fileId(file) == logId)) {
      return QStringLiteral("--log %1 names a file the command uses; give the log a file of its "
                            "own")
          .arg(options.logPath);
    }
  }
  const QString state = realPath(stateFolder());
  bool inState = log.startsWith(state + QLatin1Char('/'));
  // A link elsewhere to a backup or the journal is still that file; a file of one name is no
  // other file, so the folder is searched only for one with more.
  if (logId && logLinks > 1) {
    for (QDirIterator it(stateFolder(),
                         QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                         QDirIterator::Subdirectories);
         !inState && it.hasNext();) {
      inState = fileId(it.next()) == logId;
    }
  }
  if (inState) {
    return QStringLiteral("--log %1 lies in %2, where backups are kept; give the log a file "
                          "elsewhere")
        .arg(options.logPath, stateFolder());
  }
  return std::nullopt;
}

} // namespace ssi::cli
