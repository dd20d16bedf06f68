#pragma once

#include <QFont>
#include <QString>

namespace ssi {

// The one face the window and the Comm Settings dialog are drawn in, whatever else the machine
// has: Liberation Sans, whose widths are those the layout was made for (every text inside its
// box at 8 point bold). It is loaded from the package's own font files, so the family that a
// desktop's fontconfig would substitute never decides the widths.
QString windowFaceFamily();

// The window's font at its pixel size (−11 is 8 point on a 96 dpi screen).
QFont windowFont(int pixelSize, bool bold);

} // namespace ssi
