#include "window/app/window_face.h"

#include <QDir>
#include <QFontDatabase>
#include <QStringList>

namespace ssi {

namespace {

QString loadFace() {
  const QDir dir(QStringLiteral(SSI_WINDOW_FONT_DIR));
  QString family;
  for (const char *file : {"LiberationSans-Regular.ttf", "LiberationSans-Bold.ttf"}) {
    const int id = QFontDatabase::addApplicationFont(dir.filePath(QLatin1String(file)));
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (family.isEmpty() && !families.isEmpty()) {
      family = families.first();
    }
  }
  // Without the files (a build run from its tree on a machine lacking the package) the face is
  // still asked for by name.
  return family.isEmpty() ? QStringLiteral("Liberation Sans") : family;
}

} // namespace

QString windowFaceFamily() {
  static const QString family = loadFace();
  return family;
}

QFont windowFont(int pixelSize, bool bold) {
  QFont font(windowFaceFamily());
  font.setPixelSize(pixelSize);
  font.setBold(bold);
  return font;
}

} // namespace ssi
