/*
 * Builds the File menu and carries configurations between the window's fields and JSON parameter
 * files. Opening runs from the chosen path through parsing and a type check to the fields; saving
 * runs from the checked fields to a path and then the file. Both handlers end early on a cancelled
 * dialog or a refusal.
 */
#include "window/app/file_menu.h"

#include "config/parameter_file.h"
#include "platform/widgets/file_dialogs.h"
#include "window/app/tform1.h"
#include "window/entry/configuration_fields.h"

#include <QMenu>
#include <QMenuBar>

namespace ssi {
namespace {

const QString kFilter = QStringLiteral("Parameter files (*.json);;All files (*)");

// Fills the fields only with a whole configuration of the connected encoder's type.
void openConfiguration(TForm1 &f, FileDialogs &files) {
  const QString path = files.openFileName(QStringLiteral("Open Configuration"), kFilter);
  if (path.isEmpty()) {
    return;
  }
  const ParseResult file = readParameterFile(path);
  if (!file.ok()) {
    f.dialogs().messageBox(file.error,
                           file.refusal ? file.refusal->caption : QStringLiteral("Error"));
    return;
  }
  // The list's index is the device type number, 0 meaning none: a file for type 3 is refused while
  // the index is 0 or 2, and the fields stay as they were.
  if (file.configuration->deviceType != f.ComboDevice1->itemIndex()) {
    f.dialogs().messageBox(QStringLiteral("This configuration is for a %1 encoder.")
                               .arg(deviceTypeName(file.configuration->deviceType)),
                           QStringLiteral("Message"));
    return;
  }
  showConfiguration(f, *file.configuration);
  // The hook may be unset; it runs only once the fields are filled.
  if (f.onParameterFileOpened) {
    f.onParameterFileOpened(file);
  }
}

// Checked before the user is asked for a name: a refused value gets the focus instead.
void saveConfiguration(TForm1 &f, FileDialogs &files) {
  const auto configuration = checkedFieldConfiguration(f);
  if (!configuration) {
    return;
  }
  const QString path =
      files.saveFileName(QStringLiteral("Save Configuration"), kFilter, QStringLiteral("json"));
  if (path.isEmpty()) {
    return;
  }
  if (const auto error = writeParameterFile(path, toParameterJson(*configuration))) {
    f.dialogs().messageBox(*error, QStringLiteral("Error"));
  }
}

} // namespace

QAction *addFileMenu(TForm1 &window, QMenuBar &bar, QAction *before, FileDialogs &files) {
  auto *menu = new QMenu(QStringLiteral("File"), &bar);
  menu->setObjectName(QStringLiteral("File1"));
  bar.insertMenu(before, menu);
  const auto item = [&](const char *name, const QString &text, auto handler) {
    QAction *action = menu->addAction(text);
    action->setObjectName(QLatin1String(name));
    // `handler` is copied because it outlives this call, but it holds `files` by reference, so
    // `files` must live as long as the menu can be used.
    QObject::connect(action, &QAction::triggered, &window,
                     [&window, handler] { window.guard([&] { handler(); }); });
    return action;
  };
  item("OpenConfiguration", QStringLiteral("Open Configuration…"),
       [&window, &files] { openConfiguration(window, files); });
  item("SaveConfiguration", QStringLiteral("Save Configuration…"),
       [&window, &files] { saveConfiguration(window, files); });
  // TForm1::insertItem casts this separator's parent to QMenu, so the menu itself must create it.
  QAction *end = menu->addSeparator();
  item("Quit", QStringLiteral("Quit"), [&window] { window.close(); });
  return end;
}

} // namespace ssi
