#pragma once

#include <QString>

namespace ssi {

// The platform's modal file choosers. Each returns the chosen path, or an empty one when the user
// cancels.
class FileDialogs {
public:
  virtual ~FileDialogs() = default;
  // `filter` as the platform dialog takes it: "Parameter files (*.json);;All files (*)".
  virtual QString openFileName(const QString &caption, const QString &filter) = 0;
  // A name typed without a suffix gets `defaultSuffix`.
  virtual QString saveFileName(const QString &caption, const QString &filter,
                               const QString &defaultSuffix) = 0;
};

} // namespace ssi
