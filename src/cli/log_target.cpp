#include "log_target.h"

#include "platform/state_folder.h"

#include <QDir>
#include <QFileInfo>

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

} // namespace

std::optional<QString> logClash(const GlobalOptions &options) {
  // "-" is standard error: no file to clash with.
  if (options.logPath.isEmpty() || options.logPath == QLatin1String("-")) {
    return std::nullopt;
  }
  const QString log = realPath(options.logPath);
  QStringList files = options.arguments.operands;
  files << options.arguments.values("--record");
  for (const QString &file : files) {
    if (realPath(file) == log) {
      return QStringLiteral("--log %1 names a file the command uses; give the log a file of its "
                            "own")
          .arg(options.logPath);
    }
  }
  const QString state = realPath(stateFolder());
  if (log.startsWith(state + QLatin1Char('/'))) {
    return QStringLiteral("--log %1 lies in %2, where backups are kept; give the log a file "
                          "elsewhere")
        .arg(options.logPath, stateFolder());
  }
  return std::nullopt;
}

} // namespace ssi::cli
