// The monitor windows' Save dialogs: ask through the main window's file dialogs, write, and say
// so in a box when the file cannot be written.
#pragma once

#include "platform/widgets/dialogs.h"
#include "platform/widgets/file_dialogs.h"

#include <QWidget>

namespace ssi {

struct SaveChoice {
  QString caption;
  QString filter;
  QString suffix;
};

// `write(path)` returns false when the file cannot be written.
template <class Write>
void saveAs(FileDialogs &files, Dialogs &dialogs, const QWidget &window, const SaveChoice &choice,
            Write &&write) {
  const QString path = files.saveFileName(choice.caption, choice.filter, choice.suffix);
  if (!path.isEmpty() && !write(path)) {
    dialogs.messageBox(QStringLiteral("Cannot write %1.").arg(path), window.windowTitle());
  }
}

} // namespace ssi
