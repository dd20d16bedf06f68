// What a tool window (the communication log, the position plot) needs from the main window it
// belongs to: a place in the menu bar by name, and the main window's own dialogs, so tests answer
// them and nothing finds its place by matching menu texts.
#pragma once

#include "dialogs.h"
#include "file_dialogs.h"

class QAction;
class QMainWindow;
class QMenu;

namespace ssi {

class WindowHost {
public:
  // Named insertion points of the menu bar.
  enum class MenuPlace {
    AfterFile, // after the File menu and whatever was put there before, ahead of Help
  };
  // Named insertion points for single items.
  enum class ItemPlace {
    FileSave, // in the File menu after its Save items and earlier guests, ahead of Quit
  };

  virtual ~WindowHost() = default;
  [[nodiscard]] virtual QMainWindow &mainWindow() = 0;
  virtual void insertMenu(MenuPlace place, QMenu *menu) = 0;
  virtual void insertItem(ItemPlace place, QAction *item) = 0;
  [[nodiscard]] virtual FileDialogs &fileDialogs() = 0;
  [[nodiscard]] virtual Dialogs &dialogs() = 0;
};

} // namespace ssi
