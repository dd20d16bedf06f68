// The File menu: a configuration from a parameter file into the fields, the fields into a
// parameter file, and Quit. It reaches the window only through its public controls.
#pragma once

class QMenuBar;
class QAction;

namespace ssi {

class TForm1;
class FileDialogs;

// Puts the menu into `bar` ahead of `before`; returns the separator ahead of Quit, where items
// of the menu's guests go.
QAction *addFileMenu(TForm1 &window, QMenuBar &bar, QAction *before, FileDialogs &files);

} // namespace ssi
