/*
 * Tries each absolute folder in turn until the symbol resolves; a file that fails to load is noted
 * and the search goes on.
 */
#include "platform/module_symbol.h"

#include <QDir>
#include <QFileInfo>
#include <QLibrary>

namespace ssi {

QFunctionPointer moduleSymbol(const QStringList &folders, const QString &file, const char *symbol,
                              QStringList &failures) {
  for (const QString &folder : folders) {
    if (!QDir::isAbsolutePath(folder)) {
      continue;
    }
    const QString path = QDir(folder).filePath(file);
    if (!QFileInfo(path).isFile()) {
      continue;
    }
    // Destroying a QLibrary does not unload its module, so the returned pointer outlives this
    // object.
    QLibrary library(path);
    if (const QFunctionPointer f = library.resolve(symbol)) {
      return f;
    }
    failures << library.errorString();
  }
  return nullptr;
}

} // namespace ssi
