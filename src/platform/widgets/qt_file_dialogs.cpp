/*
 * Asks for file paths through Qt's modal choosers, turning a cancelled dialog into an empty
 * string.
 */
#include "platform/widgets/qt_file_dialogs.h"

#include <QFileDialog>

namespace ssi {

QString QtFileDialogs::openFileName(const QString &caption, const QString &filter) {
  return QFileDialog::getOpenFileName(parent_, caption, {}, filter);
}

QString QtFileDialogs::saveFileName(const QString &caption, const QString &filter,
                                    const QString &defaultSuffix) {
  // Built by hand because the static getSaveFileName() takes no default suffix; with "json", a
  // typed "a" comes back as "a.json".
  QFileDialog dialog(parent_, caption, {}, filter);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setDefaultSuffix(defaultSuffix);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return {};
  }
  return dialog.selectedFiles().constFirst();
}

} // namespace ssi
